#include "platform/posix/posix_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/names/windows_names.h"
#include "platform/platform.h"
#include "platform/posix/folder_table.h"

namespace platform::posix {
namespace {

const std::string* DriveFolder(char letter) {
  const char lower =
      static_cast<char>(letter >= 'A' && letter <= 'Z' ? letter + 32 : letter);
  // Only drives found are remembered, for the prefix they were found in; a
  // drive added later is still seen.
  static std::string knownPrefix;
  static std::array<std::string, 26> known;
  // Compared without building the prefix: this runs for every path.
  const char* set = std::getenv("WINEPREFIX");
  const bool same = set != nullptr && *set != '\0'
                        ? knownPrefix == set
                        : knownPrefix == WinePrefix();
  if (!same) {
    knownPrefix = WinePrefix();
    known.fill(std::string());
  }
  std::string& folder = known[static_cast<std::size_t>(lower - 'a')];
  if (folder.empty()) {
    std::string candidate = knownPrefix + "/dosdevices/" + lower + ':';
    struct stat target;
    if (stat(candidate.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
      return nullptr;
    }
    folder = std::move(candidate);
  }
  return &folder;
}

// The Unix folder of the drive that holds the current folder: the deepest
// mapped drive whose root contains it, as Wine picks the drive of a Unix
// path; "/" when no drive does (the current folder is then on the drive
// Wine maps to "/", normally Z:, whose root is "/").
std::string CurrentDriveFolder() {
  struct Root {
    std::string folder;
    dev_t device;
    ino_t inode;
  };
  std::vector<Root> roots;
  const std::string devices = WinePrefix() + "/dosdevices/";
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    std::string folder = devices + letter + ':';
    struct stat info;
    if (stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      roots.push_back(Root{std::move(folder), info.st_dev, info.st_ino});
    }
  }
  std::string current = ".";
  struct stat here;
  struct stat parent;
  if (stat(current.c_str(), &here) != 0) return "/";
  for (int depth = 0; depth < 4096; ++depth) {
    for (const Root& root : roots) {
      if (root.device == here.st_dev && root.inode == here.st_ino) {
        return root.folder;
      }
    }
    current += "/..";
    if (stat(current.c_str(), &parent) != 0) break;
    if (parent.st_dev == here.st_dev && parent.st_ino == here.st_ino) break;
    here = parent;
  }
  return "/";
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
  } else if (names::IsSeparator(rest[0])) {
    // Rooted without a drive: the root of the current folder's drive.
    base = CurrentDriveFolder();
    drive = base != "/";
  }

  const bool relative = base.empty();
  const names::CollapsedPath collapsed =
      names::CollapsedComponents(rest, relative);
  if (collapsed.refused) return kErrorInvalidName;
  const std::vector<std::string_view>& components = collapsed.components;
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

uint32_t ResolvePath(SplitPath* path, bool* exists) {
  *exists = false;
  BeginCall();
  uint32_t error = kErrorSuccess;
  Folder* folder = OpenFolder(*path, &error);
  if (folder == nullptr) return error;
  path->folder = folder->path;
  if (path->isRoot) {
    *exists = true;
    return kErrorSuccess;
  }
  std::string found;
  struct stat info;
  bool statted = false;
  error = FindEntry(folder, path->name, &found, &info, &statted);
  if (error != kErrorSuccess) return error;
  if (!found.empty()) {
    path->name = std::move(found);
    *exists = true;
  }
  return kErrorSuccess;
}

void SplitLastComponent(std::string_view path, std::size_t keep,
                        std::string* folder, std::string* name) {
  while (path.size() > std::max<std::size_t>(keep, 1) && path.back() == '/') {
    path.remove_suffix(1);
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash < keep) {
    *folder = std::string(path.substr(0, std::min(keep, path.size())));
    *name = std::string(path.substr(std::min(keep, path.size())));
    if (!name->empty() && name->front() == '/') name->erase(0, 1);
  } else {
    *folder = slash == 0 ? "/" : std::string(path.substr(0, slash));
    *name = std::string(path.substr(slash + 1));
  }
  if (folder->empty()) *folder = ".";
}

std::string ChildPath(const std::string& folder, std::string_view name) {
  if (folder == ".") return std::string(name);
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string Joined(const SplitPath& path) {
  if (path.isRoot) return path.folder;
  // A path in the current folder keeps its "./", so that a program run by
  // it is never looked for along a search path.
  return ChildPath(path.folder == "." ? "./" : path.folder, path.name);
}

}  // namespace platform::posix
