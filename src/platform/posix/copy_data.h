// Moving a file's bytes from one descriptor to another. Internal to the
// POSIX layer.
#ifndef INSTALLER_PLATFORM_POSIX_COPY_DATA_H_
#define INSTALLER_PLATFORM_POSIX_COPY_DATA_H_

#include <sys/types.h>

namespace platform::posix {

/// Moves all of `in` (`size` bytes when it was opened) to `out`, both at
/// their start. True when done; false with the errno in `*error`. A file
/// that shrinks meanwhile ends the copy at its new end; one that grows is
/// copied as it was when opened.
bool CopyData(int in, int out, off_t size, int* error);

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_COPY_DATA_H_
