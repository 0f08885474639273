// When memory cannot be had, anywhere in the run on the fake platform, the
// run ends through the error line instead of letting an exception escape.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "copier/copier.h"
#include "failing_allocation.h"
#include "fake_platform.h"
#include "installer/installer.h"
#include "platform/platform.h"

namespace {

constexpr char kOutOfMemory[] =
    "Error whilst allocating memory. Error code: 8\n";

// The program's own code lets std::bad_alloc go up to the program's entry,
// which reports it once (see the whole-run sweep below); nothing is written
// on the way.
TEST(AllocationTest, JoinWithoutMemoryThrowsToTheEntry) {
  fake::Reset();
  const char* longPart =
      "a folder path long enough that no string keeps it inline";
  FailAllocation(1);
  EXPECT_THROW(JoinStrings({longPart, "\\", longPart}), std::bad_alloc);
  FailAllocation(0);
  EXPECT_EQ(fake::Output(), "");
}

TEST(AllocationTest, LastComponentWithoutMemoryThrowsToTheEntry) {
  fake::Reset();
  FailAllocation(1);
  EXPECT_THROW(ExtractFileName(
                   "C:\\folder\\a file name long enough to need the heap.txt"),
               std::bad_alloc);
  FailAllocation(0);
  EXPECT_EQ(fake::Output(), "");
}

// A product and three environments whose names are all too long for a
// string to keep inline, so that each line of output needs memory.
void ArrangeWholeRun() {
  fake::Reset();
  fake::AddFile("C:\\work\\CPP\\Lib VS2010\\a library of some length.lib", "l");
  fake::AddFile("C:\\work\\CPP\\Include\\a header with a long name.h", "h");
  fake::AddFile("C:\\work\\DBP\\Compiler\\plugins-user\\a long plugin.dll",
                "p");
  fake::AddFile("C:\\work\\NET\\an assembly with a long name.dll", "a");
  fake::AddFolder("C:\\Visual Studio 10.0\\VC\\lib");
  fake::AddFolder("C:\\Tools\\DBPro of some length");
  fake::SetRegistryValue("SOFTWARE\\Microsoft\\VisualStudio\\SxS\\VC7", "10.0",
                         std::string("C:\\Visual Studio 10.0\\VC\\") + '\0');
  fake::SetRegistryValue("software\\dark basic\\dark basic pro", "INSTALL-PATH",
                         std::string("C:\\Tools\\DBPro of some length") + '\0');
  fake::SetRegistryValue(
      "SOFTWARE\\Microsoft\\.NETFramework\\v2.0.50727\\AssemblyFoldersEx\\"
      "Public Assemblies 9",
      nullptr, std::string("C:\\Public Assemblies of some length") + '\0');
}

// The whole run with its `nth` allocation failing (-1: none failing).
WholeRun RunWholeInstaller(long nth) {
  ArrangeWholeRun();
  std::optional<int> status;
  const auto body = [] {
    if (RunInstaller() != 0) std::abort();
  };
  const long allocations =
      WithFailingAllocation(nth, [&] { status = fake::RunToExit(body); });
  return {!status.has_value(), status.value_or(0), fake::Output(), allocations};
}

// Every allocation of a whole run, failed in turn: each run either ends
// with the allocation report after whole lines of the good run's output,
// or, for the registry value's buffer, reports that step with code 8 and
// goes on as if the environment were not there. The sweep ends with a run
// in which none failed: the good run again.
TEST(AllocationTest, EveryFailedAllocationOfARunIsReported) {
  const WholeRun good = RunWholeInstaller(-1);
  ASSERT_TRUE(good.wentOn);
  ASSERT_GT(good.allocations, 10);
  const ReportsSeen seen = SweepWholeRuns(good, RunWholeInstaller);
  // The three registry values each have one buffer; the fake's saved
  // current folder is a record and its copy of the path.
  EXPECT_EQ(seen.buffers, 3);
  EXPECT_EQ(seen.saves, 2);
}

}  // namespace
