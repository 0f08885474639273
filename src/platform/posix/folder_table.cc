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
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/folder_listing.h"
#include "platform/posix/layer.h"
#include "platform/posix/own_links.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/system_calls.h"

namespace platform::posix {
// The table's own types, named for the state the layer owns.
namespace table {

// Changes to a folder's entries, and the folder's own end. A folder moved
// elsewhere keeps its entries, so its listing stays true.
constexpr uint32_t kWatchedChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;
constexpr int kNotTried = -2;

struct Identity {
  dev_t device;
  ino_t inode;
  bool operator==(const Identity& other) const {
    return device == other.device && inode == other.inode;
  }
};

struct IdentityHash {
  std::size_t operator()(const Identity& id) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.inode) * 31 +
                                 static_cast<uint64_t>(id.device));
  }
};

Identity IdentityOf(const struct stat& info) {
  return Identity{info.st_dev, info.st_ino};
}

// The names of one folder, kept current by the reports of its watch.
struct Listing {
  Identity folder;
  int watch = -1;  // -1: no watch, so it serves the current call only
  FolderListing names;
  std::list<Listing*>::iterator recent;
};

}  // namespace table

// Every folder and listing held, and the inotify instance behind the
// listings.
struct FolderTableState {
  FolderTableState() = default;
  ~FolderTableState() {
    if (changes >= 0) close(changes);
  }
  FolderTableState(const FolderTableState&) = delete;
  FolderTableState& operator=(const FolderTableState&) = delete;

  std::unordered_map<std::string, std::unique_ptr<Folder>> byKey;
  std::list<Folder*> recent;  // most recently used first
  // Folders dropped during this call; a caller may still hold them.
  std::vector<std::unique_ptr<Folder>> dropped;
  uint64_t call = 0;
  int changes = table::kNotTried;  // inotify's descriptor; -1: unavailable
  std::unordered_map<table::Identity, std::unique_ptr<table::Listing>,
                     table::IdentityHash>
      listings;
  std::list<table::Listing*> recentListings;  // most recently used first
  std::unordered_map<int, table::Listing*> byWatch;
  std::size_t unwatched = 0;  // listings without a watch
};

Part<FolderTableState> NewFolderTableState() {
  return Part<FolderTableState>(new FolderTableState,
                                [](FolderTableState* s) { delete s; });
}

namespace {

using namespace table;  // NOLINT: this file's own types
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

// `watchGone`: the kernel already removed the watch (IN_IGNORED).
void DropListing(Listing* listing, bool watchGone = false) {
  State& s = TheState();
  s.recentListings.erase(listing->recent);
  if (listing->watch >= 0) {
    s.byWatch.erase(listing->watch);
    if (!watchGone) Calls().inotifyRmWatch(s.changes, listing->watch);
  } else {
    --s.unwatched;
  }
  s.listings.erase(listing->folder);
}

void DropAllListings() {
  State& s = TheState();
  while (!s.recentListings.empty()) DropListing(s.recentListings.back());
}

// One reported change to a watched folder.
void TakeIn(const inotify_event& event) {
  State& s = TheState();
  if (event.mask & IN_Q_OVERFLOW) {
    DropAllListings();
    return;
  }
  const auto it = s.byWatch.find(event.wd);
  if (it == s.byWatch.end()) return;
  Listing* listing = it->second;
  if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
    DropListing(listing, (event.mask & IN_IGNORED) != 0);
    return;
  }
  if (event.len == 0) return;
  const std::string_view name = event.name;
  if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
    listing->names.Add(name);
  } else {
    listing->names.Remove(name);
  }
}

void TakeInChanges() {
  State& s = TheState();
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t size = RetryInterrupted(
        [&] { return Calls().read(s.changes, buffer, sizeof buffer); });
    if (size < 0) {
      // Without the reports no listing can be trusted.
      if (errno != EAGAIN) DropAllListings();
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

void Touch(Folder* folder) {
  State& s = TheState();
  s.recent.splice(s.recent.begin(), s.recent, folder->recent);
  folder->lastCall = s.call;
}

// Opens `name` in `at` (or a whole path with AT_FDCWD) as a folder: for
// reading when it may be read, else as a handle that still serves for
// look-ups inside it. 0 or an errno.
int OpenDirectoryAt(int at, const char* name, Descriptor* fd, bool* readable) {
  for (bool retried = false;; retried = true) {
    *readable = true;
    fd->Reset(Calls().openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!fd->valid() && errno == EACCES) {
      *readable = false;
      fd->Reset(Calls().openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    }
    if (fd->valid()) return 0;
    const int error = errno;
    if (retried || (error != EMFILE && error != ENFILE) || !FreeDescriptors()) {
      return error;
    }
  }
}

// An O_PATH handle of `name` in `at`, freeing idle folders once when too
// many descriptors are open. Not valid, with errno, on failure.
Descriptor OpenHandleAt(int at, const char* name) {
  return Descriptor(OpenFreeing([&] {
    return Calls().openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  }));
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
  if (IdentityOf(held->info) == IdentityOf(info)) {
    Touch(held);
    held->fd = MovedHigh(std::move(held->fd));
    return held;
  }
  DropFolder(held);
  return nullptr;
}

// Puts `fd` (a folder opened as `path` for `key`) in the table, unless the
// table holds that same folder for `key` already.
Folder* Adopt(const std::string& key, std::string path, Descriptor fd,
              bool readable, uint32_t* error) {
  struct stat info;
  if (Calls().fstat(fd.get(), &info) != 0) {
    *error = ErrorFromErrno(errno);
    return nullptr;
  }
  if (Folder* held = HeldAs(key, info)) return held;
  return Insert(key, std::move(path), std::move(fd), readable, info);
}

uint32_t ReadNamesFrom(int folderFd, bool readable, bool* atStart,
                       void (*take)(void*, std::string_view, unsigned char),
                       void* context) {
  int fd = folderFd;
  Descriptor opened;
  if (!readable) {
    opened.Reset(
        Calls().openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!opened.valid()) return FolderErrorFromErrno(errno);
    fd = opened.get();
  } else if (!*atStart && Calls().lseek(fd, 0, SEEK_SET) != 0) {
    return ErrorFromErrno(errno);
  }
  *atStart = false;
  alignas(dirent64) char buffer[32768];
  int error = 0;
  for (;;) {
    const ssize_t size = RetryInterrupted(
        [&] { return Calls().getdents64(fd, buffer, sizeof buffer); });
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
  return ErrorFromErrno(error);
}

// A watch on the folder open as `fd` (through the descriptor, so that it is
// on that very folder), or -1.
int AddWatch(int fd, const std::string& path, Identity folder) {
  State& s = TheState();
  if (s.changes < 0) return -1;
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  int watch = Calls().inotifyAddWatch(s.changes, self, kWatchedChanges);
  if (watch < 0 && errno == ENOENT) {
    // No /proc: by path, kept only when the path still names the folder.
    watch = Calls().inotifyAddWatch(s.changes, path.c_str(), kWatchedChanges);
    struct stat now;
    if (watch >= 0 && (Calls().stat(path.c_str(), &now) != 0 ||
                       !(IdentityOf(now) == folder))) {
      Calls().inotifyRmWatch(s.changes, watch);
      watch = -1;
    }
  }
  if (watch < 0) return -1;
  // The kernel gives one watch per folder: a listing still tied to it
  // describes this same folder and gives way to the new one.
  const auto it = s.byWatch.find(watch);
  if (it != s.byWatch.end()) {
    Listing* earlier = it->second;
    s.byWatch.erase(it);
    earlier->watch = -1;
    ++s.unwatched;
    DropListing(earlier);
  }
  return watch;
}

// The listing of the folder open as `fd`, current as of now: one held and
// brought up to date, or one read now. Null with `*error` when the folder
// cannot be read.
Listing* ListingOf(int fd, bool readable, bool* atStart,
                   const std::string& path, const struct stat& info,
                   uint32_t* error) {
  State& s = TheState();
  const Identity id = IdentityOf(info);
  auto it = s.listings.find(id);
  if (it != s.listings.end()) {
    // The look-up that named this folder came first, so every change made
    // before it is reported by now.
    if (it->second->watch >= 0) TakeInChanges();
    it = s.listings.find(id);
    if (it != s.listings.end()) {
      Listing* held = it->second.get();
      s.recentListings.splice(s.recentListings.begin(), s.recentListings,
                              held->recent);
      return held;
    }
  }
  auto made = std::make_unique<Listing>();
  Listing* listing = made.get();
  listing->folder = id;
  // The watch comes before the read: a change in between is then both read
  // and reported, and taking it in twice changes nothing.
  listing->watch = AddWatch(fd, path, id);
  *error = ReadNamesFrom(
      fd, readable, atStart,
      [](void* context, std::string_view name, unsigned char) {
        static_cast<FolderListing*>(context)->Add(name);
      },
      &listing->names);
  if (*error != kErrorSuccess) {
    if (listing->watch >= 0) Calls().inotifyRmWatch(s.changes, listing->watch);
    return nullptr;
  }
  s.recentListings.push_front(listing);
  listing->recent = s.recentListings.begin();
  if (listing->watch >= 0) {
    s.byWatch[listing->watch] = listing;
  } else {
    ++s.unwatched;
  }
  s.listings[id] = std::move(made);
  while (s.listings.size() > kMaxListings) {
    DropListing(s.recentListings.back());
  }
  return listing;
}

// The spelling `name` stands for in the folder open as `at` (an O_PATH
// handle met on the way down a path). 0 or the listing's error.
uint32_t MatchInFolder(int at, const std::string& path, const std::string& name,
                       std::string* found) {
  struct stat info;
  if (Calls().fstat(at, &info) != 0) return ErrorFromErrno(errno);
  bool atStart = true;
  uint32_t error = kErrorSuccess;
  const Listing* listing = ListingOf(at, false, &atStart, path, info, &error);
  if (listing == nullptr) return error;
  *found = std::string(listing->names.Find(name));
  return kErrorSuccess;
}

std::size_t ChildPathLength(const std::string& folder, std::string_view name) {
  if (folder == ".") return name.size();
  return folder.size() + (folder.empty() || folder.back() != '/') + name.size();
}

// The folder `path.folder` names when its exact spelling is missing: each
// component looked up in turn, in other letter case where it must be.
Folder* OpenMatching(const SplitPath& path, uint32_t* error) {
  const std::string& key = path.folder;
  std::string found =
      path.baseLength == 0 ? "." : key.substr(0, path.baseLength);
  Descriptor at = OpenHandleAt(AT_FDCWD, found.c_str());
  if (!at.valid()) {
    *error = FolderErrorFromErrno(errno);
    return nullptr;
  }
  std::size_t start = path.baseLength;
  while (start < key.size()) {
    std::size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    std::string component = key.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (ChildPathLength(found, component) >= PATH_MAX) {
      *error = kErrorFilenameExcedRange;
      return nullptr;
    }
    Descriptor next = OpenHandleAt(at.get(), component.c_str());
    if (!next.valid() && errno == ENOENT) {
      std::string spelled;
      *error = MatchInFolder(at.get(), found, component, &spelled);
      if (*error != kErrorSuccess || spelled.empty() || spelled == component) {
        if (*error == kErrorSuccess) *error = kErrorPathNotFound;
        return nullptr;
      }
      component = std::move(spelled);
      next = OpenHandleAt(at.get(), component.c_str());
    }
    if (!next.valid()) {
      *error = FolderErrorFromErrno(errno);
      return nullptr;
    }
    at = std::move(next);
    found = ChildPath(found, component);
  }
  Descriptor fd;
  bool readable = false;
  const int failure = OpenDirectoryAt(at.get(), ".", &fd, &readable);
  at.Close();
  if (failure != 0) {
    *error = FolderErrorFromErrno(failure);
    return nullptr;
  }
  return Adopt(key, std::move(found), std::move(fd), readable, error);
}

}  // namespace

std::size_t MaxFolders() { return TheLayer().options().limits.maxFolders; }

void BeginCall() {
  State& s = TheState();
  s.dropped.clear();
  ++s.call;
  if (s.changes == kNotTried) {
    s.changes = Calls().inotifyInit1(IN_NONBLOCK | IN_CLOEXEC);
    if (s.changes < 0) s.changes = -1;
  }
  if (s.unwatched > 0) {
    std::vector<Listing*> unwatched;
    for (Listing* listing : s.recentListings) {
      if (listing->watch < 0) unwatched.push_back(listing);
    }
    for (Listing* listing : unwatched) DropListing(listing);
  }
  while (s.byKey.size() > MaxFolders()) DropFolder(s.recent.back());
}

Folder* OpenFolder(const SplitPath& path, uint32_t* error) {
  *error = kErrorSuccess;
  const std::string& key = path.folder;
  if (TheState().byKey.count(key) != 0) {
    // A held folder answers only when the path names that same folder now.
    struct stat now;
    if (Calls().stat(key.c_str(), &now) == 0 && S_ISDIR(now.st_mode)) {
      if (Folder* held = HeldAs(key, now)) return held;
    }
  }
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
  return Adopt(key, key, std::move(fd), readable, error);
}

uint32_t FindEntry(Folder* folder, const std::string& name, std::string* found,
                   struct stat* info, bool* statted) {
  State& s = TheState();
  *statted = false;
  found->clear();
  const Listing* listing = nullptr;
  uint32_t error = kErrorSuccess;
  if (s.listings.count(IdentityOf(folder->info)) == 0) {
    // No listing held: the exact spelling first, which needs none.
    if (Calls().fstatat(folder->fd.get(), name.c_str(), info,
                        AT_SYMLINK_NOFOLLOW) == 0) {
      *found = name;
      *statted = true;
      return kErrorSuccess;
    }
    if (errno != ENOENT) return ErrorFromErrno(errno);
  }
  listing = ListingOf(folder->fd.get(), folder->readable, &folder->atStart,
                      folder->path, folder->info, &error);
  if (listing == nullptr) return error;
  *found = std::string(listing->names.Find(name));
  return kErrorSuccess;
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
  if (folder->fd.valid()) DropFolder(folder);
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
bool LiesBelow(const std::string& path, const std::string& above) {
  if (above == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > above.size() + 1 &&
         path.compare(0, above.size(), above) == 0 && path[above.size()] == '/';
}

}  // namespace

uint32_t CheckOwnLinks(Folder* folder) {
  if (!RefusesForeignLinks() || folder->ownLinksOnly) return kErrorSuccess;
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
    rest.remove_prefix(above->path == "/" ? 1 : above->path.size() + 1);
    if (WalkOwnLinks(above->fd.get(), rest, &reached) == kErrorSuccess &&
        IdentityOf(reached) == IdentityOf(folder->info)) {
      folder->ownLinksOnly = true;
      return kErrorSuccess;
    }
    // The folder above was moved or renamed meanwhile: walk the whole path.
  }
  const uint32_t error = WalkOwnLinks(AT_FDCWD, folder->path, &reached);
  if (error != kErrorSuccess) return error;
  if (!(IdentityOf(reached) == IdentityOf(folder->info))) {
    return kErrorAccessDenied;  // the path led elsewhere when it was opened
  }
  folder->ownLinksOnly = true;
  return kErrorSuccess;
}

bool ChildPathTooLong(const Folder* folder, std::string_view name) {
  return ChildPathLength(folder->path, name) >= PATH_MAX;
}

}  // namespace platform::posix
