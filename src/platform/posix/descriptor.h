// Owning file descriptors and calls retried after a signal: the two rules
// every descriptor of the POSIX layer follows. Internal to that layer.
#ifndef INSTALLER_PLATFORM_POSIX_DESCRIPTOR_H_
#define INSTALLER_PLATFORM_POSIX_DESCRIPTOR_H_

#include <unistd.h>

#include <cerrno>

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

  /// Closes now: 0, or the errno of a failed close (a file written through
  /// this descriptor may report a failed write only here). Never retried:
  /// Linux frees the descriptor even when close is interrupted.
  int Close() {
    if (fd_ < 0) return 0;
    const int result = Calls().close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

/// Closes `fd` soon: descriptors given up one after another (a copy's
/// source and new file, file after file) are closed together in one call.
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

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_DESCRIPTOR_H_
