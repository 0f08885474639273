// The whole run on the fake platform: targets, notices, tool run, summary.
#include "installer/installer.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "platform/platform.h"

namespace {

// Key whose values are named by version: "9.0", "10.0" and "11.0" give the 2008, 2010 and 2012 C++
// targets, as the tests below register them and see which library each target receives.
constexpr char kVc7[] = "SOFTWARE\\Microsoft\\VisualStudio\\SxS\\VC7";
// The DBP target is read from this key's "INSTALL-PATH" value.
constexpr char kDbp[] = "software\\dark basic\\dark basic pro";
// The NET target is this key's default value, which the tests register with a null value name.
constexpr char kNet[] =
    "SOFTWARE\\Microsoft\\.NETFramework\\v2.0.50727\\AssemblyFoldersEx\\"
    "Public Assemblies 9";

// With nothing registered, each of the five targets gets its own notice, then come three blank
// lines and one summary line per group; CPP is reported installed as soon as one of its three
// targets is found.
constexpr char kNothingInstalled[] =
    "Could not find visual studio 2008 C++ install path.\n"
    "Could not find visual studio 2010 C++ install path.\n"
    "Could not find visual studio 2012 C++ install path.\n"
    "Could not find DarkBASIC Pro install path.\n"
    "Could not find visual studio .NET 2008 install path.\n"
    "\n\n\n"
    "Failed to install CPP files successfully\n"
    "Failed to install DBP files successfully\n"
    "Failed to install NET files successfully\n";

// Every test starts with the product's source folders under C:\work, the folder the closing PAUSE
// runs in, and with nothing registered.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset comes first, so files, registry values, output and commands from one test never reach
    // the next.
    fake::Reset();
    // Each source file holds distinct content, so a Tree listing shows which library ended up in
    // which target.
    fake::AddFile("C:\\work\\CPP\\Lib VS2008\\a8.lib", "lib2008");
    fake::AddFile("C:\\work\\CPP\\Lib VS2010\\a10.lib", "lib2010");
    fake::AddFile("C:\\work\\CPP\\Lib VS2012\\a12.lib", "lib2012");
    fake::AddFile("C:\\work\\CPP\\Include\\p.h", "header");
    fake::AddFile("C:\\work\\DBP\\Compiler\\plugins-user\\p.dll", "plugin");
    fake::AddFile("C:\\work\\NET\\p.dll", "assembly");
  }

  static void Register(const char* key, const char* value,
                       const std::string& folder) {
    // The stored bytes end in a NUL, as a registry string does; the look-up takes the bytes up to
    // the first NUL, so the installer sees exactly the folder given.
    fake::SetRegistryValue(key, value, folder + std::string(1, '\0'));
  }
};

// Finding nothing is not an error: the run returns 0, and its only command is the closing PAUSE in
// C:\work.
TEST_F(InstallerTest, NothingInstalled) {
  EXPECT_EQ(RunInstaller(), 0);
  EXPECT_EQ(fake::Output(), kNothingInstalled);
  EXPECT_EQ(fake::Commands(), std::vector<std::string>{"PAUSE @ C:\\work"});
}

TEST_F(InstallerTest, OnlyVisualCpp2010) {
  // Only lib exists beforehand, and the copy creates include itself; the folder registered with a
  // trailing backslash gives C:\VC10\lib with no doubled separator.
  fake::AddFolder("C:\\VC10\\lib");
  Register(kVc7, "10.0", "C:\\VC10\\");
  EXPECT_EQ(RunInstaller(), 0);
  // The 2008 notice comes before the 2010 copy, so targets are handled in version order, and each
  // library folder is followed by the shared Include folder.
  EXPECT_EQ(
      fake::Output(),
      "Could not find visual studio 2008 C++ install path.\n"
      "\nCopying folder Lib VS2010 from CPP\\Lib VS2010 to C:\\VC10\\lib\n"
      "\tCopied file a10.lib\n"
      "\nCopying folder Include from CPP\\Include to C:\\VC10\\include\n"
      "\tCopied file p.h\n"
      "Could not find visual studio 2012 C++ install path.\n"
      "Could not find DarkBASIC Pro install path.\n"
      "Could not find visual studio .NET 2008 install path.\n"
      "\n\n\n"
      "Installed CPP files successfully\n"
      "Failed to install DBP files successfully\n"
      "Failed to install NET files successfully\n");
  // Tree lists each entry relative to the given folder, "D" for a folder and "F name=content" for
  // a file.
  EXPECT_EQ(
      fake::Tree("C:\\VC10"),
      "D include\nF include\\p.h=header\nD lib\nF lib\\a10.lib=lib2010\n");
}

// With all three registered, each target must get only its own version's library plus the header;
// OnlyVisualCpp2010 covers the 2010 result.
TEST_F(InstallerTest, EachVersionGetsItsOwnLibraries) {
  for (const char* v : {"2008", "2010", "2012"}) {
    fake::AddFolder(std::string("C:\\VC") + v + "\\lib");
  }
  Register(kVc7, "9.0", "C:\\VC2008\\");
  Register(kVc7, "10.0", "C:\\VC2010\\");
  Register(kVc7, "11.0", "C:\\VC2012\\");
  RunInstaller();
  EXPECT_EQ(fake::Tree("C:\\VC2008"),
            "D include\nF include\\p.h=header\nD lib\nF lib\\a8.lib=lib2008\n");
  EXPECT_EQ(
      fake::Tree("C:\\VC2012"),
      "D include\nF include\\p.h=header\nD lib\nF lib\\a12.lib=lib2012\n");
}

constexpr char kVcNotices[] =
    "Could not find visual studio 2008 C++ install path.\n"
    "Could not find visual studio 2010 C++ install path.\n"
    "Could not find visual studio 2012 C++ install path.\n";

// The DBP copy starts at the registered folder itself and writes one line for each folder it
// enters, even a folder that holds only subfolders.
constexpr char kDbpCopy[] =
    "\nCopying folder DBP from DBP to C:\\DBPro\n"
    "\nCopying folder Compiler from DBP\\Compiler to C:\\DBPro\\Compiler\n"
    "\nCopying folder plugins-user from DBP\\Compiler\\plugins-user to "
    "C:\\DBPro\\Compiler\\plugins-user\n"
    "\tCopied file p.dll\n";

// The DarkBASIC Pro tool runs in its Compiler folder, and the product
// folder is current again before the .NET copy, which would otherwise take
// the tool's own "NET" folder. A failure before the tool runs is reported
// and the install goes on without the tool; a failed return ends the run.
struct ToolRun {
  // Also serves as the test's name suffix, through PrintTo and the name generator.
  const char* name;
  std::optional<fake::Op> failing;  // fails at its first call, with `code`
  // The error code the failing operation reports, which the expected output prints.
  uint32_t code;
  std::string afterExecuting;  // the output after the "Executing" line
  // Each command as "program @ folder it ran in"; the closing PAUSE is absent in rows where the
  // run exits.
  std::vector<std::string> commands;
  std::optional<int> exitStatus;  // none: RunInstaller returned
  const char* netTree;            // C:\NETA afterwards
};

// Lets gtest name a row in failure messages instead of dumping its bytes.
void PrintTo(const ToolRun& row, std::ostream* out) { *out << row.name; }

// The NET copy takes the product's NET folder, so C:\DBPro\Compiler\NET\Stray.dll never appears;
// CPP fails because these rows register no C++ target.
constexpr char kNetCopied[] =
    "\nCopying folder NET from NET to C:\\NETA\\Public\n"
    "\tCopied file p.dll\n"
    "\n\n\n"
    "Failed to install CPP files successfully\n"
    "Installed DBP files successfully\n"
    "Installed NET files successfully\n";

// A failure to change or save the folder is reported, and the install goes on with its NET copy
// and PAUSE. A failed owner check or return instead exits with status 1, before anything reaches
// C:\NETA and without the closing PAUSE.
const ToolRun kToolRuns[] = {
    {"RunsInCompilerFolderAndRestores",
     std::nullopt,
     0,
     kNetCopied,
     {"TGCOnline.exe @ C:\\DBPro\\Compiler", "PAUSE @ C:\\work"},
     std::nullopt,
     "D Public\nF Public\\p.dll=assembly\n"},
    {"NotRunWhenItsFolderCannotBeEntered",
     fake::Op::kChangeFolder,
     5,
     std::string("Error whilst changing to the folder of TGCOnline.exe. "
                 "Error code: 5\n") +
         kNetCopied,
     {"PAUSE @ C:\\work"},
     std::nullopt,
     "D Public\nF Public\\p.dll=assembly\n"},
    {"NotRunWhenTheCurrentFolderCannotBeSaved",
     fake::Op::kSaveCurrentFolder,
     8,
     std::string("Error whilst saving the current folder. Error code: 8\n") +
         kNetCopied,
     {"PAUSE @ C:\\work"},
     std::nullopt,
     "D Public\nF Public\\p.dll=assembly\n"},
    // A tool or folder another user could have chosen (a run as root) is
    // never run, and the run ends there, as for settings of another user's.
    {"ToolOfAnotherUserEndsRunWithoutRunningIt",
     fake::Op::kCheckToolOwner,
     5,
     "Error whilst changing to the folder of TGCOnline.exe. Error code: 5\n",
     {},
     1,
     ""},
    // The tool may take the product folder away (or its permissions): the
    // run cannot go on from the tool's folder, where "NET" names another.
    {"FailedReturnToTheProductFolderEndsRun",
     fake::Op::kRestoreCurrentFolder,
     5,
     "Error whilst returning to the product folder. Error code: 5\n",
     {"TGCOnline.exe @ C:\\DBPro\\Compiler"},
     1,
     ""},
};

// Adds the row parameter to the installer fixture, so every row starts from the same SetUp.
class ToolRunTest : public InstallerTest,
                    public ::testing::WithParamInterface<ToolRun> {};

TEST_P(ToolRunTest, ToolRunAndReturn) {
  const ToolRun& row = GetParam();
  fake::AddFolder("C:\\DBPro\\Compiler");
  // A NET copy resolved against the tool's folder would take this stray folder instead of the
  // product's.
  fake::AddFile("C:\\DBPro\\Compiler\\NET\\Stray.dll", "stray");
  Register(kDbp, "INSTALL-PATH", "C:\\DBPro");
  // C:\NETA exists but Public does not, so a run that reaches the NET copy creates Public.
  fake::AddFolder("C:\\NETA");
  Register(kNet, nullptr, "C:\\NETA\\Public");
  // Only the row's first call of that operation fails; any later call succeeds.
  if (row.failing) fake::FailCall(*row.failing, 1, row.code);
  // Stays -1 when the run exits, so the return value is checked only for rows where RunInstaller
  // returned.
  int returned = -1;
  // RunToExit gives no value when the function returned, and the exit status when it exited.
  EXPECT_EQ(fake::RunToExit([&] { returned = RunInstaller(); }),
            row.exitStatus);
  if (!row.exitStatus) {
    EXPECT_EQ(returned, 0);
  }
  // Every row prints the Executing line, even one whose folder change fails afterwards, so rows
  // differ only in what follows it.
  EXPECT_EQ(fake::Output(),
            std::string(kVcNotices) + kDbpCopy +
                "Executing 'C:\\DBPro\\Compiler\\TGCOnline.exe'\n" +
                row.afterExecuting);
  EXPECT_EQ(fake::Commands(), row.commands);
  // An empty listing means the run ended before NET was copied.
  EXPECT_EQ(fake::Tree("C:\\NETA"), row.netTree);
  if (!row.exitStatus) {
    // After a run that returns, the saved folder is current again.
    EXPECT_EQ(fake::CurrentFolder(), "C:\\work");
  }
}

// Names each instantiation after its row.
INSTANTIATE_TEST_SUITE_P(Rows, ToolRunTest, ::testing::ValuesIn(kToolRuns),
                         [](const auto& info) { return info.param.name; });

// Settings of another user's end the run before anything is read.
TEST_F(InstallerTest, SettingsOfAnotherUserEndRunBeforeAnythingIsRead) {
  fake::AddFolder("C:\\VC10\\lib");
  Register(kVc7, "10.0", "C:\\VC10\\");
  // The settings owner check fails at its first call, with code 5.
  fake::FailCall(fake::Op::kCheckSettingsOwner, 1, 5);
  EXPECT_EQ(fake::RunToExit([] { RunInstaller(); }), 1);
  EXPECT_EQ(fake::Output(),
            "Error whilst opening the settings of the fake, which is not owned "
            "by you. Error code: 5\n");
  // The run exits before opening any registry key, so the registered 2010 target is never read.
  EXPECT_EQ(fake::Calls(fake::Op::kRegOpenKeyExA), 0);
  // C:\VC10 still holds only its empty lib folder.
  EXPECT_EQ(fake::Tree("C:\\VC10"), "D lib\n");
  // Not even the closing PAUSE runs.
  EXPECT_TRUE(fake::Commands().empty());
}

TEST_F(InstallerTest, MissingSourceFolderEndsRun) {
  // This second Reset drops SetUp's files, so CPP\Lib VS2008 cannot be found.
  fake::Reset();  // started from a folder without the product
  fake::AddFolder("C:\\VC9\\lib");
  Register(kVc7, "9.0", "C:\\VC9\\");
  // The copy line is written before the source is looked up; failing to find files then exits with
  // status 1 and code 3.
  EXPECT_EQ(fake::RunToExit([] { RunInstaller(); }), 1);
  EXPECT_EQ(fake::Output(),
            "\nCopying folder Lib VS2008 from CPP\\Lib VS2008 to C:\\VC9\\lib\n"
            "Error whilst finding files. Error code: 3\n");
  EXPECT_TRUE(fake::Commands().empty());
}

TEST_F(InstallerTest, NetFolderCreatedWhenOnlyParentExists) {
  // Only the parent of the registered folder exists; the copy creates Public and puts the assembly
  // in it.
  fake::AddFolder("C:\\Assemblies");
  Register(kNet, nullptr, "C:\\Assemblies\\Public");
  RunInstaller();
  EXPECT_EQ(fake::Tree("C:\\Assemblies"),
            "D Public\nF Public\\p.dll=assembly\n");
}

TEST_F(InstallerTest, NetFolderWithoutParentEndsRun) {
  // Neither C:\NoSuch nor Public exists, and the install creates one level only, so the run exits
  // with code 3 before any copy line is written.
  Register(kNet, nullptr, "C:\\NoSuch\\Public");
  EXPECT_EQ(fake::RunToExit([] { RunInstaller(); }), 1);
  EXPECT_EQ(fake::Output(),
            std::string(kVcNotices) +
                "Could not find DarkBASIC Pro install path.\n"
                "Error whilst creating directory, invalid path specified. "
                "Error code: 3\n");
}

}  // namespace
