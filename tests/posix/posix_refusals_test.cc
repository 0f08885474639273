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

#include "platform/platform.h"
#include "platform/posix/system_calls.h"
#include "process.h"
#include "sandbox_prefix.h"

namespace {

using platform::posix::Calls;
using platform::posix::RealCalls;
using testing_process::Names;
using testing_process::ReadFile;
using testing_process::WriteFile;

// ---------------------------------------------------------------------------
// Replacements for the table's entries. Each counts its calls and answers
// as the armed fault says at the call numbered `at` (1 for the first); a
// fault with `every` set answers so from that call on.

struct Fault {
  int at = 1;
  bool every = false;
  int error = 0;       // -1 with this errno, when `moved` is negative
  ssize_t moved = -1;  // else this many bytes moved (0: nothing)
};

Fault gFault;
int gCalls = 0;
std::string gGrowPath;  // the source, made longer at the faulty call

bool FaultHere() {
  ++gCalls;
  return gCalls == gFault.at || (gFault.every && gCalls > gFault.at);
}

// Answers as the fault says, moving the bytes it claims for real.
ssize_t Answer(int in, int out) {
  if (gFault.moved < 0) {
    errno = gFault.error;
    return -1;
  }
  if (gFault.moved == 0) return 0;
  std::vector<char> buffer(static_cast<size_t>(gFault.moved));
  const ssize_t got = RealCalls().read(in, buffer.data(), buffer.size());
  return got <= 0 ? got : RealCalls().write(out, buffer.data(), got);
}

ssize_t FaultyCopyFileRange(int in, off64_t* inOffset, int out,
                            off64_t* outOffset, size_t size, unsigned flags) {
  if (FaultHere()) return Answer(in, out);
  return RealCalls().copyFileRange(in, inOffset, out, outOffset, size, flags);
}

int gRefused = 0;  // calls answered by the refusals below

template <int kError>
ssize_t RefusedCopyFileRange(int, off64_t*, int, off64_t*, size_t, unsigned) {
  ++gRefused;
  errno = kError;
  return -1;
}

ssize_t RefusedSendFile(int, int, off_t*, size_t) {
  ++gRefused;
  errno = EPERM;
  return -1;
}

ssize_t GrowingCopyFileRange(int in, off64_t* inOffset, int out,
                             off64_t* outOffset, size_t size, unsigned flags) {
  if (FaultHere()) {
    std::ofstream(gGrowPath, std::ios::app) << " and more";
  }
  return RealCalls().copyFileRange(in, inOffset, out, outOffset, size, flags);
}

ssize_t FaultyWrite(int fd, const void* data, size_t size) {
  if (FaultHere()) {
    errno = gFault.error;
    return -1;
  }
  return RealCalls().write(fd, data, size);
}

// Linking an anonymous file in through its descriptor refused (a kernel
// that allows it only with CAP_DAC_READ_SEARCH), and /proc not mounted:
// the file cannot be linked in either way.
int RefusedEmptyPathLinkat(int fromFolder, const char* from, int toFolder,
                           const char* to, int flags) {
  if ((flags & AT_EMPTY_PATH) != 0) {
    ++gRefused;
    errno = EPERM;
    return -1;
  }
  return RealCalls().linkat(fromFolder, from, toFolder, to, flags);
}

// /proc/self/fd cannot be opened as a folder to link through; the held
// prefix is still reached through its own entry there.
int OpenatWithoutProc(int folder, const char* path, int flags, mode_t mode) {
  if (std::strcmp(path, "/proc/self/fd") == 0) {
    ++gRefused;
    errno = ENOENT;
    return -1;
  }
  return RealCalls().openat(folder, path, flags, mode);
}

int FaultyFchmod(int fd, mode_t mode) {
  if (FaultHere()) {
    errno = gFault.error;
    return -1;
  }
  return RealCalls().fchmod(fd, mode);
}

// ---------------------------------------------------------------------------

struct Refusal {
  const char* name;
  void (*arm)();
  uint32_t code;  // 0: the copy succeeds with the source's whole content
};

void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }

template <int kError>
void KernelCopyRefused() {
  Calls().copyFileRange = RefusedCopyFileRange<kError>;
}

const Refusal kRefusals[] = {
    // Refused before the first byte: the copy goes another way.
    {"CopyFileRangeRefusedEperm", KernelCopyRefused<EPERM>, 0},
    {"CopyFileRangeRefusedExdev", KernelCopyRefused<EXDEV>, 0},
    {"CopyFileRangeRefusedEnosys", KernelCopyRefused<ENOSYS>, 0},
    {"CopyFileRangeRefusedEopnotsupp", KernelCopyRefused<EOPNOTSUPP>, 0},
    {"CopyFileRangeAndSendfileRefused",
     [] {
       KernelCopyRefused<EPERM>();
       Calls().sendFile = RefusedSendFile;
     },
     0},
    // Nothing moved before the end the size promised: reads tell the end.
    {"CopyFileRangeMovesNothingAtFirst",
     [] {
       gFault = {1, false, 0, 0};
       Calls().copyFileRange = FaultyCopyFileRange;
     },
     0},
    {"CopyFileRangeMovesPartThenNothing",
     [] {
       gFault = {2, true, 0, 0};
       Calls().copyFileRange = [](int in, off64_t*, int out, off64_t*, size_t,
                                  unsigned) -> ssize_t {
         if (FaultHere()) return 0;
         char part[3];
         const ssize_t got = RealCalls().read(in, part, sizeof part);
         return got <= 0 ? got : RealCalls().write(out, part, got);
       };
     },
     0},
    // A failure after bytes moved is real, and so is one of the plain way.
    {"CopyFileRangeFailsMidFileEio",
     [] {
       gFault = {2, false, EIO, -1};
       Calls().copyFileRange = [](int in, off64_t*, int out, off64_t*, size_t,
                                  unsigned) -> ssize_t {
         if (FaultHere()) return Answer(in, out);
         char byte;
         const ssize_t got = RealCalls().read(in, &byte, 1);
         return got <= 0 ? got : RealCalls().write(out, &byte, 1);
       };
     },
     platform::kErrorIoDevice},
    {"PlainWriteDiskFull",
     [] {
       KernelCopyRefused<EPERM>();
       Calls().sendFile = RefusedSendFile;
       gFault = {1, false, ENOSPC, -1};
       Calls().write = FaultyWrite;
     },
     platform::kErrorDiskFull},
    // An anonymous file that cannot be linked in: the copy starts again
    // from the source's first byte under a named temporary.
    {"AnonymousFileNotLinkedIn",
     [] {
       Calls().linkat = RefusedEmptyPathLinkat;
       Calls().openat = OpenatWithoutProc;
     },
     0},
    // A file system that keeps no modes: the copy stands without them.
    {"FchmodEnosys",
     [] {
       gFault = {1, false, ENOSYS, -1};
       Calls().fchmod = FaultyFchmod;
     },
     0},
    {"FchmodEopnotsupp",
     [] {
       gFault = {1, false, EOPNOTSUPP, -1};
       Calls().fchmod = FaultyFchmod;
     },
     0},
    {"FchmodEpermOnAModelessMount",
     [] {
       gFault = {1, false, EPERM, -1};
       Calls().fchmod = FaultyFchmod;
     },
     0},
    {"FchmodEio",
     [] {
       gFault = {1, false, EIO, -1};
       Calls().fchmod = FaultyFchmod;
     },
     platform::kErrorIoDevice},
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
    gCalls = 0;
    gRefused = 0;
    gFault = Fault();
  }
  void TearDown() override { Calls() = RealCalls(); }

  static constexpr char kContent[] = "the new content, longer than three";
  testing_sandbox::SandboxPrefix sandbox_{"posix-refusals"};
  std::string source_;
};

TEST_P(RefusalTest, CopiesWholeOrFailsWithTheOldContentKept) {
  const Refusal& row = GetParam();
  row.arm();
  const bool copied = platform::CopyFileA(source_.c_str(), "C:\\Out\\n.dll");
  const uint32_t code = platform::GetLastError();
  Calls() = RealCalls();
  EXPECT_GT(gCalls + gRefused, 0) << "the fault was never reached";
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

// A source that grows while it is copied is copied to its new end.
TEST_F(RefusalTest, SourceThatGrowsIsCopiedToItsNewEnd) {
  gGrowPath = source_;
  gFault = {1, false, 0, -1};
  Calls().copyFileRange = GrowingCopyFileRange;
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
  void (*arm)();
};

const SizeZeroRow kSizeZeroRows[] = {
    {"AsThisKernelAnswers", [] {}},
    {"CopyFileRangeAnswersZero",
     [] {
       gFault = {1, true, 0, 0};
       Calls().copyFileRange = FaultyCopyFileRange;
     }},
    {"CopyFileRangeAndSendfileAnswerZero",
     [] {
       gFault = {1, true, 0, 0};
       Calls().copyFileRange = FaultyCopyFileRange;
       Calls().sendFile = [](int, int, off_t*, size_t) -> ssize_t { return 0; };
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
    row.arm();
    const bool copied =
        platform::CopyFileA("Z:\\proc\\version", "C:\\Out\\version");
    const uint32_t code = platform::GetLastError();
    Calls() = RealCalls();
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
