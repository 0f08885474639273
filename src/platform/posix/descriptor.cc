#include "platform/posix/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/folder_table.h"
#include "platform/posix/layer.h"
#include "platform/posix/system_calls.h"

namespace platform::posix {

void CloseSoon(Descriptor fd) {
  const int number = fd.Release();
  if (number < 0) return;
  Layer& layer = TheLayer();
  layer.heldCloses[layer.heldCloseCount++] = number;
  if (layer.heldCloseCount >= layer.options().limits.mostHeldCloses) {
    CloseHeldNow();
  }
}

bool CloseHeldNow() {
  Layer& layer = TheLayer();
  int* const held = layer.heldCloses.data();
  const int count = layer.heldCloseCount;
  if (count == 0) return false;
  // New descriptors take the lowest free numbers, so those held are mostly
  // runs of neighbours: one call closes each run.
  std::sort(held, held + count);
  for (int start = 0; start < count;) {
    int end = start + 1;
    while (end < count && held[end] == held[end - 1] + 1) ++end;
    const int first = held[start];
    const int last = held[end - 1];
    if (first == last || Calls().closeRange(first, last, 0) != 0) {
      for (int i = start; i < end; ++i) Calls().close(held[i]);
    }
    start = end;
  }
  layer.heldCloseCount = 0;
  return true;
}

int NullIntoStandardSlot(const SystemCalls& calls, int slot, int flags) {
  const int null = calls.openat(AT_FDCWD, "/dev/null", flags, 0);
  if (null < 0) return -1;
  if (null == slot) return 1;
  const bool placed = dup2(null, slot) == slot;
  calls.close(null);
  return placed ? 1 : 0;
}

int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int high = Calls().fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved = errno;
  if (NullIntoStandardSlot(Calls(), fd, O_RDWR) <= 0) Calls().close(fd);
  errno = saved;
  return high;
}

Descriptor OpenAt(int at, const char* path, int flags, mode_t mode) {
  const auto open = [&] {
    return RetryInterrupted(
        [&] { return Calls().openat(at, path, flags | O_CLOEXEC, mode); });
  };
  int fd = open();
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && FreeDescriptors()) {
    fd = open();
  }
  return Descriptor(AboveStandardStreams(fd));
}

int OpenDirectoryAt(int at, const char* name, Descriptor* fd, bool* readable) {
  *readable = true;
  *fd = OpenAt(at, name, O_RDONLY | O_DIRECTORY);
  if (!fd->valid() && errno == EACCES) {
    *readable = false;
    *fd = OpenAt(at, name, O_PATH | O_DIRECTORY);
  }
  return fd->valid() ? 0 : errno;
}

}  // namespace platform::posix
