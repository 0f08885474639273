// The rules every platform implementation keeps: the fake, the POSIX layer
// and the Win32 layer are all built against this one suite, so none of them
// can drift from the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "contract_env.h"
#include "platform/platform.h"

namespace {

class PlatformContract : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = contract::NewScratchFolder();
    startFolder_.emplace();
  }
  // Back to the folder the test started in: Windows cannot remove a scratch
  // folder that is some process's current folder.
  void TearDown() override { EXPECT_TRUE(startFolder_->Restore()); }

  std::string At(const std::string& relative) const {
    return root_ + "\\" + relative;
  }

  // Every entry a search of `pattern` yields, as "name" or "name/" for
  // folders, followed by the code that ended the listing.
  std::vector<std::string> List(const std::string& pattern) {
    std::vector<std::string> names;
    platform::FindDataA entry;
    platform::FindHandle search =
        platform::FindFirstFileA(pattern.c_str(), &entry);
    if (search == nullptr) {
      names.push_back("failed " + std::to_string(platform::GetLastError()));
      return names;
    }
    do {
      const bool folder =
          (entry.dwFileAttributes & platform::kFileAttributeDirectory) != 0;
      names.push_back(std::string(entry.cFileName) + (folder ? "/" : ""));
    } while (platform::FindNextFileA(search, &entry));
    names.push_back("end " + std::to_string(platform::GetLastError()));
    EXPECT_TRUE(platform::FindClose(search));
    return names;
  }

  std::optional<platform::SavedFolder> startFolder_;
  std::string root_;
};

TEST_F(PlatformContract, LastErrorKeepsWhatWasSet) {
  platform::SetLastError(1234567);
  EXPECT_EQ(platform::GetLastError(), 1234567u);
  EXPECT_EQ(platform::GetLastError(), 1234567u);
}

TEST_F(PlatformContract, CreateDirectoryCreatesOneFolder) {
  ASSERT_TRUE(platform::CreateDirectoryA(At("New").c_str()));
  contract::WriteFile(At("New\\inside.txt"), "x");
  EXPECT_EQ(contract::ReadFile(At("New\\inside.txt")), "x");
}

TEST_F(PlatformContract, CreateDirectoryFailures) {
  contract::MakeFolder(At("Folder"));
  contract::WriteFile(At("file.txt"), "x");
  struct Case {
    std::string path;
    uint32_t code;
  };
  const Case cases[] = {
      {At("Folder"), platform::kErrorAlreadyExists},
      {At("FOLDER"), platform::kErrorAlreadyExists},
      {At("file.txt"), platform::kErrorAlreadyExists},
      {At("missing\\child"), platform::kErrorPathNotFound},
      {"", platform::kErrorPathNotFound},
  };
  for (const Case& c : cases) {
    platform::SetLastError(0);
    EXPECT_FALSE(platform::CreateDirectoryA(c.path.c_str())) << c.path;
    EXPECT_EQ(platform::GetLastError(), c.code) << c.path;
  }
}

TEST_F(PlatformContract, CopyFileCopiesAndReplaces) {
  contract::WriteFile(At("src.txt"), "new content");
  contract::WriteFile(At("dst.txt"), "old content that is longer");
  // A copy that succeeds clears the last error, replacing or not.
  platform::SetLastError(1234);
  ASSERT_TRUE(
      platform::CopyFileA(At("src.txt").c_str(), At("dst.txt").c_str()));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorSuccess);
  EXPECT_EQ(contract::ReadFile(At("dst.txt")), "new content");
  EXPECT_EQ(contract::ReadFile(At("src.txt")), "new content");
  platform::SetLastError(1234);
  ASSERT_TRUE(
      platform::CopyFileA(At("src.txt").c_str(), At("fresh.txt").c_str()));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorSuccess);
  EXPECT_EQ(contract::ReadFile(At("fresh.txt")), "new content");
}

TEST_F(PlatformContract, CopyFileKeepsLastWriteTime) {
  contract::WriteFile(At("src.txt"), "data");
  contract::SetWriteTime(At("src.txt"), 981173106);  // 2001-02-03 04:05:06
  ASSERT_TRUE(
      platform::CopyFileA(At("src.txt").c_str(), At("dst.txt").c_str()));
  EXPECT_EQ(contract::WriteTime(At("dst.txt")), 981173106);
}

TEST_F(PlatformContract, CopyFileMatchesNamesWithoutRegardToCase) {
  contract::WriteFile(At("Sub\\Source.TXT"), "payload");
  contract::WriteFile(At("Dest\\Existing.H"), "old");
  ASSERT_TRUE(platform::CopyFileA(At("SUB\\source.txt").c_str(),
                                  At("dest\\EXISTING.h").c_str()));
  EXPECT_EQ(contract::ReadFile(At("Dest\\Existing.H")), "payload");
  // The existing entry was replaced, not joined by a second spelling.
  EXPECT_EQ(contract::Names(At("Dest")),
            std::vector<std::string>{"Existing.H"});
}

TEST_F(PlatformContract, CopyFileFailures) {
  contract::WriteFile(At("src.txt"), "source");
  contract::WriteFile(At("locked.txt"), "locked");
  contract::SetReadOnly(At("locked.txt"), true);
  contract::MakeFolder(At("Folder"));
  struct Case {
    const char* name;
    std::string source;
    std::string destination;
    uint32_t code;
  };
  const Case cases[] = {
      {"missing source", At("nothing.txt"), At("out1.txt"),
       platform::kErrorFileNotFound},
      {"missing source folder", At("nowhere\\a.txt"), At("out2.txt"),
       platform::kErrorPathNotFound},
      {"missing destination folder", At("src.txt"), At("nowhere\\a.txt"),
       platform::kErrorPathNotFound},
      {"folder as source", At("Folder"), At("out3.txt"),
       platform::kErrorAccessDenied},
      {"folder as destination", At("src.txt"), At("Folder"),
       platform::kErrorAccessDenied},
      {"onto itself", At("src.txt"), At("SRC.TXT"),
       platform::kErrorSharingViolation},
      {"read-only destination", At("src.txt"), At("locked.txt"),
       platform::kErrorAccessDenied},
      // What is wrong with the source is reported before the destination.
      {"missing source, missing destination folder", At("nothing.txt"),
       At("nowhere\\b.txt"), platform::kErrorFileNotFound},
      {"folder as source, missing destination folder", At("Folder"),
       At("nowhere\\c.txt"), platform::kErrorAccessDenied},
      {"missing source, folder as destination", At("nothing.txt"), At("Folder"),
       platform::kErrorFileNotFound},
  };
  for (const Case& c : cases) {
    platform::SetLastError(0);
    EXPECT_FALSE(platform::CopyFileA(c.source.c_str(), c.destination.c_str()))
        << c.name;
    EXPECT_EQ(platform::GetLastError(), c.code) << c.name;
  }
  EXPECT_EQ(contract::ReadFile(At("src.txt")), "source");
  EXPECT_EQ(contract::ReadFile(At("locked.txt")), "locked");
  EXPECT_FALSE(contract::Exists(At("out1.txt")));
  EXPECT_FALSE(contract::Exists(At("out2.txt")));
  EXPECT_FALSE(contract::Exists(At("out3.txt")));
  contract::SetReadOnly(At("locked.txt"), false);
  // A failed copy leaves nothing behind in the destination folder.
  std::vector<std::string> names = contract::Names(root_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"Folder", "locked.txt", "src.txt"}));
}

TEST_F(PlatformContract, ListingComesInWindowsOrder) {
  for (const char* file : {"Zeta", "alpha", "B", "10", "9", "a", "Ab", "C.txt",
                           "Space name", "_x", ".hidden"}) {
    contract::WriteFile(At(std::string("Folder\\") + file), "x");
  }
  contract::MakeFolder(At("Folder\\Sub"));
  contract::MakeFolder(At("Folder\\.svn"));
  EXPECT_EQ(List(At("Folder\\*")),
            (std::vector<std::string>{
                "./", "../", ".hidden", ".svn/", "10", "9", "a", "Ab", "alpha",
                "B", "C.txt", "Space name", "Sub/", "Zeta", "_x", "end 18"}));
}

TEST_F(PlatformContract, EmptyFolderListsOnlyDots) {
  contract::MakeFolder(At("Empty"));
  EXPECT_EQ(List(At("empty\\*")),
            (std::vector<std::string>{"./", "../", "end 18"}));
}

TEST_F(PlatformContract, SearchFailures) {
  contract::WriteFile(At("Folder\\a.txt"), "x");
  EXPECT_EQ(List(At("Missing\\*")), std::vector<std::string>{"failed 3"});
  EXPECT_EQ(List(At("Folder\\*.zzz")), std::vector<std::string>{"failed 2"});
  // A pattern that ends with a separator names no entry, even where the
  // folder exists.
  EXPECT_EQ(List(At("Folder\\")), std::vector<std::string>{"failed 2"});
  EXPECT_EQ(List(At("Folder/")), std::vector<std::string>{"failed 2"});
  EXPECT_EQ(List(At("Missing\\")), std::vector<std::string>{"failed 2"});
}

TEST_F(PlatformContract, ClosingSearchKeepsLastError) {
  contract::WriteFile(At("Folder\\a.txt"), "x");
  platform::FindDataA entry;
  platform::FindHandle search =
      platform::FindFirstFileA(At("Folder\\*").c_str(), &entry);
  ASSERT_NE(search, nullptr);
  while (platform::FindNextFileA(search, &entry)) {
  }
  ASSERT_EQ(platform::GetLastError(), platform::kErrorNoMoreFiles);
  ASSERT_TRUE(platform::FindClose(search));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorNoMoreFiles);
}

TEST_F(PlatformContract, SearchInsideFile) {
  contract::WriteFile(At("file.txt"), "x");
  const std::string inside =
      "failed " + std::to_string(contract::SearchInsideFileCode());
  EXPECT_EQ(List(At("file.txt\\*")), std::vector<std::string>{inside});
  // Further up the path a file is a missing path, as for every call.
  EXPECT_EQ(List(At("file.txt\\sub\\*")), std::vector<std::string>{"failed 3"});
}

TEST_F(PlatformContract, NamesWindowsCannotHold) {
  contract::WriteFile(At("source.txt"), "x");
  contract::MakeFolder(At("Folder"));
  for (const char c : std::string("*?<>|\"")) {
    const std::string bad = std::string("a") + c + "b";
    SCOPED_TRACE(bad);
    platform::SetLastError(0);
    EXPECT_FALSE(platform::CreateDirectoryA(At(bad).c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidName);
    platform::SetLastError(0);
    EXPECT_FALSE(
        platform::CopyFileA(At("source.txt").c_str(), At(bad).c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidName);
    platform::SetLastError(0);
    EXPECT_FALSE(platform::CopyFileA(At(bad).c_str(), At("copy.txt").c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidName);
    EXPECT_EQ(List(At(bad + "\\*")), std::vector<std::string>{"failed 123"});
  }
  std::vector<std::string> names = contract::Names(root_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Folder", "source.txt"}));
}

TEST_F(PlatformContract, TrailingDotsAndSpaces) {
  contract::WriteFile(At("source.txt"), "data");
  // The last component loses its trailing dots and spaces.
  EXPECT_TRUE(platform::CreateDirectoryA(At("y.").c_str()));
  EXPECT_TRUE(platform::CreateDirectoryA(At("sp ").c_str()));
  EXPECT_TRUE(
      platform::CopyFileA(At("source.txt. ").c_str(), At("out.txt.").c_str()));
  std::vector<std::string> names = contract::Names(root_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"out.txt", "source.txt", "sp", "y"}));
  EXPECT_EQ(contract::ReadFile(At("out.txt")), "data");
  // A folder above loses one trailing dot.
  contract::WriteFile(At("y\\inside.txt"), "in");
  EXPECT_EQ(List(At("y.\\*")),
            (std::vector<std::string>{"./", "../", "inside.txt", "end 18"}));
  EXPECT_EQ(List(At("y..\\*")), std::vector<std::string>{"failed 3"});
}

// A last component that names a device (NUL, CON, CONOUT$, a port, with
// any extension, in any case) is the device, not a file of that name: the
// file is neither copied from nor written, and no folder is made. Ports the
// prefix does not map (LPT9, COM9) are missing; the plain names beside the
// reserved ones stay plain.
TEST_F(PlatformContract, DeviceNamesAreNotFiles) {
  constexpr uint32_t kWrite = platform::kErrorWriteFault;
  struct Case {
    const char* name;
    uint32_t source;  // 0: a plain name, copied and made
    uint32_t destination;
    uint32_t folder;
  };
  const Case cases[] = {
      {"NUL", 87, kWrite, kWrite},
      {"nul.txt", 87, kWrite, kWrite},
      {"Nul.tar.gz", 87, kWrite, kWrite},
      {"con", 6, 6, 6},
      {"CON.h", 6, 6, 6},
      {"Con .txt", 6, 6, 6},
      {"CONOUT$", 6, 6, 6},
      {"conin$.txt", 6, 6, 6},
      {"lpt9", 2, 2, 2},
      {"COM9.dat", 2, 2, 2},
      {"COM0", 0, 0, 0},
      {"lpt10", 0, 0, 0},
      {"auxiliary.h", 0, 0, 0},
      {"CLOCK$", 0, 0, 0},
      {"xcon", 0, 0, 0},
  };
  contract::WriteFile(At("plain.txt"), "plain");
  int made = 0;
  for (const Case& c : cases) {
    const std::string name = c.name;
    const std::string folder = At("case" + std::to_string(made++));
    contract::WriteFile(folder + "\\src\\" + name, "data");
    contract::MakeFolder(folder + "\\dst");
    const auto expect = [&](bool done, uint32_t code, const char* what) {
      if (code == 0 || (code == kWrite && contract::WritesToDevices())) {
        EXPECT_TRUE(done) << name << " " << what;
      } else {
        EXPECT_FALSE(done) << name << " " << what;
        EXPECT_EQ(platform::GetLastError(), code) << name << " " << what;
      }
    };
    expect(platform::CopyFileA((folder + "\\src\\" + name).c_str(),
                               (folder + "\\dst\\copy").c_str()),
           c.source, "as source");
    expect(platform::CopyFileA(At("plain.txt").c_str(),
                               (folder + "\\dst\\" + name).c_str()),
           c.destination, "as destination");
    contract::MakeFolder(folder + "\\dirs");
    expect(platform::CreateDirectoryA((folder + "\\dirs\\" + name).c_str()),
           c.folder, "as folder");
    const bool plain = c.source == 0;
    std::vector<std::string> written = contract::Names(folder + "\\dst");
    std::vector<std::string> expected;
    if (plain) expected = {"copy", name};
    std::sort(written.begin(), written.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected) << name;
    EXPECT_EQ(
        contract::Names(folder + "\\dirs"),
        plain ? std::vector<std::string>{name} : std::vector<std::string>{})
        << name;
    contract::RemoveFile(folder + "\\src\\" + name);
  }
}

TEST_F(PlatformContract, NamedPipeIsNotCopied) {
  if (!contract::MakeNamedPipe(At("pipe"))) {
    GTEST_SKIP() << "this implementation's folders hold no named pipes";
  }
  // Refused at once; a read of the pipe would wait for a writer forever.
  EXPECT_FALSE(platform::CopyFileA(At("pipe").c_str(), At("copy").c_str()));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
  EXPECT_FALSE(contract::Exists(At("copy")));
}

TEST_F(PlatformContract, CurrentFolderChangesAndRestores) {
  contract::MakeFolder(At("Tools\\Compiler"));
  contract::WriteFile(At("Start\\start.txt"), "start");
  ASSERT_TRUE(platform::ChangeFolder(At("Start").c_str()));
  const platform::SavedFolder saved;
  ASSERT_TRUE(saved.saved());
  ASSERT_TRUE(platform::ChangeFolder(At("tools\\compiler").c_str()));
  contract::WriteFile(At("Tools\\Compiler\\here.txt"), "here");
  EXPECT_EQ(List("here.txt"), (std::vector<std::string>{"here.txt", "end 18"}));
  ASSERT_TRUE(saved.Restore());
  EXPECT_EQ(List("start.txt"),
            (std::vector<std::string>{"start.txt", "end 18"}));
  // The saved folder stays saved: it can be made current once more.
  ASSERT_TRUE(platform::ChangeFolder(At("Tools").c_str()));
  platform::SetLastError(1234);
  ASSERT_TRUE(saved.Restore());
  EXPECT_EQ(List("start.txt"),
            (std::vector<std::string>{"start.txt", "end 18"}));
}

// "X:name" is read against drive X's current folder: the process's current
// folder when it lies on X, else X's root.
TEST_F(PlatformContract, DriveRelativePathFollowsTheCurrentFolderOfItsDrive) {
  const std::optional<contract::Drive> drive = contract::ScratchDrive();
  if (!drive) GTEST_SKIP() << "no drive letter can be mapped here";
  const std::string letter = std::string(1, drive->letter) + ":";
  const std::string root = drive->root;
  contract::WriteFile(root + "\\at-root.txt", "root");
  contract::WriteFile(root + "\\Here\\at-here.txt", "here");

  // Off the drive: its root.
  ASSERT_TRUE(platform::ChangeFolder(root_.c_str()));
  EXPECT_EQ(List(letter + "at-*"),
            (std::vector<std::string>{"at-root.txt", "end 18"}));
  ASSERT_TRUE(platform::CreateDirectoryA((letter + "Made").c_str()));
  ASSERT_TRUE(platform::CopyFileA((letter + "at-root.txt").c_str(),
                                  (letter + "Made\\copy.txt").c_str()));
  EXPECT_EQ(contract::ReadFile(root + "\\Made\\copy.txt"), "root");
  EXPECT_FALSE(contract::Exists(At("Made")));

  // On the drive: the current folder, named by the drive's letter (the root
  // the test knows the drive by may be rooted without one, which names
  // another drive, as the folder's path tells which drive it is on).
  ASSERT_TRUE(platform::ChangeFolder((letter + "\\Here").c_str()));
  EXPECT_EQ(List(letter + "at-*"),
            (std::vector<std::string>{"at-here.txt", "end 18"}));
  ASSERT_TRUE(platform::CreateDirectoryA((letter + "Made").c_str()));
  ASSERT_TRUE(platform::CopyFileA((letter + "at-here.txt").c_str(),
                                  (letter + "Made\\copy.txt").c_str()));
  EXPECT_EQ(contract::ReadFile(root + "\\Here\\Made\\copy.txt"), "here");
  ASSERT_TRUE(platform::ChangeFolder((letter + "Made").c_str()));
  EXPECT_EQ(List("*.txt"), (std::vector<std::string>{"copy.txt", "end 18"}));
  // A root after the letter is still the drive's root.
  EXPECT_EQ(List(letter + "\\at-*"),
            (std::vector<std::string>{"at-root.txt", "end 18"}));
}

// ".." stops at the root of the current folder's drive, as Windows reads a
// relative or drive-relative path against the whole current folder: never
// above the drive's own folder.
TEST_F(PlatformContract, RelativePathClimbsNoHigherThanTheDriveRoot) {
  const std::optional<contract::Drive> drive = contract::ScratchDrive();
  if (!drive) GTEST_SKIP() << "no drive letter can be mapped here";
  const std::string letter = std::string(1, drive->letter) + ":";
  const std::string root = drive->root;
  // The current folder named by its drive: the root the test knows the
  // drive by may be rooted without one, which would name another drive
  // once the current folder lies on this one.
  const std::string here = letter + "\\Here\\Deeper";
  contract::WriteFile(root + "\\at-root.txt", "root");
  contract::MakeFolder(root + "\\Here\\Deeper");
  const std::string ups[] = {"..\\..\\..\\..\\", letter + "..\\..\\..\\",
                             "..\\Deeper\\..\\..\\..\\"};
  for (const std::string& up : ups) {
    SCOPED_TRACE(up);
    const std::string n = std::to_string(&up - ups);
    ASSERT_TRUE(platform::ChangeFolder(here.c_str()));
    EXPECT_EQ(List(up + "at-*"),
              (std::vector<std::string>{"at-root.txt", "end 18"}));
    EXPECT_TRUE(platform::CopyFileA((up + "at-root.txt").c_str(),
                                    (up + "copy" + n + ".txt").c_str()));
    EXPECT_EQ(contract::ReadFile(root + "\\copy" + n + ".txt"), "root");
    EXPECT_TRUE(platform::CreateDirectoryA((up + "Made" + n).c_str()));
    EXPECT_TRUE(contract::Exists(root + "\\Made" + n));
    ASSERT_TRUE(platform::ChangeFolder((up + "Made" + n).c_str()));
    EXPECT_EQ(List("..\\..\\at-*"),
              (std::vector<std::string>{"at-root.txt", "end 18"}));
  }
}

TEST_F(PlatformContract, NothingSavedCannotBeRestored) {
  platform::SetLastError(0);
  EXPECT_FALSE(platform::RestoreCurrentFolder(nullptr));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
  platform::SetLastError(1234);
  platform::ReleaseSavedFolder(nullptr);
  platform::ReleaseSavedFolder(platform::SaveCurrentFolder());
  EXPECT_EQ(platform::GetLastError(), 1234u);
}

TEST_F(PlatformContract, ChangeFolderFailures) {
  contract::MakeFolder(At("Tools"));
  contract::WriteFile(At("Tools\\file.txt"), "x");
  contract::WriteFile(At("Tools\\here.txt"), "here");
  ASSERT_TRUE(platform::ChangeFolder(At("Tools").c_str()));
  struct Case {
    const char* name;
    std::string path;
    uint32_t code;
  };
  const Case cases[] = {
      {"missing folder", At("Tools\\Missing"), platform::kErrorFileNotFound},
      {"missing folder above", At("Tools\\Missing\\Below"),
       platform::kErrorPathNotFound},
      {"a file", At("Tools\\file.txt"), platform::kErrorDirectory},
      {"a file above", At("Tools\\file.txt\\Below"),
       platform::kErrorPathNotFound},
  };
  for (const Case& c : cases) {
    platform::SetLastError(0);
    EXPECT_FALSE(platform::ChangeFolder(c.path.c_str())) << c.name;
    EXPECT_EQ(platform::GetLastError(), c.code) << c.name;
  }
  // A failed change leaves the current folder where it was.
  EXPECT_EQ(List("here.txt"), (std::vector<std::string>{"here.txt", "end 18"}));
}

TEST_F(PlatformContract, ReadIntegerReadsLikeStreamExtraction) {
  const std::string max = std::to_string(std::numeric_limits<long>::max());
  const std::string min = std::to_string(std::numeric_limits<long>::min());
  struct Case {
    std::string input;
    bool read;
    long number;  // 7 when nothing was read: the value is left untouched.
  };
  const Case cases[] = {
      {"42\n", true, 42},
      {" \t\r\n\v\f-17x", true, -17},
      {"+8", true, 8},
      {"0009 10", true, 9},
      {"", false, 7},
      {"   \n", false, 7},
      {"abc", false, 7},
      {"-", false, 7},
      {"- 5", false, 7},
      {max, true, std::numeric_limits<long>::max()},
      {min, true, std::numeric_limits<long>::min()},
      {max + "0", true, std::numeric_limits<long>::max()},
      {"-" + max + "0", true, std::numeric_limits<long>::min()},
      {"99999999999999999999999999999", true, std::numeric_limits<long>::max()},
  };
  for (const Case& c : cases) {
    contract::SetInput(c.input);
    long number = 7;
    EXPECT_EQ(platform::ReadInteger(&number), c.read) << c.input;
    EXPECT_EQ(number, c.number) << c.input;
  }
}

TEST_F(PlatformContract, ReadIntegerLeavesTheRestForTheNextRead) {
  contract::SetInput("12 -3\n");
  long first = 0;
  long second = 0;
  EXPECT_TRUE(platform::ReadInteger(&first));
  EXPECT_TRUE(platform::ReadInteger(&second));
  EXPECT_EQ(first, 12);
  EXPECT_EQ(second, -3);
  EXPECT_FALSE(platform::ReadInteger(&second));
}

// String values as the installer reads them, asked once each: the status,
// then, where it is 0 or 234, the size; for a read that succeeded, the
// buffer of `capacity` bytes and the one after it (all cc before the call).
std::string QueryValue(const char* key, const char* name, uint32_t capacity,
                       bool withData) {
  platform::RegKey handle = nullptr;
  const long opened = platform::RegOpenKeyExA(key, &handle);
  if (opened != 0) return "key " + std::to_string(opened);
  std::vector<unsigned char> buffer(capacity + 1, 0xCC);
  uint32_t size = capacity;
  const long status = platform::RegQueryValueExA(
      handle, name, withData ? buffer.data() : nullptr, &size);
  EXPECT_EQ(platform::RegCloseKey(handle), 0);
  std::string text = std::to_string(status);
  if (status == 0 || status == 234) text += " size=" + std::to_string(size);
  if (status == 0 && withData) {
    text += " buf=";
    for (unsigned char byte : buffer) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x ", byte);
      text += hex;
    }
    text.pop_back();
  }
  return text;
}

TEST_F(PlatformContract, RegistryStringValues) {
  const std::string key = "SOFTWARE\\ContractValues";
  using namespace std::string_literals;
  if (!contract::SetRegistryStrings({{key, "Ended", "C:\\T\\\0"s},
                                     {key, "Unended", "abc"},
                                     {key, "", "dflt\0"s},
                                     {key, "Empty", ""}})) {
    GTEST_SKIP() << "no registry values can be stored here";
  }
  struct Case {
    const char* name;
    uint32_t capacity;
    bool withData;
    std::string expected;
  };
  const Case cases[] = {
      // A terminated string counts its NUL.
      {"Ended", 0, false, "0 size=6"},
      {"Ended", 6, true, "0 size=6 buf=43 3a 5c 54 5c 00 cc"},
      {"Ended", 5, true, "234 size=6"},
      // One stored without its NUL gets one where there is room, uncounted.
      {"Unended", 0, false, "0 size=3"},
      {"Unended", 5, true, "0 size=3 buf=61 62 63 00 cc cc"},
      {"Unended", 3, true, "0 size=3 buf=61 62 63 cc"},
      {"UNENDED", 4, true, "0 size=3 buf=61 62 63 00 cc"},
      {"Unended", 2, true, "234 size=3"},
      // The default value, by a null name or an empty one.
      {nullptr, 5, true, "0 size=5 buf=64 66 6c 74 00 cc"},
      {"", 5, true, "0 size=5 buf=64 66 6c 74 00 cc"},
      {"Empty", 2, true, "0 size=0 buf=cc cc cc"},
      {"Missing", 8, true, "2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryValue(key.c_str(), c.name, c.capacity, c.withData),
              c.expected)
        << (c.name == nullptr ? "(default)" : c.name) << " in " << c.capacity;
  }
  EXPECT_EQ(QueryValue((key + "\\Missing").c_str(), "Ended", 8, true), "key 2");
}

}  // namespace
