#include "platform/posix/own_links.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/folder_table.h"
#include "platform/posix/identity.h"
#include "platform/posix/layer.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/system_calls.h"

namespace platform::posix {

// What walks of own links found, kept across calls (in a run as root).
struct OwnLinksState {
  // A folder found once through own links only may be written into when a
  // path leads to it again, however it leads there: what a foreign link
  // could do is send root to a folder it would not write into otherwise.
  // Kept for folders let go of too, so that the check does not grow with
  // the depth of a path; bounded, after which folders are walked again.
  std::unordered_set<Identity, IdentityHash> ownLinksOnly;
  // The folders walks of own links passed through, by a hash of their path
  // (NoteWalkedPath): a hash that matches and the very same folder opened
  // at the path are both needed, so a collision lets nothing through.
  std::unordered_map<std::size_t, Identity> walkedPaths;
};

constexpr std::size_t kMostOwnLinkFolders = 16384;

Part<OwnLinksState> NewOwnLinksState() {
  return Part<OwnLinksState>(new OwnLinksState,
                             [](OwnLinksState* s) { delete s; });
}

namespace {

constexpr int kMostLinks = 40;  // as the kernel allows in one look-up

// Puts the components of `path` on `pending`, the first one last, so that
// they come off the back in order.
void PushComponents(std::string_view path, std::vector<std::string>* pending) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) components.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  pending->insert(pending->end(), components.rbegin(), components.rend());
}

Descriptor OpenRoot() { return OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY); }

// 0 when no user but root and the real user can move entries in or out of
// the folder open as `at` (AT_FDCWD: the current folder), so that a link
// root owns there stays where root put it; 5 when another can; else the
// code of the call that failed. In a folder others may write, a link of
// root's is theirs to move (from another place, or to another depth, where
// its target leads elsewhere), unless the folder, root's or the real
// user's, has the sticky bit, which keeps each entry to its owner.
uint32_t CheckKeepsItsLinks(int at) {
  Descriptor here;
  if (at == AT_FDCWD) {
    here = OpenAt(AT_FDCWD, ".", O_PATH | O_DIRECTORY);
    if (!here.valid()) return ErrorFromErrno(LastErrno());
    at = here.get();
  }
  struct stat folder;
  if (Calls().fstatat(at, "", &folder, AT_EMPTY_PATH) != 0) {
    return FolderErrorFromErrno(LastErrno());
  }
  const bool own =
      folder.st_uid == 0 || folder.st_uid == TheLayer().options().realUser;
  if (own && (folder.st_mode & S_ISVTX) != 0) return kErrorSuccess;
  if (!IsTrustedEntry(folder)) return kErrorAccessDenied;
  // An access ACL may let others write whatever the bits say; one that
  // cannot be read is taken for one, as for the tool.
  return HasAccessAcl(at) ? kErrorAccessDenied : kErrorSuccess;
}

// The prefix's descriptor, with `*path` cut to what lies below it, when
// `*path` leads through the prefix's entry in /proc (WinePrefix): that
// entry is a link of the process's own that the kernel resolves to the
// held folder, which a walk by hand would follow by its name again.
int PrefixStart(std::string_view* path) {
  const Layer& layer = TheLayer();
  const std::string_view prefix = layer.prefixPath;
  if (!layer.prefixFolder.valid() || prefix.empty() ||
      prefix.substr(0, 6) != "/proc/" ||
      path->substr(0, prefix.size()) != prefix ||
      (path->size() > prefix.size() && (*path)[prefix.size()] != '/')) {
    return -1;
  }
  path->remove_prefix(prefix.size());
  return layer.prefixFolder.get();
}

// The walk itself. With `out` null, the last component must exist and
// `*reached` describes it; else a missing last component ends the walk too
// and `*out` gets the folder reached.
uint32_t Walk(int start, std::string_view path, struct stat* reached,
              Walked* out) {
  std::vector<std::string> pending;
  Descriptor held;
  int at = start;
  // The part of the path given that the walk has reached, for
  // NoteWalkedPath (a walk from "/", the prefix or the current folder). A
  // component that is a link is reached once every component of its
  // target is consumed: when `pending` is back to `resumeAt`.
  std::string walked;
  bool tracking = start == AT_FDCWD;
  std::size_t resumeAt = SIZE_MAX;
  std::string followed;  // that component's name
  const std::string_view whole = path;
  // Links met so far, counted as the kernel counts them in one look-up of
  // the same path, so that a path in other case fails where its exact
  // spelling does.
  int links = 0;
  if (const int prefix = PrefixStart(&path); prefix >= 0) {
    at = prefix;
    walked = whole.substr(0, whole.size() - path.size());
    // The kernel reaches the held prefix through two links: /proc/self and
    // the descriptor's entry in /proc/self/fd.
    links = 2;
  } else if (!path.empty() && path.front() == '/') {
    held = OpenRoot();
    if (!held.valid()) return ErrorFromErrno(LastErrno());
    at = held.get();
  }
  PushComponents(path, &pending);
  // The folder reached, handed out as a descriptor of the caller's own.
  const auto handOut = [&](std::string name, bool exists,
                           const struct stat& info) {
    if (out == nullptr) {
      *reached = info;
      return kErrorSuccess;
    }
    out->folder = held.valid() && held.get() == at
                      ? std::move(held)
                      : OpenAt(at, ".", O_PATH | O_DIRECTORY);
    if (!out->folder.valid()) return ErrorFromErrno(LastErrno());
    out->name = std::move(name);
    out->exists = exists;
    out->info = info;
    return kErrorSuccess;
  };
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    struct stat info = {};
    if (pending.empty() && name != "..") {
      // The last component: what it is, without opening it, unless it is a
      // link to follow.
      if (Calls().fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (out != nullptr && errno == ENOENT) {
          return handOut(std::move(name), false, info);
        }
        return FolderErrorFromErrno(LastErrno());
      }
      if (!S_ISLNK(info.st_mode)) return handOut(std::move(name), true, info);
    }
    Descriptor next = OpenAt(at, name.c_str(), O_PATH | O_NOFOLLOW);
    if (!next.valid()) return FolderErrorFromErrno(LastErrno());
    if (Calls().fstat(next.get(), &info) != 0)
      return ErrorFromErrno(LastErrno());
    if (S_ISLNK(info.st_mode)) {
      if (tracking && resumeAt == SIZE_MAX) {
        resumeAt = pending.size();
        followed = name;
      }
      if (IsForeignLink(info)) return kErrorAccessDenied;
      if (const uint32_t kept = CheckKeepsItsLinks(at); kept != kErrorSuccess) {
        return kept;
      }
      if (++links > kMostLinks) return kErrorCantResolveFilename;
      char target[PATH_MAX];
      const ssize_t size =
          Calls().readlinkat(next.get(), "", target, sizeof target - 1);
      if (size <= 0)
        return size < 0 ? ErrorFromErrno(LastErrno()) : kErrorPathNotFound;
      const std::string_view to(target, static_cast<std::size_t>(size));
      PushComponents(to, &pending);
      if (to.front() == '/') {
        held = OpenRoot();
        if (!held.valid()) return ErrorFromErrno(LastErrno());
        at = held.get();
      }
      continue;
    }
    if (!S_ISDIR(info.st_mode) && !pending.empty()) return kErrorPathNotFound;
    if (tracking) {
      const bool given = resumeAt == SIZE_MAX;
      if (given ? name == ".." : pending.size() < resumeAt) {
        tracking = false;  // a path the table never holds
      } else if (given || pending.size() == resumeAt) {
        if (walked.empty() && whole.front() == '/') walked = "/";
        if (!walked.empty() && walked.back() != '/') walked += '/';
        walked += given ? name : followed;
        resumeAt = SIZE_MAX;
        NoteWalkedPath(walked, info);
      }
    }
    held = std::move(next);
    at = held.get();
  }
  struct stat info;
  if (Calls().fstatat(at, "", &info, AT_EMPTY_PATH) != 0) {
    return ErrorFromErrno(LastErrno());
  }
  return handOut(std::string(), true, info);
}

}  // namespace

bool RefusesForeignLinks() { return TheLayer().options().refuseForeignLinks; }

bool IsForeignLink(const struct stat& info) {
  return RefusesForeignLinks() && S_ISLNK(info.st_mode) &&
         info.st_uid != TheLayer().options().user;
}

bool IsTrustedEntry(const struct stat& info) {
  const bool owner =
      info.st_uid == 0 || info.st_uid == TheLayer().options().realUser;
  const bool othersWrite = (info.st_mode & S_IWOTH) != 0 ||
                           ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0);
  return owner && !othersWrite;
}

bool HasAccessAcl(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size =
      Calls().getxattr(self.c_str(), "system.posix_acl_access", nullptr, 0);
  // No such attribute, or no ACLs on this file system: the bits rule.
  return size >= 0 || (errno != ENODATA && errno != ENOTSUP);
}

uint32_t WalkOwnLinks(int start, std::string_view path, struct stat* reached) {
  return Walk(start, path, reached, nullptr);
}

uint32_t WalkToEntry(int start, std::string_view path, Walked* out) {
  return Walk(start, path, nullptr, out);
}

namespace {

// Whether `path` lies below the folder at `above` (both Unix paths as the
// table holds them).
// Compared as views: this runs for every held folder each time a folder
// is checked for other users' links.
bool LiesBelow(std::string_view path, std::string_view above) {
  if (above == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > above.size() + 1 &&
         path.substr(0, above.size()) == above && path[above.size()] == '/';
}

bool SameFolder(const struct stat& a, const struct stat& b) {
  return IdentityOf(a) == IdentityOf(b);
}

// Marks `folder` as reached through own links only; one to be written
// into is remembered by its identity too.
uint32_t OwnLinksOnly(Folder* folder, FolderUse use) {
  folder->ownLinksOnly = true;
  auto& known = TheLayer().ownLinks->ownLinksOnly;
  if (use == FolderUse::kWrite && known.size() < kMostOwnLinkFolders) {
    known.insert(IdentityOf(folder->info));
  }
  return kErrorSuccess;
}

}  // namespace

void NoteWalkedPath(std::string_view path, const struct stat& info) {
  auto& walked = TheLayer().ownLinks->walkedPaths;
  if (walked.size() >= kMostOwnLinkFolders) walked.clear();
  walked[std::hash<std::string_view>()(path)] = IdentityOf(info);
}

uint32_t CheckOwnLinks(Folder* folder, FolderUse use) {
  if (!RefusesForeignLinks() || folder->ownLinksOnly) return kErrorSuccess;
  OwnLinksState& s = *TheLayer().ownLinks;
  if (use == FolderUse::kWrite &&
      s.ownLinksOnly.count(IdentityOf(folder->info)) != 0) {
    folder->ownLinksOnly = true;
    return kErrorSuccess;
  }
  const auto walked =
      s.walkedPaths.find(std::hash<std::string_view>()(folder->path));
  if (walked != s.walkedPaths.end() &&
      walked->second == IdentityOf(folder->info)) {
    return OwnLinksOnly(folder, use);
  }
  // What lies between a checked folder and this one is all that is left to
  // walk: the checked folder's descriptor is that very folder, whatever
  // its path names now.
  const Folder* above = nullptr;
  for (const Folder* held : HeldFolders()) {
    if (held != folder && held->ownLinksOnly &&
        LiesBelow(folder->path, held->path) &&
        (above == nullptr || held->path.size() > above->path.size())) {
      above = held;
    }
  }
  struct stat reached;
  if (above != nullptr) {
    std::string_view rest = folder->path;
    rest.remove_prefix(
        std::string_view(above->path) == "/" ? 1 : above->path.size() + 1);
    if (WalkOwnLinks(above->fd.get(), rest, &reached) == kErrorSuccess &&
        SameFolder(reached, folder->info)) {
      return OwnLinksOnly(folder, use);
    }
    // The folder above was moved or renamed meanwhile: walk the whole path.
  }
  const uint32_t error = WalkOwnLinks(AT_FDCWD, folder->path, &reached);
  if (error != kErrorSuccess) return error;
  if (!SameFolder(reached, folder->info)) {
    return kErrorAccessDenied;  // the path led elsewhere when it was opened
  }
  return OwnLinksOnly(folder, use);
}

}  // namespace platform::posix
