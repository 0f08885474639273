#include "platform/posix/descriptor.h"

#include <algorithm>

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

}  // namespace platform::posix
