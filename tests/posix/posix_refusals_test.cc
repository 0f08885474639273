// The POSIX layer when the system refuses a call it makes: the calls are
// replaced one at a time through the layer's table, and CopyFileA must
// either copy the file whole, as cp would, or fail with the code Windows
// gives while the destination keeps its old content and no temporary is
// left. Also the permission bits a copy gets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "call_table.h"
#include "platform/platform.h"
#include "platform/posix/system_calls.h"
#include "process.h"
#include "sandbox_prefix.h"

namespace {

using platform::posix::RealCalls;
using platform::posix::SystemCalls;
using testing_calls::kMovedNothing;
using testing_calls::kOnward;
using testing_calls::Refuse;
using testing_calls::ReplacedCalls;
using testing_process::Names;
using testing_process::ReadFile;
using testing_process::WriteFile;

// ---------------------------------------------------------------------------
// The layer's calls, answered otherwise for one copy: each row arms faults
// and functions of its own on entries of the table.

// The kernel's copy moving `kBytes` at most, for real, by a read and a
// write.
template <size_t kBytes>
ssize_t CopyFileRangeMovingAFew(int in, off64_t*, int out, off64_t*, size_t,
                                unsigned) {
  char part[kBytes];
  const ssize_t got = RealCalls().read(in, part, sizeof part);
  return got <= 0 ? got : RealCalls().write(out, part, got);
}

// Linking an anonymous file in through its descriptor refused (a kernel
// that allows it only with CAP_DAC_READ_SEARCH), and /proc not mounted:
// the file cannot be linked in either way.
int RefusedEmptyPathLinkat(int fromFolder, const char* from, int toFolder,
                           const char* to, int flags) {
  if ((flags & AT_EMPTY_PATH) != 0) {
    return Refuse<&SystemCalls::linkat>(EPERM, fromFolder, from, toFolder, to,
                                        flags);
  }
  return RealCalls().linkat(fromFolder, from, toFolder, to, flags);
}

// /proc/self/fd cannot be opened as a folder to link through; the held
// prefix is still reached through its own entry there.
int OpenatWithoutProc(int folder, const char* path, int flags, mode_t mode) {
  if (std::strcmp(path, "/proc/self/fd") == 0) {
    return Refuse<&SystemCalls::openat>(ENOENT, folder, path, flags, mode);
  }
  return RealCalls().openat(folder, path, flags, mode);
}

// ---------------------------------------------------------------------------

struct Refusal {
  const char* name;
  void (*arm)(ReplacedCalls&);
  uint32_t code;  // 0: the copy succeeds with the source's whole content
};

void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }

template <int kError>
void KernelCopyRefused(ReplacedCalls& calls) {
  calls.Fail<&SystemCalls::copyFileRange>(1, kError, kOnward);
}

template <int kError>
void FchmodFails(ReplacedCalls& calls) {
  calls.Fail<&SystemCalls::fchmod>(1, kError);
}

const Refusal kRefusals[] = {
    // Refused before the first byte: the copy goes another way.
    {"CopyFileRangeRefusedEperm", KernelCopyRefused<EPERM>, 0},
    {"CopyFileRangeRefusedExdev", KernelCopyRefused<EXDEV>, 0},
    {"CopyFileRangeRefusedEnosys", KernelCopyRefused<ENOSYS>, 0},
    {"CopyFileRangeRefusedEopnotsupp", KernelCopyRefused<EOPNOTSUPP>, 0},
    {"CopyFileRangeAndSendfileRefused",
     [](ReplacedCalls& calls) {
       KernelCopyRefused<EPERM>(calls);
       calls.Fail<&SystemCalls::sendFile>(1, EPERM, kOnward);
     },
     0},
    // Nothing moved before the end the size promised: reads tell the end.
    {"CopyFileRangeMovesNothingAtFirst",
     [](ReplacedCalls& calls) {
       calls.Fail<&SystemCalls::copyFileRange>(1, kMovedNothing);
     },
     0},
    {"CopyFileRangeMovesPartThenNothing",
     [](ReplacedCalls& calls) {
       calls.Replace<&SystemCalls::copyFileRange>(CopyFileRangeMovingAFew<3>);
       calls.Fail<&SystemCalls::copyFileRange>(2, kMovedNothing, kOnward);
     },
     0},
    // A failure after bytes moved is real, and so is one of the plain way.
    {"CopyFileRangeFailsMidFileEio",
     [](ReplacedCalls& calls) {
       calls.Replace<&SystemCalls::copyFileRange>(CopyFileRangeMovingAFew<1>);
       calls.Fail<&SystemCalls::copyFileRange>(2, EIO);
     },
     platform::kErrorIoDevice},
    {"PlainWriteDiskFull",
     [](ReplacedCalls& calls) {
       KernelCopyRefused<EPERM>(calls);
       calls.Fail<&SystemCalls::sendFile>(1, EPERM, kOnward);
       calls.Fail<&SystemCalls::write>(1, ENOSPC);
     },
     platform::kErrorDiskFull},
    // An anonymous file that cannot be linked in: the copy starts again
    // from the source's first byte under a named temporary.
    {"AnonymousFileNotLinkedIn",
     [](ReplacedCalls& calls) {
       calls.Replace<&SystemCalls::linkat>(RefusedEmptyPathLinkat);
       calls.Replace<&SystemCalls::openat>(OpenatWithoutProc);
     },
     0},
    // A file system that keeps no modes: the copy stands without them.
    {"FchmodEnosys", FchmodFails<ENOSYS>, 0},
    {"FchmodEopnotsupp", FchmodFails<EOPNOTSUPP>, 0},
    {"FchmodEpermOnAModelessMount", FchmodFails<EPERM>, 0},
    {"FchmodEio", FchmodFails<EIO>, platform::kErrorIoDevice},
};

class RefusalTest : public ::testing::TestWithParam<Refusal> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_.made());
    sandbox_.Use();
    umask(022);  // the layer reads it once: the same for every test here
    source_ = sandbox_.root() + "/n.dll";
    // Mode 0666 is more than the umask leaves, so the mode is always set.
    WriteFile(source_, kContent);
    ASSERT_EQ(chmod(source_.c_str(), 0666), 0);
    ASSERT_EQ(mkdir((sandbox_.drive() + "/Out").c_str(), 0777), 0);
    WriteFile(sandbox_.drive() + "/Out/n.dll", "old");
  }

  static constexpr char kContent[] = "the new content, longer than three";
  testing_sandbox::SandboxPrefix sandbox_{"posix-refusals"};
  std::string source_;
};

TEST_P(RefusalTest, CopiesWholeOrFailsWithTheOldContentKept) {
  const Refusal& row = GetParam();
  bool copied = false;
  uint32_t code = 0;
  {
    ReplacedCalls calls;
    row.arm(calls);
    copied = platform::CopyFileA(source_.c_str(), "C:\\Out\\n.dll");
    code = platform::GetLastError();
  }
  EXPECT_GT(testing_calls::AllFailures(), 0) << "the fault was never reached";
  const std::string out = sandbox_.drive() + "/Out/n.dll";
  if (row.code == 0) {
    EXPECT_TRUE(copied) << code;
    EXPECT_EQ(ReadFile(out), kContent);
  } else {
    EXPECT_FALSE(copied);
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(ReadFile(out), "old");
  }
  EXPECT_EQ(Names(sandbox_.drive() + "/Out"), std::vector<std::string>{"n.dll"})
      << "a temporary was left";
}

INSTANTIATE_TEST_SUITE_P(Calls, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

// A source that grows while it is copied is copied to its new end: it
// grows just before the kernel's first copy of its bytes.
std::string gGrowPath;

ssize_t GrowingCopyFileRange(int in, off64_t* inOffset, int out,
                             off64_t* outOffset, size_t size, unsigned flags) {
  if (testing_calls::CallsOf<&SystemCalls::copyFileRange>() == 1) {
    std::ofstream(gGrowPath, std::ios::app) << " and more";
  }
  return RealCalls().copyFileRange(in, inOffset, out, outOffset, size, flags);
}

TEST_F(RefusalTest, SourceThatGrowsIsCopiedToItsNewEnd) {
  gGrowPath = source_;
  ReplacedCalls calls;
  calls.Replace<&SystemCalls::copyFileRange>(GrowingCopyFileRange);
  ASSERT_TRUE(platform::CopyFileA(source_.c_str(), "C:\\Out\\n.dll"))
      << platform::GetLastError();
  EXPECT_EQ(ReadFile(sandbox_.drive() + "/Out/n.dll"),
            std::string(kContent) + " and more");
}

// A file that reports size 0 while it holds data, as the files of /proc
// do, is copied whole: reads find its end, whatever the kernel's own ways
// would answer for it (kernels 5.3 to 5.18 answer 0 from copy_file_range,
// as at an end; this one may refuse the call).
struct SizeZeroRow {
  const char* name;
  void (*arm)(ReplacedCalls&);
};

const SizeZeroRow kSizeZeroRows[] = {
    {"AsThisKernelAnswers", [](ReplacedCalls&) {}},
    {"CopyFileRangeAnswersZero",
     [](ReplacedCalls& calls) {
       calls.Fail<&SystemCalls::copyFileRange>(1, kMovedNothing, kOnward);
     }},
    {"CopyFileRangeAndSendfileAnswerZero",
     [](ReplacedCalls& calls) {
       calls.Fail<&SystemCalls::copyFileRange>(1, kMovedNothing, kOnward);
       calls.Fail<&SystemCalls::sendFile>(1, kMovedNothing, kOnward);
     }},
};

TEST_F(RefusalTest, SourceThatReportsSizeZeroIsCopiedWhole) {
  ASSERT_EQ(symlink("/", (sandbox_.prefix() + "/dosdevices/z:").c_str()), 0);
  struct stat info;
  ASSERT_EQ(stat("/proc/version", &info), 0);
  ASSERT_EQ(info.st_size, 0);
  std::ifstream file("/proc/version");
  const std::string expected((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  ASSERT_FALSE(expected.empty());
  for (const SizeZeroRow& row : kSizeZeroRows) {
    bool copied = false;
    uint32_t code = 0;
    {
      ReplacedCalls calls;
      row.arm(calls);
      copied = platform::CopyFileA("Z:\\proc\\version", "C:\\Out\\version");
      code = platform::GetLastError();
    }
    EXPECT_TRUE(copied) << row.name << ": " << code;
    EXPECT_EQ(ReadFile(sandbox_.drive() + "/Out/version"), expected)
        << row.name;
    ASSERT_EQ(unlink((sandbox_.drive() + "/Out/version").c_str()), 0);
  }
}

// ---------------------------------------------------------------------------
// Permission bits: the source's, never a set-ID or sticky bit, whatever the
// umask or a default ACL of the folder would make of them.

struct ModeRow {
  mode_t source;
  mode_t arrives;
};

const ModeRow kModes[] = {
    {04775, 0775}, {02777, 0777}, {01777, 0777}, {0755, 0755},
    {0666, 0666},  {06755, 0755}, {0600, 0600},
};

mode_t ModeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(RefusalTest, PermissionBitsWithoutSetIdOrStickyBits) {
  for (const ModeRow& row : kModes) {
    ASSERT_EQ(chmod(source_.c_str(), row.source), 0);
    ASSERT_TRUE(platform::CopyFileA(source_.c_str(), "C:\\Out\\n.dll"));
    EXPECT_EQ(ModeOf(sandbox_.drive() + "/Out/n.dll"), row.arrives)
        << std::oct << row.source;
    ASSERT_TRUE(platform::CopyFileA(source_.c_str(), "C:\\Out\\new.dll"));
    EXPECT_EQ(ModeOf(sandbox_.drive() + "/Out/new.dll"), row.arrives)
        << std::oct << row.source;
    ASSERT_EQ(unlink((sandbox_.drive() + "/Out/new.dll").c_str()), 0);
  }
}

// A default ACL of user::rwx group::r-x other::--- (the binary form the
// kernel takes: a version, then tag, permissions and id per entry).
std::string DefaultAcl() {
  const uint32_t version = 2;
  struct Entry {
    uint16_t tag;
    uint16_t permissions;
    uint32_t id;
  };
  const Entry entries[] = {{0x01, 7, 0xFFFFFFFF},   // user::rwx
                           {0x04, 5, 0xFFFFFFFF},   // group::r-x
                           {0x20, 0, 0xFFFFFFFF}};  // other::---
  std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
  acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return acl;
}

TEST_F(RefusalTest, PermissionBitsExactUnderADefaultAcl) {
  const std::string folder = sandbox_.drive() + "/Shared";
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  const std::string acl = DefaultAcl();
  if (setxattr(folder.c_str(), "system.posix_acl_default", acl.data(),
               acl.size(), 0) != 0) {
    GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  }
  // Without the umask's help: 0755 would arrive as 0750, 0666 as 0640.
  for (const ModeRow& row : kModes) {
    ASSERT_EQ(chmod(source_.c_str(), row.source), 0);
    ASSERT_TRUE(platform::CopyFileA(source_.c_str(), "C:\\Shared\\n.dll"));
    EXPECT_EQ(ModeOf(folder + "/n.dll"), row.arrives) << std::oct << row.source;
  }
}

}  // namespace

namespace {

std::string DescriptorTarget(int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
  return size < 0 ? "closed" : std::string(target, static_cast<size_t>(size));
}

// A standard stream closed after the program started (by a library, say)
// must not lend its number to a folder or file of the layer's: what the
// program writes to it would land there. The layer moves the descriptor
// above 2 and puts /dev/null in its place.
TEST_F(RefusalTest, StandardStreamNumberIsNeverKept) {
  const int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(close(STDIN_FILENO), 0);
  const bool made = platform::CreateDirectoryA("C:\\Out\\Made");
  const bool copied =
      platform::CopyFileA(source_.c_str(), "C:\\Out\\Made\\n.dll");
  const std::string target = DescriptorTarget(STDIN_FILENO);
  ASSERT_EQ(dup2(saved, STDIN_FILENO), STDIN_FILENO);
  close(saved);
  EXPECT_TRUE(made);
  EXPECT_TRUE(copied);
  EXPECT_EQ(target, "/dev/null");
  EXPECT_EQ(ReadFile(sandbox_.drive() + "/Out/Made/n.dll"), kContent);
}

}  // namespace
