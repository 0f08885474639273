#include "platform/posix/posix_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/integer_input.h"
#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/signals.h"
#include "platform/posix/system_calls.h"

namespace platform {
namespace posix {
namespace {

// Holds every closed standard descriptor (0, 1, 2) with /dev/null before
// anything else is opened. A closed one would be the first number handed to
// the next open: a folder or a file being written would become "standard
// output", and the progress lines (or a command's messages, through its
// inherited descriptors) would be written into an installed file. What the
// program writes to a stream that was closed is dropped, as before.
void HoldClosedStandardDescriptors() {
  // Through the real table of calls: the layer is not made yet.
  const SystemCalls& calls = RealCalls();
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (calls.fcntl(fd, F_GETFD, 0) != -1 || errno != EBADF) continue;
    // The lower numbers are open by now, so this one is the lowest free.
    // Without /dev/null (a bare chroot) a handle on "/" takes the number:
    // reads and writes through it fail, as through a closed descriptor.
    if (NullIntoStandardSlot(calls, fd,
                             fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) >= 0) {
      continue;
    }
    const int held = calls.openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0);
    if (held >= 0 && held != fd) {
      calls.dup2(held, fd);
      calls.close(held);
    }
  }
}

// Runs before main, when the program has opened nothing yet.
[[maybe_unused]] const bool kStandardDescriptorsHeld =
    (HoldClosedStandardDescriptors(), true);

// Standard output as the Windows C runtime keeps it: written through at
// once on a console, gathered in a 4 KiB buffer when it goes to a file or a
// pipe. A failed write (a closed pipe, a full disk) ends all output for the
// run but never the run itself.
class Output {
 public:
  Output() {
    // A reader that went away must not kill the copy.
    IgnoreWriteSignals();
    console_ = isatty(STDOUT_FILENO) == 1;
    std::atexit([] { Instance().Flush(); });
  }

  static Output& Instance() {
    static Output output;
    return output;
  }

  void Write(const char* data, std::size_t size) {
    if (broken_) return;
    if (console_) {
      WriteAll(data, size);
      return;
    }
    if (used_ + size > sizeof buffer_) {
      Flush();
      if (size >= sizeof buffer_) {
        WriteAll(data, size);
        return;
      }
    }
    std::memcpy(buffer_ + used_, data, size);
    used_ += size;
  }

  void Flush() {
    if (used_ == 0) return;
    WriteAll(buffer_, used_);
    used_ = 0;
  }

 private:
  void WriteAll(const char* data, std::size_t size) {
    while (size > 0 && !broken_) {
      const ssize_t written =
          RetryInterrupted([&] { return write(STDOUT_FILENO, data, size); });
      if (written < 0) {
        // A non-blocking output (a pipe the starter set so) that is full
        // is waited on, not taken for a broken one.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilWritable()) {
          continue;
        }
        broken_ = true;
        return;
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }

  static bool WaitUntilWritable() {
    pollfd output = {STDOUT_FILENO, POLLOUT, 0};
    const int ready = RetryInterrupted([&] { return poll(&output, 1, -1); });
    return ready > 0 && (output.revents & (POLLOUT | POLLERR)) != 0;
  }

  char buffer_[4096];
  std::size_t used_ = 0;
  bool console_ = false;
  bool broken_ = false;
};

}  // namespace

void FlushOutput() { Output::Instance().Flush(); }

int ReadInputByte() {
  unsigned char byte;
  const ssize_t got =
      RetryInterrupted([&] { return read(STDIN_FILENO, &byte, 1); });
  return got == 1 ? byte : -1;
}

}  // namespace posix

void WriteText(const char* text) {
  posix::Output::Instance().Write(text, std::strlen(text));
}

void WriteText(const std::string& text) {
  posix::Output::Instance().Write(text.data(), text.size());
}

void WriteChar(char c) { posix::Output::Instance().Write(&c, 1); }

void WriteUnsigned(uint32_t number) {
  const std::string digits = std::to_string(number);
  posix::Output::Instance().Write(digits.data(), digits.size());
}

bool ReadInteger(long* number) {
  posix::FlushOutput();
  // Input is read a byte at a time, so the byte after the number is taken
  // too; the runtime's buffered stdin on Windows keeps no more for others.
  int following;
  return ParseInteger(posix::ReadInputByte, number, &following);
}

}  // namespace platform
