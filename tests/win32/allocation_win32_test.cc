// Running out of memory inside the Win32 layer: every allocation of an
// operation, failed in turn. Searches and registry keys throw
// std::bad_alloc with nothing left open, as allocations do everywhere;
// saving the current folder reports its own failure (8) and leaves the
// current folder as it was.
#include <direct.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "failing_allocation.h"
#include "platform/platform.h"

namespace {

std::string CurrentFolder() {
  char* path = _getcwd(nullptr, 0);
  std::string folder = path == nullptr ? "" : path;
  std::free(path);
  return folder;
}

// One run of an operation: whether it threw std::bad_alloc, and the
// allocations it made.
struct OperationRun {
  bool threw;
  long allocations;
};

// Runs `operation` with its 1st, 2nd, ... allocation failing until it runs
// with none failing; `check(threw, failedOne)` looks at each run's outcome.
// Returns how many allocations the operation makes.
template <typename Operation, typename Check>
long SweepAllocations(Operation operation, Check check) {
  return SweepFailingAllocations(
      [&](long nth) {
        OperationRun run{false, 0};
        run.allocations = WithFailingAllocation(nth, [&] {
          try {
            operation();
          } catch (const std::bad_alloc&) {
            run.threw = true;
          }
        });
        return run;
      },
      [&](long, const OperationRun& run, bool failed) {
        check(run.threw, failed);
      });
}

TEST(AllocationWin32Test, SaveCurrentFolderReportsItsOwnFailure) {
  const std::string before = CurrentFolder();
  platform::SavedFolderState* saved = nullptr;
  const long made = SweepAllocations(
      [&] { saved = platform::SaveCurrentFolder(); },
      [&](bool threw, bool failedOne) {
        EXPECT_FALSE(threw);
        if (failedOne) {
          EXPECT_EQ(saved, nullptr);
          EXPECT_EQ(platform::GetLastError(), platform::kErrorNotEnoughMemory);
        } else {
          ASSERT_NE(saved, nullptr);
          EXPECT_TRUE(platform::RestoreCurrentFolder(saved));
        }
        platform::ReleaseSavedFolder(saved);
        saved = nullptr;
        EXPECT_EQ(CurrentFolder(), before);
      });
  EXPECT_GE(made, 1);
}

TEST(AllocationWin32Test, SearchThrowsWithNothingOpen) {
  platform::FindDataA entry;
  platform::FindHandle search = nullptr;
  const long made =
      SweepAllocations([&] { search = platform::FindFirstFileA("*", &entry); },
                       [&](bool threw, bool failedOne) {
                         EXPECT_EQ(threw, failedOne);
                         if (!failedOne) {
                           ASSERT_NE(search, nullptr);
                           EXPECT_TRUE(platform::FindClose(search));
                         }
                         search = nullptr;
                       });
  EXPECT_GE(made, 1);
}

TEST(AllocationWin32Test, RegistryKeyThrowsWithNothingOpen) {
  platform::RegKey key = nullptr;
  const long made = SweepAllocations(
      [&] { platform::RegOpenKeyExA("SOFTWARE\\Microsoft", &key); },
      [&](bool threw, bool failedOne) {
        EXPECT_EQ(threw, failedOne);
        if (!failedOne) {
          ASSERT_NE(key, nullptr);
          EXPECT_EQ(platform::RegCloseKey(key), 0);
        }
        key = nullptr;
      });
  EXPECT_GE(made, 1);
}

}  // namespace
