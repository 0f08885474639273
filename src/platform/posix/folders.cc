// Creating folders and changing the current one on Linux. Paths go through
// posix_paths and the table of open folders, codes through posix_errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/folder_table.h"
#include "platform/posix/identity.h"
#include "platform/posix/layer.h"
#include "platform/posix/listings.h"
#include "platform/posix/own_links.h"
#include "platform/posix/path_roots.h"
#include "platform/posix/path_walk.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/posix_paths.h"
#include "platform/saved_folder_memory.h"

// The folder is kept open rather than as a path: a Unix path may hold a
// backslash, which a Windows path cannot spell. The path Windows keeps for
// it goes with it, when the layer has one (no drive: none).
struct platform::SavedFolderState {
  SavedFolderState(posix::Descriptor held, posix::WindowsFolder named,
                   posix::Identity of)
      : folder(std::move(held)), path(std::move(named)), pathOf(of) {}
  posix::Descriptor folder;
  posix::WindowsFolder path;
  posix::Identity pathOf;
};

namespace platform::posix {
namespace {

// The path Windows keeps for the folder `target` names, when it has one
// (WindowsFolderOf).
std::optional<WindowsFolder> NamedFolder(const SplitPath& target) {
  WindowsFolder folder;
  if (!WindowsFolderOf(target, &folder)) return std::nullopt;
  return folder;
}

// Keeps `named` as the path of the folder just made current, `here`, as
// Windows keeps the path a folder was made current by; without either, it
// is found again when a path needs it.
void KeepMadeCurrent(std::optional<WindowsFolder>* named,
                     std::optional<Identity> here) {
  if (named->has_value() && here.has_value()) {
    KeepCurrentFolder(std::move(**named), *here);
  } else {
    ForgetCurrentFolder();
  }
}

// The folder `path` names, for a run as root: found as any path is (in any
// letter case), then walked again from "/" one component at a time through
// own links only (own_links.h), and opened from the folder that walk
// reached, never by its name again. 0 with `*fd`; 5 for a link of another
// user's on the way or a folder another user may change (IsTrustedEntry);
// else the code ChangeFolder gives (2, 3, 267, ...).
uint32_t OpenTrustedFolder(const char* path, Descriptor* fd, struct stat* info,
                           std::optional<WindowsFolder>* named = nullptr) {
  SplitPath target;
  bool exists = false;
  uint32_t error = MapPath(path, &target);
  if (error == kErrorSuccess && named != nullptr) {
    *named = NamedFolder(target);
  }
  if (error == kErrorSuccess) error = ResolvePath(&target, &exists);
  if (error != kErrorSuccess) return error;
  if (!exists) return kErrorFileNotFound;
  Walked walked;
  error = WalkToEntry(AT_FDCWD, Joined(target), &walked);
  if (error != kErrorSuccess) return error;
  if (!walked.exists) return kErrorFileNotFound;
  if (!S_ISDIR(walked.info.st_mode)) return kErrorDirectory;
  *fd = walked.name.empty() ? std::move(walked.folder)
                            : OpenAt(walked.folder.get(), walked.name.c_str(),
                                     O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!fd->valid()) return FolderErrorFromErrno(LastErrno());
  if (Calls().fstat(fd->get(), info) != 0) return ErrorFromErrno(LastErrno());
  // Replaced since the walk looked at it: the other folder is not taken.
  if (IdentityOf(*info) != IdentityOf(walked.info)) return kErrorAccessDenied;
  return IsTrustedEntry(*info) && !HasAccessAcl(fd->get()) ? kErrorSuccess
                                                           : kErrorAccessDenied;
}

// A program `name` in the folder open as `folder` that no user but root and
// the real user can change: 0; 5 for a link, or for a file another user owns
// or may write; 0 too for no such file (the interpreter reports that).
uint32_t CheckTrustedProgram(int folder, const struct stat& folderInfo,
                             const char* name) {
  struct stat info;
  std::string found = name;
  if (Calls().fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return ErrorFromErrno(LastErrno());
    bool atStart = true;
    const uint32_t error =
        MatchName(folder, false, &atStart, ".", folderInfo, name, &found);
    if (error != kErrorSuccess) return error;
    if (found.empty()) return kErrorSuccess;
    if (Calls().fstatat(folder, found.c_str(), &info, AT_SYMLINK_NOFOLLOW) !=
        0) {
      return errno == ENOENT ? kErrorSuccess : ErrorFromErrno(LastErrno());
    }
  }
  if (S_ISLNK(info.st_mode)) return kErrorAccessDenied;
  if (!S_ISREG(info.st_mode)) return kErrorSuccess;
  if (!IsTrustedEntry(info)) return kErrorAccessDenied;
  // Its access ACL, read through the file itself, never through a name
  // that could lead elsewhere by now.
  const Descriptor file = OpenAt(folder, found.c_str(), O_PATH | O_NOFOLLOW);
  struct stat opened;
  if (!file.valid() || Calls().fstat(file.get(), &opened) != 0 ||
      IdentityOf(opened) != IdentityOf(info) || HasAccessAcl(file.get())) {
    return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

}  // namespace

}  // namespace platform::posix

namespace platform {

using namespace posix;  // NOLINT: the layer's own names, in the operations

bool CreateDirectoryA(const char* path) {
  const Call call;
  SplitPath target;
  Folder* folder = nullptr;
  uint32_t error = MapPath(path, &target);
  if (error == kErrorSuccess) {
    error = DeviceFailure(target, names::DeviceUse::kNewFolder);
  }
  if (error == kErrorSuccess) folder = OpenFolder(target, &error);
  if (error == kErrorSuccess) error = CheckOwnLinks(folder, FolderUse::kWrite);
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
  if (Calls().mkdirat(folder->fd.get(), target.name.c_str(), 0777) != 0) {
    // ENOENT: the folder to make it in is gone, a folder above it missing.
    return Fail(FolderErrorFromErrno(LastErrno()));
  }
  NoteFolderMade(Joined(target));
  return true;
}

SavedFolderState* SaveCurrentFolder() {
  const Call call;
  Descriptor folder = OpenAt(AT_FDCWD, ".", O_PATH | O_DIRECTORY);
  if (!folder.valid()) {
    FailErrno(LastErrno());
    return nullptr;
  }
  const Layer& layer = TheLayer();
  return NewOrNotEnoughMemory<SavedFolderState>(std::move(folder),
                                                layer.current, layer.currentOf)
      .release();
}

bool RestoreCurrentFolder(const SavedFolderState* saved) {
  if (saved == nullptr) return Fail(kErrorInvalidHandle);
  // Copied before the change, so that no allocation fails after it.
  std::optional<WindowsFolder> named;
  if (!saved->path.drive.empty()) named = saved->path;
  if (Calls().fchdir(saved->folder.get()) != 0) return FailErrno(LastErrno());
  ForgetRelativeFolders();
  KeepMadeCurrent(&named, saved->pathOf);
  return true;
}

bool CheckToolOwner(const char* folder, const char* program) {
  if (!TheLayer().options().refuseForeignLinks) return true;
  const Call call;
  Descriptor fd;
  struct stat info;
  uint32_t error = OpenTrustedFolder(folder, &fd, &info);
  if (error == kErrorSuccess) {
    error = CheckTrustedProgram(fd.get(), info, program);
  }
  // Only a refusal stops: a folder or program that is missing is reported
  // by ChangeFolder and the interpreter, as in any run.
  return error == kErrorAccessDenied ? Fail(error) : true;
}

bool ChangeFolder(const char* path) {
  if (TheLayer().options().refuseForeignLinks) {
    // Made current through the descriptor the walk reached, so that no
    // rename between the look-up and the change can choose the folder.
    const Call call;
    Descriptor fd;
    struct stat info;
    std::optional<WindowsFolder> named;
    const uint32_t error = OpenTrustedFolder(path, &fd, &info, &named);
    if (error != kErrorSuccess) return Fail(error);
    if (Calls().fchdir(fd.get()) != 0) return FailErrno(LastErrno());
    ForgetRelativeFolders();
    KeepMadeCurrent(&named, IdentityOf(info));
    return true;
  }
  SplitPath target;
  bool exists = false;
  std::optional<WindowsFolder> named;
  uint32_t error = MapPath(path, &target);
  if (error == kErrorSuccess) {
    named = NamedFolder(target);
    error = ResolvePath(&target, &exists);
  }
  if (error != kErrorSuccess) return Fail(error);
  if (!exists) return Fail(kErrorFileNotFound);
  if (Calls().chdir(Joined(target).c_str()) != 0) {
    // The folder is a file: Windows calls that an invalid folder name.
    return errno == ENOTDIR ? Fail(kErrorDirectory) : FailErrno(LastErrno());
  }
  ForgetRelativeFolders();
  // The folder the change reached, for the path kept for it.
  struct stat here;
  KeepMadeCurrent(&named, Calls().stat(".", &here) == 0
                              ? std::optional<Identity>(IdentityOf(here))
                              : std::nullopt);
  return true;
}

void ReleaseSavedFolder(SavedFolderState* saved) { delete saved; }

}  // namespace platform
