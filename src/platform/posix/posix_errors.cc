/*
 * Turns errno values into the Windows error codes the layer reports, and records failures as the
 * layer's last error. ErrorFromErrno gives each errno it knows one code, and 31 for any other.
 * FolderErrorFromErrno reads a missing entry as a missing folder. Fail and FailErrno store a code
 * and return false, so a failing call can end with them.
 */
#include "platform/posix/posix_errors.h"

#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/layer.h"

namespace platform {
namespace posix {

uint32_t ErrorFromErrno(Errno error) {
  // The Errno is cast to int so the errno constants can serve as cases; 0 means no failure.
  switch (static_cast<int>(error)) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EEXIST:
      return kErrorAlreadyExists;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kErrorAccessDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:  // a file-size limit: the data did not fit
      return kErrorDiskFull;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case ELOOP:
      return kErrorCantResolveFilename;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case ETXTBSY:
    case EAGAIN:
      return kErrorSharingViolation;
    case EBUSY:
      return kErrorBusy;
    case EXDEV:
      return kErrorNotSameDevice;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case EINVAL:
      return kErrorInvalidParameter;
    case EBADF:
      return kErrorInvalidHandle;
    case EIO:
      return kErrorIoDevice;
    case ENXIO:  // a socket opened as a file; a device that is not there
    case ENODEV:
      return kErrorNoSuchDevice;
    default:
      return kErrorGenFailure;
  }
}

// Gives 3 rather than 2 for ENOENT; for example, a missing folder on the way through a path. Any
// other errno maps as in ErrorFromErrno.
uint32_t FolderErrorFromErrno(Errno error) {
  return error == Errno{ENOENT} ? kErrorPathNotFound : ErrorFromErrno(error);
}

// Always returns false, so a call can end with `return Fail(code);`.
bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

bool FailErrno(Errno error) { return Fail(ErrorFromErrno(error)); }

}  // namespace posix

uint32_t GetLastError() { return posix::TheLayer().lastError; }

void SetLastError(uint32_t code) { posix::TheLayer().lastError = code; }

}  // namespace platform
