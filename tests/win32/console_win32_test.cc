// The console's output code page around a run: with UTF-8 as the ANSI code
// page (this program carries the release's manifest, which asks for it),
// the program's first write sets the console to UTF-8, and every way out
// gives the code page it found back. Needs a console: scripts/wine-console
// gives it one under Wine.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "report/report.h"

namespace {

constexpr UINT kFoundCodePage = 850;
constexpr int kNotSwitched = 7;

class ConsoleCodePage : public ::testing::Test {
 protected:
  void SetUp() override {
    DWORD mode = 0;
    if (!::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
      GTEST_FAIL() << "standard output is no console (run through "
                      "scripts/wine-console)";
    }
    ASSERT_EQ(::GetACP(), static_cast<UINT>(CP_UTF8))
        << "the manifest's UTF-8 code page was not granted";
    ASSERT_TRUE(::SetConsoleOutputCP(kFoundCodePage));
    // The child reads end of input at once where it waits.
    ASSERT_NE(std::freopen("NUL", "r", stdin), nullptr);
  }
  void TearDown() override { ::SetConsoleOutputCP(kFoundCodePage); }
};

// In the child: the first write switches the console to UTF-8, or the
// child ends with kNotSwitched.
void WriteAndCheckSwitched() {
  platform::WriteText("Größe.h\n");
  if (::GetConsoleOutputCP() != CP_UTF8) std::_Exit(kNotSwitched);
}

TEST_F(ConsoleCodePage, GivenBackAfterARunThatEndsInAnError) {
  EXPECT_EXIT(
      {
        WriteAndCheckSwitched();
        platform::SetLastError(5);
        FatalError("copying file");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(::GetConsoleOutputCP(), kFoundCodePage);
}

TEST_F(ConsoleCodePage, GivenBackAfterARunThatEnds) {
  EXPECT_EXIT(
      {
        WriteAndCheckSwitched();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(::GetConsoleOutputCP(), kFoundCodePage);
}

}  // namespace
