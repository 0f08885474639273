/*
 * Replaces global operator new and delete so that one chosen allocation throws std::bad_alloc, and
 * checks what an installer run printed after such a failure. FailAllocation arms a counter that
 * operator new advances only while armed. The armed allocation disarms the counter before it
 * throws, so AllocationsSinceArmed then answers exactly that number. ExpectReportedRun sorts a run
 * into one of the three ReportedRun outcomes by its output and compares that output with the
 * output of the good run.
 */
#include "failing_allocation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {
// Counts allocations since arming. It stops advancing once the chosen allocation has failed,
// because failing disarms.
long gAllocations = 0;
// The 1-based number of the allocation to fail, or 0 when disarmed; -1 never matches a count, so
// it only counts.
long gFailingAllocation = 0;
}  // namespace

void FailAllocation(long nth) {
  gAllocations = 0;
  gFailingAllocation = nth;
}

long AllocationsSinceArmed() { return gAllocations; }

// Only the armed path counts. With gFailingAllocation at 0 the left operand is false, so the
// increment is skipped.
void* operator new(std::size_t size) {
  if (gFailingAllocation != 0 && ++gAllocations == gFailingAllocation) {
    // Disarmed before throwing, so allocations made while the failure is reported succeed.
    gFailingAllocation = 0;
    throw std::bad_alloc();
  }
  // A zero-byte request must still give a distinct non-null pointer, hence at least 1 byte.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

// Both forms free, since every block came from std::malloc in operator new.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

// The good run's output with the save report where the tool line ends: the
// tool writes nothing of its own to the installer's output here.
std::string WithSaveReport(const std::string& goodOutput) {
  const std::string tool = "TGCOnline.exe'\n";
  const std::size_t at = goodOutput.find(tool);
  // With no tool line, the result is empty and cannot equal an output that holds the save report.
  if (at == std::string::npos) return std::string();
  std::string expected = goodOutput;
  expected.insert(at + tool.size(),
                  "Error whilst saving the current folder. Error code: 8\n");
  return expected;
}

}  // namespace

ReportedRun ExpectReportedRun(const std::string& goodOutput, long nth,
                              bool wentOn, int status,
                              const std::string& output) {
  const std::string context =
      "allocation " + std::to_string(nth) + " failed:\n" + output;
  if (wentOn) {
    if (output.find("Error whilst saving the current folder.") !=
        std::string::npos) {
      EXPECT_EQ(output, WithSaveReport(goodOutput)) << context;
      return ReportedRun::kSaveReported;
    }
    EXPECT_NE(output.find("Error whilst dynamically allocating memory to "
                          "destination path string. Error code: 8\n"),
              std::string::npos)
        << context;
    return ReportedRun::kBufferReported;
  }
  const std::string report = "Error whilst allocating memory. Error code: 8\n";
  EXPECT_EQ(status, 1) << context;
  // The report must be the output's last bytes. If the output is shorter than the report, lineAt
  // is 0 and the comparison below fails on the whole output.
  const std::size_t lineAt =
      output.size() >= report.size() ? output.size() - report.size() : 0;
  EXPECT_EQ(output.substr(lineAt), report) << context;
  const std::string before = output.substr(0, lineAt);
  // Checks that the text before the report is a prefix of the good run's output.
  EXPECT_EQ(goodOutput.compare(0, before.size(), before), 0) << context;
  EXPECT_TRUE(before.empty() || before.back() == '\n')
      << "half a line before the report; " << context;
  return ReportedRun::kEnded;
}
