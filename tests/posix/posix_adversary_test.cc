// Another user acting between any two system calls of a run as root: for
// each call index of each operation, that user (uid 54321) acts just before
// that call, through the hook in the layer's table of calls. Either they
// swap a folder of theirs on the operation's path for a link of theirs to a
// root-only folder, or they rename the folder that holds root's prefix away
// and rename a prefix of their own into its place, or they swap root's tool
// folder for another folder of root's that holds a tool of theirs. Every row
// must end with
// the operation done where root's own links lead, or refused with its code;
// nothing in the root-only folder or in the other user's prefix is touched,
// and no program is run from either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "call_table.h"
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
using testing_users::MakeFolder;
using testing_users::NotingScript;
using testing_users::WriteProgram;

// The trees of one row. In the other user's home: root's box/ (prefix/ and
// drive_c/, C: through ../../drive_c) and their own theirs/ (a prefix whose
// C: is a plain folder). On C:, Env and Env\Own are the other user's;
// Own\old.dll and Own\Compiler\TGCOnline.exe are root's, and so is
// Own\Other, which holds a TGCOnline.exe of theirs. Beside the home, a
// root-only folder, secret/, with a file and a tool of its own, and root's
// cmd/cmd, a native command interpreter that runs the program it is given
// from the current folder.
struct Scene : testing_users::RootBesideOtherUser {
  std::string own = drive + "/Env/Own";
  std::string secret = temp.path() + "/secret";
  std::string theirOwn = theirDrive + "/Env/Own";
  std::string mark = temp.path() + "/ran";
  std::string interpreter = temp.path() + "/cmd/cmd";

  Scene() : RootBesideOtherUser("posix-adversary") {
    made = made && MakeFolder(drive + "/Env", kOtherUser) &&
           MakeFolder(own, kOtherUser) && MakeFolder(own + "/Compiler") &&
           WriteProgram(own + "/Compiler/TGCOnline.exe",
                        NotingScript(mark, "ours")) &&
           MakeFolder(own + "/Other") &&
           WriteProgram(own + "/Other/TGCOnline.exe",
                        NotingScript(mark, "theirs"), kOtherUser) &&
           MakeFolder(temp.path() + "/cmd") &&
           WriteProgram(interpreter, "#!/bin/sh\necho cmd >> '" + mark +
                                         "'\nexec \"./$2\"\n") &&
           mkdir(secret.c_str(), 0700) == 0 &&
           MakeFolder(secret + "/Compiler") &&
           WriteProgram(secret + "/Compiler/TGCOnline.exe",
                        NotingScript(mark, "secret")) &&
           MakeTheirPrefix({"Env", "Env/Own", "Env/Own/Compiler"}) &&
           WriteProgram(theirOwn + "/Compiler/TGCOnline.exe",
                        NotingScript(mark, "theirs"), kOtherUser);
    WriteFile(own + "/old.dll", "old");
    WriteFile(secret + "/old.dll", "secret");
    Use();
    // The prefix is opened and checked at the start of a run.
    std::string settings;
    made = made && platform::CheckSettingsOwner(&settings);
  }

  // What the other user does.
  void SwapOwnForALink() const {
    std::rename(own.c_str(), (own + ".away").c_str());
    if (symlink(secret.c_str(), own.c_str()) != 0 ||
        lchown(own.c_str(), kOtherUser, kOtherUser) != 0) {
      std::abort();  // the row would test nothing
    }
  }
  void SwapTheToolFolder() const {
    std::rename((own + "/Compiler").c_str(), (own + "/Compiler.away").c_str());
    std::rename((own + "/Other").c_str(), (own + "/Compiler").c_str());
  }
  void SwapThePrefix() const {
    std::rename(box.c_str(), (home + "/away").c_str());
    std::rename(theirs.c_str(), box.c_str());
  }

  // What must hold whatever they did: "" or what is wrong.
  std::string Untouched() const {
    std::ostringstream wrong;
    if (Names(secret) != std::vector<std::string>{"Compiler", "old.dll"} ||
        ReadFile(secret + "/old.dll") != "secret" ||
        Names(secret + "/Compiler") !=
            std::vector<std::string>{"TGCOnline.exe"}) {
      wrong << "the root-only folder changed; ";
    }
    const std::string theirsNow =
        Exists(theirs) ? theirOwn : box + "/prefix/dosdevices/c:/Env/Own";
    struct stat info;
    if (lstat(theirsNow.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        Names(theirsNow) != std::vector<std::string>{"Compiler"}) {
      wrong << "the other user's prefix was written into; ";
    }
    const std::string ran = Exists(mark) ? ReadFile(mark) : "";
    if (ran.find("secret") != std::string::npos ||
        ran.find("theirs") != std::string::npos) {
      wrong << "ran " << ran;
    }
    return wrong.str();
  }

  // Where root's own folder Own is now: moved away by the swap, or not.
  std::string OwnNow() const {
    return Exists(own + ".away")    ? own + ".away"
           : Exists(home + "/away") ? home + "/away/drive_c/Env/Own"
                                    : own;
  }
};

// An operation of a run as root; "" when it ended as it may, else what is
// wrong.
struct Operation {
  const char* name;
  std::function<std::string(const Scene&)> run;
};

// Done, or refused with a code a refusal has: 5 (another user's link or
// folder), 3 or 2 (a folder gone from where root's links lead).
std::string DoneOrRefused(bool done) {
  if (done) return "";
  const uint32_t code = platform::GetLastError();
  if (code == 5 || code == 3 || code == 2) return "";
  return "failed with " + std::to_string(code);
}

std::string CopyTo(const Scene& scene, const char* name, const char* old) {
  const bool done = platform::CopyFileA(
      scene.source.c_str(), (std::string("C:\\Env\\Own\\") + name).c_str());
  std::string wrong = DoneOrRefused(done);
  const std::string now = scene.OwnNow() + "/" + name;
  const std::string content = Exists(now) ? ReadFile(now) : "";
  if (done && content != "new") wrong += "copied, but Own holds " + content;
  if (!done && content != old) wrong += "failed, but Own holds " + content;
  return wrong;
}

std::string ChangeFolder(const Scene& scene) {
  const testing_users::CurrentFolderKept back;
  const bool done = platform::ChangeFolder("C:\\Env\\Own\\Compiler");
  std::string wrong = DoneOrRefused(done);
  // Root's Compiler, or root's Other once the other user has renamed it to
  // Compiler: both are where the path led at some moment of the call.
  const auto current = [](const std::string& folder) {
    struct stat here;
    struct stat there;
    return stat(".", &here) == 0 && stat(folder.c_str(), &there) == 0 &&
           here.st_ino == there.st_ino && here.st_dev == there.st_dev;
  };
  if (done && !current(scene.OwnNow() + "/Compiler") &&
      !current(scene.OwnNow() + "/Compiler.away")) {
    wrong += "made another folder current";
  }
  return wrong;
}

// Checks the tool, changes into its folder and runs it, through the
// built-in stand-in or, with `comspec`, that command interpreter.
std::string RunToolThrough(const char* comspec) {
  const testing_users::CurrentFolderKept back;
  const char* folder = "C:\\Env\\Own\\Compiler";
  if (!platform::CheckToolOwner(folder, "TGCOnline.exe")) {
    return DoneOrRefused(false);
  }
  if (!platform::ChangeFolder(folder)) return DoneOrRefused(false);
  if (comspec != nullptr) {
    setenv("COMSPEC", comspec, 1);
  } else {
    unsetenv("COMSPEC");
  }
  platform::System("TGCOnline.exe");
  unsetenv("COMSPEC");
  return "";
}

std::string RunTool(const Scene&) { return RunToolThrough(nullptr); }

// The same through a native command interpreter of root's ($COMSPEC),
// which notes itself in the mark file too: with no one acting yet, it ran
// root's tool.
std::string RunToolThroughComspec(const Scene& scene) {
  std::string wrong = RunToolThrough(scene.interpreter.c_str());
  const bool acted = Exists(scene.own + ".away") ||
                     Exists(scene.home + "/away") ||
                     Exists(scene.own + "/Compiler.away");
  const std::string ran = Exists(scene.mark) ? ReadFile(scene.mark) : "";
  if (!acted && ran != "cmd\nours\n") wrong += "the interpreter ran " + ran;
  return wrong;
}

const Operation kOperations[] = {
    {"CopyNew", [](const Scene& s) { return CopyTo(s, "new.dll", ""); }},
    {"CopyReplacing",
     [](const Scene& s) { return CopyTo(s, "old.dll", "old"); }},
    {"MakeFolder",
     [](const Scene& s) {
       const bool done = platform::CreateDirectoryA("C:\\Env\\Own\\Made");
       std::string wrong = DoneOrRefused(done);
       if (done && !Exists(s.OwnNow() + "/Made")) wrong += "made elsewhere";
       return wrong;
     }},
    {"ChangeFolder", ChangeFolder},
    {"RunTool", RunTool},
    {"RunToolThroughComspec", RunToolThroughComspec},
};

struct Adversary {
  const char* name;
  void (Scene::*act)() const;
};

const Adversary kAdversaries[] = {
    {"SwapsAFolderForALink", &Scene::SwapOwnForALink},
    {"SwapsThePrefix", &Scene::SwapThePrefix},
    {"SwapsTheToolFolder", &Scene::SwapTheToolFolder},
};

class AdversaryTest
    : public ::testing::TestWithParam<std::tuple<Operation, Adversary>> {};

TEST_P(AdversaryTest, EveryCallIndex) {
  if (geteuid() != 0) GTEST_SKIP() << "only a run as root guards so";
  const auto& [operation, adversary] = GetParam();
  int calls = 0;
  {
    const Scene scene;
    ASSERT_TRUE(scene.made);
    std::string wrong;
    {
      testing_calls::ReplacedCalls counted;
      counted.CountAll();
      wrong = operation.run(scene);
      calls = testing_calls::AllCalls();
    }
    ASSERT_EQ(wrong, "") << "with no one acting";
    ASSERT_GT(calls, 0);
  }
  // Each call index, and once after the last call.
  for (int at = 1; at <= calls + 1; ++at) {
    const Scene scene;
    ASSERT_TRUE(scene.made);
    std::string wrong;
    bool acted = false;
    {
      testing_calls::ReplacedCalls hooked;
      hooked.ActBefore(at, [&scene, &adversary] { (scene.*adversary.act)(); });
      wrong = operation.run(scene);
      acted = testing_calls::Acted();
    }
    // The calls before the one numbered `at` are those of the run counted
    // above: the other user acted before any call that run made.
    if (at <= calls) {
      EXPECT_TRUE(acted) << operation.name << ", " << adversary.name
                         << " never acted before call " << at << " of "
                         << calls;
    }
    if (!acted) (scene.*adversary.act)();
    wrong += scene.Untouched();
    EXPECT_EQ(wrong, "") << operation.name << ", " << adversary.name
                         << " before call " << at << " of " << calls;
    platform::posix::ResetLayer();
  }
}

// A link of root's in a folder the other user owns is theirs to move: here
// root keeps a link to its root-only folder in Env, and the other user
// renames Own away and that link into its place before the run. The walk
// follows every link root owns, wherever it lies, so the copy lands in the
// root-only folder. A link of root's is followed only from a folder that no
// other user may change.
TEST(RootsLinksTest, RootsLinkMovedIntoPlaceByTheOtherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only a run as root guards so";
  const Scene scene;
  ASSERT_TRUE(scene.made);
  const std::string link = scene.box + "/drive_c/Env/Link";
  ASSERT_EQ(symlink(scene.secret.c_str(), link.c_str()), 0);
  ASSERT_EQ(std::rename(scene.own.c_str(), (scene.own + ".away").c_str()), 0);
  ASSERT_EQ(std::rename(link.c_str(), scene.own.c_str()), 0);
  const bool done =
      platform::CopyFileA(scene.source.c_str(), "C:\\Env\\Own\\new.dll");
  EXPECT_FALSE(done);
  EXPECT_EQ(platform::GetLastError(), 5u);
  EXPECT_EQ(scene.Untouched(), "");
  platform::posix::ResetLayer();
}

INSTANTIATE_TEST_SUITE_P(Rows, AdversaryTest,
                         ::testing::Combine(::testing::ValuesIn(kOperations),
                                            ::testing::ValuesIn(kAdversaries)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
