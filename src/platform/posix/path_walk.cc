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
  if (Calls().fstat(at, &info) != 0) return ErrorFromErrno(LastErrno());
  bool atStart = true;
  return MatchName(at, false, &atStart, path, info, name, found);
}

// The folder `path.folder` names, found component by component and put in
// the table. Null with `*error`: 3 a component is missing (in any case) or
// is a file; 206 the path grows too long; others as OpenFolder.
Folder* OpenMatching(const SplitPath& path, uint32_t* error) {
  const std::string& key = path.folder;
  std::string found =
      path.baseLength == 0 ? "." : key.substr(0, path.baseLength);
  Descriptor at = OpenHandleAt(AT_FDCWD, found.c_str());
  if (!at.valid()) {
    *error = FolderErrorFromErrno(LastErrno());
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
      *error = FolderErrorFromErrno(LastErrno());
      return nullptr;
    }
    at = std::move(next);
    found = ChildPath(found, component);
  }
  Descriptor fd;
  bool readable = false;
  const Errno failure = OpenDirectoryAt(at.get(), ".", &fd, &readable);
  at.Close();
  if (failure != Errno::kNone) {
    *error = FolderErrorFromErrno(failure);
    return nullptr;
  }
  return AdoptFolder(key, std::move(found), std::move(fd), readable, error);
}

Folder* Open(const SplitPath& path, bool toRead, uint32_t* error) {
  *error = kErrorSuccess;
  const std::string& key = path.folder;
  if (Folder* held = HeldFolder(key)) return held;
  Descriptor fd;
  bool readable = false;
  const Errno failure = OpenDirectoryAt(AT_FDCWD, key.c_str(), &fd, &readable);
  // Only a missing exact spelling leaves room for a match in other case; a
  // file on the way (ENOTDIR) was reached by exact names, as Windows would
  // reach it.
  if (failure == Errno{ENOENT}) return OpenMatching(path, error);
  if (failure != Errno::kNone) {
    *error = FolderErrorFromErrno(failure);
    return nullptr;
  }
  if (toRead) return HoldForOneRead(key, std::move(fd), readable);
  return AdoptFolder(key, key, std::move(fd), readable, error);
}

}  // namespace

Folder* OpenFolder(const SplitPath& path, uint32_t* error) {
  return Open(path, false, error);
}

Folder* OpenFolderToRead(const SplitPath& path, uint32_t* error) {
  return Open(path, true, error);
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

}  // namespace platform::posix
