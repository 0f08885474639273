// Every system call of the POSIX layer failing in turn, in process: for
// each entry of the layer's table of calls, each operation is run once to
// count its calls, then again with the first and with the last of them
// failing with each error of a list, and each call that counts bytes
// answering 0 or a short count. Whatever fails, the operation either does
// its whole work or reports the very Windows code the failure stands for
// (kPromised and kExceptions below), and it leaves no descriptor open, no
// temporary file and no partial file under a real name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "call_table.h"
#include "platform/platform.h"
#include "platform/posix/layer.h"
#include "platform/posix/path_roots.h"
#include "platform/posix/system_calls.h"
#include "process.h"
#include "sandbox_prefix.h"

namespace {

using platform::posix::SystemCalls;
using testing_calls::CallsOf;
using testing_calls::Entries;
using testing_calls::EntryInfo;
using testing_calls::kMovedNothing;
using testing_calls::kMovedShort;
using testing_calls::ReplacedCalls;
using testing_process::Exists;
using testing_process::Names;
using testing_process::ReadFile;
using testing_process::WriteFile;

// ---------------------------------------------------------------------------
// The operations, each on a fresh sandbox, with what must hold afterwards.

int OpenDescriptors() {
  return static_cast<int>(Names("/proc/self/fd").size());
}

// Whether the layer writes every copy under a named temporary (its option)
// or, where it can, as an anonymous file.
bool gNamedTemporaries = false;
// Whether the layer walks each path it writes to for links of other users,
// as in a run as root: set either way, whoever runs the test, so that the
// calls made are the same for every user.
bool gRefuseForeignLinks = false;

void StartLayerForTest() {
  platform::posix::Options options =
      platform::posix::Options::FromEnvironment();
  options.namedTemporaries = gNamedTemporaries;
  options.refuseForeignLinks = gRefuseForeignLinks;
  // No name from the shell for the folder the test started in: the layer
  // reads the system's, whichever way the test was run.
  options.startFolder.clear();
  platform::posix::StartLayer(std::move(options));
  // The prefix is opened once, at the start of a run (the installer checks
  // its owner first): its calls are no operation's.
  platform::posix::OpenPrefix();
}

// A sandbox with drive C: holding Out\ (with "old.dll" and "N.DLL") and a
// source file beside the drive.
struct Scene {
  testing_sandbox::SandboxPrefix sandbox{"posix-call-faults"};
  std::string out;
  std::string source;

  Scene() {
    sandbox.Use();
    StartLayerForTest();
    out = sandbox.drive() + "/Out";
    mkdir(out.c_str(), 0777);
    WriteFile(out + "/old.dll", "old");
    WriteFile(out + "/N.DLL", "upper");
    source = sandbox.root() + "/n.dll";
    WriteFile(source, "the new content");
    chmod(source.c_str(), 0666);  // more than the umask leaves: fchmod runs
    // A last-write time long past, which a copy made now cannot have by
    // chance (the file system's clock is coarse).
    const timespec past[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
    utimensat(AT_FDCWD, source.c_str(), past, 0);
  }
};

// What an operation did: its whole work, or a failure with the code it
// reported; and whatever else was found wrong.
struct Outcome {
  bool done = false;
  uint32_t code = 0;  // reported with a failure (0 when done)
  std::string wrong;  // "" when all that must hold holds
};

// The outcome of a platform call that answered `done`: the code it left
// when it failed.
Outcome Reported(bool done) {
  Outcome outcome;
  outcome.done = done;
  if (!done) {
    outcome.code = platform::GetLastError();
    if (outcome.code == 0) outcome.wrong = "failed with code 0";
  }
  return outcome;
}

struct Operation {
  const char* name;
  std::function<Outcome(Scene&)> run;
};

void PrintTo(const Operation& operation, std::ostream* out) {
  *out << operation.name;
}

std::string NoTemporaries(const Scene& scene) {
  for (const std::string& name : Names(scene.out)) {
    if (name.find(".installer-tmp-") != std::string::npos) {
      return "temporary left: " + name;
    }
  }
  return "";
}

bool gModesMayDiffer = false;  // set while fchmod is the call failing

// A copy's destination holds its old content (`old`, "" for none) or the
// whole new one, and the result says which.
std::string CopyWrong(const Scene& scene, bool done, const std::string& file,
                      const std::string& old) {
  const std::string path = scene.out + "/" + file;
  const std::string now = Exists(path) ? ReadFile(path) : "";
  if (done && now != "the new content") return "copied, but holds " + now;
  struct stat copy;
  struct stat source;
  if (done && (stat(path.c_str(), &copy) != 0 ||
               stat(scene.source.c_str(), &source) != 0 ||
               copy.st_mtim.tv_sec != source.st_mtim.tv_sec ||
               copy.st_mtim.tv_nsec != source.st_mtim.tv_nsec)) {
    return "copied without the source's last-write time";
  }
  // A failed fchmod is taken for a file system without modes, where the
  // copy stands without them.
  if (done && !gModesMayDiffer && (copy.st_mode & 07777) != 0666) {
    return "copied without the source's permission bits";
  }
  if (!done && now != old) return "failed, but holds " + now;
  return NoTemporaries(scene);
}

Outcome CopyOutcome(const Scene& scene, bool done, const std::string& file,
                    const std::string& old) {
  Outcome outcome = Reported(done);
  if (outcome.wrong.empty()) outcome.wrong = CopyWrong(scene, done, file, old);
  return outcome;
}

const Operation kOperations[] = {
    {"CopyFileANew",
     [](Scene& scene) {
       const bool done =
           platform::CopyFileA(scene.source.c_str(), "C:\\Out\\new.dll");
       return CopyOutcome(scene, done, "new.dll", "");
     }},
    {"CopyFileAReplacing",
     [](Scene& scene) {
       const bool done =
           platform::CopyFileA(scene.source.c_str(), "C:\\Out\\old.dll");
       return CopyOutcome(scene, done, "old.dll", "old");
     }},
    {"CopyFileAInOtherCase",
     [](Scene& scene) {
       const bool done =
           platform::CopyFileA(scene.source.c_str(), "C:\\Out\\n.dll");
       return CopyOutcome(scene, done, "N.DLL", "upper");
     }},
    {"CreateDirectoryA",
     [](Scene& scene) {
       const bool done = platform::CreateDirectoryA("C:\\Out\\Made");
       Outcome outcome = Reported(done);
       const bool made = Exists(scene.out + "/Made");
       if (done != made) {
         outcome.wrong = done ? "reported made, not there" : "made";
       }
       return outcome;
     }},
    {"FindFirstFileA",
     [](Scene&) {
       platform::FindDataA entry;
       platform::FindHandle search =
           platform::FindFirstFileA("C:\\Out\\*", &entry);
       if (search == nullptr) return Reported(false);
       std::string names = entry.cFileName;
       while (platform::FindNextFileA(search, &entry)) {
         names += std::string(" ") + entry.cFileName;
       }
       // The end of the entries (18) is no failure; any other code is.
       const bool ended =
           platform::GetLastError() == platform::kErrorNoMoreFiles;
       Outcome outcome = Reported(ended);
       platform::FindClose(search);
       if (names != ". .. N.DLL old.dll") outcome.wrong = "listed " + names;
       return outcome;
     }},
    // Three platform calls: SaveCurrentFolder, ChangeFolder and, after a
    // change, RestoreCurrentFolder. The outcome is that of the first that
    // fails.
    {"ChangeFolderAndBack",
     [](Scene& scene) {
       char start[PATH_MAX];
       Outcome outcome;
       if (getcwd(start, sizeof start) == nullptr) {
         outcome.wrong = "no current folder";
         return outcome;
       }
       std::string wrong;
       {
         const platform::SavedFolder saved;
         outcome = Reported(saved.saved());
         const bool changed = platform::ChangeFolder("C:\\Out");
         if (outcome.done) outcome = Reported(changed);
         char now[PATH_MAX];
         const bool here = getcwd(now, sizeof now) != nullptr;
         char* real = realpath(scene.out.c_str(), nullptr);
         const std::string expected = changed ? real : start;
         free(real);
         if (!here || now != expected) wrong = "in the wrong folder";
         if (changed && saved.saved()) {
           const bool back = saved.Restore();
           if (outcome.done) outcome = Reported(back);
         }
       }
       if (chdir(start) != 0) wrong = "cannot return";
       if (outcome.wrong.empty()) outcome.wrong = wrong;
       return outcome;
     }},
};

// ---------------------------------------------------------------------------
// What each failure must be reported as.

// The answers each call gives in turn, with the Windows code the operation
// then reports: the code platform.h lists with the operations for that
// cause (5 access denied, 112 a full disk, 4 too many open files, 2 a
// missing file), else the Windows code of that cause (1117, an I/O error).
struct Promise {
  int answer;  // an errno, kMovedNothing or kMovedShort
  const char* name;
  uint32_t code;  // 0: the operation does its whole work all the same
};

const Promise kPromised[] = {
    {EIO, "errno EIO", platform::kErrorIoDevice},                // 1117
    {EACCES, "errno EACCES", platform::kErrorAccessDenied},      // 5
    {EPERM, "errno EPERM", platform::kErrorAccessDenied},        // 5
    {ENOSPC, "errno ENOSPC", platform::kErrorDiskFull},          // 112
    {EMFILE, "errno EMFILE", platform::kErrorTooManyOpenFiles},  // 4
    // Windows has no call that a signal interrupts: a call that is not
    // made again after one fails for a cause Windows does not know, with
    // the general failure.
    {EINTR, "errno EINTR", platform::kErrorGenFailure},      // 31
    {ENOENT, "errno ENOENT", platform::kErrorFileNotFound},  // 2
    // Some bytes, or none, moved is no failure: the rest is asked for
    // again, or moved another way.
    {kMovedNothing, "0 bytes", platform::kErrorSuccess},
    {kMovedShort, "a short count", platform::kErrorSuccess},
};

// Which of an operation's calls of one kind an exception is about.
enum class At { kFirst, kLast, kAny };
// How the copy was written: as an anonymous file or under a named
// temporary (the option, or a file system without anonymous files).
enum class Way { kAny, kAnonymous, kNamed };
// Whether the layer walked the paths it writes to for other users' links.
enum class Walk { kAny, kWalked, kNotWalked };

constexpr int kAnyAnswer = 0;

// A row where the operation reports another code than kPromised gives for
// the answer, and rightly so: each is commented with why. The first that
// applies to a row gives its code.
struct Exception {
  // The operations whose names begin so ("CopyFileA": every copy);
  // nullptr: every operation.
  const char* operation;
  const char* call;
  At at;
  int answer;  // as in Promise, or kAnyAnswer
  uint32_t code;
  Way way = Way::kAny;
  Walk walk = Walk::kAny;
};

constexpr uint32_t kDone = platform::kErrorSuccess;
// The code kPromised gives, where a wider exception further down would
// apply otherwise.
constexpr uint32_t kAsPromised = 0xFFFFFFFF;

const Exception kExceptions[] = {
    // Calls that may wait (opening a file, reading a folder, moving bytes)
    // are made again after a signal.
    {nullptr, "openat", At::kAny, EINTR, kDone},
    {nullptr, "getdents64", At::kAny, EINTR, kDone},
    {nullptr, "copyFileRange", At::kAny, EINTR, kDone},
    {nullptr, "sendFile", At::kAny, EINTR, kDone},
    {nullptr, "read", At::kAny, EINTR, kDone},
    {nullptr, "write", At::kAny, EINTR, kDone},

    // The first open of a copy, of CreateDirectoryA and of FindFirstFileA,
    // and the second of ChangeFolderAndBack (after SaveCurrentFolder's), is
    // of the folder the path names, to read its entries. A folder that may
    // not be read is opened instead as a handle that serves for look-ups;
    // one missing in its exact spelling is looked for component by
    // component, in any letter case, and found.
    {"CopyFileA", "openat", At::kFirst, EACCES, kDone},
    {"CopyFileA", "openat", At::kFirst, ENOENT, kDone},
    {"CreateDirectoryA", "openat", At::kFirst, EACCES, kDone},
    {"CreateDirectoryA", "openat", At::kFirst, ENOENT, kDone},
    {"FindFirstFileA", "openat", At::kFirst, EACCES, kDone},
    {"FindFirstFileA", "openat", At::kFirst, ENOENT, kDone},
    // With links walked, ChangeFolder opens the folders of its path one by
    // one and makes current the one reached, never looked up by its name
    // again: its last open is of the folder itself (refused: 5; gone: a
    // missing path), its last fstatat the look at the folder's own name
    // (gone: a missing folder, 2).
    {"ChangeFolderAndBack", "openat", At::kLast, EACCES, kAsPromised, Way::kAny,
     Walk::kWalked},
    {"ChangeFolderAndBack", "openat", At::kLast, ENOENT,
     platform::kErrorPathNotFound, Way::kAny, Walk::kWalked},
    {"ChangeFolderAndBack", "fstatat", At::kLast, ENOENT, kAsPromised,
     Way::kAny, Walk::kWalked},
    // With links walked, the folder made current must carry no access ACL
    // (which may let other users write it): one that cannot be read is
    // taken for one, and the folder refused.
    {"ChangeFolderAndBack", "getxattr", At::kAny, kAnyAnswer,
     platform::kErrorAccessDenied, Way::kAny, Walk::kWalked},
    // With links walked, a link of root's is followed only from a folder no
    // other user may change, which carries no access ACL either: one that
    // cannot be read is taken for one, and the link refused.
    {"CopyFileA", "getxattr", At::kAny, kAnyAnswer,
     platform::kErrorAccessDenied, Way::kAny, Walk::kWalked},
    {"CreateDirectoryA", "getxattr", At::kAny, kAnyAnswer,
     platform::kErrorAccessDenied, Way::kAny, Walk::kWalked},
    {"ChangeFolderAndBack", "openat", At::kLast, EACCES, kDone},
    {"ChangeFolderAndBack", "openat", At::kLast, ENOENT, kDone},
    // A copy's last open makes the new file in the destination's folder:
    // ENOENT there is that folder gone, a missing path.
    {"CopyFileA", "openat", At::kLast, ENOENT, platform::kErrorPathNotFound},
    // With links walked, the last open of CreateDirectoryA is of a folder
    // on its path: one missing is a missing path.
    {"CreateDirectoryA", "openat", At::kLast, ENOENT,
     platform::kErrorPathNotFound, Way::kAny, Walk::kWalked},

    // The first stat looks at the drive's folder: where there is none, the
    // drive is not mapped, a missing path.
    {nullptr, "stat", At::kFirst, ENOENT, platform::kErrorPathNotFound},
    // A copy's source, a Unix path and so rooted without a drive, lies on
    // the drive that holds the current folder, found by looking at the
    // folders above it (stat). The look stops at a folder it cannot look
    // at, as at the top, and the path then lies on the drive that is "/":
    // the same folders.
    {"CopyFileA", "stat", At::kLast, kAnyAnswer, kDone},
    // The name of that current folder, where the shell's (PWD) does not
    // lead to it, is the one the system keeps for it (readlinkat of
    // /proc/self/cwd). One that cannot be read leaves the folder's drive
    // unknown, and the path then lies on "/": the same folders.
    {"CopyFileA", "readlinkat", At::kLast, kAnyAnswer, kDone},
    // After the change, ChangeFolder looks at the folder it made current,
    // to keep its path for the paths read against it. A look that fails
    // leaves that path to be found again when a path needs it; the change
    // is made.
    {"ChangeFolderAndBack", "stat", At::kLast, kAnyAnswer, kDone, Way::kAny,
     Walk::kNotWalked},

    // With links walked, the first fstatat of a copy and of
    // CreateDirectoryA looks at the last folder of the path: one missing is
    // a missing path.
    {"CopyFileA", "fstatat", At::kFirst, ENOENT, platform::kErrorPathNotFound,
     Way::kAny, Walk::kWalked},
    // With links walked, a copy's source folder is walked after the
    // destination's: its last fstatat looks at the source's own folder,
    // and one missing is a missing path.
    {"CopyFileA", "fstatat", At::kLast, ENOENT, platform::kErrorPathNotFound,
     Way::kAny, Walk::kWalked},
    {"CreateDirectoryA", "fstatat", At::kFirst, ENOENT,
     platform::kErrorPathNotFound, Way::kAny, Walk::kWalked},
    // Every other fstatat looks a name up in its exact spelling: missing,
    // it is looked for in its folder's listing, and found there in its own
    // spelling or taken as missing (a new file, a new folder). A
    // destination gone since it was listed is written as a new file.
    {nullptr, "fstatat", At::kAny, ENOENT, kDone},

    // A folder whose entries are read while it is removed: the folder is
    // missing.
    // A copy over an existing file, or one written under a named
    // temporary, reads its destination folder's names once more, last, to
    // remove the temporaries killed runs left there: a search that cannot
    // be made leaves them, and the copy goes on all the same. A replacing
    // copy reads no other names.
    {"CopyFileAReplacing", "getdents64", At::kAny, kAnyAnswer, kDone},
    {"CopyFileAInOtherCase", "getdents64", At::kLast, kAnyAnswer, kDone},
    {"CopyFileANew", "getdents64", At::kLast, kAnyAnswer, kDone, Way::kNamed},
    {nullptr, "getdents64", At::kAny, ENOENT, platform::kErrorPathNotFound},
    // A folder made in a folder that is gone: a folder above it is missing.
    {"CreateDirectoryA", "mkdirat", At::kAny, ENOENT,
     platform::kErrorPathNotFound},

    // Run by a user other than root, a copy asks whether the file it
    // replaces may be written (faccessat): one gone since it was looked at
    // is written as a new file.
    {"CopyFileA", "faccessat", At::kAny, ENOENT, kDone},
    // The kernel's copy refused before the first byte: the bytes move
    // another way (sendfile, then reads), as cp moves them.
    {"CopyFileA", "copyFileRange", At::kFirst, kAnyAnswer, kDone},
    // An anonymous file that the kernel does not let the process link in
    // through its descriptor (EPERM, ENOENT) is linked in through its entry
    // in /proc/self/fd.
    {"CopyFileA", "linkat", At::kAny, EPERM, kDone},
    {"CopyFileA", "linkat", At::kAny, ENOENT, kDone},
    // fchmod refused (EPERM) on the process's own new file: a file system
    // without permission bits, where the copy stands without them, as cp's
    // does.
    {"CopyFileA", "fchmod", At::kAny, EPERM, kDone},
    // A file system that cannot be described is written through named
    // temporaries, which every file system takes.
    {"CopyFileA", "fstatfs", At::kAny, kAnyAnswer, kDone},
    // Without inotify, a listing serves one call only.
    {nullptr, "inotifyInit1", At::kAny, kAnyAnswer, kDone},
    {nullptr, "inotifyAddWatch", At::kAny, kAnyAnswer, kDone},

    // The close of a named temporary, the last of a copy written so,
    // reports what writing it may not have (a full disk on NFS, say): the
    // copy fails with it. Every other close is of a descriptor only read
    // or looked through, or of an anonymous file already linked in, and
    // frees it whatever it reports.
    {"CopyFileA", "close", At::kLast, kAnyAnswer, kAsPromised, Way::kNamed},
    {nullptr, "close", At::kAny, kAnyAnswer, kDone},
};

// One row of the sweep.
struct Row {
  const char* operation;
  // How a copy was written: "anonymous file", "named temporary"; nullptr
  // for the other operations.
  const char* writes;
  bool anonymous;
  bool walked;
  const EntryInfo* entry;
  int failAt;
  int calls;
  const Promise* answer;
};

bool Applies(const Exception& exception, const Row& row) {
  const bool at =
      exception.at == At::kAny ||
      (exception.at == At::kFirst ? row.failAt == 1 : row.failAt == row.calls);
  const bool way = exception.way == Way::kAny ||
                   (exception.way == Way::kAnonymous) == row.anonymous;
  const bool walk = exception.walk == Walk::kAny ||
                    (exception.walk == Walk::kWalked) == row.walked;
  return (exception.operation == nullptr ||
          std::string(row.operation).rfind(exception.operation, 0) == 0) &&
         std::string(exception.call) == row.entry->name && at && way && walk &&
         (exception.answer == kAnyAnswer ||
          exception.answer == row.answer->answer);
}

uint32_t ExpectedCode(const Row& row) {
  for (const Exception& exception : kExceptions) {
    if (Applies(exception, row)) {
      return exception.code == kAsPromised ? row.answer->code : exception.code;
    }
  }
  return row.answer->code;
}

std::string Describe(const Row& row) {
  std::ostringstream text;
  text << row.operation;
  if (row.writes != nullptr) text << ", " << row.writes;
  if (row.walked) text << ", links walked";
  text << ": " << row.entry->name << " call " << row.failAt << " of "
       << row.calls
       << (row.calls == 1    ? " (the only one)"
           : row.failAt == 1 ? " (first)"
                             : " (last)")
       << " answering " << row.answer->name;
  return text.str();
}

std::string CodeText(bool done, uint32_t code) {
  return done ? "done" : "code " + std::to_string(code);
}

class CallFaultTest
    : public ::testing::TestWithParam<std::tuple<Operation, bool, bool>> {};

// Lets go of all the layer holds (its folders, closes put off, inotify
// instance), by starting it afresh: what is left open leaked.
int DescriptorsAtRest() {
  StartLayerForTest();
  return OpenDescriptors();
}

TEST_P(CallFaultTest, EveryCallFailingInTurn) {
  const Operation& operation = std::get<0>(GetParam());
  gNamedTemporaries = std::get<1>(GetParam());
  gRefuseForeignLinks = std::get<2>(GetParam());
  umask(022);
  bool anonymous = false;
  const char* writes = nullptr;
  {
    Scene scene;
    Outcome outcome;
    {
      ReplacedCalls calls;
      calls.CountAll();
      outcome = operation.run(scene);
      // An anonymous file is linked in; a named temporary is renamed.
      anonymous = CallsOf<&SystemCalls::linkat>() > 0;
      if (anonymous) {
        writes = "anonymous file";
      } else if (CallsOf<&SystemCalls::renameat>() > 0) {
        writes = "named temporary";
      }
    }
    ASSERT_TRUE(outcome.done) << "without a failure: code " << outcome.code;
    ASSERT_EQ(outcome.wrong, "") << "without a failure";
  }
  int reached = 0;
  for (const EntryInfo& entry : Entries()) {
    Scene counting;
    int calls = 0;
    {
      ReplacedCalls counted;
      counted.CountAll();
      operation.run(counting);
      calls = entry.state->calls;
    }
    if (calls == 0) continue;
    ++reached;
    std::vector<int> positions = {1};
    if (calls > 1) positions.push_back(calls);
    for (const int failAt : positions) {
      for (const Promise& answer : kPromised) {
        if (answer.answer == kMovedShort && !entry.countsBytes) continue;
        if (answer.answer == kMovedNothing &&
            (!entry.countsBytes || entry.zeroIsTheEnd)) {
          continue;
        }
        Scene scene;
        const int before = DescriptorsAtRest();
        gModesMayDiffer =
            entry.state == &testing_calls::Entry<&SystemCalls::fchmod>::state;
        Outcome outcome;
        {
          ReplacedCalls failing;
          failing.CountAll();
          failing.Fail(entry, failAt, answer.answer);
          outcome = operation.run(scene);
        }
        const int after = DescriptorsAtRest();
        const Row row{operation.name, writes, anonymous, gRefuseForeignLinks,
                      &entry,         failAt, calls,     &answer};
        const uint32_t expected = ExpectedCode(row);
        if (outcome.done != (expected == kDone) ||
            (!outcome.done && outcome.code != expected)) {
          ADD_FAILURE() << Describe(row) << ": expected "
                        << CodeText(expected == kDone, expected) << ", got "
                        << CodeText(outcome.done, outcome.code);
        }
        EXPECT_EQ(outcome.wrong, "") << Describe(row);
        EXPECT_EQ(after, before) << "descriptors left open: " << Describe(row);
      }
    }
  }
  EXPECT_GT(reached, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, CallFaultTest,
    ::testing::Combine(::testing::ValuesIn(kOperations), ::testing::Bool(),
                       ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "NamedTemporaries" : "") +
             (std::get<2>(info.param) ? "RefusingForeignLinks" : "");
    });

}  // namespace
