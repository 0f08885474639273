#include "platform/posix/descriptor.h"

#include <sys/resource.h>

#include <algorithm>
#include <iterator>

#include "platform/posix/system_calls.h"

namespace platform::posix {
namespace {

// The descriptors CloseSoon holds, in the order given.
int gHeld[16];
int gHeldCount = 0;

// How many it holds at most: enough to close eight copies' descriptors in
// one call, fewer where the limit on open descriptors is low.
int MostHeld() {
  static const int most = [] {
    constexpr int kMost = static_cast<int>(std::size(gHeld));
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY) {
      return kMost;
    }
    const rlim_t spare = limit.rlim_cur > 16 ? (limit.rlim_cur - 16) / 4 : 0;
    return static_cast<int>(std::clamp<rlim_t>(spare, 2, kMost));
  }();
  return most;
}

}  // namespace

void CloseSoon(Descriptor fd) {
  const int number = fd.Release();
  if (number < 0) return;
  gHeld[gHeldCount++] = number;
  if (gHeldCount >= MostHeld()) CloseHeldNow();
}

bool CloseHeldNow() {
  if (gHeldCount == 0) return false;
  // New descriptors take the lowest free numbers, so those held are mostly
  // runs of neighbours: one call closes each run.
  std::sort(gHeld, gHeld + gHeldCount);
  for (int start = 0; start < gHeldCount;) {
    int end = start + 1;
    while (end < gHeldCount && gHeld[end] == gHeld[end - 1] + 1) ++end;
    const int first = gHeld[start];
    const int last = gHeld[end - 1];
    if (first == last || Calls().closeRange(first, last, 0) != 0) {
      for (int i = start; i < end; ++i) Calls().close(gHeld[i]);
    }
    start = end;
  }
  gHeldCount = 0;
  return true;
}

}  // namespace platform::posix
