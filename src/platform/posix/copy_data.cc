// The bytes move inside the kernel (copy_file_range); sendfile and then
// plain reads and writes serve where the kernel copy is refused, as cp
// falls back on any refusal. The copy ends where the source says it ends
// (a read of nothing), not at the size the source had when it was opened:
// a file that grows meanwhile, or one that reports size 0 while it holds
// data (files of /proc and the like), is copied whole.
#include "platform/posix/copy_data.h"

#include <algorithm>
#include <cerrno>

#include "platform/posix/descriptor.h"
#include "platform/posix/system_calls.h"

namespace platform::posix {
namespace {

enum class Way { kKernelCopy, kSendFile, kBuffer };

// What one kernel call is asked to move past the expected end: enough for
// any growth to come in a few calls.
constexpr size_t kBeyondEnd = size_t{1} << 30;

// Writes all `size` bytes of `data` to `out`: their count, or -1.
ssize_t WriteAll(int out, const char* data, ssize_t size) {
  for (ssize_t done = 0; done < size;) {
    const ssize_t written = RetryInterrupted(
        [&] { return Calls().write(out, data + done, size - done); });
    if (written < 0) return -1;
    done += written;
  }
  return size;
}

// One step of the copy the way `way` says: the bytes moved, 0 when nothing
// moved, or -1 with errno.
ssize_t MoveSome(Way way, int in, int out, size_t most) {
  switch (way) {
    case Way::kKernelCopy:
      return Calls().copyFileRange(in, nullptr, out, nullptr, most, 0);
    case Way::kSendFile:
      return Calls().sendFile(out, in, nullptr, most);
    case Way::kBuffer:
      break;
  }
  char buffer[1 << 16];
  const ssize_t got = Calls().read(in, buffer, std::min(sizeof buffer, most));
  return got <= 0 ? got : WriteAll(out, buffer, got);
}

// Whether `error` from `way`, after some bytes moved, means only that the
// rest cannot be moved that way.
bool WayUnsupported(Way way, Errno error) {
  const int e = static_cast<int>(error);
  switch (way) {
    case Way::kKernelCopy:
      return e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP;
    case Way::kSendFile:
      return e == EINVAL || e == ENOSYS;
    case Way::kBuffer:
      break;
  }
  return false;
}

Way NextWay(Way way) {
  return way == Way::kKernelCopy ? Way::kSendFile : Way::kBuffer;
}

}  // namespace

bool CopyData(int in, int out, off_t size, Errno* failure) {
  // A file that reports no size may still hold data that only reads show.
  Way way = size > 0 ? Way::kKernelCopy : Way::kBuffer;
  off_t copied = 0;
  for (;;) {
    const size_t most =
        copied < size ? static_cast<size_t>(size - copied) : kBeyondEnd;
    const ssize_t moved =
        RetryInterrupted([&] { return MoveSome(way, in, out, most); });
    if (moved > 0) {
      copied += moved;
      continue;
    }
    if (moved == 0) {
      // A read of nothing is the end. The kernel's ways are believed at or
      // past the size the file had; before it, nothing moved may only mean
      // that they cannot copy this file, and reads tell.
      if (way == Way::kBuffer || copied >= size) return true;
      way = Way::kBuffer;
      continue;
    }
    // Before the first byte any refusal (a seccomp filter's EPERM, a file
    // system without the call) sends the copy the next way; the plain way
    // reports a failure that is real (a full disk) with its own code.
    if (way != Way::kBuffer &&
        (copied == 0 || WayUnsupported(way, LastErrno()))) {
      way = NextWay(way);
      continue;
    }
    *failure = LastErrno();
    return false;
  }
}

}  // namespace platform::posix
