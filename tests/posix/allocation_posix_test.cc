// Running out of memory inside the POSIX layer (the registry file and its
// index, folder listings, path strings) ends the run the way any failed
// step does. Each run is a child process whose one chosen allocation fails,
// in a sandbox Wine prefix, so that the real exit path and the real output
// stream are what is tested.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "failing_allocation.h"
#include "installer/installer.h"
#include "process.h"
#include "sandbox_prefix.h"

namespace {

// Where a child run leaves the count of its allocations for the test.
std::string gCountPath;

// Writes the count at the child's exit, however its run ends: returning,
// or through exit after a step's report. The count is read first and the
// failing turned off, so that writing it fails nothing.
void WriteAllocationCount() {
  const long allocations = AllocationsSinceArmed();
  FailAllocation(0);
  testing_process::WriteFile(gCountPath, std::to_string(allocations));
}

// A 64-bit prefix with Visual C++ 2010, DarkBASIC Pro and the .NET folder
// registered in the 32-bit view, and a product with a file for each.
class AllocationPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = sandbox_.root();
    const std::string drive = sandbox_.drive();
    ASSERT_TRUE(sandbox_.made());
    testing_process::WriteFile(
        sandbox_.prefix() + "/system.reg",
        "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n"
        "#arch=win64\n\n"
        "[Software\\\\Wow6432Node\\\\Dark Basic\\\\Dark Basic Pro] 1\n"
        "\"INSTALL-PATH\"=\"C:\\\\Tools\\\\DBPro of some length\"\n\n"
        "[Software\\\\Wow6432Node\\\\Microsoft\\\\.NETFramework\\\\v2.0.50727"
        "\\\\AssemblyFoldersEx\\\\Public Assemblies 9] 1\n"
        "@=\"C:\\\\Public Assemblies of some length\"\n\n"
        "[Software\\\\Wow6432Node\\\\Microsoft\\\\VisualStudio\\\\SxS\\\\VC7] "
        "1\n"
        "\"10.0\"=\"C:\\\\Visual Studio 10.0\\\\VC\\\\\"\n");
    product_ = drive + "/product";
    testing_process::WriteFile(
        product_ + "/CPP/Lib VS2010/a library of some length.lib", "l");
    testing_process::WriteFile(
        product_ + "/CPP/Include/a header with a long name.h", "h");
    testing_process::WriteFile(
        product_ + "/DBP/Compiler/plugins-user/a long plugin name.dll", "p");
    testing_process::WriteFile(
        product_ + "/NET/an assembly with a long name.dll", "a");
  }

  // Every run starts from the same environments, with nothing of an earlier
  // run's copy in them, so that each one makes the same allocations.
  void ResetEnvironments() {
    const std::string drive = sandbox_.drive();
    for (const char* folder : {"/Visual Studio 10.0", "/Tools",
                               "/Public Assemblies of some length"}) {
      std::filesystem::remove_all(drive + folder);
    }
    testing_process::MakeFolders(drive + "/Visual Studio 10.0/VC/lib");
    testing_process::MakeFolders(drive + "/Tools/DBPro of some length");
  }

  // The whole installer in a child process with its `nth` allocation
  // failing (-1: none), input at its end and no command interpreter.
  WholeRun RunWholeInstaller(long nth) {
    const std::string outputPath = root_ + "/output";
    const std::string countPath = root_ + "/allocations";
    ResetEnvironments();
    std::fflush(nullptr);  // The child must not write out the test's output.
    const pid_t child = fork();
    if (child == 0) {
      const int out =
          open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      const int nothing = open("/dev/null", O_RDWR);
      if (out < 0 || nothing < 0 || chdir(product_.c_str()) != 0) _exit(99);
      dup2(nothing, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(nothing, STDERR_FILENO);
      sandbox_.Use();
      setenv("PATH", "/nonexistent", 1);
      unsetenv("COMSPEC");
      gCountPath = countPath;
      if (std::atexit(WriteAllocationCount) != 0) _exit(99);
      FailAllocation(nth);
      std::exit(RunInstaller());
    }
    int status = 0;
    waitpid(child, &status, 0);
    const std::string count = testing_process::ReadFile(countPath);
    unlink(countPath.c_str());
    const int exited =
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {exited == 0, exited, testing_process::ReadFile(outputPath),
            count.empty() ? 0 : std::atol(count.c_str())};
  }

  testing_sandbox::SandboxPrefix sandbox_{"allocation-posix"};
  std::string root_;
  std::string product_;
};

TEST_F(AllocationPosixTest, EveryFailedAllocationOfARunIsReported) {
  const WholeRun good = RunWholeInstaller(-1);
  ASSERT_TRUE(good.wentOn) << good.output;
  ASSERT_NE(good.output.find("Installed NET files successfully\n"),
            std::string::npos)
      << good.output;
  ASSERT_GT(good.allocations, 10);
  const ReportsSeen seen =
      SweepWholeRuns(good, [this](long nth) { return RunWholeInstaller(nth); });
  // The three registry values each have one buffer; the saved current
  // folder has one record.
  EXPECT_EQ(seen.buffers, 3);
  EXPECT_EQ(seen.saves, 1);
}

}  // namespace
