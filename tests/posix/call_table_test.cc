// The replaced table of system calls that the layer's fault tests stand
// on: a fault answers the calls it is armed for and no others, and once its
// guard is gone the same layer makes the real calls again. A fault that
// stayed armed past its guard would fail calls of whatever the test does
// next; one that never answered would let every fault test pass untested.
#include "call_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "platform/posix/layer.h"
#include "platform/posix/system_calls.h"
#include "temp_folder.h"

namespace {

using platform::posix::Calls;
using platform::posix::SystemCalls;
using testing_calls::CallsOf;
using testing_calls::FailuresOf;
using testing_calls::ReplacedCalls;

struct FaultRow {
  const char* name;
  int at;
  testing_calls::Repeat repeat;
  const char* answers;  // of calls 1 to 4: '0' made, 'E' failed with EROFS
};

void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

const FaultRow kFaultRows[] = {
    {"FirstCallOnly", 1, testing_calls::kOnce, "E000"},
    {"SecondCallOnly", 2, testing_calls::kOnce, "0E00"},
    {"FromTheFirstCallOn", 1, testing_calls::kOnward, "EEEE"},
    {"FromTheThirdCallOn", 3, testing_calls::kOnward, "00EE"},
};

class CallTableTest : public ::testing::TestWithParam<FaultRow> {
 protected:
  void SetUp() override {
    platform::posix::StartLayer(platform::posix::Options::FromEnvironment());
  }
  void TearDown() override { platform::posix::ResetLayer(); }

  // Makes folder `name` through the layer's table: '0' when it was made,
  // 'E' when the call failed with EROFS, '?' for any other answer.
  char MakeFolder(const std::string& name) {
    const std::string path = temp_.path() + "/" + name;
    errno = 0;
    const int made = Calls().mkdirat(AT_FDCWD, path.c_str(), 0777);
    const int error = errno;
    struct stat info;
    const bool there = stat(path.c_str(), &info) == 0;
    if (made == 0 && there) return '0';
    return made == -1 && error == EROFS && !there ? 'E' : '?';
  }

  testing_temp::TempFolder temp_{"call-table"};
};

TEST_P(CallTableTest, FaultAnswersItsCallsAndEndsWithItsGuard) {
  const FaultRow& row = GetParam();
  std::string answers;
  {
    ReplacedCalls calls;
    calls.Fail<&SystemCalls::mkdirat>(row.at, EROFS, row.repeat);
    for (int i = 1; i <= 4; ++i) answers += MakeFolder("d" + std::to_string(i));
  }
  EXPECT_EQ(answers, row.answers);
  int failed = 0;
  for (const char answer : answers) failed += answer == 'E';
  EXPECT_EQ(CallsOf<&SystemCalls::mkdirat>(), 4);
  EXPECT_EQ(FailuresOf<&SystemCalls::mkdirat>(), failed);
  // The same layer, the guard gone: the real call, not counted.
  EXPECT_EQ(MakeFolder("after"), '0');
  EXPECT_EQ(CallsOf<&SystemCalls::mkdirat>(), 4);
}

INSTANTIATE_TEST_SUITE_P(Faults, CallTableTest, ::testing::ValuesIn(kFaultRows),
                         [](const auto& info) { return info.param.name; });

}  // namespace
