#include "platform/posix/folder_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/identity.h"
#include "platform/posix/layer.h"
#include "platform/posix/listings.h"
#include "platform/posix/own_links.h"
#include "platform/posix/path_walk.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/system_calls.h"

namespace platform::posix {
namespace {

bool SameFolder(const struct stat& a, const struct stat& b) {
  return IdentityOf(a) == IdentityOf(b);
}

}  // namespace

// Every folder held, and the folders found reached through no other user's
// link (in a run as root).
struct FolderTableState {
  std::unordered_map<std::string, std::unique_ptr<Folder>> byKey;
  std::list<Folder*> recent;  // most recently used first
  // Folders dropped during this call; a caller may still hold them.
  std::vector<std::unique_ptr<Folder>> dropped;
  uint64_t call = 0;
  int depth = 0;  // of nested Calls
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
  std::string madeLast;  // the key of the folder this process made last
};

constexpr std::size_t kMostOwnLinkFolders = 16384;

Part<FolderTableState> NewFolderTableState() {
  return Part<FolderTableState>(new FolderTableState,
                                [](FolderTableState* s) { delete s; });
}

namespace {

using State = FolderTableState;

State& TheState() { return *TheLayer().folders; }

void DropFolder(Folder* folder) {
  State& s = TheState();
  s.recent.erase(folder->recent);
  folder->fd.Close();
  const auto it = s.byKey.find(folder->key);
  s.dropped.push_back(std::move(it->second));
  s.byKey.erase(it);
}

void Touch(Folder* folder) {
  State& s = TheState();
  s.recent.splice(s.recent.begin(), s.recent, folder->recent);
  folder->lastCall = s.call;
}

// Moves a folder's descriptor above the numbers files get: new descriptors
// take the lowest free numbers, and folders held among them would split the
// copies' descriptors into short runs that CloseSoon closes one call each.
// Done when a folder serves a second call: most folders that serve one
// call only (a new folder with one file) are never moved.
Descriptor MovedHigh(Descriptor fd) {
  const int floor = TheLayer().options().limits.highFloor;
  if (fd.get() >= floor) return fd;
  const int high = Calls().fcntl(fd.get(), F_DUPFD_CLOEXEC, floor);
  if (high < 0) return fd;
  return Descriptor(high);
}

Folder* Insert(const std::string& key, std::string path, Descriptor fd,
               bool readable, const struct stat& info) {
  State& s = TheState();
  auto made = std::make_unique<Folder>();
  Folder* folder = made.get();
  folder->key = key;
  folder->path = std::move(path);
  folder->fd = std::move(fd);
  folder->readable = readable;
  folder->info = info;
  s.recent.push_front(folder);
  folder->recent = s.recent.begin();
  folder->lastCall = s.call;
  if (key == s.madeLast) {
    folder->madeHere = true;
    s.madeLast.clear();
  }
  s.byKey[key] = std::move(made);
  return folder;
}

// The held folder for `key` when it is the folder `info` describes; a held
// folder that is not is dropped.
Folder* HeldAs(const std::string& key, const struct stat& info) {
  State& s = TheState();
  const auto it = s.byKey.find(key);
  if (it == s.byKey.end()) return nullptr;
  Folder* held = it->second.get();
  if (SameFolder(held->info, info)) {
    // Moved once a call at most: a caller of this call may hold its number
    // (a copy whose source and destination share a folder).
    const bool usedInThisCall = held->lastCall == s.call;
    Touch(held);
    if (!usedInThisCall) held->fd = MovedHigh(std::move(held->fd));
    return held;
  }
  DropFolder(held);
  return nullptr;
}

}  // namespace

// Puts `fd` (a folder opened as `path` for `key`) in the table, unless the
// table holds that same folder for `key` already.
Folder* AdoptFolder(const std::string& key, std::string path, Descriptor fd,
                    bool readable, uint32_t* error) {
  struct stat info;
  if (Calls().fstat(fd.get(), &info) != 0) {
    *error = ErrorFromErrno(errno);
    return nullptr;
  }
  if (Folder* held = HeldAs(key, info)) return held;
  return Insert(key, std::move(path), std::move(fd), readable, info);
}

int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int high = Calls().fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved = errno;
  const int null = Calls().openat(AT_FDCWD, "/dev/null", O_RDWR, 0);
  if (null >= 0 && null != fd && dup2(null, fd) == fd) {
    Calls().close(null);
  } else if (null != fd) {
    Calls().close(fd);
    if (null >= 0) Calls().close(null);
  }
  errno = saved;
  return high;
}

Descriptor OpenAt(int at, const char* path, int flags, mode_t mode) {
  const auto open = [&] {
    return RetryInterrupted(
        [&] { return Calls().openat(at, path, flags | O_CLOEXEC, mode); });
  };
  int fd = open();
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && FreeDescriptors()) {
    fd = open();
  }
  return Descriptor(AboveStandardStreams(fd));
}

int OpenDirectoryAt(int at, const char* name, Descriptor* fd, bool* readable) {
  *readable = true;
  *fd = OpenAt(at, name, O_RDONLY | O_DIRECTORY);
  if (!fd->valid() && errno == EACCES) {
    *readable = false;
    *fd = OpenAt(at, name, O_PATH | O_DIRECTORY);
  }
  return fd->valid() ? 0 : errno;
}

std::size_t MaxFolders() { return TheLayer().options().limits.maxFolders; }

Call::Call() {
  State& s = TheState();
  if (s.depth++ > 0) return;
  ++s.call;
  BeginListingsCall();
  while (s.byKey.size() > MaxFolders()) DropFolder(s.recent.back());
}

Call::~Call() {
  State& s = TheState();
  if (--s.depth == 0) s.dropped.clear();
}

namespace {

// The held folder for `path`, when the path names that same folder now.
Folder* HeldFolder(const std::string& key) {
  if (TheState().byKey.count(key) == 0) return nullptr;
  struct stat now;
  if (Calls().stat(key.c_str(), &now) != 0 || !S_ISDIR(now.st_mode)) {
    return nullptr;
  }
  return HeldAs(key, now);
}

// A folder opened for one read of its names, left out of the table and let
// go of when the call ends.
Folder* Transient(const std::string& key, Descriptor fd, bool readable) {
  State& s = TheState();
  auto made = std::make_unique<Folder>();
  Folder* folder = made.get();
  folder->key = key;
  folder->path = key;
  folder->fd = std::move(fd);
  folder->readable = readable;
  folder->inTable = false;
  folder->lastCall = s.call;
  s.dropped.push_back(std::move(made));
  return folder;
}

Folder* Open(const SplitPath& path, bool toRead, uint32_t* error) {
  *error = kErrorSuccess;
  const std::string& key = path.folder;
  if (Folder* held = HeldFolder(key)) return held;
  Descriptor fd;
  bool readable = false;
  const int failure = OpenDirectoryAt(AT_FDCWD, key.c_str(), &fd, &readable);
  // Only a missing exact spelling leaves room for a match in other case; a
  // file on the way (ENOTDIR) was reached by exact names, as Windows would
  // reach it.
  if (failure == ENOENT) return OpenMatching(path, error);
  if (failure != 0) {
    *error = FolderErrorFromErrno(failure);
    return nullptr;
  }
  if (toRead) return Transient(key, std::move(fd), readable);
  return AdoptFolder(key, key, std::move(fd), readable, error);
}

}  // namespace

Folder* OpenFolder(const SplitPath& path, uint32_t* error) {
  return Open(path, false, error);
}

Folder* OpenFolderToRead(const SplitPath& path, uint32_t* error) {
  return Open(path, true, error);
}

void NoteFolderMade(std::string key) { TheState().madeLast = std::move(key); }

uint32_t FindEntry(Folder* folder, const std::string& name, std::string* found,
                   struct stat* info, bool* statted) {
  *statted = false;
  found->clear();
  if (!folder->madeHere && !HoldsListing(folder->info)) {
    // No listing held: the exact spelling first, which needs none.
    if (Calls().fstatat(folder->fd.get(), name.c_str(), info,
                        AT_SYMLINK_NOFOLLOW) == 0) {
      *found = name;
      *statted = true;
      return kErrorSuccess;
    }
    if (errno != ENOENT) return ErrorFromErrno(errno);
  }
  return MatchName(folder->fd.get(), folder->readable, &folder->atStart,
                   folder->path, folder->info, name, found);
}

uint32_t ReadNamesWith(Folder* folder,
                       void (*take)(void*, std::string_view, unsigned char),
                       void* context) {
  return ReadNamesFrom(folder->fd.get(), folder->readable, &folder->atStart,
                       take, context);
}

bool ReleaseIdleFolders() {
  State& s = TheState();
  std::vector<Folder*> idle;
  for (Folder* folder : s.recent) {
    if (folder->lastCall != s.call) idle.push_back(folder);
  }
  for (Folder* folder : idle) DropFolder(folder);
  return !idle.empty();
}

void ReleaseFolder(Folder* folder) {
  if (!folder->inTable) {
    folder->fd.Close();
  } else if (folder->fd.valid()) {
    DropFolder(folder);
  }
}

bool FreeDescriptors() {
  const bool closed = CloseHeldNow();
  return ReleaseIdleFolders() || closed;
}

void ForgetRelativeFolders() {
  State& s = TheState();
  std::vector<Folder*> relative;
  for (Folder* folder : s.recent) {
    if (folder->key.empty() || folder->key[0] != '/') {
      relative.push_back(folder);
    }
  }
  for (Folder* folder : relative) DropFolder(folder);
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

}  // namespace

namespace {

// Marks `folder` as reached through own links only; one to be written
// into is remembered by its identity too.
uint32_t OwnLinksOnly(Folder* folder, FolderUse use) {
  folder->ownLinksOnly = true;
  auto& known = TheState().ownLinksOnly;
  if (use == FolderUse::kWrite && known.size() < kMostOwnLinkFolders) {
    known.insert(IdentityOf(folder->info));
  }
  return kErrorSuccess;
}

}  // namespace

void NoteWalkedPath(std::string_view path, const struct stat& info) {
  auto& walked = TheState().walkedPaths;
  if (walked.size() >= kMostOwnLinkFolders) walked.clear();
  walked[std::hash<std::string_view>()(path)] = IdentityOf(info);
}

uint32_t CheckOwnLinks(Folder* folder, FolderUse use) {
  if (!RefusesForeignLinks() || folder->ownLinksOnly) return kErrorSuccess;
  State& s = TheState();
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
  for (const Folder* held : TheState().recent) {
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

bool ChildPathTooLong(const Folder* folder, std::string_view name) {
  return ChildPathLength(folder->path, name) >= PATH_MAX;
}

}  // namespace platform::posix
