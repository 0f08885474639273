// A run as root against another user (uid 54321) who acts between two
// calls of the POSIX layer: nothing that user controls may redirect a
// write, a folder change or a program run. The prefix lies in a folder of
// that user's, as a root-owned prefix below a user's home does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/layer.h"
#include "process.h"
#include "root_beside_other_user.h"

namespace {

using testing_process::Exists;
using testing_process::Names;
using testing_process::ReadFile;
using testing_process::WriteFile;

using testing_users::kOtherUser;
using testing_users::WriteProgram;

// A system.reg holding one key below HKLM's 32-bit view, `key`.
std::string RegistryWith(const std::string& key) {
  return "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n"
         "#arch=win64\n\n[Software\\\\Wow6432Node\\\\" +
         key + "] 1\n\"v\"=\"x\"\n";
}

class PosixRootTest : public ::testing::Test,
                      public testing_users::RootBesideOtherUser {
 public:
  PosixRootTest() : RootBesideOtherUser("posix-root") {}

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only a run as root guards so";
    ASSERT_TRUE(made);
    Use();
  }

  void TearDown() override { platform::posix::ResetLayer(); }

  void MakeFolder(const std::string& path) {
    ASSERT_TRUE(testing_users::MakeFolder(path)) << path;
  }
  // The other user's prefix `theirs`, with no link in it: its drive C: is
  // a plain folder, which holds `folders`.
  void MakeForeignPrefix(const std::vector<std::string>& folders) {
    ASSERT_TRUE(MakeTheirPrefix(folders));
    WriteFile(theirs + "/prefix/system.reg", RegistryWith("Theirs"));
    Own(theirs);
  }
  // Gives `path` and everything below it to the other user.
  void Own(const std::string& path) {
    const std::string command = "chown -R -h 54321:54321 '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  void Rename(const std::string& from, const std::string& to) {
    ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from;
  }
};

// The prefix is held from the start: the other user renames the folder
// that holds it away and renames one of their own into its place, and the
// run goes on in root's prefix, as Wine goes on from inside the prefix.
TEST_F(PosixRootTest, PrefixSwappedAfterTheStartIsNotFollowed) {
  MakeFolder(drive + "/Env");
  WriteFile(box + "/prefix/system.reg", RegistryWith("Ours"));
  std::string settings;
  ASSERT_TRUE(platform::CheckSettingsOwner(&settings));
  ASSERT_TRUE(platform::CopyFileA(source.c_str(), "C:\\Env\\first.dll"));
  MakeForeignPrefix({"Env"});
  Rename(box, home + "/away");
  Rename(theirs, box);
  const std::string away = home + "/away/drive_c/Env";

  EXPECT_TRUE(platform::CopyFileA(source.c_str(), "C:\\Env\\second.dll"));
  EXPECT_TRUE(platform::CreateDirectoryA("C:\\Env\\Made"));
  EXPECT_EQ(Names(away),
            (std::vector<std::string>{"Made", "first.dll", "second.dll"}));
  EXPECT_EQ(ReadFile(away + "/second.dll"), "new");
  EXPECT_TRUE(Names(box + "/prefix/dosdevices/c:/Env").empty());

  platform::RegKey key = nullptr;
  EXPECT_EQ(platform::RegOpenKeyExA("Software\\Ours", &key), 0);
  platform::RegCloseKey(key);
  EXPECT_NE(platform::RegOpenKeyExA("Software\\Theirs", &key), 0);
}

// The DarkBASIC Pro tool in a run as root: it runs only when neither it nor
// its folder could have been chosen or changed by another user. Each row
// changes root's tree C:\DBP\Compiler\TGCOnline.exe (a script that notes
// that it ran) in one way before the check.
struct ToolRow {
  const char* name;
  const char* folder;  // the Windows folder of the tool
  void (*change)(PosixRootTest&);
  bool runs;
};

void PrintTo(const ToolRow& row, std::ostream* out) { *out << row.name; }

class ToolGuardTest : public PosixRootTest,
                      public ::testing::WithParamInterface<ToolRow> {
 public:
  std::string Tool() const { return drive + "/DBP/Compiler/TGCOnline.exe"; }
  std::string Mark() const { return temp.path() + "/ran"; }
  void Give(const std::string& path) {
    ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
  }
  // An access ACL of user::rwx user:54321:rwx group::r-x mask::rwx
  // other::r-x (the kernel's binary form: a version, then tag, permissions
  // and id per entry), which leaves the group's bits rwx for root's group:
  // only the ACL lets the other user write.
  void GiveWriteByAcl(const std::string& path) {
    const uint32_t version = 2;
    struct Entry {
      uint16_t tag;
      uint16_t permissions;
      uint32_t id;
    };
    const Entry entries[] = {{0x01, 7, 0xFFFFFFFF},
                             {0x02, 7, kOtherUser},
                             {0x04, 5, 0xFFFFFFFF},
                             {0x10, 7, 0xFFFFFFFF},
                             {0x20, 5, 0xFFFFFFFF}};
    std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
    acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
    if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(),
                 acl.size(), 0) != 0) {
      GTEST_SKIP() << "no ACLs here";
    }
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  }
};

const ToolRow kToolRows[] = {
    {"RootsOwnToolRuns", "C:\\DBP\\Compiler", [](PosixRootTest&) {}, true},
    {"ToolOfAnotherUser", "C:\\DBP\\Compiler",
     [](PosixRootTest& t) {
       auto& test = static_cast<ToolGuardTest&>(t);
       test.Give(test.Tool());
     },
     false},
    {"ToolOthersMayWrite", "C:\\DBP\\Compiler",
     [](PosixRootTest& t) {
       auto& test = static_cast<ToolGuardTest&>(t);
       ASSERT_EQ(chmod(test.Tool().c_str(), 0757), 0);
     },
     false},
    {"ToolItsGroupMayWrite", "C:\\DBP\\Compiler",
     [](PosixRootTest& t) {
       auto& test = static_cast<ToolGuardTest&>(t);
       ASSERT_EQ(chown(test.Tool().c_str(), 0, kOtherUser), 0);
       ASSERT_EQ(chmod(test.Tool().c_str(), 0775), 0);
     },
     false},
    {"ToolAnAclLetsAnotherUserWrite", "C:\\DBP\\Compiler",
     [](PosixRootTest& t) {
       auto& test = static_cast<ToolGuardTest&>(t);
       test.GiveWriteByAcl(test.Tool());
     },
     false},
    {"FolderAnAclLetsAnotherUserWrite", "C:\\DBP\\Compiler",
     [](PosixRootTest& t) {
       static_cast<ToolGuardTest&>(t).GiveWriteByAcl(t.drive + "/DBP/Compiler");
     },
     false},
    {"FolderOfAnotherUser", "C:\\DBP\\Compiler",
     [](PosixRootTest& t) {
       static_cast<ToolGuardTest&>(t).Give(t.drive + "/DBP/Compiler");
     },
     false},
    {"FolderOthersMayWrite", "C:\\DBP\\Compiler",
     [](PosixRootTest& t) {
       ASSERT_EQ(chmod((t.drive + "/DBP/Compiler").c_str(), 0777), 0);
     },
     false},
    {"ToolIsALinkOfRoots", "C:\\DBP\\Compiler",
     [](PosixRootTest& t) {
       auto& test = static_cast<ToolGuardTest&>(t);
       ASSERT_EQ(std::rename(test.Tool().c_str(),
                             (t.drive + "/DBP/real.exe").c_str()),
                 0);
       ASSERT_EQ(symlink("../real.exe", test.Tool().c_str()), 0);
     },
     false},
    {"FolderLinkOfAnotherUserOnThePath", "C:\\Link\\Compiler",
     [](PosixRootTest& t) {
       auto& test = static_cast<ToolGuardTest&>(t);
       ASSERT_EQ(symlink("DBP", (t.drive + "/Link").c_str()), 0);
       test.Give(t.drive + "/Link");
     },
     false},
    {"DriveLinkOfAnotherUser", "D:\\DBP\\Compiler",
     [](PosixRootTest& t) {
       auto& test = static_cast<ToolGuardTest&>(t);
       const std::string d = t.box + "/prefix/dosdevices/d:";
       ASSERT_EQ(symlink("../../drive_c", d.c_str()), 0);
       test.Give(d);
     },
     false},
};

TEST_P(ToolGuardTest, RunsOnlyWhatNoOtherUserControls) {
  const ToolRow& row = GetParam();
  MakeFolder(drive + "/DBP");
  MakeFolder(drive + "/DBP/Compiler");
  ASSERT_TRUE(WriteProgram(Tool(), "#!/bin/sh\necho ran > '" + Mark() + "'\n"));
  row.change(*this);
  {
    const testing_users::CurrentFolderKept back;
    platform::SetLastError(0);
    const bool allowed = platform::CheckToolOwner(row.folder, "TGCOnline.exe");
    EXPECT_EQ(allowed, row.runs);
    EXPECT_EQ(platform::GetLastError(), row.runs ? 0u : 5u);
    if (allowed && platform::ChangeFolder(row.folder)) {
      platform::System("TGCOnline.exe");
    }
    // The same refusal when the folder is changed to and the tool run
    // without the check.
    if (!row.runs && platform::ChangeFolder(row.folder)) {
      platform::System("TGCOnline.exe");
    }
  }
  EXPECT_EQ(Exists(Mark()), row.runs);
}

INSTANTIATE_TEST_SUITE_P(Rows, ToolGuardTest, ::testing::ValuesIn(kToolRows),
                         [](const auto& info) { return info.param.name; });

// Made current, the tool's folder is held: renaming a folder above it and
// putting another user's tool in its place before the run changes nothing.
TEST_F(PosixRootTest, ToolFolderRenamedAfterTheChangeRunsRootsTool) {
  MakeFolder(drive + "/DBP");
  MakeFolder(drive + "/DBP/Compiler");
  const std::string mark = temp.path() + "/ran";
  const std::string tool = drive + "/DBP/Compiler/TGCOnline.exe";
  ASSERT_TRUE(WriteProgram(tool, "#!/bin/sh\necho ours > '" + mark + "'\n"));
  {
    const testing_users::CurrentFolderKept back;
    ASSERT_TRUE(platform::CheckToolOwner("C:\\DBP\\Compiler", "TGCOnline.exe"));
    ASSERT_TRUE(platform::ChangeFolder("C:\\DBP\\Compiler"));
    Rename(drive + "/DBP", drive + "/Old");
    MakeFolder(drive + "/DBP");
    MakeFolder(drive + "/DBP/Compiler");
    ASSERT_TRUE(
        WriteProgram(tool, "#!/bin/sh\necho theirs > '" + mark + "'\n"));
    Own(drive + "/DBP");
    platform::System("TGCOnline.exe");
  }
  EXPECT_EQ(ReadFile(mark), "ours\n");
}

// A chain of root's links with one of the other user's inside a link's
// target: Help\widget.html is root's link to other/L/manual.html, L the
// other user's link to a folder of root's where manual.html is root's link
// to a secret file. Every folder of every target is walked: refused with 5,
// the secret untouched.
TEST_F(PosixRootTest, ForeignLinkInsideALinksTargetIsNotFollowed) {
  const std::string x = temp.path() + "/x";
  MakeFolder(x);
  MakeFolder(x + "/secret");
  WriteFile(x + "/secret/passwd", "secret");
  MakeFolder(x + "/roots");
  ASSERT_EQ(symlink((x + "/secret/passwd").c_str(),
                    (x + "/roots/manual.html").c_str()),
            0);
  MakeFolder(x + "/other");
  ASSERT_EQ(symlink("../roots", (x + "/other/L").c_str()), 0);
  ASSERT_EQ(lchown((x + "/other/L").c_str(), kOtherUser, kOtherUser), 0);
  MakeFolder(drive + "/Help");
  const std::string widget = drive + "/Help/widget.html";
  ASSERT_EQ(symlink((x + "/other/L/manual.html").c_str(), widget.c_str()), 0);
  EXPECT_FALSE(platform::CopyFileA(source.c_str(), "C:\\Help\\widget.html"));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  EXPECT_EQ(ReadFile(x + "/secret/passwd"), "secret");
  // The same chain as a source: root does not read the secret into a place
  // the other user can read.
  EXPECT_FALSE(platform::CopyFileA("C:\\Help\\widget.html",
                                   (temp.path() + "/copy").c_str()));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  EXPECT_FALSE(Exists(temp.path() + "/copy"));
  // Root's own chain, the other user's link taken out, is written through.
  ASSERT_EQ(unlink((x + "/other/L").c_str()), 0);
  ASSERT_EQ(symlink("../roots", (x + "/other/L").c_str()), 0);
  EXPECT_TRUE(platform::CopyFileA(source.c_str(), "C:\\Help\\widget.html"));
  EXPECT_EQ(ReadFile(x + "/secret/passwd"), "new");
}

// A source reached through a folder link of the other user's is refused.
TEST_F(PosixRootTest, SourceThroughAForeignLinkIsRefused) {
  const std::string secret = temp.path() + "/secret";
  MakeFolder(secret);
  WriteFile(secret + "/key", "secret");
  MakeFolder(drive + "/Product");
  ASSERT_EQ(symlink(secret.c_str(), (drive + "/Product/Lib").c_str()), 0);
  ASSERT_EQ(lchown((drive + "/Product/Lib").c_str(), kOtherUser, kOtherUser),
            0);
  MakeFolder(drive + "/Out");
  EXPECT_FALSE(platform::CopyFileA("C:\\Product\\Lib\\key", "C:\\Out\\key"));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  EXPECT_FALSE(Exists(drive + "/Out/key"));
  ASSERT_EQ(lchown((drive + "/Product/Lib").c_str(), 0, 0), 0);
  EXPECT_TRUE(platform::CopyFileA("C:\\Product\\Lib\\key", "C:\\Out\\key"));
  EXPECT_EQ(ReadFile(drive + "/Out/key"), "secret");
}

}  // namespace
