// Rooting Windows paths on Linux: the prefix, held open from its first use;
// drive letters through the prefix's dosdevices, the drive of the current
// folder, network shares and device paths as Wine reads them.
#include "platform/posix/path_roots.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/names/windows_names.h"
#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/identity.h"
#include "platform/posix/layer.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/system_calls.h"

namespace platform::posix {
namespace {

// The path by which the held prefix is reached: its descriptor's entry in
// /proc, which leads to that very folder whatever its name holds now, when
// /proc shows it; else its name, as the only way left.
std::string PathOfHeld(int fd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  struct stat held;
  struct stat seen;
  if (Calls().fstat(fd, &held) == 0 &&
      Calls().fstatat(AT_FDCWD, self.c_str(), &seen, 0) == 0 &&
      IdentityOf(held) == IdentityOf(seen)) {
    return self;
  }
  return name;
}

}  // namespace

uint32_t OpenPrefix() {
  Layer& layer = TheLayer();
  if (layer.prefixFolder.valid()) return kErrorSuccess;
  const Options& options = layer.options();
  Descriptor fd =
      OpenAt(AT_FDCWD, options.prefix.c_str(), O_PATH | O_DIRECTORY);
  if (!fd.valid()) return ErrorFromErrno(LastErrno());
  // Held for the whole run, above the numbers files take.
  const int high =
      Calls().fcntl(fd.get(), F_DUPFD_CLOEXEC, options.limits.highFloor);
  if (high >= 0) fd.Reset(high);
  layer.prefixPath = PathOfHeld(fd.get(), options.prefix);
  layer.prefixFolder = std::move(fd);
  return kErrorSuccess;
}

const std::string& WinePrefix() {
  Layer& layer = TheLayer();
  if (OpenPrefix() == kErrorSuccess) return layer.prefixPath;
  return layer.options().prefix;
}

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
      *error = FolderErrorFromErrno(LastErrno());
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
// drive Wine maps to "/", normally Z:, whose root is "/"). `*depth`: how
// many folders the current folder lies below that root, kDepthUnknown when
// a folder on the way up cannot be looked at.
std::string FindCurrentDriveFolder(struct stat here, std::size_t* depth) {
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
  for (*depth = 0; *depth < 4096; ++*depth) {
    for (const Root& root : roots) {
      if (root.identity == IdentityOf(here)) return root.folder;
    }
    current += "/..";
    if (Calls().stat(current.c_str(), &parent) != 0) {
      *depth = kDepthUnknown;
      break;
    }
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
  if (Calls().stat(".", &here) != 0) {
    // Found afresh at the next call; meanwhile no ".." is taken off.
    layer.currentDrive.clear();
    layer.currentDepth = kDepthUnknown;
    return kRoot;
  }
  if (layer.currentDrive.empty() || layer.currentDriveOf != IdentityOf(here)) {
    layer.currentDrive = FindCurrentDriveFolder(here, &layer.currentDepth);
    layer.currentDriveOf = IdentityOf(here);
  }
  return layer.currentDrive;
}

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

}  // namespace

std::size_t CurrentFolderDepth() {
  CurrentDriveFolder();
  return TheLayer().currentDepth;
}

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
    path.remove_prefix(2);
    // "X:name" is read against drive X's current folder: the process's
    // current folder when it lies on X (read as a relative path), else the
    // root of X, as Windows keeps no other current folder for a drive this
    // process never made current.
    const bool relativeToCurrent =
        (path.empty() || !names::IsSeparator(path[0])) &&
        CurrentDriveFolder() == *folder;
    if (!relativeToCurrent) {
      out->base = *folder;
      out->drive = true;
    }
  } else if (names::IsSeparator(path[0])) {
    // Rooted without a drive: the root of the current folder's drive.
    out->base = CurrentDriveFolder();
    out->drive = out->base != "/";
  }
  out->rewriteRest = true;
  out->rest = path;
  return kErrorSuccess;
}

}  // namespace platform::posix
