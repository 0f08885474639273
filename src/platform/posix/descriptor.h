// Owning file descriptors, calls retried after a signal, the one way the
// layer opens a file or folder, and the standard slots (0, 1, 2) kept for
// the standard streams: the rules every descriptor of the POSIX layer
// follows. Internal to that layer.
#ifndef INSTALLER_PLATFORM_POSIX_DESCRIPTOR_H_
#define INSTALLER_PLATFORM_POSIX_DESCRIPTOR_H_

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/posix/posix_errors.h"
#include "platform/posix/system_calls.h"

namespace platform::posix {

/// An open file descriptor, closed when its owner goes. Moves, never copies.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Close(); }

  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  /// Gives up ownership: the caller closes what is returned.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  /// Closes what is held and holds `fd` instead.
  void Reset(int fd = -1) {
    Close();
    fd_ = fd;
  }

  /// Closes now: kNone, or the errno of a failed close (a file written
  /// through this descriptor may report a failed write only here). Never
  /// retried: Linux frees the descriptor even when close is interrupted.
  Errno Close() {
    if (fd_ < 0) return Errno::kNone;
    const int result = Calls().close(fd_);
    fd_ = -1;
    return result == 0 ? Errno::kNone : LastErrno();
  }

 private:
  int fd_ = -1;
};

/// The descriptors the layer may keep for itself, all from one reading of
/// the limit on open descriptors: room is left for the standard streams,
/// the inotify instance, a copy's two files, a saved folder and a command's
/// pipes.
constexpr int kMostHeldCloses = 16;

/// Descriptors whose close is put off, owned until they are closed: those
/// given up one after another (a copy's source and new file, file after
/// file) are closed together, a run of neighbouring numbers in one call.
class PutOffCloses {
 public:
  /// Holds `fd`; once `most` (at most kMostHeldCloses) are held, closes
  /// them all.
  void Add(Descriptor fd, int most);

  /// Closes every descriptor held now: true when there was one.
  bool CloseAll();

 private:
  std::array<Descriptor, kMostHeldCloses> held_;
  int count_ = 0;
};

/// Closes `fd` soon, with the layer's other closes put off (PutOffCloses).
/// For descriptors whose close reports nothing of interest: files read, and
/// new files on local file systems already in place. At most a few are held
/// open this way, fewer under a low limit on open descriptors.
void CloseSoon(Descriptor fd);

/// Closes at once every descriptor CloseSoon holds: true when there was
/// one (to free descriptors when too many are open).
bool CloseHeldNow();

/// Runs `call` again for as long as a signal interrupts it (-1 with EINTR)
/// and returns its result.
template <typename Call>
auto RetryInterrupted(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

/// The one way the layer opens a file or folder: `path` relative to the
/// folder open as `at` (AT_FDCWD: the current folder; an absolute path
/// needs none), with `flags` and close-on-exec, retried after a signal and,
/// when too many descriptors are open, once more after the layer freed
/// some (Layer::freeDescriptors: the table's FreeDescriptors). The
/// layer never keeps descriptor 0, 1 or 2: should the system hand one out
/// (a standard stream closed after the start), the file moves above them
/// and /dev/null takes the number. Not valid, with errno, on failure.
Descriptor OpenAt(int at, const char* path, int flags, mode_t mode = 0);

/// `fd` itself, or, for a number 0, 1 or 2, the same file moved above them
/// with /dev/null in its place (see OpenAt); -1 with errno when it cannot
/// be moved. For descriptors made otherwise than by opening.
int AboveStandardStreams(int fd);

/// Opens `name` in `at` (or a whole path with AT_FDCWD) as a folder: for
/// reading when it may be read, else as a handle that still serves for
/// look-ups inside it; once more after FreeDescriptors when too many
/// descriptors are open. kNone or the errno of the failure.
Errno OpenDirectoryAt(int at, const char* name, Descriptor* fd, bool* readable);

/// The standard-slot rule: /dev/null, opened with `flags` through `calls`,
/// put into the standard slot `slot` (0, 1 or 2) that is free or whose file
/// was moved elsewhere, so that no file the program opens later gets the
/// number of a standard stream. 1 when the slot holds /dev/null; 0 when it
/// could not be put there; -1 with errno when /dev/null cannot be opened
/// (a bare chroot). Through `calls` since it also runs before main, before
/// the layer is made.
int NullIntoStandardSlot(const SystemCalls& calls, int slot, int flags);

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_DESCRIPTOR_H_
