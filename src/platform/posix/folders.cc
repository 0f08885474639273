// Creating folders and changing the current one on Linux. Paths go through
// posix_paths and the table of open folders, codes through posix_errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/folder_table.h"
#include "platform/posix/layer.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/posix_paths.h"
#include "platform/saved_folder_memory.h"

// The folder is kept open rather than as a path: a Unix path may hold a
// backslash, which a Windows path cannot spell.
struct platform::SavedFolderState {
  explicit SavedFolderState(posix::Descriptor held) : folder(std::move(held)) {}
  posix::Descriptor folder;
};

namespace platform::posix {

bool Layer::CreateDirectoryA(const char* path) {
  const Call call;
  SplitPath target;
  Folder* folder = nullptr;
  uint32_t error = MapPath(path, &target);
  if (error == kErrorSuccess) {
    error = DeviceFailure(target, names::DeviceUse::kNewFolder);
  }
  if (error == kErrorSuccess) folder = OpenFolder(target, &error);
  if (error == kErrorSuccess) error = CheckOwnLinks(folder);
  if (error != kErrorSuccess) return Fail(error);
  if (target.isRoot) return Fail(kErrorAlreadyExists);
  std::string found;
  struct stat info;
  bool statted = false;
  error = FindEntry(folder, target.name, &found, &info, &statted);
  if (error != kErrorSuccess) return Fail(error);
  if (!found.empty()) return Fail(kErrorAlreadyExists);
  if (ChildPathTooLong(folder, target.name)) {
    return Fail(kErrorFilenameExcedRange);
  }
  if (calls.mkdirat(folder->fd.get(), target.name.c_str(), 0777) != 0) {
    // ENOENT: the folder to make it in is gone, a folder above it missing.
    return Fail(FolderErrorFromErrno(errno));
  }
  NoteFolderMade(Joined(target));
  return true;
}

SavedFolderState* Layer::SaveCurrentFolder() {
  const Call call;
  Descriptor folder = OpenAt(AT_FDCWD, ".", O_PATH | O_DIRECTORY);
  if (!folder.valid()) {
    FailErrno(errno);
    return nullptr;
  }
  return NewOrNotEnoughMemory<SavedFolderState>(std::move(folder)).release();
}

bool Layer::RestoreCurrentFolder(const SavedFolderState* saved) {
  if (saved == nullptr) return Fail(kErrorInvalidHandle);
  if (calls.fchdir(saved->folder.get()) != 0) return FailErrno(errno);
  ForgetRelativeFolders();
  return true;
}

bool Layer::ChangeFolder(const char* path) {
  SplitPath target;
  bool exists = false;
  uint32_t error = MapPath(path, &target);
  if (error == kErrorSuccess) error = ResolvePath(&target, &exists);
  if (error != kErrorSuccess) return Fail(error);
  if (!exists) return Fail(kErrorFileNotFound);
  if (calls.chdir(Joined(target).c_str()) != 0) {
    // The folder is a file: Windows calls that an invalid folder name.
    return errno == ENOTDIR ? Fail(kErrorDirectory) : FailErrno(errno);
  }
  ForgetRelativeFolders();
  return true;
}

}  // namespace platform::posix

namespace platform {

void ReleaseSavedFolder(SavedFolderState* saved) { delete saved; }

}  // namespace platform
