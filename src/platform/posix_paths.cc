#include "platform/posix_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_errors.h"
#include "platform/windows_names.h"

namespace platform::posix {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// ---------------------------------------------------------------------------
// Cached folder listings for case-insensitive look-ups. Copying thousands of
// files into one folder must not read that folder once per file, so a
// listing is kept and revalidated by the folder's identity and modification
// time. Only the few most recently used folders are kept: the copy works
// depth first, so that is all it returns to.

struct Listing {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified = {};
  // This process added names since `modified` was read, so the folder's
  // next modification time is its own doing.
  bool ownChange = false;
  // Every name under its folded form, in the folder's own order: the first
  // is the one a case-insensitive look-up finds.
  std::unordered_map<std::u16string, std::vector<std::string>> byFoldedName;

  // The entry `name` stands for: its exact spelling when that exists, else
  // the first that differs only in case; empty when there is none.
  std::string Find(std::string_view name) const {
    const auto it = byFoldedName.find(names::FoldedName(name));
    if (it == byFoldedName.end()) return std::string();
    for (const std::string& spelling : it->second) {
      if (spelling == name) return spelling;
    }
    return it->second.front();
  }
};

constexpr std::size_t kCachedListings = 8;

std::list<std::pair<std::string, Listing>>& Listings() {
  static std::list<std::pair<std::string, Listing>> listings;
  return listings;
}

bool SameVersion(const Listing& listing, const struct stat& folder) {
  return listing.device == folder.st_dev && listing.inode == folder.st_ino &&
         listing.modified.tv_sec == folder.st_mtim.tv_sec &&
         listing.modified.tv_nsec == folder.st_mtim.tv_nsec;
}

void ReadListing(const std::string& unixFolder, const struct stat& folder,
                 Listing* listing) {
  listing->device = folder.st_dev;
  listing->inode = folder.st_ino;
  listing->modified = folder.st_mtim;
  listing->byFoldedName.clear();
  DIR* dir = opendir(unixFolder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    listing->byFoldedName[names::FoldedName(name)].emplace_back(name);
  }
  closedir(dir);
}

// The listing of `unixFolder`, whose current state `folder` gives, read
// again only when the folder changed since it was read.
Listing* CurrentListing(const std::string& unixFolder,
                        const struct stat& folder) {
  auto& listings = Listings();
  for (auto it = listings.begin(); it != listings.end(); ++it) {
    if (it->first != unixFolder) continue;
    listings.splice(listings.begin(), listings, it);
    Listing& listing = listings.front().second;
    if (listing.ownChange && listing.device == folder.st_dev &&
        listing.inode == folder.st_ino) {
      listing.modified = folder.st_mtim;
    }
    listing.ownChange = false;
    if (!SameVersion(listing, folder)) {
      ReadListing(unixFolder, folder, &listing);
    }
    return &listing;
  }
  if (listings.size() >= kCachedListings) listings.pop_back();
  listings.emplace_front(unixFolder, Listing());
  ReadListing(unixFolder, folder, &listings.front().second);
  return &listings.front().second;
}

const std::string* DriveFolder(char letter) {
  std::string folder = WinePrefix() + "/dosdevices/";
  folder +=
      static_cast<char>(letter >= 'A' && letter <= 'Z' ? letter + 32 : letter);
  folder += ':';
  // Only drives found are remembered; one added later is still seen.
  static std::unordered_map<std::string, bool> known;
  auto it = known.find(folder);
  if (it == known.end()) {
    struct stat target;
    if (stat(folder.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
      return nullptr;
    }
    it = known.emplace(folder, true).first;
  }
  return &it->first;
}

std::string Child(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

std::string WinePrefix() {
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix != nullptr && *prefix != '\0') return prefix;
  const char* home = std::getenv("HOME");
  return std::string(home == nullptr ? "" : home) + "/.wine";
}

uint32_t MapPath(const char* windowsPath, SplitPath* out, LastComponent last) {
  *out = SplitPath();
  if (windowsPath == nullptr || *windowsPath == '\0') return kErrorPathNotFound;
  std::string_view rest = windowsPath;
  std::string base;
  const auto isLetter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  bool drive = false;
  if (rest.size() >= 2 && isLetter(rest[0]) && rest[1] == ':') {
    const std::string* folder = DriveFolder(rest[0]);
    if (folder == nullptr) return kErrorPathNotFound;
    base = *folder;
    drive = true;
    rest.remove_prefix(2);
  } else if (IsSeparator(rest[0])) {
    base = "/";
  }

  const bool relative = base.empty();
  const std::vector<std::string_view> components =
      names::CollapsedComponents(rest, relative);
  for (std::size_t i = 0; i < components.size(); ++i) {
    const bool isLast = i + 1 == components.size();
    if ((!isLast || last == LastComponent::kName) &&
        names::HoldsInvalidCharacter(components[i])) {
      return kErrorInvalidName;
    }
  }

  out->baseLength = base.size();
  out->drive = drive;
  out->folder = std::move(base);
  if (components.empty()) {
    out->isRoot = true;
    out->isDriveRoot = drive;
    if (out->folder.empty()) out->folder = ".";
    return kErrorSuccess;
  }
  // Appended in place: copying the folder for each component would make
  // this quadratic in the depth of the path.
  out->folder.reserve(out->folder.size() + rest.size() + 1);
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (!out->folder.empty() && out->folder.back() != '/') out->folder += '/';
    out->folder += components[i];
  }
  if (out->folder.empty()) out->folder = ".";
  out->name = std::string(components.back());
  return kErrorSuccess;
}

void FindNameIgnoringCase(const std::string& unixFolder, std::string_view name,
                          std::string* found) {
  found->clear();
  struct stat folder;
  if (stat(unixFolder.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    return;
  }
  *found = CurrentListing(unixFolder, folder)->Find(name);
}

void NoteCreated(const std::string& unixFolder, const std::string& name) {
  for (auto& [folder, listing] : Listings()) {
    if (folder != unixFolder) continue;
    // The listing was checked against the folder just before this change,
    // so with the new name it describes the folder as it is now; the next
    // look-up takes the folder's new modification time as this change's,
    // which saves reading it here.
    auto& spellings = listing.byFoldedName[names::FoldedName(name)];
    if (std::find(spellings.begin(), spellings.end(), name) ==
        spellings.end()) {
      spellings.push_back(name);
    }
    listing.ownChange = true;
    return;
  }
}

namespace {

uint32_t ResolveFolder(SplitPath* path, struct stat* folder) {
  struct stat& info = *folder;
  if (stat(path->folder.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? kErrorSuccess : kErrorPathNotFound;
  }
  if (errno != ENOENT && errno != ENOTDIR) return FolderErrorFromErrno(errno);

  // Walk from the base, matching each component without regard to case.
  std::string current = path->folder.substr(0, path->baseLength);
  std::string_view rest = path->folder;
  rest.remove_prefix(path->baseLength);
  std::string match;
  if (stat(current.empty() ? "." : current.c_str(), &info) != 0) {
    return FolderErrorFromErrno(errno);
  }
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const std::size_t end = rest.find('/');
    const std::string_view component = rest.substr(0, end);
    rest =
        end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (component.empty()) break;
    std::string candidate =
        current.empty() ? std::string(component) : Child(current, component);
    if (stat(candidate.c_str(), &info) != 0) {
      if (errno != ENOENT) return FolderErrorFromErrno(errno);
      FindNameIgnoringCase(current.empty() ? "." : current, component, &match);
      if (match.empty()) return kErrorPathNotFound;
      candidate = current.empty() ? match : Child(current, match);
      if (stat(candidate.c_str(), &info) != 0) {
        return FolderErrorFromErrno(errno);
      }
    }
    if (!S_ISDIR(info.st_mode)) return kErrorPathNotFound;
    current = std::move(candidate);
  }
  path->folder = current.empty() ? "." : current;
  return kErrorSuccess;
}

}  // namespace

uint32_t ResolveFolder(SplitPath* path) {
  struct stat folder;
  return ResolveFolder(path, &folder);
}

uint32_t ResolvePath(SplitPath* path, bool* exists) {
  *exists = false;
  struct stat folder;
  const uint32_t error = ResolveFolder(path, &folder);
  if (error != kErrorSuccess) return error;
  if (path->isRoot) {
    *exists = true;
    return kErrorSuccess;
  }
  // The folder's listing answers both questions at once: whether the exact
  // spelling exists and, if not, which entry differs only in case.
  std::string match = CurrentListing(path->folder, folder)->Find(path->name);
  if (!match.empty()) {
    path->name = std::move(match);
    *exists = true;
  }
  return kErrorSuccess;
}

std::string Joined(const SplitPath& path) {
  return path.isRoot ? path.folder : Child(path.folder, path.name);
}

}  // namespace platform::posix
