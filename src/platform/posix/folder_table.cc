#include "platform/posix/folder_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/posix_errors.h"
#include "platform/windows_names.h"

namespace platform::posix {
namespace {

// Changes to a folder's entries, and to the folder itself.
constexpr uint32_t kWatchedChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;
constexpr int kNotTried = -2;

struct State {
  std::unordered_map<std::string, std::unique_ptr<Folder>> byKey;
  std::list<Folder*> recent;  // most recently used first
  std::unordered_map<int, std::vector<Folder*>> byWatch;
  // Folders dropped during this call; a caller may still hold them.
  std::vector<std::unique_ptr<Folder>> dropped;
  int changes = kNotTried;  // the inotify descriptor; -1 when unavailable
  uint64_t call = 0;
  std::size_t listings = 0;
  std::size_t unwatched = 0;  // folders without a watch
};

State& TheState() {
  static State state;
  return state;
}

void Drop(Folder* folder) {
  State& s = TheState();
  if (folder->dropped) return;
  folder->dropped = true;
  while (!folder->children.empty()) Drop(folder->children.back());
  if (folder->parent != nullptr) {
    auto& siblings = folder->parent->children;
    siblings.erase(std::find(siblings.begin(), siblings.end(), folder));
  }
  s.recent.erase(folder->recent);
  if (folder->watch >= 0) {
    auto it = s.byWatch.find(folder->watch);
    auto& sharing = it->second;
    sharing.erase(std::find(sharing.begin(), sharing.end(), folder));
    if (sharing.empty()) {
      inotify_rm_watch(s.changes, folder->watch);
      s.byWatch.erase(it);
    }
  }
  if (folder->listing) --s.listings;
  if (folder->watch < 0) --s.unwatched;
  close(folder->fd);
  auto it = s.byKey.find(folder->key);
  s.dropped.push_back(std::move(it->second));
  s.byKey.erase(it);
}

void DropAll() {
  State& s = TheState();
  while (!s.recent.empty()) Drop(s.recent.back());
}

// One reported change to the entries of the folders watched as `wd`.
void TakeIn(const inotify_event& event) {
  State& s = TheState();
  if (event.mask & IN_Q_OVERFLOW) {
    DropAll();
    return;
  }
  const auto it = s.byWatch.find(event.wd);
  if (it == s.byWatch.end()) return;
  const std::vector<Folder*> folders = it->second;
  const bool gone =
      event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT);
  const bool added = event.mask & (IN_CREATE | IN_MOVED_TO);
  const std::string_view name = event.len > 0 ? event.name : "";
  for (Folder* folder : folders) {
    if (folder->dropped) continue;
    if (gone) {
      Drop(folder);
      continue;
    }
    if (name.empty()) continue;
    if (folder->listing) {
      if (added) {
        folder->listing->Add(name);
      } else {
        folder->listing->Remove(name);
      }
    }
    // A folder below leads elsewhere once its name is gone, or once a new
    // name that differs only in case would now be matched in its place.
    const std::vector<Folder*> children = folder->children;
    for (Folder* child : children) {
      const std::string_view found = child->Name();
      if (added ? found != name && names::SameName(found, name)
                : found == name) {
        Drop(child);
      }
    }
  }
}

void TakeInChanges() {
  State& s = TheState();
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t size = read(s.changes, buffer, sizeof buffer);
    if (size < 0) {
      if (errno == EINTR) continue;
      // Without the reports nothing held can be trusted.
      if (errno != EAGAIN) DropAll();
      return;
    }
    for (ssize_t at = 0; at < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += sizeof(inotify_event) + event->len;
      TakeIn(*event);
    }
    // A read that left room for another event took every report there was.
    if (static_cast<std::size_t>(size) + sizeof(inotify_event) + NAME_MAX + 1 <=
        sizeof buffer) {
      return;
    }
  }
}

// Marks `folder` and the folders above it as the most recently used, the
// folders above ahead of it.
void Touch(Folder* folder) {
  State& s = TheState();
  for (Folder* at = folder; at != nullptr; at = at->parent) {
    s.recent.splice(s.recent.begin(), s.recent, at->recent);
    at->lastCall = s.call;
  }
}

// Opens a folder by its whole path: for reading when it may be read, else
// as a handle that still serves for look-ups inside it. 0 or an errno.
int OpenDirectory(const std::string& path, int* fd, bool* readable) {
  for (bool retried = false;; retried = true) {
    *readable = true;
    *fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*fd < 0 && errno == EACCES) {
      *readable = false;
      *fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (*fd >= 0) return 0;
    const int error = errno;
    if (retried || (error != EMFILE && error != ENFILE) ||
        !ReleaseIdleFolders()) {
      return error;
    }
  }
}

// Moves a folder's descriptor above the numbers files get, so that the two
// descriptors of a copy (the lowest free ones) are neighbours and close in
// one call; folders come and go in any order and would leave gaps there.
int MovedHigh(int fd) {
  static const int floor = [] {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return limit.rlim_cur >= 1024 ? 256 : static_cast<int>(limit.rlim_cur / 4);
  }();
  if (fd >= floor) return fd;
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, floor);
  if (high < 0) return fd;
  close(fd);
  return high;
}

int AddWatch(int fd, const std::string& path) {
  State& s = TheState();
  // Through the descriptor, so the watch is on the folder that was opened
  // even if its path has changed meanwhile.
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  int watch = inotify_add_watch(s.changes, self, kWatchedChanges);
  if (watch < 0 && errno == ENOENT) {
    watch = inotify_add_watch(s.changes, path.c_str(), kWatchedChanges);
  }
  return watch < 0 ? -1 : watch;
}

Folder* Insert(std::string key, std::string path, std::size_t nameStart,
               Folder* parent, int fd, bool readable) {
  State& s = TheState();
  auto made = std::make_unique<Folder>();
  Folder* folder = made.get();
  folder->key = std::move(key);
  folder->path = std::move(path);
  folder->nameStart = nameStart;
  folder->parent = parent;
  folder->fd = MovedHigh(fd);
  folder->readable = readable;
  if (s.changes >= 0) folder->watch = AddWatch(folder->fd, folder->path);
  if (folder->watch >= 0) {
    s.byWatch[folder->watch].push_back(folder);
  } else {
    ++s.unwatched;
  }
  s.recent.push_front(folder);
  folder->recent = s.recent.begin();
  if (parent != nullptr) parent->children.push_back(folder);
  s.byKey[folder->key] = std::move(made);
  Touch(folder);
  return folder;
}

uint32_t ReadListing(Folder* folder) {
  State& s = TheState();
  auto listing = std::make_unique<FolderListing>();
  const uint32_t error = ReadNames(
      folder,
      [&](std::string_view name, unsigned char) { listing->Add(name); });
  if (error != kErrorSuccess) return error;
  folder->listing = std::move(listing);
  if (++s.listings > kMaxListings) {
    for (auto it = s.recent.rbegin(); it != s.recent.rend(); ++it) {
      if (*it != folder && (*it)->listing) {
        (*it)->listing.reset();
        --s.listings;
        break;
      }
    }
  }
  return kErrorSuccess;
}

Folder* Open(const std::string& key, std::size_t baseLength, uint32_t* error) {
  State& s = TheState();
  const auto it = s.byKey.find(key);
  if (it != s.byKey.end()) {
    Touch(it->second.get());
    return it->second.get();
  }
  int fd = -1;
  bool readable = false;
  const bool isBase = key.size() <= baseLength || key == ".";
  if (isBase) {
    const int failure = OpenDirectory(key.empty() ? "." : key, &fd, &readable);
    if (failure != 0) {
      *error = FolderErrorFromErrno(failure);
      return nullptr;
    }
    return Insert(key, key.empty() ? "." : key, 0, nullptr, fd, readable);
  }

  const std::size_t slash = key.rfind('/');
  const bool inBase = slash == std::string::npos || slash < baseLength;
  const std::string parentKey =
      inBase ? (baseLength == 0 ? "." : key.substr(0, baseLength))
             : key.substr(0, slash);
  const std::string component =
      key.substr(slash == std::string::npos ? 0 : slash + 1);
  // With reports of changes, the folders above are kept too, so that a
  // change to any of them is seen; without, the whole path is tried first.
  Folder* parent = nullptr;
  std::string path = key;
  if (s.changes >= 0) {
    parent = Open(parentKey, baseLength, error);
    if (parent == nullptr) return nullptr;
    path = ChildPath(parent->path, component);
  }
  int failure = OpenDirectory(path, &fd, &readable);
  if (failure == ENOENT) {
    if (parent == nullptr) {
      parent = Open(parentKey, baseLength, error);
      if (parent == nullptr) return nullptr;
    }
    std::string found;
    struct stat info;
    bool statted = false;
    *error = FindEntry(parent, component, &found, &info, &statted);
    if (*error != kErrorSuccess) return nullptr;
    if (found.empty()) {
      *error = kErrorPathNotFound;
      return nullptr;
    }
    path = ChildPath(parent->path, found);
    failure = OpenDirectory(path, &fd, &readable);
  }
  if (failure != 0) {
    *error = FolderErrorFromErrno(failure);
    return nullptr;
  }
  std::size_t nameStart = path.rfind('/');
  nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
  return Insert(key, std::move(path), nameStart, parent, fd, readable);
}

}  // namespace

void BeginCall() {
  State& s = TheState();
  s.dropped.clear();
  ++s.call;
  if (s.changes == kNotTried) {
    s.changes = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s.changes < 0) s.changes = -1;
  }
  if (s.changes < 0) {
    DropAll();
    return;
  }
  TakeInChanges();
  if (s.unwatched > 0) {
    std::vector<Folder*> unwatched;
    for (Folder* folder : s.recent) {
      if (folder->watch < 0) unwatched.push_back(folder);
    }
    for (Folder* folder : unwatched) Drop(folder);
  }
  while (s.byKey.size() > kMaxFolders) Drop(s.recent.back());
}

Folder* OpenFolder(const SplitPath& path, uint32_t* error) {
  *error = kErrorSuccess;
  return Open(path.folder, path.baseLength, error);
}

uint32_t FindEntry(Folder* folder, const std::string& name, std::string* found,
                   struct stat* info, bool* statted) {
  *statted = false;
  found->clear();
  if (!folder->listing) {
    if (fstatat(folder->fd, name.c_str(), info, 0) == 0) {
      *found = name;
      *statted = true;
      return kErrorSuccess;
    }
    // A link that leads nowhere is an entry too; the listing shows it.
    if (errno != ENOENT) return ErrorFromErrno(errno);
    const uint32_t error = ReadListing(folder);
    if (error != kErrorSuccess) return error;
  }
  *found = folder->listing->Find(name);
  return kErrorSuccess;
}

uint32_t ReadNamesWith(Folder* folder,
                       void (*take)(void*, std::string_view, unsigned char),
                       void* context) {
  int fd = folder->fd;
  if (!folder->readable) {
    fd = openat(folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FolderErrorFromErrno(errno);
  } else if (!folder->atStart && lseek(fd, 0, SEEK_SET) != 0) {
    return ErrorFromErrno(errno);
  }
  folder->atStart = false;
  alignas(dirent64) char buffer[32768];
  int error = 0;
  for (;;) {
    const ssize_t size = getdents64(fd, buffer, sizeof buffer);
    if (size < 0 && errno == EINTR) continue;
    if (size <= 0) {
      if (size < 0) error = errno;
      break;
    }
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      take(context, name, entry->d_type);
    }
  }
  if (fd != folder->fd) close(fd);
  return ErrorFromErrno(error);
}

const struct stat* FolderInfo(Folder* folder) {
  if (!folder->haveInfo) {
    folder->haveInfo = fstat(folder->fd, &folder->info) == 0;
  }
  return folder->haveInfo ? &folder->info : nullptr;
}

bool ReleaseIdleFolders() {
  State& s = TheState();
  bool released = false;
  for (auto it = s.recent.rbegin(); it != s.recent.rend();) {
    Folder* folder = *it;
    if (folder->lastCall == s.call || !folder->children.empty()) {
      ++it;
      continue;
    }
    Drop(folder);
    released = true;
    it = s.recent.rbegin();
  }
  return released;
}

void ForgetRelativeFolders() {
  State& s = TheState();
  std::vector<Folder*> relative;
  for (Folder* folder : s.recent) {
    if (folder->key.empty() || folder->key[0] != '/') {
      relative.push_back(folder);
    }
  }
  for (Folder* folder : relative) Drop(folder);
}

bool ChildPathTooLong(const Folder* folder, std::string_view name) {
  const std::string& path = folder->path;
  std::size_t length = name.size();
  if (path != ".") {
    length += path.size();
    if (path.empty() || path.back() != '/') ++length;
  }
  return length >= PATH_MAX;
}

}  // namespace platform::posix
