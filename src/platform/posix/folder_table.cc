#include "platform/posix/folder_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/identity.h"
#include "platform/posix/layer.h"
#include "platform/posix/listings.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/system_calls.h"

namespace platform::posix {
namespace {

bool SameFolder(const struct stat& a, const struct stat& b) {
  return IdentityOf(a) == IdentityOf(b);
}

}  // namespace

// Every folder held.
struct FolderTableState {
  std::unordered_map<std::string, std::unique_ptr<Folder>> byKey;
  std::list<Folder*> recent;  // most recently used first
  // Folders dropped during this call; a caller may still hold them.
  std::vector<std::unique_ptr<Folder>> dropped;
  uint64_t call = 0;
  int depth = 0;         // of nested Calls
  std::string madeLast;  // the key of the folder this process made last
};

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

Folder* AdoptFolder(const std::string& key, std::string path, Descriptor fd,
                    bool readable, uint32_t* error) {
  struct stat info;
  if (Calls().fstat(fd.get(), &info) != 0) {
    *error = ErrorFromErrno(LastErrno());
    return nullptr;
  }
  if (Folder* held = HeldAs(key, info)) return held;
  return Insert(key, std::move(path), std::move(fd), readable, info);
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

Folder* HeldFolder(const std::string& key) {
  if (TheState().byKey.count(key) == 0) return nullptr;
  struct stat now;
  if (Calls().stat(key.c_str(), &now) != 0 || !S_ISDIR(now.st_mode)) {
    return nullptr;
  }
  return HeldAs(key, now);
}

Folder* HoldForOneRead(const std::string& key, Descriptor fd, bool readable) {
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
    if (errno != ENOENT) return ErrorFromErrno(LastErrno());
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

const std::list<Folder*>& HeldFolders() { return TheState().recent; }

std::string ChildPath(std::string_view folder, std::string_view name) {
  if (folder == ".") return std::string(name);
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::size_t ChildPathLength(const std::string& folder, std::string_view name) {
  if (folder == ".") return name.size();
  return folder.size() + (folder.empty() || folder.back() != '/') + name.size();
}

bool ChildPathTooLong(const Folder* folder, std::string_view name) {
  return ChildPathLength(folder->path, name) >= PATH_MAX;
}

}  // namespace platform::posix
