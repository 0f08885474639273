// Every system call of the POSIX layer failing in turn, in process: for
// each entry of the layer's table of calls, each operation is run once to
// count its calls, then again with the first and with the last of them
// failing with each error of a list. Whatever fails, the operation either
// does its whole work or reports a Windows code, and it leaves no
// descriptor open, no temporary file and no partial file under a real name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/layer.h"
#include "platform/posix/system_calls.h"
#include "process.h"
#include "sandbox_prefix.h"

namespace {

using platform::posix::Calls;
using platform::posix::RealCalls;
using platform::posix::SystemCalls;
using testing_process::Exists;
using testing_process::Names;
using testing_process::ReadFile;
using testing_process::WriteFile;

// ---------------------------------------------------------------------------
// One replacement per entry of the table, made from the entry's own type:
// it counts its calls and fails the one numbered `failAt` with `error`.

struct Counter {
  int calls = 0;
  int failAt = 0;  // 0: never
  int error = 0;
};

// The calls that free their descriptor even when they report a failure, as
// Linux's close does: the replacement closes, and only the report is made
// up.
template <auto kMember>
constexpr bool kFreesAnyway = false;
template <>
constexpr bool kFreesAnyway<&SystemCalls::close> = true;
template <>
constexpr bool kFreesAnyway<&SystemCalls::closeRange> = true;

template <auto kMember>
struct Faulty;

template <typename Result, typename... Args,
          Result (*SystemCalls::*kMember)(Args...)>
struct Faulty<kMember> {
  static inline Counter counter;

  static Result Call(Args... args) {
    if (++counter.calls == counter.failAt) {
      if constexpr (kFreesAnyway<kMember>) (RealCalls().*kMember)(args...);
      errno = counter.error;
      return static_cast<Result>(-1);
    }
    return (RealCalls().*kMember)(args...);
  }
};

struct Entry {
  const char* name;
  Counter* counter;
  void (*install)();
};

template <auto kMember>
Entry EntryOf(const char* name) {
  return {name, &Faulty<kMember>::counter,
          [] { Calls().*kMember = &Faulty<kMember>::Call; }};
}

#define ENTRY(member) EntryOf<&SystemCalls::member>(#member)

const std::vector<Entry>& Entries() {
  static const std::vector<Entry> entries = {
      ENTRY(openat),         ENTRY(close),        ENTRY(closeRange),
      ENTRY(fcntl),          ENTRY(stat),         ENTRY(lstat),
      ENTRY(fstat),          ENTRY(fstatat),      ENTRY(fstatfs),
      ENTRY(faccessat),      ENTRY(readlinkat),   ENTRY(getdents64),
      ENTRY(lseek),          ENTRY(mkdirat),      ENTRY(linkat),
      ENTRY(renameat),       ENTRY(unlinkat),     ENTRY(copyFileRange),
      ENTRY(sendFile),       ENTRY(read),         ENTRY(write),
      ENTRY(fchown),         ENTRY(fchmod),       ENTRY(futimens),
      ENTRY(fgetxattr),      ENTRY(getxattr),     ENTRY(chdir),
      ENTRY(fchdir),         ENTRY(inotifyInit1), ENTRY(inotifyAddWatch),
      ENTRY(inotifyRmWatch),
  };
  return entries;
}

void InstallAll(const Entry* failing, int failAt, int error) {
  for (const Entry& entry : Entries()) {
    *entry.counter = Counter();
    entry.install();
  }
  if (failing != nullptr) {
    failing->counter->failAt = failAt;
    failing->counter->error = error;
  }
}

// ---------------------------------------------------------------------------
// The operations, each on a fresh sandbox, with what must hold afterwards.

int OpenDescriptors() {
  return static_cast<int>(Names("/proc/self/fd").size());
}

// Whether the layer writes every copy under a named temporary (its option)
// or, where it can, as an anonymous file.
bool gNamedTemporaries = false;

void StartLayerForTest() {
  platform::posix::Options options =
      platform::posix::Options::FromEnvironment();
  options.namedTemporaries = gNamedTemporaries;
  platform::posix::StartLayer(std::move(options));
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

struct Operation {
  const char* name;
  // Runs the operation; returns "" when all that must hold holds after
  // `done` (its result) and the code it left, else what is wrong.
  std::function<std::string(Scene&)> run;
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
std::string CopyOutcome(const Scene& scene, bool done, const std::string& file,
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
  if (!done && platform::GetLastError() == 0) return "failed with code 0";
  if (!done && now != old) return "failed, but holds " + now;
  return NoTemporaries(scene);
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
     [](Scene& scene) -> std::string {
       const bool done = platform::CreateDirectoryA("C:\\Out\\Made");
       const bool made = Exists(scene.out + "/Made");
       if (done != made) return done ? "reported made, not there" : "made";
       if (!done && platform::GetLastError() == 0) return "failed with code 0";
       return "";
     }},
    {"FindFirstFileA",
     [](Scene&) -> std::string {
       platform::FindDataA entry;
       platform::FindHandle search =
           platform::FindFirstFileA("C:\\Out\\*", &entry);
       if (search == nullptr) {
         return platform::GetLastError() == 0 ? "failed with code 0" : "";
       }
       std::string names = entry.cFileName;
       while (platform::FindNextFileA(search, &entry)) {
         names += std::string(" ") + entry.cFileName;
       }
       const uint32_t end = platform::GetLastError();
       platform::FindClose(search);
       if (names != ". .. N.DLL old.dll") return "listed " + names;
       if (end != platform::kErrorNoMoreFiles) return "ended with a failure";
       return "";
     }},
    {"ChangeFolderAndBack",
     [](Scene& scene) -> std::string {
       char start[PATH_MAX];
       if (getcwd(start, sizeof start) == nullptr) return "no current folder";
       std::string outcome;
       {
         const platform::SavedFolder saved;
         const bool changed = platform::ChangeFolder("C:\\Out");
         char now[PATH_MAX];
         const bool here = getcwd(now, sizeof now) != nullptr;
         char* real = realpath(scene.out.c_str(), nullptr);
         const std::string expected = changed ? real : start;
         free(real);
         if (!here || now != expected) outcome = "in the wrong folder";
         if (!changed && platform::GetLastError() == 0) {
           outcome = "failed with code 0";
         }
         if (changed && saved.saved() && !saved.Restore() &&
             platform::GetLastError() == 0) {
           outcome = "return failed with code 0";
         }
       }
       if (chdir(start) != 0) return "cannot return";
       return outcome;
     }},
};

// The errors a call may give that the layer must survive.
const int kErrors[] = {EIO, EACCES, EPERM, ENOSPC, EMFILE, EINTR, ENOENT};

class CallFaultTest
    : public ::testing::TestWithParam<std::tuple<Operation, bool>> {};

// Lets go of all the layer holds (its folders, closes put off, inotify
// instance), by starting it afresh: what is left open leaked.
int DescriptorsAtRest() {
  StartLayerForTest();
  return OpenDescriptors();
}

TEST_P(CallFaultTest, EveryCallFailingInTurn) {
  const Operation& operation = std::get<0>(GetParam());
  gNamedTemporaries = std::get<1>(GetParam());
  umask(022);
  {
    Scene scene;
    InstallAll(nullptr, 0, 0);
    const std::string outcome = operation.run(scene);
    Calls() = RealCalls();
    ASSERT_EQ(outcome, "") << "without a failure";
  }
  int reached = 0;
  for (const Entry& entry : Entries()) {
    Scene counting;
    InstallAll(nullptr, 0, 0);
    operation.run(counting);
    const int calls = entry.counter->calls;
    Calls() = RealCalls();
    if (calls == 0) continue;
    ++reached;
    for (const int failAt : {1, calls}) {
      for (const int error : kErrors) {
        Scene scene;
        const int before = DescriptorsAtRest();
        InstallAll(&entry, failAt, error);
        gModesMayDiffer =
            entry.counter == &Faulty<&SystemCalls::fchmod>::counter;
        const std::string outcome = operation.run(scene);
        Calls() = RealCalls();
        const int after = DescriptorsAtRest();
        EXPECT_EQ(outcome, "") << entry.name << " call " << failAt << " of "
                               << calls << " failing with errno " << error;
        EXPECT_EQ(after, before)
            << "descriptors left open: " << entry.name << " call " << failAt
            << " failing with errno " << error;
      }
    }
  }
  EXPECT_GT(reached, 1);
}

INSTANTIATE_TEST_SUITE_P(Operations, CallFaultTest,
                         ::testing::Combine(::testing::ValuesIn(kOperations),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "NamedTemporaries"
                                                           : "");
                         });

}  // namespace
