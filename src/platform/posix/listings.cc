// The listings of folders' names, each read after an inotify watch was put
// on its folder and brought up to date by the watch's reports before it
// answers (the invariant is in folder_table.h).
#include "platform/posix/listings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/folder_listing.h"
#include "platform/posix/identity.h"
#include "platform/posix/layer.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/system_calls.h"

namespace platform::posix {
// The listings' own types, named for the state the layer owns.
namespace listings {

// Changes to a folder's entries, and the folder's own end. A folder moved
// elsewhere keeps its entries, so its listing stays true.
constexpr uint32_t kWatchedChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;
// Folders remembered as read once without a watch.
constexpr std::size_t kMostReadOnce = 64;

// The names of one folder, kept current by the reports of its watch.
struct Listing {
  Identity folder;
  int watch = -1;  // -1: no watch, so it serves the current call only
  FolderListing names;
  std::list<Listing*>::iterator recent;
};

}  // namespace listings

// Every listing held, and the inotify instance behind them.
struct ListingsState {
  Descriptor changes;         // inotify's; not valid: none to be had
  bool changesTried = false;  // made at the first call
  std::unordered_map<Identity, std::unique_ptr<listings::Listing>, IdentityHash>
      held;
  std::list<listings::Listing*> recent;  // most recently used first
  std::unordered_map<int, listings::Listing*> byWatch;
  std::size_t unwatched = 0;  // listings without a watch
  // The last folders whose names were read without a watch, a ring: the
  // next time one of them is asked for, it gets a watch.
  std::array<Identity, listings::kMostReadOnce> readOnce = {};
  std::size_t nextReadOnce = 0;
};

Part<ListingsState> NewListingsState() {
  return Part<ListingsState>(new ListingsState,
                             [](ListingsState* s) { delete s; });
}

namespace {

using namespace listings;  // NOLINT: this file's own types
using State = ListingsState;

State& TheState() { return *TheLayer().listings; }

// `watchGone`: the kernel already removed the watch (IN_IGNORED).
void DropListing(Listing* listing, bool watchGone = false) {
  State& s = TheState();
  s.recent.erase(listing->recent);
  if (listing->watch >= 0) {
    s.byWatch.erase(listing->watch);
    if (!watchGone) Calls().inotifyRmWatch(s.changes.get(), listing->watch);
  } else {
    --s.unwatched;
  }
  s.held.erase(listing->folder);
}

void DropAllListings() {
  State& s = TheState();
  while (!s.recent.empty()) DropListing(s.recent.back());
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
        [&] { return Calls().read(s.changes.get(), buffer, sizeof buffer); });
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

// A watch on the folder open as `fd` (through the descriptor, so that it is
// on that very folder), or -1.
int AddWatch(int fd, const std::string& path, Identity folder) {
  State& s = TheState();
  if (!s.changes.valid()) return -1;
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  int watch = Calls().inotifyAddWatch(s.changes.get(), self, kWatchedChanges);
  if (watch < 0 && errno == ENOENT) {
    // No /proc: by path, kept only when the path still names the folder.
    watch =
        Calls().inotifyAddWatch(s.changes.get(), path.c_str(), kWatchedChanges);
    struct stat now;
    if (watch >= 0 && (Calls().stat(path.c_str(), &now) != 0 ||
                       !(IdentityOf(now) == folder))) {
      Calls().inotifyRmWatch(s.changes.get(), watch);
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

// Whether a listing of `folder` read now should get a watch. A watch costs
// two calls (added, later removed) and the kernel's work on each; most
// folders of a copy are asked for their names in one call only (a new
// folder with one file), where a listing without a watch serves as well.
// So the first listing of a folder is read without one, and a folder asked
// for again gets its watch then.
bool WorthAWatch(Identity folder) {
  if (TheLayer().options().watchFirstListing) return true;
  State& s = TheState();
  if (std::find(s.readOnce.begin(), s.readOnce.end(), folder) !=
      s.readOnce.end()) {
    return true;
  }
  s.readOnce[s.nextReadOnce] = folder;
  s.nextReadOnce = (s.nextReadOnce + 1) % s.readOnce.size();
  return false;
}

// The listing of the folder open as `fd`, current as of now: one held and
// brought up to date, or one read now. Null with `*error` when the folder
// cannot be read.
Listing* ListingOf(int fd, bool readable, bool* atStart,
                   const std::string& path, const struct stat& info,
                   uint32_t* error) {
  State& s = TheState();
  const Identity id = IdentityOf(info);
  auto it = s.held.find(id);
  if (it != s.held.end()) {
    // The look-up that named this folder came first, so every change made
    // before it is reported by now.
    if (it->second->watch >= 0) TakeInChanges();
    it = s.held.find(id);
    if (it != s.held.end()) {
      Listing* held = it->second.get();
      s.recent.splice(s.recent.begin(), s.recent, held->recent);
      return held;
    }
  }
  auto made = std::make_unique<Listing>();
  Listing* listing = made.get();
  listing->folder = id;
  // The watch comes before the read: a change in between is then both read
  // and reported, and taking it in twice changes nothing.
  listing->watch = WorthAWatch(id) ? AddWatch(fd, path, id) : -1;
  *error = ReadNamesFrom(
      fd, readable, atStart,
      [](void* context, std::string_view name, unsigned char) {
        static_cast<FolderListing*>(context)->Add(name);
      },
      &listing->names);
  if (*error != kErrorSuccess) {
    if (listing->watch >= 0)
      Calls().inotifyRmWatch(s.changes.get(), listing->watch);
    return nullptr;
  }
  s.recent.push_front(listing);
  listing->recent = s.recent.begin();
  if (listing->watch >= 0) {
    s.byWatch[listing->watch] = listing;
  } else {
    ++s.unwatched;
  }
  s.held[id] = std::move(made);
  while (s.held.size() > kMaxListings) {
    DropListing(s.recent.back());
  }
  return listing;
}

}  // namespace

void BeginListingsCall() {
  State& s = TheState();
  if (!s.changesTried) {
    s.changesTried = true;
    s.changes.Reset(
        AboveStandardStreams(Calls().inotifyInit1(IN_NONBLOCK | IN_CLOEXEC)));
  }
  if (s.unwatched > 0) {
    std::vector<Listing*> unwatched;
    for (Listing* listing : s.recent) {
      if (listing->watch < 0) unwatched.push_back(listing);
    }
    for (Listing* listing : unwatched) DropListing(listing);
  }
}

bool HoldsListing(const struct stat& info) {
  return TheState().held.count(IdentityOf(info)) != 0;
}

uint32_t MatchName(int fd, bool readable, bool* atStart,
                   const std::string& path, const struct stat& info,
                   const std::string& name, std::string* found) {
  uint32_t error = kErrorSuccess;
  const Listing* listing = ListingOf(fd, readable, atStart, path, info, &error);
  if (listing == nullptr) return error;
  *found = std::string(listing->names.Find(name));
  return kErrorSuccess;
}

uint32_t ReadNamesFrom(int folderFd, bool readable, bool* atStart,
                       void (*take)(void*, std::string_view, unsigned char),
                       void* context) {
  int fd = folderFd;
  Descriptor opened;
  if (!readable) {
    opened = OpenAt(folderFd, ".", O_RDONLY | O_DIRECTORY);
    if (!opened.valid()) return FolderErrorFromErrno(LastErrno());
    fd = opened.get();
  } else if (!*atStart && Calls().lseek(fd, 0, SEEK_SET) != 0) {
    return ErrorFromErrno(LastErrno());
  }
  *atStart = false;
  alignas(dirent64) char buffer[32768];
  Errno failure = Errno::kNone;
  for (;;) {
    const ssize_t size = RetryInterrupted(
        [&] { return Calls().getdents64(fd, buffer, sizeof buffer); });
    if (size <= 0) {
      if (size < 0) failure = LastErrno();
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
  // ENOENT: the folder was removed meanwhile, a missing folder.
  return FolderErrorFromErrno(failure);
}

}  // namespace platform::posix
