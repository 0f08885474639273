// The one translation from errno values to Win32 last-error codes, and the
// failures that set the layer's last-error value (layer.h) to one. Internal
// to that layer.
#ifndef INSTALLER_PLATFORM_POSIX_POSIX_ERRORS_H_
#define INSTALLER_PLATFORM_POSIX_POSIX_ERRORS_H_

#include <cerrno>
#include <cstdint>

namespace platform::posix {

/// An errno value, in a type of its own: the compiler keeps it apart from a
/// Windows code (a uint32_t, as platform.h gives them), so that neither is
/// ever passed, kept or returned where the other is meant. kNone: no
/// failure.
enum class Errno : int { kNone = 0 };

/// errno as it stands now.
inline Errno LastErrno() { return Errno{errno}; }

/// The Win32 code Windows gives for the failure `error`.
uint32_t ErrorFromErrno(Errno error);

/// As ErrorFromErrno, for a failure while finding the folder a path lies in:
/// a missing component there is a missing path (3), not a missing file.
uint32_t FolderErrorFromErrno(Errno error);

/// Sets the last-error value to `code` and returns false, for the
/// operations that answer a bool.
bool Fail(uint32_t code);

/// Fail(ErrorFromErrno(error)).
bool FailErrno(Errno error);

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_POSIX_ERRORS_H_
