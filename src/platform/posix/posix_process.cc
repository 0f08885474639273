// The process on Linux: its clock, counted from the program's start, and
// its end, with standard output written out first.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "platform/platform.h"
#include "platform/posix/posix_streams.h"

namespace platform {
namespace {

const std::chrono::steady_clock::time_point kProcessStart =
    std::chrono::steady_clock::now();

}  // namespace

int32_t Clock() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - kProcessStart)
                           .count();
  // Past the range of the 32-bit value the C runtime answers -1.
  if (elapsed > std::numeric_limits<int32_t>::max()) return -1;
  return static_cast<int32_t>(elapsed);
}

void Exit(int status) {
  posix::FlushOutput();
  std::exit(status);
}

}  // namespace platform
