#include "platform/posix/posix_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/names/windows_names.h"
#include "platform/platform.h"
#include "platform/posix/folder_table.h"
#include "platform/posix/identity.h"
#include "platform/posix/layer.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/system_calls.h"

namespace platform::posix {
namespace {

// The drive's Unix folder, or null with `*error`: 3 for a drive not
// mapped (no such entry, or not a folder), else the code of the look-up
// that failed (5 for a prefix that may not be searched, say).
const std::string* DriveFolder(char letter, uint32_t* error) {
  const char lower =
      static_cast<char>(letter >= 'A' && letter <= 'Z' ? letter + 32 : letter);
  // Only drives found are remembered; a drive added later is still seen.
  Layer& layer = TheLayer();
  std::string& folder = layer.drives[static_cast<std::size_t>(lower - 'a')];
  if (folder.empty()) {
    std::string candidate = WinePrefix() + "/dosdevices/" + lower + ':';
    struct stat target;
    if (Calls().stat(candidate.c_str(), &target) != 0) {
      *error = FolderErrorFromErrno(errno);
      return nullptr;
    }
    if (!S_ISDIR(target.st_mode)) {
      *error = kErrorPathNotFound;
      return nullptr;
    }
    folder = std::move(candidate);
  }
  return &folder;
}

// The Unix folder of the drive that holds the current folder, `here`: the
// deepest mapped drive whose root contains it, as Wine picks the drive of a
// Unix path; "/" when no drive does (the current folder is then on the
// drive Wine maps to "/", normally Z:, whose root is "/").
std::string FindCurrentDriveFolder(struct stat here) {
  struct Root {
    std::string folder;
    Identity identity;
  };
  std::vector<Root> roots;
  const std::string devices = WinePrefix() + "/dosdevices/";
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    std::string folder = devices + letter + ':';
    struct stat info;
    if (Calls().stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      roots.push_back(Root{std::move(folder), IdentityOf(info)});
    }
  }
  std::string current = ".";
  struct stat parent;
  for (int depth = 0; depth < 4096; ++depth) {
    for (const Root& root : roots) {
      if (root.identity == IdentityOf(here)) return root.folder;
    }
    current += "/..";
    if (Calls().stat(current.c_str(), &parent) != 0) break;
    if (IdentityOf(parent) == IdentityOf(here)) break;
    here = parent;
  }
  return "/";
}

// The drive is found once for each current folder, as Windows keeps the
// current folder as a path that starts with its drive: a path rooted
// without a drive (\x) costs one look-up of the current folder, not one of
// every drive and every folder above it.
const std::string& CurrentDriveFolder() {
  static const std::string kRoot = "/";
  Layer& layer = TheLayer();
  struct stat here;
  if (Calls().stat(".", &here) != 0) return kRoot;
  if (layer.currentDrive.empty() || layer.currentDriveOf != IdentityOf(here)) {
    layer.currentDrive = FindCurrentDriveFolder(here);
    layer.currentDriveOf = IdentityOf(here);
  }
  return layer.currentDrive;
}

// Where a Windows path is rooted, and its components below that root.
struct Rooted {
  // The Unix folder of the root, kept by the layer for the rest of the
  // call; empty for a relative path.
  std::string_view base;
  bool drive = false;
  // A path at a drive, rooted without one or relative leaves what follows
  // its root to be rewritten (`rest`); the other forms are rewritten as
  // they are read and give their components.
  bool rewriteRest = false;
  std::string_view rest;
  std::vector<std::string_view> components;
};

bool IsDriveName(std::string_view name) {
  const auto isLetter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  return name.size() == 2 && isLetter(name[0]) && name[1] == ':';
}

// Network shares lie where Wine keeps them: \\server\share\x is
// $WINEPREFIX/dosdevices/unc/server/share/x, the server and the share matched
// in any letter case like every other component.
const std::string& UncFolder() {
  std::string& folder = TheLayer().uncFolder;
  if (folder.empty()) folder = WinePrefix() + "/dosdevices/unc";
  return folder;
}

// Devices whose own namespace takes any name below them (\\.\pipe\x,
// \\.\nul\x): Wine answers 2 for such a name, and 3 below a device it
// does not have (\\.\X\y), as for a folder missing on the way.
bool TakesNamesBelow(std::string_view device) {
  for (const char* known :
       {"NUL", "CON", "AUX", "PIPE", "MAILSLOT", "GLOBAL", "GLOBALROOT"}) {
    if (names::SameName(device, known)) return true;
  }
  return false;
}

// The components of a device path (after \\.\ or \\?\): a drive
// ("C:\x"), the network ("UNC\server\share\x"), or a device, which is
// never a folder here, so that a registered folder can never land on a local
// folder by its name; Wine answers 2 for the device alone.
uint32_t RootDevicePath(std::vector<std::string_view> components, Rooted* out) {
  if (components.empty()) return kErrorInvalidName;
  const std::string_view first = components.front();
  if (IsDriveName(first)) {
    uint32_t error = kErrorSuccess;
    const std::string* folder = DriveFolder(first[0], &error);
    if (folder == nullptr) return error;
    out->base = *folder;
    out->drive = true;
  } else if (names::SameName(first, "UNC")) {
    out->base = UncFolder();
  } else if (names::HoldsInvalidCharacter(first)) {
    return kErrorInvalidName;
  } else if (components.size() == 1 || TakesNamesBelow(first)) {
    return kErrorFileNotFound;
  } else {
    return kErrorPathNotFound;
  }
  components.erase(components.begin());
  out->components = std::move(components);
  return kErrorSuccess;
}

// \\?\ hands the rest to the file system as it is: only '\' separates,
// trailing dots and spaces stay, and an empty, "." or ".." component or a
// '/' in a name is refused with 123, as Wine refuses them. A final '\' is
// allowed.
uint32_t RootVerbatimPath(std::string_view rest, Rooted* out) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t end = rest.find('\\', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view component = rest.substr(start, end - start);
    start = end + 1;
    // The first component names a device, which Wine looks up among its
    // devices, where '/' is no separator: "C:/x" is a device it lacks.
    const bool slash =
        !components.empty() && component.find('/') != std::string_view::npos;
    if (component.empty() || component == "." || component == ".." || slash) {
      return kErrorInvalidName;
    }
    components.push_back(component);
  }
  return RootDevicePath(std::move(components), out);
}

// \\server\share\rest: the share is the root, which ".." cannot climb
// above; server and share are taken as written, the rest is rewritten as
// any path is. A second separator right after the server's or the share's
// is an empty name in the root, which Wine refuses with 123.
uint32_t RootUncPath(std::string_view rest, Rooted* out) {
  std::vector<std::string_view> components;
  for (int part = 0; part < 2 && !rest.empty(); ++part) {
    std::size_t end = 0;
    while (end < rest.size() && !names::IsSeparator(rest[end])) ++end;
    components.push_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!rest.empty() && names::IsSeparator(rest[0])) return kErrorInvalidName;
  }
  names::CollapsedPath collapsed = names::CollapsedComponents(rest, false);
  if (collapsed.refused) return kErrorInvalidName;
  components.insert(components.end(), collapsed.components.begin(),
                    collapsed.components.end());
  out->base = UncFolder();
  out->components = std::move(components);
  return kErrorSuccess;
}

// The root of `path` and its components, as Windows reads the forms: "C:",
// "\\?\" (taken verbatim), "\\.\" (rewritten, then read as a device
// path), "\\server\share", rooted without a drive, or relative.
uint32_t RootPath(std::string_view path, Rooted* out) {
  if (path.size() >= 2 && names::IsSeparator(path[0]) &&
      names::IsSeparator(path[1])) {
    const bool device = path.size() >= 3 &&
                        (path[2] == '.' || path[2] == '?') &&
                        (path.size() == 3 || names::IsSeparator(path[3]));
    if (!device) return RootUncPath(path.substr(2), out);
    if (path.substr(0, 4) == "\\\\?\\") {
      return RootVerbatimPath(path.substr(4), out);
    }
    names::CollapsedPath collapsed = names::CollapsedComponents(
        path.substr(std::min<std::size_t>(4, path.size())), false);
    if (collapsed.refused) return kErrorInvalidName;
    return RootDevicePath(std::move(collapsed.components), out);
  }
  if (path.size() >= 2 && IsDriveName(path.substr(0, 2))) {
    uint32_t error = kErrorSuccess;
    const std::string* folder = DriveFolder(path[0], &error);
    if (folder == nullptr) return error;
    out->base = *folder;
    out->drive = true;
    path.remove_prefix(2);
  } else if (names::IsSeparator(path[0])) {
    // Rooted without a drive: the root of the current folder's drive.
    out->base = CurrentDriveFolder();
    out->drive = out->base != "/";
  }
  out->rewriteRest = true;
  out->rest = path;
  return kErrorSuccess;
}

// Whether a '/' goes between the root `base` and the first component below
// it: not after a root that ends with its own ("/"), nor after no root.
bool SlashAfter(std::string_view base) {
  return !base.empty() && base.back() != '/';
}

// Splits `rest`, what follows the root `base`, into `*out`'s Unix folder
// and name when every component is a plain name: not empty, not "." or
// "..", not ending with a dot or a space, and holding no character a name
// may not. Windows' rewriting leaves such a path, the path of nearly every
// call, as it is, so one pass over it does. False, with `*out` untouched,
// for any other path, which goes through the whole rewriting
// (names::CollapsedComponents).
bool SplitPlainPath(std::string_view base, std::string_view rest,
                    SplitPath* out) {
  if (!rest.empty() && names::IsSeparator(rest.front())) rest.remove_prefix(1);
  // A component ends badly when the byte before its end is a separator (or
  // the start: it is empty), a dot or a space.
  const auto endsBadly = [](char before) {
    return names::IsSeparator(before) || before == '.' || before == ' ';
  };
  std::size_t lastSeparator = std::string_view::npos;
  char before = '\\';
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (names::IsSeparator(c)) {
      if (endsBadly(before)) return false;
      lastSeparator = i;
    } else if (names::IsInvalidNameCharacter(c)) {
      return false;
    }
    before = c;
  }
  if (endsBadly(before)) return false;
  const std::string_view below = lastSeparator == std::string_view::npos
                                     ? std::string_view()
                                     : rest.substr(0, lastSeparator);
  const bool slash = !below.empty() && SlashAfter(base);
  std::string& folder = out->folder;
  folder.reserve(base.size() + (slash ? 1 : 0) + below.size());
  folder.assign(base);
  if (slash) folder += '/';
  const std::size_t belowStart = folder.size();
  folder.append(below);
  std::replace(folder.begin() + static_cast<std::ptrdiff_t>(belowStart),
               folder.end(), '\\', '/');
  if (folder.empty()) folder = ".";
  out->name = lastSeparator == std::string_view::npos
                  ? rest
                  : rest.substr(lastSeparator + 1);
  return true;
}

// The Unix folder that holds the last of `components`, below `base`:
// measured first and filled in place, so that it is made once whatever the
// depth of the path, with no copy per component.
std::string FolderOf(std::string_view base,
                     const std::vector<std::string_view>& components) {
  const bool slashFirst = SlashAfter(base);
  const std::size_t count = components.size() - 1;
  std::size_t length = base.size();
  for (std::size_t i = 0; i < count; ++i) {
    length += components[i].size() + (i > 0 || slashFirst ? 1 : 0);
  }
  std::string folder(length, '\0');
  char* at = folder.data();
  at = std::copy(base.begin(), base.end(), at);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 || slashFirst) *at++ = '/';
    at = std::copy(components[i].begin(), components[i].end(), at);
  }
  return folder;
}

}  // namespace

uint32_t MapPath(const char* windowsPath, SplitPath* out, LastComponent last) {
  *out = SplitPath();
  if (windowsPath == nullptr || *windowsPath == '\0') return kErrorPathNotFound;
  Rooted rooted;
  const uint32_t error = RootPath(windowsPath, &rooted);
  if (error != kErrorSuccess) return error;
  if (rooted.rewriteRest) {
    if (last == LastComponent::kName &&
        SplitPlainPath(rooted.base, rooted.rest, out)) {
      out->baseLength = rooted.base.size();
      out->drive = rooted.drive;
      return kErrorSuccess;
    }
    names::CollapsedPath collapsed =
        names::CollapsedComponents(rooted.rest, rooted.base.empty());
    if (collapsed.refused) return kErrorInvalidName;
    rooted.components = std::move(collapsed.components);
  }
  const std::vector<std::string_view>& components = rooted.components;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const bool isLast = i + 1 == components.size();
    if ((!isLast || last == LastComponent::kName) &&
        names::HoldsInvalidCharacter(components[i])) {
      return kErrorInvalidName;
    }
  }

  out->baseLength = rooted.base.size();
  out->drive = rooted.drive;
  if (components.empty()) {
    out->isRoot = true;
    out->isDriveRoot = out->drive;
    out->folder = rooted.base.empty() ? "." : rooted.base;
    return kErrorSuccess;
  }
  out->folder = FolderOf(rooted.base, components);
  if (out->folder.empty()) out->folder = ".";
  out->name = components.back();
  return kErrorSuccess;
}

uint32_t ResolvePath(SplitPath* path, bool* exists) {
  *exists = false;
  const Call call;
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

std::string ChildPath(std::string_view folder, std::string_view name) {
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
  const std::string_view folder = path.folder;
  return ChildPath(folder == "." ? "./" : folder, path.name);
}

}  // namespace platform::posix
