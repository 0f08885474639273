// Moving a file's bytes from one descriptor to another. Internal to the
// POSIX layer.
#ifndef INSTALLER_PLATFORM_POSIX_COPY_DATA_H_
#define INSTALLER_PLATFORM_POSIX_COPY_DATA_H_

#include <sys/types.h>

#include "platform/posix/posix_errors.h"

namespace platform::posix {

/// Moves all of `in` to `out`, both at their start, up to the end `in`
/// reports; `size` (its size when it was opened) only says what to expect.
/// A file that shrinks or grows meanwhile is copied to its new end. True
/// when done; false with the errno in `*failure`.
bool CopyData(int in, int out, off_t size, Errno* failure);

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_COPY_DATA_H_
