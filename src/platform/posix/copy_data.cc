// The bytes move inside the kernel (copy_file_range); sendfile and then a
// plain loop serve only where the file systems cannot do that. The copy
// ends at the size known from the open file, so no call is spent finding
// its end.
#include "platform/posix/copy_data.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/descriptor.h"

namespace platform::posix {
namespace {

enum class Way { kKernelCopy, kSendFile, kBuffer };

// Writes all `size` bytes of `data` to `out`: their count, or -1.
ssize_t WriteAll(int out, const char* data, ssize_t size) {
  for (ssize_t done = 0; done < size;) {
    const ssize_t written =
        RetryInterrupted([&] { return write(out, data + done, size - done); });
    if (written < 0) return -1;
    done += written;
  }
  return size;
}

// One step of the copy the way `way` says: the bytes moved, 0 at the end
// of `in`, or -1 with errno.
ssize_t MoveSome(Way way, int in, int out, size_t most) {
  switch (way) {
    case Way::kKernelCopy:
      return copy_file_range(in, nullptr, out, nullptr, most, 0);
    case Way::kSendFile:
      return sendfile(out, in, nullptr, most);
    case Way::kBuffer:
      break;
  }
  char buffer[1 << 16];
  const ssize_t got = read(in, buffer, std::min(sizeof buffer, most));
  return got <= 0 ? got : WriteAll(out, buffer, got);
}

// Whether `error` from `way` means only that this pair of files cannot be
// copied that way.
bool WayUnsupported(Way way, int error) {
  switch (way) {
    case Way::kKernelCopy:
      return error == EXDEV || error == EINVAL || error == ENOSYS ||
             error == EOPNOTSUPP;
    case Way::kSendFile:
      return error == EINVAL || error == ENOSYS;
    case Way::kBuffer:
      break;
  }
  return false;
}

}  // namespace

bool CopyData(int in, int out, off_t size, int* error) {
  Way way = Way::kKernelCopy;
  off_t copied = 0;
  while (copied < size) {
    const auto most = static_cast<size_t>(size - copied);
    const ssize_t moved =
        RetryInterrupted([&] { return MoveSome(way, in, out, most); });
    if (moved == 0) return true;  // the file shrank meanwhile
    if (moved < 0) {
      if (!WayUnsupported(way, errno)) {
        *error = errno;
        return false;
      }
      way = way == Way::kKernelCopy ? Way::kSendFile : Way::kBuffer;
      continue;
    }
    copied += moved;
  }
  return true;
}

}  // namespace platform::posix
