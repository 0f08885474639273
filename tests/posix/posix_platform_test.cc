// What the POSIX layer does that only a real file system can show: drive
// mapping through a Wine prefix, names that differ only in case, permission
// bits, codes for Unix-only failures, and the clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call_table.h"
#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/layer.h"
#include "platform/posix/posix_paths.h"
#include "process.h"
#include "sandbox_prefix.h"

namespace {

using testing_process::ReadFile;
using testing_process::WriteFile;

class PosixPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests that change the current folder would leave the next test of
    // this process in a folder that no longer exists.
    start_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    root_ = sandbox_.root();
    ASSERT_TRUE(sandbox_.made());
    sandbox_.Use();
  }

  void TearDown() override {
    if (start_ >= 0) {
      EXPECT_EQ(fchdir(start_), 0);
      close(start_);
    }
  }

  std::vector<std::string> List(const std::string& pattern) {
    std::vector<std::string> names;
    platform::FindDataA entry;
    platform::FindHandle search =
        platform::FindFirstFileA(pattern.c_str(), &entry);
    if (search == nullptr)
      return {"failed " + std::to_string(platform::GetLastError())};
    do {
      names.push_back(entry.cFileName);
    } while (platform::FindNextFileA(search, &entry));
    platform::FindClose(search);
    return names;
  }

  testing_sandbox::SandboxPrefix sandbox_{"posix-platform"};
  std::string root_;
  int start_ = -1;
};

TEST_F(PosixPlatformTest, DriveLettersResolveThroughPrefix) {
  ASSERT_TRUE(platform::CreateDirectoryA("C:\\Program Files"));
  ASSERT_TRUE(platform::CreateDirectoryA("c:/program files\\Tool"));
  struct stat info;
  EXPECT_EQ(stat((root_ + "/drive_c/Program Files/Tool").c_str(), &info), 0);
  EXPECT_FALSE(platform::CreateDirectoryA("Q:\\Anything"));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorPathNotFound);
  // The root of a drive lists no "." and "..".
  EXPECT_EQ(List("C:\\*"), std::vector<std::string>{"Program Files"});
}

TEST_F(PosixPlatformTest, PrefixDefaultsToHomeWine) {
  const std::string home = root_ + "/home";
  mkdir(home.c_str(), 0777);
  mkdir((home + "/.wine").c_str(), 0777);
  mkdir((home + "/.wine/dosdevices").c_str(), 0777);
  ASSERT_EQ(symlink((root_ + "/drive_c").c_str(),
                    (home + "/.wine/dosdevices/e:").c_str()),
            0);
  const char* savedHome = std::getenv("HOME");
  const std::string saved = savedHome ? savedHome : "";
  setenv("HOME", home.c_str(), 1);
  unsetenv("WINEPREFIX");
  platform::posix::StartLayer(platform::posix::Options::FromEnvironment());
  // The prefix is read once, when the layer starts: a change of the
  // environment after that is not seen.
  setenv("WINEPREFIX", (root_ + "/elsewhere").c_str(), 1);
  EXPECT_TRUE(platform::CreateDirectoryA("E:\\ViaHome"));
  setenv("HOME", saved.c_str(), 1);
  struct stat info;
  EXPECT_EQ(stat((root_ + "/drive_c/ViaHome").c_str(), &info), 0);
}

// A port is a device when the prefix maps it, as Wine maps COM1 to the
// first serial line (AUX is COM1, PRN is LPT1): no file to copy, nothing
// written to it, a folder of that name already there. Unmapped, it is
// missing. The files of those names are never touched.
TEST_F(PosixPlatformTest, PortsFollowThePrefixsDosDevices) {
  ASSERT_EQ(
      symlink("/dev/null", (sandbox_.prefix() + "/dosdevices/com1").c_str()),
      0);
  const std::string folder = root_ + "/drive_c/Ports";
  mkdir(folder.c_str(), 0777);
  WriteFile(folder + "/plain.h", "plain");
  struct Case {
    const char* name;
    uint32_t source, destination, folder;
  };
  const Case cases[] = {
      {"aux.h", 87, 29, 183},
      {"COM1", 87, 29, 183},
      {"prn.h", 2, 2, 2},
      {"lpt1", 2, 2, 2},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    const std::string path = "C:\\Ports\\" + name;
    WriteFile(folder + "/" + name, "kept");
    EXPECT_FALSE(platform::CopyFileA(path.c_str(), "C:\\Ports\\copy"));
    EXPECT_EQ(platform::GetLastError(), c.source) << name;
    EXPECT_FALSE(platform::CopyFileA("C:\\Ports\\plain.h", path.c_str()));
    EXPECT_EQ(platform::GetLastError(), c.destination) << name;
    EXPECT_FALSE(
        platform::CreateDirectoryA(("C:\\Ports\\new\\" + name).c_str()));
    EXPECT_EQ(platform::GetLastError(), c.folder) << name;
    EXPECT_EQ(ReadFile(folder + "/" + name), "kept");
  }
  struct stat info;
  EXPECT_NE(lstat((folder + "/copy").c_str(), &info), 0);
  EXPECT_NE(lstat((folder + "/new").c_str(), &info), 0);
}

// Only a prefix that does not exist passes the owner check unseen; one
// that cannot be looked at for another reason is refused with that
// reason's code, as Wine refuses it, never taken for no prefix.
TEST_F(PosixPlatformTest, PrefixThatCannotBeLookedAtIsRefusedWithItsCode) {
  ASSERT_EQ(symlink("loop", (root_ + "/loop").c_str()), 0);
  WriteFile(root_ + "/file", "");
  struct Row {
    const char* prefix;
    bool passes;
    uint32_t code;
  };
  for (const Row& row : {Row{"/missing", true, 0}, Row{"/loop", false, 1921},
                         Row{"/file", false, 3}, Row{"/file/below", false, 3},
                         Row{"/prefix", true, 0}}) {
    setenv("WINEPREFIX", (root_ + row.prefix).c_str(), 1);
    platform::posix::StartLayer(platform::posix::Options::FromEnvironment());
    std::string settings;
    platform::SetLastError(0);
    EXPECT_EQ(platform::CheckSettingsOwner(&settings), row.passes)
        << row.prefix;
    EXPECT_EQ(platform::GetLastError(), row.code) << row.prefix;
  }
}

// A null pattern is a path that names nothing, refused as an empty one is,
// never read.
TEST_F(PosixPlatformTest, NullPatternIsAMissingPath) {
  platform::FindDataA entry;
  EXPECT_EQ(platform::FindFirstFileA(nullptr, &entry), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorPathNotFound);
}

TEST_F(PosixPlatformTest, ExactSpellingWinsOverOtherCase) {
  const std::string folder = root_ + "/drive_c/Case";
  mkdir(folder.c_str(), 0777);
  WriteFile(folder + "/file.txt", "lower");
  WriteFile(folder + "/FILE.TXT", "upper");
  WriteFile(root_ + "/src.txt", "new");
  ASSERT_TRUE(
      platform::CopyFileA((root_ + "/src.txt").c_str(), "C:\\Case\\FILE.TXT"));
  EXPECT_EQ(ReadFile(folder + "/FILE.TXT"), "new");
  EXPECT_EQ(ReadFile(folder + "/file.txt"), "lower");
  // Names that differ only in case list upper case first.
  WriteFile(folder + "/aB", "");
  WriteFile(folder + "/Ab", "");
  WriteFile(folder + "/a", "");
  EXPECT_EQ(List("C:\\Case\\*"),
            (std::vector<std::string>{".", "..", "a", "Ab", "aB", "FILE.TXT",
                                      "file.txt"}));
}

TEST_F(PosixPlatformTest, NewNamesKeepTheCaseGiven) {
  mkdir((root_ + "/drive_c/Existing").c_str(), 0777);
  WriteFile(root_ + "/src.txt", "x");
  ASSERT_TRUE(platform::CreateDirectoryA("C:\\EXISTING\\NewFolder"));
  ASSERT_TRUE(platform::CopyFileA((root_ + "/src.txt").c_str(),
                                  "c:\\existing\\newfolder\\MixedCase.Txt"));
  EXPECT_EQ(ReadFile(root_ + "/drive_c/Existing/NewFolder/MixedCase.Txt"), "x");
}

TEST_F(PosixPlatformTest, CopyKeepsPermissionBitsAndLeavesNoTemporary) {
  const std::string source = root_ + "/tool.sh";
  WriteFile(source, "#!/bin/sh\n");
  chmod(source.c_str(), 0750);
  mkdir((root_ + "/out").c_str(), 0777);
  WriteFile(root_ + "/out/tool.sh", "old");
  ASSERT_TRUE(
      platform::CopyFileA(source.c_str(), (root_ + "/out/tool.sh").c_str()));
  struct stat info;
  ASSERT_EQ(stat((root_ + "/out/tool.sh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  EXPECT_EQ(List(root_ + "/out/*"),
            (std::vector<std::string>{".", "..", "tool.sh"}));
}

TEST_F(PosixPlatformTest, ReplacementIsANewFileNotAnOverwrite) {
  // Whoever still holds the old file sees the old content: the new content
  // arrived under a temporary name and was renamed into place.
  WriteFile(root_ + "/src.txt", "new content");
  WriteFile(root_ + "/dst.txt", "old content");
  std::ifstream held(root_ + "/dst.txt", std::ios::binary);
  ASSERT_TRUE(platform::CopyFileA((root_ + "/src.txt").c_str(),
                                  (root_ + "/dst.txt").c_str()));
  std::ostringstream seen;
  seen << held.rdbuf();
  EXPECT_EQ(seen.str(), "old content");
  EXPECT_EQ(ReadFile(root_ + "/dst.txt"), "new content");
}

TEST_F(PosixPlatformTest, UnixOnlyFailuresGetWindowsCodes) {
  WriteFile(root_ + "/file", "x");
  ASSERT_EQ(symlink("loop", (root_ + "/loop").c_str()), 0);
  const std::string longName(300, 'n');
  struct Case {
    const char* name;
    std::string path;
    uint32_t code;
  };
  const Case cases[] = {
      {"file in place of a folder", root_ + "/file/child",
       platform::kErrorPathNotFound},
      {"link loop", root_ + "/loop/child", platform::kErrorCantResolveFilename},
      {"name too long", root_ + "/" + longName,
       platform::kErrorFilenameExcedRange},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(platform::CreateDirectoryA(c.path.c_str())) << c.name;
    EXPECT_EQ(platform::GetLastError(), c.code) << c.name;
  }
}

// Searching in a file answers 267, as Windows does (Wine answers 123); a
// file higher up is a missing path. Relative, absolute and drive paths, and
// a file name in another letter case, all take the same way.
TEST_F(PosixPlatformTest, SearchInAFileIsAnInvalidFolderName) {
  WriteFile(root_ + "/drive_c/notes.txt", "x");
  WriteFile(root_ + "/file", "x");
  ASSERT_EQ(chdir(root_.c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\notes.txt\\*", "failed 267"},
      {"c:\\NOTES.TXT\\*", "failed 267"},
      {root_ + "/file/*", "failed 267"},
      {"file\\*", "failed 267"},
      {"C:\\notes.txt\\sub\\*", "failed 3"},
      {"file\\sub\\*", "failed 3"},
      {"missing\\*", "failed 3"},
  };
  for (const auto& [pattern, result] : cases) {
    EXPECT_EQ(List(pattern), std::vector<std::string>{result}) << pattern;
  }
}

TEST_F(PosixPlatformTest, SavedFolderComesBackWhateverItsPathHolds) {
  // A backslash is an ordinary byte of a Unix name; as a Windows path the
  // same text would name two folders.
  const std::string start = root_ + "/drive_c/a\\b/product";
  ASSERT_EQ(mkdir((root_ + "/drive_c/a\\b").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(start.c_str(), 0777), 0);
  mkdir((root_ + "/drive_c/a").c_str(), 0777);
  mkdir((root_ + "/drive_c/a/b").c_str(), 0777);
  mkdir((root_ + "/drive_c/a/b/product").c_str(), 0777);
  mkdir((root_ + "/drive_c/Tools").c_str(), 0777);
  char* before = get_current_dir_name();
  ASSERT_EQ(chdir(start.c_str()), 0);
  {
    const platform::SavedFolder saved;
    ASSERT_TRUE(saved.saved());
    ASSERT_TRUE(platform::ChangeFolder("C:\\Tools"));
    ASSERT_TRUE(saved.Restore());
  }
  char* after = get_current_dir_name();
  EXPECT_STREQ(after, start.c_str());
  std::free(after);
  ASSERT_EQ(chdir(before), 0);
  std::free(before);
}

TEST_F(PosixPlatformTest, ClockCountsWallTimeFromProcessStart) {
  const int32_t before = platform::Clock();
  EXPECT_GE(before, 0);
  // Sleeping uses no processor time, so a processor-time clock would not
  // move; the wall clock moves at least as far as the sleep.
  const timespec pause = {0, 50 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  EXPECT_GE(platform::Clock() - before, 50);
}

}  // namespace

namespace {

// A folder link to nothing (a disk that is not mounted) is a missing folder
// on the path, like any other: 3, never 2.
TEST_F(PosixPlatformTest, DanglingFolderLinkOnThePathIsAMissingPath) {
  mkdir((root_ + "/drive_c/Product").c_str(), 0777);
  ASSERT_EQ(symlink((root_ + "/unmounted/disk").c_str(),
                    (root_ + "/drive_c/Product/Media").c_str()),
            0);
  WriteFile(root_ + "/drive_c/a.txt", "a");
  EXPECT_EQ(List("C:\\Product\\Media\\*"),
            std::vector<std::string>{"failed 3"});
  EXPECT_EQ(List("C:\\Product\\media\\x\\*"),
            std::vector<std::string>{"failed 3"});
  const auto code = [](bool succeeded) {
    return succeeded ? 0u : platform::GetLastError();
  };
  EXPECT_EQ(code(platform::CreateDirectoryA("C:\\Product\\Media\\Sub")), 3u);
  EXPECT_EQ(code(platform::CopyFileA("C:\\Product\\Media\\f.txt", "C:\\b.txt")),
            3u);
  EXPECT_EQ(code(platform::CopyFileA("C:\\a.txt", "C:\\Product\\MEDIA\\f.txt")),
            3u);
  EXPECT_EQ(code(platform::ChangeFolder("C:\\Product\\Media\\Sub")), 3u);
  // The link itself leads nowhere, so the listing leaves it out, as Wine's.
  WriteFile(root_ + "/drive_c/Product/kept.txt", "k");
  EXPECT_EQ(List("C:\\Product\\*"),
            (std::vector<std::string>{".", "..", "kept.txt"}));
}

}  // namespace

namespace {

// A path of plain names (the path of nearly every call) is split in one
// pass; the same path with a "." component added goes through the whole of
// Windows' rewriting. Both must give the same Unix folder and name.
TEST_F(PosixPlatformTest, PlainPathsMapAsTheWholeRewritingMapsThem) {
  struct Row {
    const char* plain;
    const char* rewritten;
  };
  const Row rows[] = {
      {"C:\\VC\\include\\a.h", "C:\\VC\\.\\include\\a.h"},
      {"C:/VC/include/a.h", "C:\\./VC/include/a.h"},
      {"c:\\VC\\include", "c:\\VC\\include\\."},
      {"C:\\a.h", "C:\\.\\a.h"},
      {"C:a.h", "C:.\\a.h"},
      {"C:\\with space\\.dotted name.h", "C:\\.\\with space\\.dotted name.h"},
      {"CPP\\Include\\x.h", ".\\CPP\\Include\\x.h"},
      {"x.h", ".\\x.h"},
      {"\\Tools\\x", "\\.\\Tools\\x"},
  };
  for (const Row& row : rows) {
    platform::posix::SplitPath plain;
    platform::posix::SplitPath whole;
    ASSERT_EQ(platform::posix::MapPath(row.plain, &plain), 0u) << row.plain;
    ASSERT_EQ(platform::posix::MapPath(row.rewritten, &whole), 0u)
        << row.rewritten;
    EXPECT_EQ(plain.folder, whole.folder) << row.plain;
    EXPECT_EQ(plain.name, whole.name) << row.plain;
    EXPECT_EQ(plain.drive, whole.drive) << row.plain;
    EXPECT_EQ(plain.baseLength, whole.baseLength) << row.plain;
    EXPECT_FALSE(plain.isRoot) << row.plain;
  }
}

// Paths that Windows' rewriting changes are never taken for plain ones:
// each gives what the rewriting gives, below the drive's folder.
TEST_F(PosixPlatformTest, PathsWindowsRewritesAreNotTakenAsTheyStand) {
  platform::posix::SplitPath root;
  ASSERT_EQ(platform::posix::MapPath("C:\\", &root), 0u);
  struct Row {
    const char* path;
    uint32_t code;
    std::string folder;  // below the drive's folder
    const char* name;
  };
  const Row rows[] = {
      {"C:\\a.\\b", 0, "/a", "b"},    // a folder loses one dot
      {"C:\\a\\b. .", 0, "/a", "b"},  // the last name its dots, spaces
      {"C:\\a \\b", 0, "/a ", "b"},   // a folder keeps its spaces
      {"C:\\a\\b ", 0, "/a", "b"},
      {"C:\\a\\..\\b", 0, "", "b"},  // ".." climbs
      {"C:\\a\\\\b", 0, "/a", "b"},  // doubled separators
      {"C:\\a\\b\\", 0, "/a", "b"},  // a separator at the end
      {"C:\\a<\\b", 123, "", ""},    // a character no name may hold
      {"C:\\a\\b|c", 123, "", ""},
      {"C:\\a...\\b", 0, "/a..", "b"},  // only one dot
      {"C:\\...\\b", 123, "", ""},      // "..." loses a dot, then is ".."
  };
  for (const Row& row : rows) {
    platform::posix::SplitPath split;
    ASSERT_EQ(platform::posix::MapPath(row.path, &split), row.code) << row.path;
    if (row.code != 0) continue;
    EXPECT_EQ(split.folder, root.folder + row.folder) << row.path;
    EXPECT_EQ(split.name, row.name) << row.path;
  }
}

// A path rooted without a drive lies on the drive of the current folder:
// C: when the current folder is inside drive_c, the Unix root (Wine's Z:)
// when it is outside every drive.
TEST_F(PosixPlatformTest, RootedPathLiesOnTheCurrentFoldersDrive) {
  mkdir((root_ + "/drive_c/Product").c_str(), 0777);
  mkdir((root_ + "/outside").c_str(), 0777);
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);

  ASSERT_EQ(chdir((root_ + "/drive_c/Product").c_str()), 0);
  EXPECT_TRUE(platform::CreateDirectoryA("\\Tools"));
  EXPECT_TRUE(platform::CreateDirectoryA("/Tools/Sub"));
  struct stat info;
  EXPECT_EQ(stat((root_ + "/drive_c/Tools/Sub").c_str(), &info), 0);

  ASSERT_EQ(chdir((root_ + "/outside").c_str()), 0);
  const std::string unixRooted = root_ + "/outside/made";
  std::string windowsRooted = unixRooted;
  for (char& c : windowsRooted) c = c == '/' ? '\\' : c;
  EXPECT_TRUE(platform::CreateDirectoryA(windowsRooted.c_str()));
  EXPECT_EQ(stat(unixRooted.c_str(), &info), 0);
  EXPECT_NE(stat((root_ + "/drive_c" + unixRooted).c_str(), &info), 0);
  ASSERT_EQ(chdir(saved), 0);
}

}  // namespace

namespace {

// Another program's change to a folder between two copies is seen, even
// right after this process changed the same folder: a name it made in other
// case is replaced, not joined by a second file.
TEST_F(PosixPlatformTest, AnotherProgramsNameBetweenTwoCopiesIsReplaced) {
  const std::string folder = root_ + "/drive_c/Assemblies";
  mkdir(folder.c_str(), 0777);
  WriteFile(root_ + "/a.dll", "a");
  WriteFile(root_ + "/n.dll", "ours");
  ASSERT_TRUE(
      platform::CopyFileA((root_ + "/a.dll").c_str(), "C:\\Assemblies\\a.dll"));
  WriteFile(folder + "/N.DLL", "theirs");
  ASSERT_TRUE(
      platform::CopyFileA((root_ + "/n.dll").c_str(), "C:\\Assemblies\\n.dll"));
  EXPECT_EQ(List("C:\\Assemblies\\*"),
            (std::vector<std::string>{".", "..", "a.dll", "N.DLL"}));
  EXPECT_EQ(ReadFile(folder + "/N.DLL"), "ours");
}

// A run as root over a user's files leaves them the user's; the permission
// bits are the source's, as for every copy.
TEST_F(PosixPlatformTest, ReplacedFileKeepsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  WriteFile(root_ + "/tool.sh", "new");
  chmod((root_ + "/tool.sh").c_str(), 0750);
  WriteFile(root_ + "/drive_c/tool.sh", "old");
  ASSERT_EQ(chown((root_ + "/drive_c/tool.sh").c_str(), 4321, 8765), 0);
  ASSERT_TRUE(platform::CopyFileA((root_ + "/tool.sh").c_str(), "C:\\tool.sh"));
  struct stat info;
  ASSERT_EQ(stat((root_ + "/drive_c/tool.sh").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4321u);
  EXPECT_EQ(info.st_gid, 8765u);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  EXPECT_EQ(ReadFile(root_ + "/drive_c/tool.sh"), "new");
}

// A current folder whose path cannot be read against the drives (the
// folder itself, its name, or a folder on that name cannot be looked at):
// no ".." of a relative path is read against a path; the system follows
// each, as many as lead no higher than the drive's root on the file
// system, all of them where that cannot be looked at either. Taking the
// unknown for a path at a root would read "..\\x" as "\\x", or as "x" in
// the current folder.
std::string gRefusedStat;
int StatRefusing(const char* path, struct stat* info) {
  if (path == gRefusedStat) {
    return testing_calls::Refuse<&platform::posix::SystemCalls::stat>(
        EACCES, path, info);
  }
  return platform::posix::RealCalls().stat(path, info);
}

ssize_t CurrentNameRefusing(int folder, const char* path, char* buffer,
                            size_t size) {
  if (std::string_view(path) == "/proc/self/cwd") {
    return testing_calls::Refuse<&platform::posix::SystemCalls::readlinkat>(
        EACCES, folder, path, buffer, size);
  }
  return platform::posix::RealCalls().readlinkat(folder, path, buffer, size);
}

TEST_F(PosixPlatformTest, UnknownCurrentFolderPathTakesNoParentOff) {
  const std::string drive = sandbox_.drive();
  WriteFile(drive + "/up.txt", "up");
  ASSERT_EQ(mkdir((drive + "/Here").c_str(), 0755), 0);
  WriteFile(drive + "/Here/here.txt", "here");
  struct Row {
    bool madeCurrent;  // by ChangeFolder; else current at the start
    std::string refusedStat;
    bool nameRefused;
  };
  const Row rows[] = {{true, ".", false},
                      {false, ".", false},
                      {false, "", true},
                      {false, drive, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.refusedStat + (row.madeCurrent ? " made current" : "") +
                 (row.nameRefused ? " name refused" : ""));
    // No name from the shell: the system's name is the one refused.
    platform::posix::Options options =
        platform::posix::Options::FromEnvironment();
    options.startFolder.clear();
    platform::posix::StartLayer(std::move(options));
    if (row.madeCurrent) {
      ASSERT_TRUE(platform::ChangeFolder("C:\\Here"));
    } else {
      ASSERT_EQ(chdir((drive + "/Here").c_str()), 0);
    }
    gRefusedStat = row.refusedStat;
    testing_calls::ReplacedCalls calls;
    calls.Replace<&platform::posix::SystemCalls::stat>(StatRefusing);
    if (row.nameRefused) {
      calls.Replace<&platform::posix::SystemCalls::readlinkat>(
          CurrentNameRefusing);
    }
    EXPECT_EQ(List("..\\*.txt"), std::vector<std::string>{"up.txt"});
    EXPECT_GE(testing_calls::FailuresOf<&platform::posix::SystemCalls::stat>() +
                  testing_calls::FailuresOf<
                      &platform::posix::SystemCalls::readlinkat>(),
              1);
  }
}

// Where a folder the test looks for lies: a made folder is found there
// and nowhere else the rows name.
bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The current folder keeps the drive it was made current by, as Windows
// keeps it by its path: with D: mapped to C:\Sub and E: to C:'s own
// folder, C:\Sub\Here climbs to C:'s root, not D:'s, and a path rooted
// without a drive or drive-relative to the other letter of the same folder
// reads by the letter it was named by. Each row as Wine answers it.
TEST_F(PosixPlatformTest, CurrentFolderKeepsTheDriveItWasMadeCurrentBy) {
  const std::string c = root_ + "/drive_c";
  ASSERT_EQ(mkdir((c + "/Sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((c + "/Sub/Here").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((c + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((c + "/a/b").c_str(), 0755), 0);
  const std::string devices = sandbox_.prefix() + "/dosdevices/";
  ASSERT_EQ(symlink((c + "/Sub").c_str(), (devices + "d:").c_str()), 0);
  ASSERT_EQ(symlink("../../drive_c", (devices + "e:").c_str()), 0);
  struct Row {
    const char* current;
    const char* made;
    const char* where;  // below drive_c
  };
  const Row rows[] = {
      {"C:\\Sub\\Here", "..\\..\\Made", "Made"},
      {"C:\\Sub\\Here", "\\Made", "Made"},
      {"D:\\Here", "..\\..\\Made", "Sub/Made"},
      {"E:\\a\\b", "E:Made", "a/b/Made"},
      {"E:\\a\\b", "E:..\\Made", "a/Made"},
      {"E:\\a\\b", "C:Made", "Made"},
  };
  const std::string places[] = {"Made", "Sub/Made", "Sub/Here/Made", "a/Made",
                                "a/b/Made"};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.current) + " then " + row.made);
    ASSERT_TRUE(platform::ChangeFolder(row.current));
    ASSERT_TRUE(platform::CreateDirectoryA(row.made));
    for (const std::string& place : places) {
      EXPECT_EQ(IsFolder(c + "/" + place), place == row.where) << place;
      rmdir((c + "/" + place).c_str());
    }
  }
}

// A current folder named through a link climbs back along the names it was
// made current by, as Windows reads ".." against the current folder's path:
// C:\Link\Here, where Link leads to C:\a\b\c, or out of every drive,
// goes up to C:\Link and C:\, never to the folders above the link's
// target.
TEST_F(PosixPlatformTest, RelativePathClimbsBackThroughTheLinkItCameBy) {
  const std::string c = root_ + "/drive_c";
  const std::string targets[] = {c + "/a/b/c", root_ + "/outside/deep"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    std::filesystem::create_directories(target + "/Here");
    ASSERT_EQ(symlink(target.c_str(), (c + "/Link").c_str()), 0);
    ASSERT_TRUE(platform::ChangeFolder("C:\\Link\\Here"));
    ASSERT_TRUE(platform::CreateDirectoryA("..\\..\\AtRoot"));
    ASSERT_TRUE(platform::CreateDirectoryA("..\\BesideHere"));
    EXPECT_TRUE(IsFolder(c + "/AtRoot"));
    EXPECT_TRUE(IsFolder(target + "/BesideHere"));
    EXPECT_FALSE(IsFolder(target.substr(0, target.rfind('/')) + "/AtRoot"));
    rmdir((c + "/AtRoot").c_str());
    ASSERT_EQ(unlink((c + "/Link").c_str()), 0);
  }
}

// The current folder moved up by another program after a relative path
// was read against it: ".." is still read against the path it was made
// current by, as Wine reads it (Windows refuses to move a current folder),
// never climbed from the folder's new place above its drive's root, out of
// the drive. Made current by ChangeFolder, or current at the start.
TEST_F(PosixPlatformTest, MovedCurrentFolderClimbsNoHigherThanItsDrive) {
  const std::string c = root_ + "/drive_c";
  for (const bool atStart : {false, true}) {
    SCOPED_TRACE(atStart ? "current at the start" : "made current");
    std::filesystem::create_directories(c + "/m1/m2/m3/m4");
    if (atStart) {
      ASSERT_EQ(chdir((c + "/m1/m2/m3/m4").c_str()), 0);
    } else {
      ASSERT_TRUE(platform::ChangeFolder("C:\\m1\\m2\\m3\\m4"));
    }
    EXPECT_EQ(List("..\\..\\*"), (std::vector<std::string>{".", "..", "m3"}));
    ASSERT_EQ(rename((c + "/m1/m2/m3/m4").c_str(), (c + "/m4").c_str()), 0);
    ASSERT_TRUE(platform::CreateDirectoryA("..\\..\\Made"));
    EXPECT_TRUE(IsFolder(c + "/m1/m2/Made"));
    EXPECT_FALSE(IsFolder(root_ + "/Made"));
    rmdir((root_ + "/Made").c_str());
    ASSERT_EQ(chdir(root_.c_str()), 0);
    std::filesystem::remove_all(c + "/m1");
    std::filesystem::remove_all(c + "/m4");
  }
}

// The folder the program starts in is read as the shell named it (PWD),
// when that name leads to the current folder, as Wine takes it: started in
// C:\Link, a link to C:\a\b\c, ".." is C:\. A PWD that names another
// folder is not taken.
TEST_F(PosixPlatformTest, StartFolderIsReadByTheNameTheShellGaveIt) {
  const std::string c = root_ + "/drive_c";
  std::filesystem::create_directories(c + "/a/b/c");
  ASSERT_EQ(symlink((c + "/a/b/c").c_str(), (c + "/Link").c_str()), 0);
  const char* given = std::getenv("PWD");
  const std::optional<std::string> saved =
      given == nullptr ? std::nullopt : std::optional<std::string>(given);
  struct Row {
    std::string pwd;
    std::string where;
  };
  const Row rows[] = {{c + "/Link", c + "/Made"},
                      {c + "/a", c + "/a/b/Made"},
                      {"relative/Link", c + "/a/b/Made"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pwd);
    ASSERT_EQ(chdir((c + "/Link").c_str()), 0);
    setenv("PWD", row.pwd.c_str(), 1);
    sandbox_.Use();
    EXPECT_TRUE(platform::CreateDirectoryA("..\\Made"));
    for (const std::string& place : {c + "/Made", c + "/a/b/Made"}) {
      EXPECT_EQ(IsFolder(place), place == row.where) << place;
      rmdir(place.c_str());
    }
  }
  if (saved) {
    setenv("PWD", saved->c_str(), 1);
  } else {
    unsetenv("PWD");
  }
}

// Where no path of the current folder can be read (no name from the
// shell, /proc's name of it refused or too long to read), ".." still climbs
// no higher than the drive's root, found on the file system. One ".." too
// many would make the folder in the sandbox, above the drive's folder.
TEST_F(PosixPlatformTest, UnreadCurrentFolderPathStillStopsAtTheDriveRoot) {
  const std::string drive = sandbox_.drive();
  struct Row {
    int depth;  // folders below the drive's root the run starts in
    bool nameRefused;
  };
  // The deep one's Unix path is longer than a path may be: /proc's name of
  // it cannot be read whole. Its folders are made one below the other.
  const Row rows[] = {{1, true}, {17, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.depth);
    ASSERT_EQ(chdir(drive.c_str()), 0);
    const std::string name = row.depth == 1 ? "Here" : std::string(250, 'd');
    for (int i = 0; i < row.depth; ++i) {
      mkdir(name.c_str(), 0755);
      ASSERT_EQ(chdir(name.c_str()), 0);
    }
    platform::posix::Options options =
        platform::posix::Options::FromEnvironment();
    options.startFolder.clear();
    platform::posix::StartLayer(std::move(options));
    std::string up;
    // One more than reaches the drive's root.
    for (int i = 0; i <= row.depth; ++i) up += "..\\";
    {
      testing_calls::ReplacedCalls calls;
      if (row.nameRefused) {
        calls.Replace<&platform::posix::SystemCalls::readlinkat>(
            CurrentNameRefusing);
      }
      EXPECT_TRUE(platform::CreateDirectoryA((up + "Made").c_str()))
          << platform::GetLastError();
    }
    struct stat info;
    EXPECT_EQ(stat((drive + "/Made").c_str(), &info), 0);
    EXPECT_NE(stat((root_ + "/Made").c_str(), &info), 0)
        << "made above the drive's folder";
    rmdir((drive + "/Made").c_str());
    rmdir((root_ + "/Made").c_str());
  }
}

// The stand-in for the command interpreter (no COMSPEC, no cmd.exe along
// PATH) names a command it cannot run as it was typed, as cmd.exe does,
// whatever file it found for it: a file that may not be executed, a Windows
// program with no Wine to run it, a file that is not there.
TEST_F(PosixPlatformTest, StandInNamesACommandItCannotRunAsTyped) {
  struct Row {
    const char* file;  // made in the current folder; null: none
    const char* content;
    const char* command;
  };
  const Row rows[] = {
      {"notes.txt", "plain text\n", "NOTES.TXT"},
      {"Prog.exe", "MZ, a Windows program", "prog.exe"},
      {nullptr, nullptr, "missing.exe"},
  };
  const std::string here = root_ + "/tools";
  const std::string nothing = root_ + "/empty";
  ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(nothing.c_str(), 0755), 0);
  ASSERT_EQ(chdir(here.c_str()), 0);
  const char* path = std::getenv("PATH");
  const std::string savedPath = path == nullptr ? "" : path;
  const char* comspec = std::getenv("COMSPEC");
  const std::string savedComspec = comspec == nullptr ? "" : comspec;
  setenv("PATH", nothing.c_str(), 1);
  unsetenv("COMSPEC");
  const std::string errors = root_ + "/stderr";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    if (row.file != nullptr) WriteFile(here + "/" + row.file, row.content);
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(saved, 0);
    ASSERT_GE(file, 0);
    dup2(file, STDERR_FILENO);
    close(file);
    const int status = platform::System(row.command);
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(status, 9009);
    EXPECT_EQ(ReadFile(errors),
              std::string("'") + row.command +
                  "' is not recognized as an internal or external command,\n"
                  "operable program or batch file.\n");
  }
  setenv("PATH", savedPath.c_str(), 1);
  if (comspec != nullptr) setenv("COMSPEC", savedComspec.c_str(), 1);
}

}  // namespace

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Descriptors given to CloseSoon are all closed by CloseHeldNow, however
// their numbers are spread (runs of neighbours, single ones between
// descriptors that stay open), and no other descriptor is touched.
TEST(DescriptorTest, CloseSoonClosesExactlyWhatItWasGiven) {
  std::vector<int> given;
  std::vector<int> kept;
  for (int k = 0; k < 12; ++k) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Every third one stays open, splitting the others into runs.
    (k % 3 == 2 ? kept : given).push_back(fd);
  }
  for (auto it = given.rbegin(); it != given.rend(); ++it) {
    platform::posix::CloseSoon(platform::posix::Descriptor(*it));
  }
  platform::posix::CloseHeldNow();
  for (int fd : given) EXPECT_FALSE(IsOpen(fd)) << fd;
  for (int fd : kept) {
    EXPECT_TRUE(IsOpen(fd)) << fd;
    close(fd);
  }
  EXPECT_FALSE(platform::posix::CloseHeldNow());  // nothing held any more
}

}  // namespace

namespace {

// With every descriptor in use, even after those the layer holds for itself
// were let go, the current folder cannot be saved: 4, as Windows reports
// too many open files. Run in a child, whose descriptors may all be spent.
TEST(SaveCurrentFolderTest, NoDescriptorLeftIsReportedAs4) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    for (int round = 0; round < 64; ++round) {
      while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
      }
      if (platform::SaveCurrentFolder() == nullptr) {
        _exit(platform::GetLastError() == platform::kErrorTooManyOpenFiles
                  ? 0
                  : 10);
      }
      // Saved with a descriptor the layer let go of: spend them again.
    }
    _exit(11);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

// A call on a UNC or device path and what Wine 8.0 answers to a MinGW
// program that makes the same call: "0" or the code for CreateDirectoryA
// ("md"), CopyFileA onto the path
// ("copy") and from it ("copy from"); the names FindFirstFileA lists, or its
// code ("list"). The rows run in order, each on what the rows before left.
struct PathCall {
  const char* call;
  const char* path;
  const char* answer;
};

const PathCall kUncAndDevicePaths[] = {
    // \\server\share: the share in dosdevices/unc is the root.
    {"md", R"(\\srv\share\PA)", "0"},
    {"md", R"(\\srv\share\PA\sub)", "0"},
    {"md", R"(\\SRV\SHARE\Case)", "0"},
    {"md", R"(//srv/share/slash)", "0"},
    {"md", R"(\\srv\share\..\..\up)", "0"},
    {"md", R"(\\srv\share\dot.)", "0"},
    {"md", R"(\\srv\share)", "183"},
    {"md", R"(\\srv\noshare\PA)", "3"},
    {"md", R"(\\nosrv\share\PA)", "3"},
    {"md", R"(\\srv.\share\PA)", "3"},
    {"md", R"(\\srv\share\PA\\b)", "0"},
    {"md", R"(//srv/share//c)", "123"},
    {"md", R"(\\srv\\z)", "123"},
    {"md", R"(\\\\y)", "123"},
    {"md", R"(\\\x)", "0"},
    {"md", R"(\\)", "183"},
    {"copy", R"(\\srv\share\PA\f.txt)", "0"},
    {"copy", R"(\\srv\noshare\f.txt)", "3"},
    {"copy", R"(\\srv\share\\f.txt)", "123"},
    {"copy from", R"(\\srv\share\PA\f.txt)", "0"},
    {"list", R"(\\srv\share\PA\*)", ". .. b f.txt sub"},
    {"list", R"(\\srv\noshare\*)", "3"},
    {"list", R"(\\nosrv\share\*)", "3"},
    {"list", R"(\\srv\share\\*)", "123"},
    // \\?\: taken as written.
    {"md", R"(\\?\C:\probe\q1)", "0"},
    {"md", R"(\\?\c:\probe\qdot.)", "0"},
    {"md", R"(\\?\C:\probe\qsp )", "0"},
    {"md", R"(\\?\C:\probe\qtrail\)", "0"},
    {"md", R"(\\?\C:\probe\q2\..\q3)", "123"},
    {"md", R"(\\?\C:\probe\.\qcur)", "123"},
    {"md", R"(\\?\C:\probe/qslash)", "123"},
    {"md", R"(\\?\C:\probe\\double)", "123"},
    {"md", R"(\\?\C:/probe/qfwd)", "2"},
    {"md", R"(\\?\UNC\srv\share\QU)", "0"},
    {"md", R"(\\?\unc\srv\share\QSP )", "0"},
    {"md", R"(\\?\UNC\srv\share\..\QX)", "123"},
    {"md", R"(\\?\UNC\srv\noshare\QU)", "3"},
    {"copy", R"(\\?\C:\probe\q1\fdot.)", "0"},
    {"copy", R"(\\?\C:\probe\q1\..\f.txt)", "123"},
    {"copy", R"(\\?\UNC\srv\share\QU\fq.txt)", "0"},
    {"list", R"(\\?\C:\probe\q1\*)", ". .. fdot."},
    {"list", R"(\\?\C:\probe\q1\..\*)", "123"},
    {"list", R"(\\?\C:\probe/q1\*)", "123"},
    {"list", R"(\\?\UNC\srv\share\QU\*)", ". .. fq.txt"},
    {"list", R"(\\?\UNC\srv\noshare\*)", "3"},
    // \\.\ (and //./, //?/): rewritten as any path, then a drive, the
    // network or a device.
    {"md", R"(\\.\C:\probe\d1)", "0"},
    {"md", R"(\\.\C:\probe\d2\..\d3)", "0"},
    {"md", R"(\\.\C:\probe\ddot.)", "0"},
    {"md", R"(\\.\C:/probe/dfwd)", "0"},
    {"md", R"(//./C:/probe/fwddev)", "0"},
    {"md", R"(//?/C:/probe/fwdq)", "0"},
    {"md", R"(\\.\UNC\srv\share\DU)", "0"},
    {"md", R"(\\.\UNC\srv\share\..\..\DUP)", "0"},
    {"md", R"(\\.\C:\probe\..\..\..\dup)", "2"},
    {"copy", R"(\\.\UNC\srv\share\DU\fdu.txt)", "0"},
    {"list", R"(\\.\UNC\srv\share\DU\*)", ". .. fdu.txt"},
    // Devices: never a folder.
    {"md", R"(\\.\X)", "2"},
    {"md", R"(\\.\X\y)", "3"},
    {"md", R"(\\.\X\y\z)", "3"},
    {"md", R"(\\.\pipe\x)", "2"},
    {"md", R"(\\.\pipe\x\sub)", "2"},
    {"md", R"(\\.\nul\sub)", "2"},
    {"md", R"(\\.\mailslot\x)", "2"},
    {"md", R"(\\.\lpt1)", "2"},
    {"md", R"(\\.\com1\x)", "3"},
    {"md", R"(\\?\pipe\x)", "2"},
    {"md", R"(\\?\X\y)", "3"},
    {"md", R"(\\.\)", "123"},
    {"md", R"(\\?\)", "123"},
    {"md", R"(\\.)", "123"},
    {"md", R"(\\?)", "123"},
    {"copy", R"(\\.\X)", "2"},
    {"copy", R"(\\.\X\f.txt)", "3"},
    {"copy", R"(\\.\pipe\x)", "2"},
    {"copy", R"(\\.\pipe\x\f.txt)", "2"},
    {"copy", R"(\\.\nul\f.txt)", "2"},
    {"copy", R"(\\.\con\x)", "2"},
    {"copy", R"(\\.\com1\x)", "3"},
    {"copy from", R"(\\.\X\y)", "3"},
    {"list", R"(\\.\X\*)", "3"},
    {"list", R"(\\.\X\y\*)", "3"},
    {"list", R"(\\.\com1\*)", "3"},
    {"list", R"(\\.\*)", "123"},
    {"list", R"(\\?\*)", "123"},
};

std::string Answer(bool done) {
  return done ? "0" : std::to_string(platform::GetLastError());
}

std::string Listed(const char* pattern) {
  platform::FindDataA entry;
  platform::FindHandle search = platform::FindFirstFileA(pattern, &entry);
  if (search == nullptr) return Answer(false);
  std::string names;
  do {
    names += (names.empty() ? "" : " ") + std::string(entry.cFileName);
  } while (platform::FindNextFileA(search, &entry));
  platform::FindClose(search);
  return names;
}

std::string Called(const PathCall& c, const char* source) {
  const std::string call = c.call;
  if (call == "md") return Answer(platform::CreateDirectoryA(c.path));
  if (call == "copy") return Answer(platform::CopyFileA(source, c.path));
  if (call == "copy from") {
    return Answer(platform::CopyFileA(c.path, "C:\\probe\\from.txt"));
  }
  return Listed(c.path);
}

// Every entry below `folder`, "D " or "F " and its path there, sorted.
std::vector<std::string> Tree(const std::string& folder) {
  std::vector<std::string> lines;
  namespace fs = std::filesystem;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    lines.push_back((entry.is_directory() ? "D " : "F ") +
                    fs::relative(entry.path(), folder).string());
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// UNC and device paths never land on a local folder by their names: a share
// lies in the prefix's dosdevices/unc, \\?\ and \\.\ reach drives and shares
// as Wine reads them, and other devices are refused. The current folder is
// on drive C:, where a path taken as rooted without a drive would land.
TEST_F(PosixPlatformTest, UncAndDevicePathsAnswerAsWine) {
  const std::string unc = root_ + "/prefix/dosdevices/unc";
  ASSERT_EQ(mkdir(unc.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((unc + "/srv").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((unc + "/srv/share").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((root_ + "/drive_c/probe").c_str(), 0777), 0);
  WriteFile(root_ + "/drive_c/probe/src.txt", "x");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir((root_ + "/drive_c").c_str()), 0);

  // One line a row, so that a failure shows the rows that differ.
  std::string expected;
  std::string answered;
  for (const PathCall& c : kUncAndDevicePaths) {
    const std::string row = std::string(c.call) + " " + c.path + ": ";
    expected += row + c.answer + "\n";
    answered += row + Called(c, "C:\\probe\\src.txt") + "\n";
  }
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(Tree(unc), (std::vector<std::string>{
                           "D DUP",
                           "D srv",
                           "D srv/share",
                           "D srv/share/Case",
                           "D srv/share/DU",
                           "D srv/share/PA",
                           "D srv/share/PA/b",
                           "D srv/share/PA/sub",
                           "D srv/share/QSP ",
                           "D srv/share/QU",
                           "D srv/share/dot",
                           "D srv/share/slash",
                           "D srv/share/up",
                           "D x",
                           "F srv/share/DU/fdu.txt",
                           "F srv/share/PA/f.txt",
                           "F srv/share/QU/fq.txt",
                       }));
  EXPECT_EQ(Tree(root_ + "/drive_c"), (std::vector<std::string>{
                                          "D probe",
                                          "D probe/d1",
                                          "D probe/d3",
                                          "D probe/ddot",
                                          "D probe/dfwd",
                                          "D probe/fwddev",
                                          "D probe/fwdq",
                                          "D probe/q1",
                                          "D probe/qdot.",
                                          "D probe/qsp ",
                                          "D probe/qtrail",
                                          "F probe/from.txt",
                                          "F probe/q1/fdot.",
                                          "F probe/src.txt",
                                      }));
}

}  // namespace
