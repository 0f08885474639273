// The POSIX layer against another program's changes between two calls, and
// destination names that are symbolic links: every call acts on what its
// path names at the moment of the call, as Windows (and Wine) resolve each
// path afresh.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "temp_folder.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

bool IsLink(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Public, so that the rows below can build their trees with it.
class PosixChangesTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = temp_.path();
    drive_ = root_ + "/drive_c";
    mkdir((root_ + "/prefix").c_str(), 0777);
    mkdir((root_ + "/prefix/dosdevices").c_str(), 0777);
    mkdir(drive_.c_str(), 0777);
    symlink("../../drive_c", (root_ + "/prefix/dosdevices/c:").c_str());
    setenv("WINEPREFIX", (root_ + "/prefix").c_str(), 1);
    source_ = root_ + "/n.dll";
    Write(source_, "new");
  }

  void Folder(const std::string& relative) {
    ASSERT_EQ(mkdir((drive_ + "/" + relative).c_str(), 0777), 0) << relative;
  }
  void Link(const std::string& target, const std::string& relative) {
    ASSERT_EQ(symlink(target.c_str(), (drive_ + "/" + relative).c_str()), 0);
  }
  void Rename(const std::string& from, const std::string& to) {
    ASSERT_EQ(
        std::rename((drive_ + "/" + from).c_str(), (drive_ + "/" + to).c_str()),
        0);
  }
  bool CopyTo(const std::string& destination) {
    return platform::CopyFileA(source_.c_str(), destination.c_str());
  }

  testing_temp::TempFolder temp_{"posix-changes"};
  std::string root_;
  std::string drive_;
  std::string source_;
};

// A change another program makes between two calls (the DarkBASIC Pro tool
// switching versions, say); the second call must land where the path
// points after it.
struct PathChange {
  const char* name;
  std::function<void(PosixChangesTest&)> before;  // trees, then a first call
  std::function<void(PosixChangesTest&)> change;
  const char* destination;  // of the second copy, of n.dll
  const char* lands;        // where its content must be, below drive_c
  const char* notIn;        // where it must not be
};

void PrintTo(const PathChange& row, std::ostream* out) { *out << row.name; }

class PathChangeTest : public PosixChangesTest,
                       public ::testing::WithParamInterface<PathChange> {};

TEST_P(PathChangeTest, NextCallLandsWhereThePathPointsNow) {
  const PathChange& row = GetParam();
  row.before(*this);
  row.change(*this);
  ASSERT_TRUE(CopyTo(row.destination)) << platform::GetLastError();
  EXPECT_EQ(Read(drive_ + "/" + row.lands), "new");
  EXPECT_FALSE(Exists(drive_ + "/" + row.notIn));
}

const PathChange kPathChanges[] = {
    {"LinkSwitchedByRenameOntoItsName",
     [](PosixChangesTest& t) {
       t.Folder("DBPro1");
       t.Folder("DBPro1/sub");
       t.Folder("DBPro2");
       t.Folder("DBPro2/sub");
       Write(t.drive_ + "/DBPro2/sub/N.DLL", "theirs");
       t.Link("DBPro1", "DBPro");
       ASSERT_TRUE(t.CopyTo("C:\\DBPro\\sub\\first.dll"));
     },
     [](PosixChangesTest& t) {
       t.Link("DBPro2", "switch");
       t.Rename("switch", "DBPro");
     },
     "C:\\DBPro\\sub\\n.dll", "DBPro2/sub/N.DLL", "DBPro1/sub/n.dll"},
    {"EmptyFolderRenamedOver",
     [](PosixChangesTest& t) {
       t.Folder("Out");
       t.Folder("Out/sub");
       ASSERT_TRUE(t.CopyTo("C:\\Out\\sub\\first.dll"));
       ASSERT_EQ(unlink((t.drive_ + "/Out/sub/first.dll").c_str()), 0);
     },
     [](PosixChangesTest& t) {
       t.Folder("fresh");
       Write(t.drive_ + "/fresh/N.DLL", "theirs");
       t.Rename("fresh", "Out/sub");
     },
     "C:\\Out\\sub\\n.dll", "Out/sub/N.DLL", "Out/sub/n.dll"},
    {"FolderAboveLinkTargetMovedAndMadeAgain",
     [](PosixChangesTest& t) {
       t.Folder("apps");
       t.Folder("apps/v1");
       t.Folder("apps/v1/DBPro");
       t.Link("apps/v1/DBPro", "DBPro");
       ASSERT_TRUE(t.CopyTo("C:\\DBPro\\first.dll"));
     },
     [](PosixChangesTest& t) {
       t.Rename("apps", "apps-old");
       t.Folder("apps");
       t.Folder("apps/v1");
       t.Folder("apps/v1/DBPro");
       ASSERT_TRUE(platform::CreateDirectoryA("C:\\DBPro\\Assemblies"));
     },
     "C:\\DBPro\\Assemblies\\n.dll", "apps/v1/DBPro/Assemblies/n.dll",
     "apps-old/v1/DBPro/Assemblies"},
    {"CaseMatchedFolderRenamedAway",
     [](PosixChangesTest& t) {
       t.Folder("Tools");
       t.Folder("Tools/bin");
       ASSERT_TRUE(t.CopyTo("C:\\TOOLS\\BIN\\first.dll"));
     },
     [](PosixChangesTest& t) {
       t.Rename("Tools", "Tools-old");
       t.Folder("tools");
       t.Folder("tools/Bin");
     },
     "C:\\TOOLS\\BIN\\n.dll", "tools/Bin/n.dll", "Tools-old/bin/n.dll"},
};

INSTANTIATE_TEST_SUITE_P(Rows, PathChangeTest,
                         ::testing::ValuesIn(kPathChanges),
                         [](const auto& info) { return info.param.name; });

// A destination name that is a symbolic link is written through, as
// Windows and Wine write through it: the link stays and what it leads to
// gets the new content; a link to nothing gets its target made.
struct LinkRow {
  const char* name;
  std::vector<std::pair<const char*, const char*>> links;  // name, target
  std::vector<std::pair<const char*, const char*>> files;  // name, content
  const char* destination;
  const char* lands;  // below drive_c/Net
};

void PrintTo(const LinkRow& row, std::ostream* out) { *out << row.name; }

class DestinationLinkTest : public PosixChangesTest,
                            public ::testing::WithParamInterface<LinkRow> {};

TEST_P(DestinationLinkTest, WrittenThroughTheLink) {
  const LinkRow& row = GetParam();
  Folder("Net");
  Folder("Elsewhere");
  for (const auto& [name, content] : row.files) {
    Write(drive_ + "/" + name, content);
  }
  for (const auto& [name, target] : row.links) {
    std::string to = target;
    if (to.rfind("$DRIVE", 0) == 0) to = drive_ + to.substr(6);
    Link(to, name);
  }
  ASSERT_TRUE(CopyTo(row.destination)) << platform::GetLastError();
  EXPECT_EQ(Read(drive_ + "/" + row.lands), "new");
  for (const auto& [name, target] : row.links) {
    EXPECT_TRUE(IsLink(drive_ + "/" + name)) << name << " is no longer a link";
  }
}

const LinkRow kLinkRows[] = {
    {"LinkToAFileBesideIt",
     {{"Net/x.dll", "real.dll"}},
     {{"Net/real.dll", "old"}},
     "C:\\Net\\x.dll",
     "Net/real.dll"},
    {"ChainOfLinks",
     {{"Net/x.dll", "y.dll"}, {"Net/y.dll", "../Elsewhere/real.dll"}},
     {{"Elsewhere/real.dll", "old"}},
     "C:\\Net\\x.dll",
     "Elsewhere/real.dll"},
    {"AbsoluteLinkToAnotherFolder",
     {{"Net/x.dll", "$DRIVE/Elsewhere/real.dll"}},
     {{"Elsewhere/real.dll", "old"}},
     "C:\\Net\\x.dll",
     "Elsewhere/real.dll"},
    {"LinkToNothingGetsItsTargetMade",
     {{"Net/x.dll", "../Elsewhere/made.dll"}},
     {},
     "C:\\Net\\x.dll",
     "Elsewhere/made.dll"},
    {"LinkFoundInOtherCase",
     {{"Net/X.DLL", "real.dll"}},
     {{"Net/real.dll", "old"}},
     "C:\\Net\\x.dll",
     "Net/real.dll"},
};

INSTANTIATE_TEST_SUITE_P(Rows, DestinationLinkTest,
                         ::testing::ValuesIn(kLinkRows),
                         [](const auto& info) { return info.param.name; });

// What a link leads to decides whether it may be written: a folder is
// access denied, the source itself a sharing violation, a loop 1921.
TEST_F(PosixChangesTest, DestinationLinkFailures) {
  Folder("Net");
  Folder("Net/folder");
  Link("folder", "Net/to-folder.dll");
  Link(source_, "Net/to-source.dll");
  Link("loop.dll", "Net/loop.dll");
  const struct {
    const char* destination;
    uint32_t code;
  } rows[] = {{"C:\\Net\\to-folder.dll", platform::kErrorAccessDenied},
              {"C:\\Net\\to-source.dll", platform::kErrorSharingViolation},
              {"C:\\Net\\loop.dll", platform::kErrorCantResolveFilename}};
  for (const auto& row : rows) {
    EXPECT_FALSE(CopyTo(row.destination)) << row.destination;
    EXPECT_EQ(platform::GetLastError(), row.code) << row.destination;
  }
  EXPECT_EQ(Read(source_), "new");
  EXPECT_TRUE(IsLink(drive_ + "/Net/to-source.dll"));
}

// The new content replaces the file as a whole, so another hard link to the
// old file keeps the old content (Wine writes in place; see
// WINE_DIFFERENCES.md).
TEST_F(PosixChangesTest, HardLinkToAReplacedFileKeepsTheOldContent) {
  Folder("Net");
  Write(drive_ + "/Net/n.dll", "old");
  ASSERT_EQ(link((drive_ + "/Net/n.dll").c_str(),
                 (drive_ + "/Net/other-name.dll").c_str()),
            0);
  ASSERT_TRUE(CopyTo("C:\\Net\\n.dll"));
  EXPECT_EQ(Read(drive_ + "/Net/n.dll"), "new");
  EXPECT_EQ(Read(drive_ + "/Net/other-name.dll"), "old");
}

}  // namespace
