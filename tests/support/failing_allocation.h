// Global operator new, replaced for the allocation tests so that one chosen
// allocation fails with std::bad_alloc. Link failing_allocation.cc into a
// test program to replace it there.
#ifndef INSTALLER_TESTS_FAILING_ALLOCATION_H_
#define INSTALLER_TESTS_FAILING_ALLOCATION_H_

#include <string>

/// Starts counting allocations from zero; the `nth` one from now fails, and
/// only that one, so the report that follows may allocate again. 0 turns
/// failing off; -1 counts without ever failing.
void FailAllocation(long nth);

/// Allocations made since FailAllocation was last called.
long AllocationsSinceArmed();

/// Checks one run of the whole installer whose `nth` allocation failed,
/// against `goodOutput`, the output of the same run with none failing.
/// Either the run went on (`wentOn`, as after the registry value buffer's
/// report, which must then show code 8), or it ended with `status` 1 and
/// "Error whilst allocating memory. Error code: 8" right after whole lines
/// of the good run's output. True for a buffer report.
bool ExpectReportedRun(const std::string& goodOutput, long nth, bool wentOn,
                       int status, const std::string& output);

#endif  // INSTALLER_TESTS_FAILING_ALLOCATION_H_
