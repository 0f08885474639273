#include "platform/posix/posix_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/names/windows_names.h"
#include "platform/platform.h"
#include "platform/posix/folder_table.h"
#include "platform/posix/layer.h"
#include "platform/posix/path_roots.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/system_calls.h"

namespace platform::posix {
namespace {

// Whether a '/' goes between the root `base` and the first component below
// it: not after a root that ends with its own ("/"), nor after no root.
bool SlashAfter(std::string_view base) {
  return !base.empty() && base.back() != '/';
}

// Splits `rest`, what follows the root `base`, into `*out`'s Unix folder
// and name when it is a plain path (names::IsPlainPath), the path of nearly
// every call, which Windows' rewriting leaves as it is: one pass over it
// does. False, with `*out` untouched, for any other path, which goes
// through the whole rewriting (names::CollapsedComponents).
bool SplitPlainPath(std::string_view base, std::string_view rest,
                    SplitPath* out) {
  if (!rest.empty() && names::IsSeparator(rest.front())) rest.remove_prefix(1);
  std::size_t lastSeparator = std::string_view::npos;
  if (!names::IsPlainPath(rest, &lastSeparator)) return false;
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

// Reads the leading ".." of a relative path against the path of the
// current folder, as Windows reads a relative path against the whole
// current folder's path: each takes off one name of it, none above its
// drive's root, and the path becomes one from that root. The system's own
// ".." would climb from wherever the folder is now, through the links it
// was reached by, and above the drive's root to folders no Windows path
// reaches. Where the current folder's path is not known, ".." stays, as
// many as lead no higher than the drive's root found on the file system.
void ReadAgainstTheCurrentFolder(Rooted* rooted) {
  std::vector<std::string_view>& components = rooted->components;
  std::size_t up = 0;
  while (up < components.size() && components[up] == "..") ++up;
  if (up == 0) return;
  const WindowsFolder* current = CurrentWindowsFolder();
  if (current == nullptr) {
    const std::size_t depth = CurrentFolderDepth();
    if (up > depth) {
      components.erase(
          components.begin(),
          components.begin() + static_cast<std::ptrdiff_t>(up - depth));
    }
    return;
  }
  const std::size_t kept =
      current->names.size() - std::min(up, current->names.size());
  std::vector<std::string_view> read(
      current->names.begin(),
      current->names.begin() + static_cast<std::ptrdiff_t>(kept));
  read.insert(read.end(), components.begin() + static_cast<std::ptrdiff_t>(up),
              components.end());
  components = std::move(read);
  rooted->base = current->drive;
  rooted->drive = rooted->base != "/";
}

}  // namespace

uint32_t MapPath(const char* windowsPath, SplitPath* out, LastComponent last) {
  *out = SplitPath();
  if (windowsPath == nullptr || *windowsPath == '\0') return kErrorPathNotFound;
  Rooted rooted;
  const uint32_t error = RootPath(windowsPath, &rooted);
  if (error != kErrorSuccess) return error;
  if (rooted.rewriteRest) {
    out->readsDeviceNames = true;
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
  // After the check: the current folder's names are its own, which a Unix
  // name may spell with characters no Windows name holds.
  if (rooted.rewriteRest && rooted.base.empty()) {
    ReadAgainstTheCurrentFolder(&rooted);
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

bool WindowsFolderOf(const SplitPath& path, WindowsFolder* out) {
  if (!path.drive && !path.readsDeviceNames) return false;
  WindowsFolder folder;
  std::string_view below = path.folder;
  if (path.baseLength == 0) {
    const WindowsFolder* current = CurrentWindowsFolder();
    if (current == nullptr) return false;
    folder = *current;
    if (below == ".") below = std::string_view();
  } else {
    folder.drive = path.folder.substr(0, path.baseLength);
    below.remove_prefix(path.baseLength);
  }
  while (!below.empty()) {
    const std::size_t slash = below.find('/');
    const std::string_view name = below.substr(0, slash);
    if (!name.empty()) folder.names.emplace_back(name);
    below.remove_prefix(slash == std::string_view::npos ? below.size()
                                                        : slash + 1);
  }
  if (!path.isRoot) folder.names.push_back(path.name);
  *out = std::move(folder);
  return true;
}

uint32_t DeviceFailure(const SplitPath& path, names::DeviceUse use) {
  if (!path.readsDeviceNames || path.isRoot) return kErrorSuccess;
  const names::Device device = names::DeviceNamed(path.name);
  if (device.kind == names::DeviceKind::kNone) return kErrorSuccess;
  const std::string entry = names::PortEntryName(device);
  bool mapped = false;
  if (!entry.empty()) {
    const std::string port = WinePrefix() + "/dosdevices/" + entry;
    struct stat info;
    mapped = Calls().stat(port.c_str(), &info) == 0;
  }
  return names::DeviceFailure(device, use, mapped);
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

std::string Joined(const SplitPath& path) {
  if (path.isRoot) return path.folder;
  // A path in the current folder keeps its "./", so that a program run by
  // it is never looked for along a search path.
  const std::string_view folder = path.folder;
  return ChildPath(folder == "." ? "./" : folder, path.name);
}

}  // namespace platform::posix
