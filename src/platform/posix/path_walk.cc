#include "platform/posix/path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/listings.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/system_calls.h"

namespace platform::posix {

std::size_t ChildPathLength(const std::string& folder, std::string_view name) {
  if (folder == ".") return name.size();
  return folder.size() + (folder.empty() || folder.back() != '/') + name.size();
}

namespace {

// An O_PATH handle of `name` in `at`, freeing idle folders once when too
// many descriptors are open. Not valid, with errno, on failure.
Descriptor OpenHandleAt(int at, const char* name) {
  return OpenAt(at, name, O_PATH | O_DIRECTORY);
}

// The spelling `name` stands for in the folder open as `at` (an O_PATH
// handle met on the way down a path). 0 or the listing's error.
uint32_t MatchInFolder(int at, const std::string& path, const std::string& name,
                       std::string* found) {
  struct stat info;
  if (Calls().fstat(at, &info) != 0) return ErrorFromErrno(errno);
  bool atStart = true;
  return MatchName(at, false, &atStart, path, info, name, found);
}

}  // namespace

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
  return AdoptFolder(key, std::move(found), std::move(fd), readable, error);
}

}  // namespace platform::posix
