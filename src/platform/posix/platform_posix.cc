// The platform operations on Linux that have no file of their own (see
// platform.h for which file defines which): creating and changing folders,
// the registry through wine_registry, the clock and the process. Paths go
// through posix_paths and the table of open folders, codes through
// posix_errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/folder_table.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/posix_paths.h"
#include "platform/posix/posix_streams.h"
#include "platform/posix/system_calls.h"
#include "platform/posix/wine_registry.h"
#include "platform/saved_folder_memory.h"

namespace platform {

using posix::Calls;
using posix::Fail;
using posix::FailErrno;
using posix::Folder;
using posix::SplitPath;

// ---------------------------------------------------------------------------
// Folders

bool CreateDirectoryA(const char* path) {
  const posix::Call call;
  SplitPath target;
  Folder* folder = nullptr;
  uint32_t error = posix::MapPath(path, &target);
  if (error == kErrorSuccess) folder = posix::OpenFolder(target, &error);
  if (error == kErrorSuccess) error = posix::CheckOwnLinks(folder);
  if (error != kErrorSuccess) return Fail(error);
  if (target.isRoot) return Fail(kErrorAlreadyExists);
  std::string found;
  struct stat info;
  bool statted = false;
  error = posix::FindEntry(folder, target.name, &found, &info, &statted);
  if (error != kErrorSuccess) return Fail(error);
  if (!found.empty()) return Fail(kErrorAlreadyExists);
  if (posix::ChildPathTooLong(folder, target.name)) {
    return Fail(kErrorFilenameExcedRange);
  }
  if (Calls().mkdirat(folder->fd.get(), target.name.c_str(), 0777) != 0) {
    return FailErrno(errno);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Settings

bool CheckSettingsOwner(std::string* settings) {
  const std::string prefix = posix::WinePrefix();
  struct stat info;
  // Wine's own rule: the prefix's owner is the real user.
  if (Calls().stat(prefix.c_str(), &info) != 0 || info.st_uid == getuid())
    return true;
  *settings = "the Wine prefix '" + prefix + "'";
  return Fail(kErrorAccessDenied);
}

// ---------------------------------------------------------------------------
// Registry

namespace {

long Status(long status) {
  if (status != 0) SetLastError(static_cast<uint32_t>(status));
  return status;
}

}  // namespace

long RegOpenKeyExA(const char* subKey, RegKey* key) {
  return Status(
      wine_registry::OpenKey(posix::WinePrefix() + "/system.reg", subKey, key));
}

long RegQueryValueExA(RegKey key, const char* valueName, unsigned char* data,
                      uint32_t* size) {
  return Status(wine_registry::QueryValue(key, valueName, data, size));
}

long RegCloseKey(RegKey key) { return Status(wine_registry::CloseKey(key)); }

// ---------------------------------------------------------------------------
// Process

namespace {

const std::chrono::steady_clock::time_point kProcessStart =
    std::chrono::steady_clock::now();

}  // namespace

int32_t Clock() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - kProcessStart)
                           .count();
  // Past the range of the 32-bit value the C runtime answers -1.
  if (elapsed > std::numeric_limits<int32_t>::max()) return -1;
  return static_cast<int32_t>(elapsed);
}

// The folder is kept open rather than as a path: a Unix path may hold a
// backslash, which a Windows path cannot spell.
struct SavedFolderState {
  explicit SavedFolderState(posix::Descriptor held) : folder(std::move(held)) {}
  posix::Descriptor folder;
};

SavedFolderState* SaveCurrentFolder() {
  const posix::Call call;
  posix::Descriptor folder = posix::OpenAt(AT_FDCWD, ".", O_PATH | O_DIRECTORY);
  if (!folder.valid()) {
    FailErrno(errno);
    return nullptr;
  }
  return NewOrNotEnoughMemory<SavedFolderState>(std::move(folder)).release();
}

bool RestoreCurrentFolder(const SavedFolderState* saved) {
  if (saved == nullptr) return Fail(kErrorInvalidHandle);
  if (Calls().fchdir(saved->folder.get()) != 0) return FailErrno(errno);
  posix::ForgetRelativeFolders();
  return true;
}

void ReleaseSavedFolder(SavedFolderState* saved) { delete saved; }

bool ChangeFolder(const char* path) {
  SplitPath target;
  bool exists = false;
  uint32_t error = posix::MapPath(path, &target);
  if (error == kErrorSuccess) error = posix::ResolvePath(&target, &exists);
  if (error != kErrorSuccess) return Fail(error);
  if (!exists) return Fail(kErrorFileNotFound);
  if (Calls().chdir(posix::Joined(target).c_str()) != 0) {
    // The folder is a file: Windows calls that an invalid folder name.
    return errno == ENOTDIR ? Fail(kErrorDirectory) : FailErrno(errno);
  }
  posix::ForgetRelativeFolders();
  return true;
}

void Exit(int status) {
  posix::FlushOutput();
  std::exit(status);
}

}  // namespace platform
