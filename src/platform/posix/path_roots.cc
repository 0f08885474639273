// Rooting Windows paths on Linux: the prefix, held open from its first use;
// drive letters through the prefix's dosdevices, the current folder's path
// as Windows keeps it, network shares and device paths as Wine reads them.
#include "platform/posix/path_roots.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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

// A mapped drive's root, by identity.
struct DriveRoot {
  std::string folder;
  Identity identity;
};

// The roots of the drives mapped now, in the order of their letters.
std::vector<DriveRoot> DriveRoots() {
  std::vector<DriveRoot> roots;
  const std::string devices = WinePrefix() + "/dosdevices/";
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    std::string folder = devices + letter + ':';
    struct stat info;
    if (Calls().stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      roots.push_back(DriveRoot{std::move(folder), IdentityOf(info)});
    }
  }
  return roots;
}

// The names of `path` below "/", when it is a name a shell or the system
// keeps for a folder: absolute, with no "." or ".." in it.
bool NamesOfAbsolute(std::string_view path, std::vector<std::string>* names) {
  if (path.empty() || path.front() != '/') return false;
  names->clear();
  for (std::size_t start = 1; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    if (name == "." || name == "..") return false;
    if (!name.empty()) names->emplace_back(name);
    start = end + 1;
  }
  return true;
}

// Whether the folder at `path` is `here`.
bool LeadsTo(const std::string& path, Identity here) {
  struct stat info;
  return Calls().stat(path.c_str(), &info) == 0 && IdentityOf(info) == here;
}

// The names of a path from "/" that leads to the current folder, `here`:
// the shell's name for it ($PWD), which Wine takes first, else the one the
// system keeps (/proc/self/cwd, with no link on it). False when neither
// leads there (a folder removed, no /proc).
bool NamesOfCurrent(Identity here, std::vector<std::string>* names) {
  const std::string& given = TheLayer().options().startFolder;
  if (NamesOfAbsolute(given, names) && LeadsTo(given, here)) return true;
  char found[PATH_MAX];
  const ssize_t length =
      Calls().readlinkat(AT_FDCWD, "/proc/self/cwd", found, sizeof found);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof found) {
    return false;
  }
  const std::string path(found, static_cast<std::size_t>(length));
  return NamesOfAbsolute(path, names) && LeadsTo(path, here);
}

// `names`, a path from "/", read as Wine names a Unix folder: on the
// deepest mapped drive whose root lies on that path (each folder on it
// compared by identity with the drives' roots), else on "/", where Wine's
// Z: is. False when a folder on the path cannot be looked at: whether it is
// a drive's root is not known.
bool OnItsDrive(std::vector<std::string> names, WindowsFolder* out) {
  const std::vector<DriveRoot> roots = DriveRoots();
  for (std::size_t kept = names.size() + 1; kept-- > 0;) {
    std::string folder;
    for (std::size_t i = 0; i < kept; ++i) folder += '/' + names[i];
    if (folder.empty()) folder = "/";
    struct stat info;
    if (Calls().stat(folder.c_str(), &info) != 0) return false;
    for (const DriveRoot& root : roots) {
      if (root.identity == IdentityOf(info)) {
        out->drive = root.folder;
        names.erase(names.begin(),
                    names.begin() + static_cast<std::ptrdiff_t>(kept));
        out->names = std::move(names);
        return true;
      }
    }
  }
  out->drive = "/";
  out->names = std::move(names);
  return true;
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
  struct stat here;
  if (Calls().stat(".", &here) != 0) return kDepthUnknown;
  const std::vector<DriveRoot> roots = DriveRoots();
  std::string up = ".";
  for (std::size_t depth = 0; depth < 4096; ++depth) {
    for (const DriveRoot& root : roots) {
      if (root.identity == IdentityOf(here)) return depth;
    }
    up += "/..";
    struct stat parent;
    if (Calls().stat(up.c_str(), &parent) != 0) return kDepthUnknown;
    if (IdentityOf(parent) == IdentityOf(here)) return depth;  // at "/"
    here = parent;
  }
  return kDepthUnknown;
}

const WindowsFolder* CurrentWindowsFolder() {
  Layer& layer = TheLayer();
  struct stat here;
  if (Calls().stat(".", &here) != 0) return nullptr;
  // Kept for the folder it was found or made current for: a folder made
  // current behind the layer's back is named afresh.
  if (!layer.current.drive.empty() && layer.currentOf == IdentityOf(here)) {
    return &layer.current;
  }
  std::vector<std::string> names;
  WindowsFolder found;
  if (!NamesOfCurrent(IdentityOf(here), &names) ||
      !OnItsDrive(std::move(names), &found)) {
    return nullptr;
  }
  KeepCurrentFolder(std::move(found), IdentityOf(here));
  return &layer.current;
}

void KeepCurrentFolder(WindowsFolder folder, Identity here) {
  Layer& layer = TheLayer();
  layer.current = std::move(folder);
  layer.currentOf = here;
}

void ForgetCurrentFolder() { TheLayer().current = WindowsFolder(); }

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
        (path.empty() || !names::IsSeparator(path[0])) && [folder] {
          const WindowsFolder* current = CurrentWindowsFolder();
          return current != nullptr && current->drive == *folder;
        }();
    if (!relativeToCurrent) {
      out->base = *folder;
      out->drive = true;
    }
  } else if (names::IsSeparator(path[0])) {
    // Rooted without a drive: the root of the current folder's drive; "/"
    // where that is not known, as for a folder outside every drive.
    const WindowsFolder* current = CurrentWindowsFolder();
    out->base = current != nullptr ? std::string_view(current->drive) : "/";
    out->drive = out->base != "/";
  }
  out->rewriteRest = true;
  out->rest = path;
  return kErrorSuccess;
}

}  // namespace platform::posix
