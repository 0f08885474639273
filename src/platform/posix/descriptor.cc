/*
 * Puts off closes by holding descriptors in a fixed array, then closes them sorted, with one
 * closeRange call for each run of neighbouring numbers. Opens files through one path, which sets
 * close-on-exec, retries after signals and retries once after freeing descriptors. It also moves
 * any descriptor numbered 0, 1 or 2 above them and puts /dev/null in its old slot.
 */
#include "platform/posix/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/posix/layer.h"
#include "platform/posix/system_calls.h"

namespace platform::posix {

void PutOffCloses::Add(Descriptor fd, int most) {
  if (!fd.valid()) return;
  held_[count_++] = std::move(fd);
  // The second test caps the count at the array size even when `most` is larger, so the next Add
  // never writes past held_.
  if (count_ >= most || count_ == kMostHeldCloses) CloseAll();
}

bool PutOffCloses::CloseAll() {
  if (count_ == 0) return false;
  Descriptor* const held = held_.data();
  const int count = count_;
  // New descriptors take the lowest free numbers, so those held are mostly
  // runs of neighbours: one call closes each run.
  std::sort(held, held + count, [](const Descriptor& a, const Descriptor& b) {
    return a.get() < b.get();
  });
  for (int start = 0; start < count;) {
    int end = start + 1;
    while (end < count && held[end].get() == held[end - 1].get() + 1) ++end;
    const int first = held[start].get();
    const int last = held[end - 1].get();
    const bool closedAsRun =
        first != last && Calls().closeRange(first, last, 0) == 0;
    for (int i = start; i < end; ++i) {
      if (closedAsRun) {
        held[i].Release();
      } else {
        held[i].Close();
      }
    }
    start = end;
  }
  count_ = 0;
  return true;
}

void CloseSoon(Descriptor fd) {
  Layer& layer = TheLayer();
  layer.heldCloses.Add(std::move(fd), layer.options().limits.mostHeldCloses);
}

bool CloseHeldNow() { return TheLayer().heldCloses.CloseAll(); }

int NullIntoStandardSlot(const SystemCalls& calls, int slot, int flags) {
  const int null = calls.openat(AT_FDCWD, "/dev/null", flags, 0);
  if (null < 0) return -1;
  // The lowest free number was the slot itself, so /dev/null is already in place and stays open.
  if (null == slot) return 1;
  const bool placed = calls.dup2(null, slot) == slot;
  calls.close(null);
  return placed ? 1 : 0;
}

int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int high = Calls().fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // Keeps the fcntl errno for the caller, since the /dev/null steps may overwrite it.
  const int saved = errno;
  // A successful dup2 has already replaced fd's file, so fd is closed here only when /dev/null was
  // not placed.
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
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) &&
      TheLayer().freeDescriptors()) {
    fd = open();
  }
  return Descriptor(AboveStandardStreams(fd));
}

Errno OpenDirectoryAt(int at, const char* name, Descriptor* fd,
                      bool* readable) {
  *readable = true;
  *fd = OpenAt(at, name, O_RDONLY | O_DIRECTORY);
  // Without read permission, an O_PATH handle still serves for look-ups inside the folder.
  if (!fd->valid() && errno == EACCES) {
    *readable = false;
    *fd = OpenAt(at, name, O_PATH | O_DIRECTORY);
  }
  return fd->valid() ? Errno::kNone : LastErrno();
}

}  // namespace platform::posix
