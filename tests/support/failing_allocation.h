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

/// What a run whose one allocation failed did.
enum class ReportedRun {
  kEnded,           // "Error whilst allocating memory", status 1
  kBufferReported,  // a registry value's buffer reported, the run went on
  kSaveReported,    // the current folder not saved: the tool skipped
};

/// Checks one run of the whole installer whose `nth` allocation failed,
/// against `goodOutput`, the output of the same run with none failing.
/// Either the run went on (`wentOn`): after the registry value buffer's
/// report, which must then show code 8, or after "Error whilst saving the
/// current folder. Error code: 8" in place of the tool run, the rest of the
/// output that of the good run; or it ended with `status` 1 and "Error
/// whilst allocating memory. Error code: 8" right after whole lines of the
/// good run's output.
ReportedRun ExpectReportedRun(const std::string& goodOutput, long nth,
                              bool wentOn, int status,
                              const std::string& output);

#endif  // INSTALLER_TESTS_FAILING_ALLOCATION_H_
