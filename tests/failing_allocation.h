// Global operator new, replaced for the allocation tests so that one chosen
// allocation fails with std::bad_alloc. Link failing_allocation.cc into a
// test program to replace it there.
#ifndef INSTALLER_TESTS_FAILING_ALLOCATION_H_
#define INSTALLER_TESTS_FAILING_ALLOCATION_H_

/// Starts counting allocations from zero; the `nth` one from now fails, and
/// only that one, so the report that follows may allocate again. 0 turns
/// failing off; -1 counts without ever failing.
void FailAllocation(long nth);

/// Allocations made since FailAllocation was last called.
long AllocationsSinceArmed();

#endif  // INSTALLER_TESTS_FAILING_ALLOCATION_H_
