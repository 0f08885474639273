// Global operator new, replaced for the allocation tests so that one chosen
// allocation fails with std::bad_alloc. Link failing_allocation.cc into a
// test program to replace it there.
#ifndef INSTALLER_TESTS_FAILING_ALLOCATION_H_
#define INSTALLER_TESTS_FAILING_ALLOCATION_H_

#include <gtest/gtest.h>

#include <string>

/// Starts counting allocations from zero; the `nth` one from now fails, and
/// only that one, so the report that follows may allocate again. 0 turns
/// failing off; -1 counts without ever failing.
void FailAllocation(long nth);

/// Allocations made since FailAllocation was last called.
long AllocationsSinceArmed();

/// Runs `body` with its `nth` allocation failing (-1: none, all counted)
/// and answers how many allocations it made: `nth` when that one failed
/// (the count ends there), fewer when `body` needed no more. Failing is
/// off again however `body` ends; an exception it lets out leaves the
/// count unread.
template <typename Body>
long WithFailingAllocation(long nth, Body&& body) {
  struct Disarm {
    ~Disarm() { FailAllocation(0); }
  } disarm;
  FailAllocation(nth);
  body();
  return AllocationsSinceArmed();
}

/// Fails every allocation of a run in turn: `run(nth)` for nth = 1, 2, ...
/// makes its `nth` allocation fail (FailAllocation, or WithFailingAllocation
/// in this process) and answers a result whose `allocations` is
/// AllocationsSinceArmed() at the run's end, wherever the run ended;
/// `check(nth, result, failed)` looks at each, with
/// `failed` telling whether the `nth` allocation was reached and failed.
/// Ends after the first run that needed fewer than `nth` (none failed), and
/// answers how many allocations that whole run made.
template <typename Run, typename Check>
long SweepFailingAllocations(Run&& run, Check&& check) {
  for (long nth = 1;; ++nth) {
    const auto result = run(nth);
    const bool failed = nth <= result.allocations;
    check(nth, result, failed);
    if (!failed) return result.allocations;
  }
}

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

/// One run of the whole installer: whether it went on to its end (else
/// `status` is what it ended with), its output, the allocations it made.
struct WholeRun {
  bool wentOn = false;
  int status = 0;
  std::string output;
  long allocations = 0;
};

/// The runs of a sweep that went on past their failed allocation, by the
/// report they gave.
struct ReportsSeen {
  int buffers = 0;
  int saves = 0;
};

/// Fails every allocation of a whole installer run in turn
/// (SweepFailingAllocations over `run(nth)`, which answers a WholeRun):
/// each run whose allocation failed is checked by ExpectReportedRun against
/// `good`, the run with none failing; the last run, in which none failed,
/// must be the good run again, the sweep having reached all its
/// allocations. Answers the reports the runs that went on gave.
template <typename Run>
ReportsSeen SweepWholeRuns(const WholeRun& good, Run&& run) {
  ReportsSeen seen;
  const long made = SweepFailingAllocations(
      run, [&](long nth, const WholeRun& result, bool failed) {
        if (!failed) {
          EXPECT_EQ(result.wentOn, good.wentOn);
          EXPECT_EQ(result.status, good.status);
          EXPECT_EQ(result.output, good.output);
          return;
        }
        switch (ExpectReportedRun(good.output, nth, result.wentOn,
                                  result.status, result.output)) {
          case ReportedRun::kBufferReported:
            ++seen.buffers;
            break;
          case ReportedRun::kSaveReported:
            ++seen.saves;
            break;
          case ReportedRun::kEnded:
            break;
        }
      });
  EXPECT_EQ(made, good.allocations) << "a run stopped short of the good one";
  return seen;
}

#endif  // INSTALLER_TESTS_FAILING_ALLOCATION_H_
