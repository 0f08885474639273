// The POSIX layer against another program's changes between two calls, and
// destination names that are symbolic links: every call acts on what its
// path names at the moment of the call, as Windows (and Wine) resolve each
// path afresh.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "call_table.h"
#include "platform/platform.h"
#include "platform/posix/layer.h"
#include "platform/posix/path_roots.h"
#include "platform/posix/system_calls.h"
#include "process.h"
#include "sandbox_prefix.h"

namespace {

using testing_process::Exists;
using testing_process::Names;
using testing_process::ReadFile;
using testing_process::WriteFile;

bool IsLink(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Public, so that the rows below can build their trees with it.
class PosixChangesTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = sandbox_.root();
    drive_ = sandbox_.drive();
    ASSERT_TRUE(sandbox_.made());
    sandbox_.Use();
    source_ = root_ + "/n.dll";
    WriteFile(source_, "new");
    // The usual mask, the same for every test of this process: the layer
    // reads it once.
    umask(022);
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

  testing_sandbox::SandboxPrefix sandbox_{"posix-changes"};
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

// Each row runs twice: as the layer runs, where a folder's first listing
// serves one call and a second call reads it again, and with every listing
// watched from the first, so that the listings the watch keeps current are
// held to the same changes.
class PathChangeTest
    : public PosixChangesTest,
      public ::testing::WithParamInterface<std::tuple<PathChange, bool>> {};

TEST_P(PathChangeTest, NextCallLandsWhereThePathPointsNow) {
  const PathChange& row = std::get<0>(GetParam());
  if (std::get<1>(GetParam())) {
    platform::posix::Options options =
        platform::posix::Options::FromEnvironment();
    options.watchFirstListing = true;
    platform::posix::StartLayer(options);
  }
  row.before(*this);
  row.change(*this);
  ASSERT_TRUE(CopyTo(row.destination)) << platform::GetLastError();
  EXPECT_EQ(ReadFile(drive_ + "/" + row.lands), "new");
  EXPECT_FALSE(Exists(drive_ + "/" + row.notIn));
}

const PathChange kPathChanges[] = {
    {"LinkSwitchedByRenameOntoItsName",
     [](PosixChangesTest& t) {
       t.Folder("DBPro1");
       t.Folder("DBPro1/sub");
       t.Folder("DBPro2");
       t.Folder("DBPro2/sub");
       WriteFile(t.drive_ + "/DBPro2/sub/N.DLL", "theirs");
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
       WriteFile(t.drive_ + "/fresh/N.DLL", "theirs");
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
    {"CaseVariantDeleted",
     [](PosixChangesTest& t) {
       t.Folder("Out");
       WriteFile(t.drive_ + "/Out/N.DLL", "theirs");
       ASSERT_TRUE(t.CopyTo("C:\\Out\\n.dll"));
     },
     [](PosixChangesTest& t) {
       ASSERT_EQ(unlink((t.drive_ + "/Out/N.DLL").c_str()), 0);
     },
     "C:\\Out\\n.dll", "Out/n.dll", "Out/N.DLL"},
    {"FileRenamedIntoTheFolder",
     [](PosixChangesTest& t) {
       t.Folder("Out");
       t.Folder("Else");
       WriteFile(t.drive_ + "/Out/A.DLL", "theirs");
       ASSERT_TRUE(t.CopyTo("C:\\Out\\a.dll"));
     },
     [](PosixChangesTest& t) {
       WriteFile(t.drive_ + "/Else/N.DLL", "theirs");
       t.Rename("Else/N.DLL", "Out/N.DLL");
     },
     "C:\\Out\\n.dll", "Out/N.DLL", "Out/n.dll"},
    {"FolderWithSubFoldersInUseRenamedAway",
     [](PosixChangesTest& t) {
       t.Folder("Tools");
       t.Folder("Tools/bin");
       t.Folder("Tools/bin/deep");
       ASSERT_TRUE(t.CopyTo("C:\\Tools\\bin\\deep\\first.dll"));
       ASSERT_TRUE(t.CopyTo("C:\\Tools\\bin\\second.dll"));
     },
     [](PosixChangesTest& t) {
       t.Rename("Tools", "Tools-old");
       t.Folder("Tools");
       t.Folder("Tools/bin");
       t.Folder("Tools/bin/deep");
     },
     "C:\\Tools\\bin\\deep\\n.dll", "Tools/bin/deep/n.dll",
     "Tools-old/bin/deep/n.dll"},
    {"NewExactSpellingBesideACaseMatch",
     [](PosixChangesTest& t) {
       t.Folder("Out");
       t.Folder("Out/Sub");
       ASSERT_TRUE(t.CopyTo("C:\\Out\\sub\\first.dll"));
     },
     [](PosixChangesTest& t) { t.Folder("Out/sub"); }, "C:\\Out\\sub\\n.dll",
     "Out/sub/n.dll", "Out/Sub/n.dll"},
    // A folder this process made is first asked for names through a
    // listing: what another program puts in it meanwhile is in that listing.
    {"NameInOtherCaseInAFolderJustMade",
     [](PosixChangesTest& t) {
       t.Folder("Out");
       ASSERT_TRUE(platform::CreateDirectoryA("C:\\Out\\New"));
     },
     [](PosixChangesTest& t) {
       WriteFile(t.drive_ + "/Out/New/N.DLL", "theirs");
     },
     "C:\\Out\\New\\n.dll", "Out/New/N.DLL", "Out/New/n.dll"},
    {"FolderJustMadeReplacedByAnotherProgramsFolder",
     [](PosixChangesTest& t) {
       t.Folder("Out");
       ASSERT_TRUE(platform::CreateDirectoryA("C:\\Out\\New"));
       ASSERT_TRUE(platform::CreateDirectoryA("C:\\Out\\New\\Sub"));
     },
     [](PosixChangesTest& t) {
       t.Rename("Out/New", "New-old");
       t.Folder("fresh");
       t.Folder("fresh/SUB");
       WriteFile(t.drive_ + "/fresh/SUB/N.DLL", "theirs");
       t.Rename("fresh", "Out/New");
     },
     "C:\\Out\\New\\Sub\\n.dll", "Out/New/SUB/N.DLL", "New-old/Sub/n.dll"},
    // A search reads a folder once and keeps nothing of it.
    {"SearchedFolderReplaced",
     [](PosixChangesTest& t) {
       t.Folder("Out");
       WriteFile(t.drive_ + "/Out/a.dll", "a");
       platform::FindDataA entry;
       const platform::FindHandle search =
           platform::FindFirstFileA("C:\\Out\\*", &entry);
       ASSERT_NE(search, nullptr);
       platform::FindClose(search);
     },
     [](PosixChangesTest& t) {
       t.Rename("Out", "Out-old");
       t.Folder("Out");
       WriteFile(t.drive_ + "/Out/N.DLL", "theirs");
     },
     "C:\\Out\\n.dll", "Out/N.DLL", "Out-old/n.dll"},
};

INSTANTIATE_TEST_SUITE_P(Rows, PathChangeTest,
                         ::testing::Combine(::testing::ValuesIn(kPathChanges),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Watched" : "");
                         });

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
    WriteFile(drive_ + "/" + name, content);
  }
  for (const auto& [name, target] : row.links) {
    std::string to = target;
    if (to.rfind("$DRIVE", 0) == 0) to = drive_ + to.substr(6);
    Link(to, name);
  }
  ASSERT_TRUE(CopyTo(row.destination)) << platform::GetLastError();
  EXPECT_EQ(ReadFile(drive_ + "/" + row.lands), "new");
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
    // Each link's target is read from the link's own folder.
    {"RelativeTargetThroughAnotherFolder",
     {{"Net/x.dll", "../Elsewhere/inner/y.dll"},
      {"Elsewhere/inner/y.dll", "real.dll"}},
     {{"Elsewhere/inner/real.dll", "old"}},
     "C:\\Net\\x.dll",
     "Elsewhere/inner/real.dll"},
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
  EXPECT_EQ(ReadFile(source_), "new");
  EXPECT_TRUE(IsLink(drive_ + "/Net/to-source.dll"));
}

// A chain of links is followed as far as the system follows one in a path
// (40 links); one link more is too many (1921).
TEST_F(PosixChangesTest, ChainOfFortyLinksIsFollowedAndFortyOneIsNot) {
  Folder("Net");
  WriteFile(drive_ + "/Net/real.dll", "old");
  for (int i = 0; i < 41; ++i) {
    const std::string next =
        i == 0 ? "real.dll" : "link" + std::to_string(i - 1) + ".dll";
    Link(next, "Net/link" + std::to_string(i) + ".dll");
  }
  // link39 leads through 40 links (itself included) to real.dll.
  ASSERT_TRUE(CopyTo("C:\\Net\\link39.dll")) << platform::GetLastError();
  EXPECT_EQ(ReadFile(drive_ + "/Net/real.dll"), "new");
  WriteFile(drive_ + "/Net/real.dll", "old");
  EXPECT_FALSE(CopyTo("C:\\Net\\link40.dll"));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorCantResolveFilename);
  EXPECT_EQ(ReadFile(drive_ + "/Net/real.dll"), "old");
  EXPECT_TRUE(IsLink(drive_ + "/Net/link40.dll"));
}

// The destination's folder removed by another program between the
// anonymous file made in it and its link under the name: a missing path
// (3), and the way of linking through the descriptor stays on for the next
// copies, since only a refusal of the way itself turns it off.
std::string gRemovedAtLink;
int gLinksThroughDescriptor = 0;
int RemovingLinkat(int fromFolder, const char* from, int toFolder,
                   const char* to, int flags) {
  if (!gRemovedAtLink.empty()) {
    rmdir(gRemovedAtLink.c_str());
    gRemovedAtLink.clear();
  }
  if ((flags & AT_EMPTY_PATH) != 0) ++gLinksThroughDescriptor;
  return platform::posix::RealCalls().linkat(fromFolder, from, toFolder, to,
                                             flags);
}

TEST_F(PosixChangesTest, FolderGoneBeforeTheLinkIsAMissingPath) {
  Folder("Gone");
  Folder("Stays");
  gRemovedAtLink = drive_ + "/Gone";
  gLinksThroughDescriptor = 0;
  int before = 0;
  {
    testing_calls::ReplacedCalls calls;
    calls.Replace<&platform::posix::SystemCalls::linkat>(RemovingLinkat);
    EXPECT_FALSE(CopyTo("C:\\Gone\\n.dll"));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorPathNotFound);
    EXPECT_FALSE(Exists(drive_ + "/Gone"));
    before = gLinksThroughDescriptor;
    EXPECT_TRUE(CopyTo("C:\\Stays\\n.dll"));
    EXPECT_TRUE(CopyTo("C:\\Stays\\m.dll"));
  }
  EXPECT_EQ(ReadFile(drive_ + "/Stays/m.dll"), "new");
  // Linked in through the descriptor again, where the file system takes
  // anonymous files at all.
  if (before > 0) {
    EXPECT_EQ(gLinksThroughDescriptor, before + 2);
  }
}

// Another program makes a link under a new file's name between its look-up
// and the link of the new content: the copy writes through that link, as
// through any destination link, and does not replace it.
std::string gLinkMadeAt;
std::string gLinkTarget;
bool gLinkMade = false;
int LinkMakingLinkat(int fromFolder, const char* from, int toFolder,
                     const char* to, int flags) {
  if (!gLinkMadeAt.empty()) {
    gLinkMade = symlink(gLinkTarget.c_str(), gLinkMadeAt.c_str()) == 0;
    gLinkMadeAt.clear();
  }
  return platform::posix::RealCalls().linkat(fromFolder, from, toFolder, to,
                                             flags);
}

// Both ways of following a destination link: by its path, as a plain
// user's run does, and through own links only, as a run as root does.
TEST_F(PosixChangesTest, LinkMadeUnderANewNameMeanwhileIsWrittenThrough) {
  Folder("Net");
  Folder("Elsewhere");
  for (const bool ownLinksOnly : {false, true}) {
    SCOPED_TRACE(ownLinksOnly ? "through own links only" : "by path");
    platform::posix::Options options =
        platform::posix::Options::FromEnvironment();
    options.refuseForeignLinks = ownLinksOnly;
    platform::posix::StartLayer(options);
    const std::string n = ownLinksOnly ? "1" : "0";
    WriteFile(drive_ + "/Elsewhere/real" + n + ".dll", "old");
    gLinkMadeAt = drive_ + "/Net/x" + n + ".dll";
    gLinkTarget = "../Elsewhere/real" + n + ".dll";
    gLinkMade = false;
    bool copied = false;
    bool renamed = false;
    {
      testing_calls::ReplacedCalls calls;
      calls.Replace<&platform::posix::SystemCalls::linkat>(LinkMakingLinkat);
      calls.Count<&platform::posix::SystemCalls::renameat>();
      copied = CopyTo("C:\\Net\\x" + n + ".dll");
      renamed =
          testing_calls::CallsOf<&platform::posix::SystemCalls::renameat>() > 0;
    }
    // Written under a named temporary instead, renamed into place.
    if (!gLinkMadeAt.empty() && renamed) {
      GTEST_SKIP() << "no anonymous files here";
    }
    ASSERT_TRUE(gLinkMade);
    EXPECT_TRUE(copied) << platform::GetLastError();
    EXPECT_TRUE(IsLink(drive_ + "/Net/x" + n + ".dll"));
    EXPECT_EQ(ReadFile(drive_ + "/Elsewhere/real" + n + ".dll"), "new");
  }
  EXPECT_EQ(Names(drive_ + "/Net"),
            (std::vector<std::string>{"x0.dll", "x1.dll"}));
}

// A run as root follows no link that another user owns on the way to a
// destination, wherever on the path it stands: that user could point it at
// any file or folder of the system. The step fails with 5 and nothing the
// link leads to is touched; links root owns are still written through
// (the rows above).
struct ForeignLinkRow {
  const char* name;
  const char* link;    // below drive_c, owned by another user
  const char* target;  // what it leads to ($OUTSIDE: a folder of root's)
  const char* destination;
  bool folderStep;  // CreateDirectoryA instead of CopyFileA
};

void PrintTo(const ForeignLinkRow& row, std::ostream* out) { *out << row.name; }

class ForeignLinkTest : public PosixChangesTest,
                        public ::testing::WithParamInterface<ForeignLinkRow> {};

TEST_P(ForeignLinkTest, NotFollowedByRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "only root refuses other users' links";
  const ForeignLinkRow& row = GetParam();
  const std::string outside = root_ + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  WriteFile(outside + "/existing.lib", "root's own");
  Folder("VC");
  Folder("VC/include");
  Folder("Real");
  std::string target = row.target;
  if (target.rfind("$OUTSIDE", 0) == 0) target = outside + target.substr(8);
  Link(target, row.link);
  ASSERT_EQ(lchown((drive_ + "/" + row.link).c_str(), 4321, 4321), 0);
  const bool done = row.folderStep ? platform::CreateDirectoryA(row.destination)
                                   : CopyTo(row.destination);
  EXPECT_FALSE(done);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  EXPECT_EQ(Names(outside), std::vector<std::string>{"existing.lib"});
  EXPECT_EQ(ReadFile(outside + "/existing.lib"), "root's own");
  EXPECT_TRUE(Names(drive_ + "/Real").empty());
}

const ForeignLinkRow kForeignLinkRows[] = {
    {"FileLinkToAMissingFile", "VC/include/widget.lib", "$OUTSIDE/made.lib",
     "C:\\VC\\include\\widget.lib", false},
    {"FileLinkToAnExistingFile", "VC/include/widget.lib",
     "$OUTSIDE/existing.lib", "C:\\VC\\include\\widget.lib", false},
    {"FolderLinkOnThePath", "VC/include/widget", "$OUTSIDE",
     "C:\\VC\\include\\widget\\widget.h", false},
    {"FolderLinkAboveANewFolder", "VC/include/widget", "$OUTSIDE",
     "C:\\VC\\include\\widget\\detail", true},
    {"FolderLinkHigherUp", "Env", "$OUTSIDE", "C:\\Env\\include.h", false},
    {"FolderLinkToAFolderOfTheDrive", "VC/include/widget", "../../Real",
     "C:\\VC\\include\\widget\\widget.h", false},
};

INSTANTIATE_TEST_SUITE_P(Rows, ForeignLinkTest,
                         ::testing::ValuesIn(kForeignLinkRows),
                         [](const auto& info) { return info.param.name; });

// A chain of links that root owns, with one of another user's in it.
TEST_F(PosixChangesTest, ForeignLinkInAChainNotFollowedByRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "only root refuses other users' links";
  Folder("Net");
  Folder("Elsewhere");
  WriteFile(drive_ + "/Elsewhere/real.dll", "old");
  Link("y.dll", "Net/x.dll");
  Link("../Elsewhere/real.dll", "Net/y.dll");
  ASSERT_EQ(lchown((drive_ + "/Net/y.dll").c_str(), 4321, 4321), 0);
  EXPECT_FALSE(CopyTo("C:\\Net\\x.dll"));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  EXPECT_EQ(ReadFile(drive_ + "/Elsewhere/real.dll"), "old");
  // A link of root's own that leads through a folder link of another user.
  Folder("Deep");
  Link("../Elsewhere", "Deep/via");
  ASSERT_EQ(lchown((drive_ + "/Deep/via").c_str(), 4321, 4321), 0);
  Link("../Deep/via/real.dll", "Net/z.dll");
  EXPECT_FALSE(CopyTo("C:\\Net\\z.dll"));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
  EXPECT_EQ(ReadFile(drive_ + "/Elsewhere/real.dll"), "old");
}

// Where links of other users are refused, a folder named in other case is
// found one component at a time, so that the kernel meets one link in each
// look-up; the walk that checks the links counts them over the whole path,
// as the kernel counts them over an exact spelling: the two spellings go
// through as many links and fail (1921) at the same count.
TEST_F(PosixChangesTest, LinksThroughAFolderInOtherCaseCountedAsTheKernelDoes) {
  Folder("Net");
  Link(".", "Net/a");
  platform::posix::Options options =
      platform::posix::Options::FromEnvironment();
  options.refuseForeignLinks = true;
  bool passed = false;
  bool refused = false;
  for (int links = 36; links <= 42; ++links) {
    std::string below;
    for (int i = 0; i < links; ++i) below += "\\a";
    // Each copy on a layer of its own: a folder once found through own
    // links is remembered, however it is reached later.
    platform::posix::StartLayer(options);
    const bool exact = CopyTo("C:\\Net" + below + "\\n.dll");
    const uint32_t exactCode = platform::GetLastError();
    platform::posix::StartLayer(options);
    const bool other = CopyTo("C:\\NET" + below + "\\n.dll");
    const uint32_t otherCode = platform::GetLastError();
    EXPECT_EQ(other, exact) << links << " links";
    if (!exact) {
      EXPECT_EQ(exactCode, platform::kErrorCantResolveFilename) << links;
      EXPECT_EQ(otherCode, exactCode) << links << " links";
    }
    passed = passed || exact;
    refused = refused || !exact;
  }
  EXPECT_TRUE(passed && refused) << "the kernel's limit lies outside the rows";
}

// The new content replaces the file as a whole, so another hard link to the
// old file keeps the old content (Wine writes in place; see
// WINE_DIFFERENCES.md).
TEST_F(PosixChangesTest, HardLinkToAReplacedFileKeepsTheOldContent) {
  Folder("Net");
  WriteFile(drive_ + "/Net/n.dll", "old");
  ASSERT_EQ(link((drive_ + "/Net/n.dll").c_str(),
                 (drive_ + "/Net/other-name.dll").c_str()),
            0);
  ASSERT_TRUE(CopyTo("C:\\Net\\n.dll"));
  EXPECT_EQ(ReadFile(drive_ + "/Net/n.dll"), "new");
  EXPECT_EQ(ReadFile(drive_ + "/Net/other-name.dll"), "old");
}

// Another program deletes half of a folder of 400 names between two runs of
// copies: every name left is still found in other case and replaced, every
// name gone is made anew in the spelling given.
TEST_F(PosixChangesTest, HalfOfAFolderOf400NamesDeleted) {
  Folder("Out");
  char name[16];
  for (int k = 0; k < 400; ++k) {
    std::snprintf(name, sizeof name, "F%03d.DLL", k);
    WriteFile(drive_ + "/Out/" + name, "old");
  }
  ASSERT_TRUE(CopyTo("C:\\Out\\f000.dll"));  // a listing is now held
  for (int k = 1; k < 400; k += 2) {
    std::snprintf(name, sizeof name, "F%03d.DLL", k);
    ASSERT_EQ(unlink((drive_ + "/Out/" + name).c_str()), 0);
  }
  for (int k = 0; k < 400; ++k) {
    std::snprintf(name, sizeof name, "C:\\Out\\f%03d.dll", k);
    ASSERT_TRUE(CopyTo(name)) << name;
  }
  std::vector<std::string> expected;
  for (int k = 0; k < 400; ++k) {
    std::snprintf(name, sizeof name, k % 2 ? "f%03d.dll" : "F%03d.DLL", k);
    expected.push_back(name);
    EXPECT_EQ(ReadFile(drive_ + "/Out/" + name), "new") << name;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(drive_ + "/Out"), expected);
}

const std::vector<std::string> kVariants = {"N.dll", "N.DLL", "n.DLL", "n.Dll",
                                            "n.dll"};

// The names in `folder` that match `name` without regard to case, in the
// order the system lists them.
std::vector<std::string> ListedOrder(const std::string& folder,
                                     const std::string& name) {
  std::vector<std::string> order;
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return order;
  while (const dirent* entry = readdir(listing)) {
    if (strcasecmp(entry->d_name, name.c_str()) == 0) {
      order.push_back(entry->d_name);
    }
  }
  closedir(listing);
  return order;
}

// Which existing name a destination spelled in other letter case replaces:
// the exact spelling when it exists, even while a listing of the folder is
// held; else the first name that differs only in case, in the order the
// folder lists its names.
TEST_F(PosixChangesTest, ExactSpellingPreferredWhileAListingIsHeld) {
  Folder("Out");
  WriteFile(drive_ + "/Out/A.DLL", "old");
  for (const std::string& variant : kVariants) {
    WriteFile(drive_ + "/Out/" + variant, "old");
  }
  // The exact spelling is the variant listed last, so that a look-up that
  // took the first match would miss it.
  const std::string exact = ListedOrder(drive_ + "/Out", "n.dll").back();
  ASSERT_TRUE(CopyTo("C:\\Out\\a.dll"));  // matched in other case
  ASSERT_TRUE(CopyTo("C:\\Out\\" + exact));
  for (const std::string& variant : kVariants) {
    EXPECT_EQ(ReadFile(drive_ + "/Out/" + variant),
              variant == exact ? "new" : "old")
        << variant << " (exact: " << exact << ")";
  }
}

TEST_F(PosixChangesTest, FirstCaseVariantInListingOrderIsReplaced) {
  Folder("Out");
  for (const std::string& variant : kVariants) {
    WriteFile(drive_ + "/Out/" + variant, "old");
  }
  const std::string first = ListedOrder(drive_ + "/Out", "n.dll").front();
  ASSERT_TRUE(CopyTo("C:\\Out\\N.dLL"));  // a spelling no file has
  for (const std::string& variant : kVariants) {
    EXPECT_EQ(ReadFile(drive_ + "/Out/" + variant),
              variant == first ? "new" : "old")
        << variant << " (first listed: " << first << ")";
  }
  EXPECT_EQ(Names(drive_ + "/Out").size(), kVariants.size());
}

// A name as long as a component may be is replaced in place: the temporary
// name the replacement goes through still fits, and none is left.
TEST_F(PosixChangesTest, LongestNameIsReplaced) {
  Folder("Out");
  const std::string longest = std::string(251, 'l') + ".dll";
  // The same length in two-byte characters: the temporary name is cut on a
  // character boundary.
  std::string wide;
  while (wide.size() + 2 <= 251) wide += "\xC3\xA9";
  wide += "x.dll";
  for (const std::string& name : {longest, wide}) {
    ASSERT_EQ(name.size(), 255u);
    WriteFile(drive_ + "/Out/" + name, "old");
    ASSERT_TRUE(CopyTo("C:\\Out\\" + name)) << platform::GetLastError();
    EXPECT_EQ(ReadFile(drive_ + "/Out/" + name), "new");
  }
  std::vector<std::string> expected = {longest, wide};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(drive_ + "/Out"), expected);
}

// A destination whose Unix path is one byte under the system's limit is
// copied; one of exactly the limit is refused with 206 and nothing is made.
TEST_F(PosixChangesTest, PathAtTheSystemsLimit) {
  // The path the layer reaches the file by: through the prefix it holds
  // open, and its drive.
  const std::string base = platform::posix::WinePrefix() + "/dosdevices/c:";
  std::string relative;  // below drive C:
  while (base.size() + relative.size() + 2 * 201 < PATH_MAX) {
    relative += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir((drive_ + relative).c_str(), 0777), 0);
  }
  std::string windows = "C:";
  for (char c : relative) windows += c == '/' ? '\\' : c;
  for (const std::size_t length :
       {std::size_t{PATH_MAX} - 1, std::size_t{PATH_MAX}}) {
    // The name that gives the whole Unix path `length` bytes, its
    // terminating NUL not counted.
    const std::size_t nameSize = length - base.size() - relative.size() - 1;
    ASSERT_GT(nameSize, 0u);
    ASSERT_LE(nameSize, 255u);
    const std::string name(nameSize, 'n');
    const bool copied = CopyTo(windows + "\\" + name);
    if (length < PATH_MAX) {
      EXPECT_TRUE(copied) << platform::GetLastError();
      EXPECT_EQ(ReadFile(base + relative + "/" + name), "new");
    } else {
      EXPECT_FALSE(copied);
      EXPECT_EQ(platform::GetLastError(), platform::kErrorFilenameExcedRange);
      EXPECT_FALSE(Exists(base + relative + "/" + name));
    }
  }
}

// A copy takes the source's permission bits whatever the umask takes away
// from new files (022 here).
TEST_F(PosixChangesTest, PermissionBitsAreTheSourcesWhateverTheUmask) {
  Folder("Out");
  for (const mode_t mode : {0666, 0644, 0755, 0600, 0777}) {
    ASSERT_EQ(chmod(source_.c_str(), mode), 0);
    ASSERT_TRUE(CopyTo("C:\\Out\\n.dll"));
    struct stat info;
    ASSERT_EQ(stat((drive_ + "/Out/n.dll").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode) << std::oct << mode;
  }
}

// A folder with the set-group-ID bit gives new files its own group; a file
// replaced there keeps the group it had.
TEST_F(PosixChangesTest, FileReplacedInASetGroupIdFolderKeepsItsGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a folder away";
  Folder("Shared");
  ASSERT_EQ(chown((drive_ + "/Shared").c_str(), 0, 8765), 0);
  ASSERT_EQ(chmod((drive_ + "/Shared").c_str(), 02775), 0);
  WriteFile(drive_ + "/Shared/n.dll", "old");
  ASSERT_EQ(chown((drive_ + "/Shared/n.dll").c_str(), 0, getegid()), 0);
  ASSERT_TRUE(CopyTo("C:\\Shared\\n.dll"));
  struct stat info;
  ASSERT_EQ(stat((drive_ + "/Shared/n.dll").c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, getegid());
  EXPECT_EQ(ReadFile(drive_ + "/Shared/n.dll"), "new");
  // A new file there takes the folder's group, as the system gives it.
  ASSERT_TRUE(CopyTo("C:\\Shared\\made.dll"));
  ASSERT_EQ(stat((drive_ + "/Shared/made.dll").c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, 8765u);
}

}  // namespace
