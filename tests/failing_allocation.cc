/*
 * Replaced global new that, once armed, counts allocations and throws std::bad_alloc at the chosen
 * one, then disarms so later allocations succeed.
 */
#include "failing_allocation.h"

#include <cstdlib>
#include <new>

namespace {
long gAllocations = 0;
long gFailingAllocation = 0;
}  // namespace

void FailAllocation(long nth) {
  gAllocations = 0;
  gFailingAllocation = nth;
}

long AllocationsSinceArmed() { return gAllocations; }

void* operator new(std::size_t size) {
  if (gFailingAllocation != 0 && ++gAllocations == gFailingAllocation) {
    gFailingAllocation = 0;
    throw std::bad_alloc();
  }
  // A size of 0 asks malloc for one byte, so a non-null pointer comes back.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
