// What the POSIX layer keeps between calls, held to its bounds, and what it
// does where those bounds meet the system's: folders held open (at most
// the layer's limit, fewer under a low limit on descriptors, let go when
// descriptors run out), listings kept by inotify when the queue holds more
// than one read or overflows, a folder replaced by a mount, and files
// written in place of others (owner and group kept, a leftover temporary
// of this process's id, a temporary whose close fails).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "call_table.h"
#include "platform/platform.h"
#include "platform/posix/layer.h"
#include "platform/posix/system_calls.h"
#include "process.h"
#include "sandbox_prefix.h"

namespace {

using platform::posix::Options;
using platform::posix::RealCalls;
using platform::posix::ResetLayer;
using platform::posix::StartLayer;
using platform::posix::SystemCalls;
using testing_calls::CallsOf;
using testing_calls::ReplacedCalls;
using testing_process::Exists;
using testing_process::Names;
using testing_process::ReadFile;
using testing_process::WriteFile;

// The descriptors open now on folders in or below `folder`.
int FoldersOpenIn(const std::string& folder) {
  int count = 0;
  for (const std::string& name : Names("/proc/self/fd")) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + name;
    const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
    struct stat info;
    if (size <= 0 || stat(link.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      continue;
    }
    if (std::string(target, static_cast<size_t>(size)).rfind(folder, 0) == 0) {
      ++count;
    }
  }
  return count;
}

// How many descriptors the process has open.
std::size_t DescriptorsOpen() { return Names("/proc/self/fd").size(); }

// The soft limit on open descriptors, set for the life of this object.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit limit = saved_;
    limit.rlim_cur = soft;
    set_ = setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool set() const { return set_; }

 private:
  struct rlimit saved_ = {};
  bool set_ = false;
};

class BoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_.made());
    sandbox_.Use();
    umask(022);
    source_ = sandbox_.root() + "/n.dll";
    WriteFile(source_, "new");
  }

  bool CopyTo(const std::string& destination) {
    return platform::CopyFileA(source_.c_str(), destination.c_str());
  }
  void Folder(const std::string& relative) {
    ASSERT_EQ(mkdir((sandbox_.drive() + "/" + relative).c_str(), 0777), 0);
  }
  // A copy into each of `count` new folders F0, F1, ...
  void CopyIntoFolders(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string name = "F" + std::to_string(i);
      Folder(name);
      ASSERT_TRUE(CopyTo("C:\\" + name + "\\n.dll"))
          << name << ": " << platform::GetLastError();
    }
  }

  testing_sandbox::SandboxPrefix sandbox_{"posix-bounds"};
  std::string source_;
};

// ---------------------------------------------------------------------------
// The layer's life

// A reset lets go of the folders held; the next platform call makes the
// layer afresh from the environment as it stands then.
TEST_F(BoundsTest, CallAfterAResetReadsThePrefixSetSince) {
  Folder("Out");
  ASSERT_TRUE(CopyTo("C:\\Out\\n.dll"));  // C:\Out is held from now on
  testing_sandbox::SandboxPrefix other("posix-bounds-other");
  ASSERT_TRUE(other.made());
  ResetLayer();
  setenv("WINEPREFIX", other.prefix().c_str(), 1);
  EXPECT_TRUE(platform::CreateDirectoryA("C:\\Made"))
      << platform::GetLastError();
  EXPECT_TRUE(Exists(other.drive() + "/Made"));
  EXPECT_FALSE(Exists(sandbox_.drive() + "/Made"));
  ResetLayer();  // nothing of `other` held once it is removed
}

// Options asking for more closes put off than the layer has room for:
// every copy is right, and every descriptor put off is closed.
TEST_F(BoundsTest, OversizedLimitOnClosesPutOff) {
  Options options = Options::FromEnvironment();
  options.limits.mostHeldCloses = 4 * platform::posix::kMostHeldCloses;
  StartLayer(std::move(options));
  const std::size_t before = DescriptorsOpen();
  Folder("Out");
  for (int i = 0; i < 40; ++i) {
    const std::string name = "n" + std::to_string(i) + ".dll";
    ASSERT_TRUE(CopyTo("C:\\Out\\" + name)) << platform::GetLastError();
  }
  ResetLayer();
  EXPECT_EQ(DescriptorsOpen(), before) << "descriptors left open";
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(
        ReadFile(sandbox_.drive() + "/Out/n" + std::to_string(i) + ".dll"),
        "new");
  }
}

// ---------------------------------------------------------------------------
// Folders held

TEST_F(BoundsTest, FoldersHeldStayWithinTheLimit) {
  CopyIntoFolders(100);
  // The last call may add its own folder to those the bound allows.
  const int held = FoldersOpenIn(sandbox_.drive());
  EXPECT_LE(held, 33);
  EXPECT_GE(held, 16) << "folders serving a later call are kept";
}

TEST_F(BoundsTest, FewerFoldersHeldUnderALowDescriptorLimit) {
  const DescriptorLimit limit(40);
  ASSERT_TRUE(limit.set());
  StartLayer(Options::FromEnvironment());  // reads the limit
  EXPECT_EQ(platform::posix::TheLayer().options().limits.maxFolders, 12u);
  CopyIntoFolders(100);
  EXPECT_LE(FoldersOpenIn(sandbox_.drive()), 13);
}

// With most descriptors taken by others (inherited ones, say), the layer
// lets go of the folders it holds when an open finds none left, and the
// copies go on.
TEST_F(BoundsTest, IdleFoldersLetGoWhenDescriptorsRunOut) {
  const DescriptorLimit limit(24);
  ASSERT_TRUE(limit.set());
  StartLayer(Options::FromEnvironment());
  std::vector<int> taken;
  while (true) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  // Seven left for the layer: fewer than its bounds would hold (the
  // inotify instance, five folders, two closes put off, a copy's two files).
  for (int i = 0; i < 7 && !taken.empty(); ++i) {
    close(taken.back());
    taken.pop_back();
  }
  for (int i = 0; i < 60; ++i) {
    const std::string name = "F" + std::to_string(i);
    Folder(name);
    EXPECT_TRUE(CopyTo("C:\\" + name + "\\n.dll"))
        << name << ": " << platform::GetLastError();
  }
  for (int fd : taken) close(fd);
  for (int i = 0; i < 60; i += 7) {
    EXPECT_EQ(ReadFile(sandbox_.drive() + "/F" + std::to_string(i) + "/n.dll"),
              "new");
  }
}

// A run as root checks each destination folder for other users' links once,
// however deep it lies and however often a copy comes back to it: the
// look-ups it makes for that stay flat in the depth of the path.
int gLinkChecks = 0;
int CountingOpenat(int at, const char* path, int flags, mode_t mode) {
  // The walk's steps: handles opened without following a link (a source
  // is opened so too, to read it, which is no step of a walk).
  if ((flags & O_NOFOLLOW) != 0 && (flags & O_PATH) != 0) ++gLinkChecks;
  return RealCalls().openat(at, path, flags, mode);
}

TEST_F(BoundsTest, LinkChecksStayFlatInDepth) {
  if (geteuid() != 0) GTEST_SKIP() << "only root checks links";
  constexpr int kDepth = 120;  // far more folders than the table holds
  std::string windows = "C:";
  std::vector<std::string> folders;
  for (int i = 0; i < kDepth; ++i) {
    windows += "\\d";
    folders.push_back(windows);
    ASSERT_TRUE(platform::CreateDirectoryA(windows.c_str()));
  }
  gLinkChecks = 0;
  {
    ReplacedCalls calls;
    calls.Replace<&SystemCalls::openat>(CountingOpenat);
    // Down the chain and back up, as a copy of a deep tree goes.
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i < kDepth; ++i) {
        const std::string& folder = folders[pass == 0 ? i : kDepth - 1 - i];
        ASSERT_TRUE(CopyTo(folder + "\\n.dll")) << folder;
      }
    }
  }
  EXPECT_GT(gLinkChecks, 0) << "no look-up counted";
  EXPECT_LE(gLinkChecks, 2 * kDepth) << "look-ups without following links";
}

// The same for sources, copied deepest first (a folder's subfolder before
// its files, as Windows order may put them): each path is walked once for
// the folders on it, not once for each of them.
TEST_F(BoundsTest, SourceLinkChecksStayFlatInDepthDeepestFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "only root checks links";
  constexpr int kDepth = 120;
  // Made by another program: no folder of it was checked on the way in.
  std::string windows = "C:";
  std::vector<std::string> folders;
  std::string unix = sandbox_.drive();
  for (int i = 0; i < kDepth; ++i) {
    windows += "\\s";
    folders.push_back(windows);
    unix += "/s";
    ASSERT_EQ(mkdir(unix.c_str(), 0755), 0);
    WriteFile(unix + "/f.h", "f");
  }
  Folder("Out");
  gLinkChecks = 0;
  {
    ReplacedCalls calls;
    calls.Replace<&SystemCalls::openat>(CountingOpenat);
    for (int i = kDepth - 1; i >= 0; --i) {
      ASSERT_TRUE(
          platform::CopyFileA((folders[i] + "\\f.h").c_str(), "C:\\Out\\f.h"))
          << folders[i];
    }
  }
  EXPECT_GT(gLinkChecks, 0) << "no look-up counted";
  EXPECT_LE(gLinkChecks, 2 * kDepth) << "look-ups without following links";
}

// ---------------------------------------------------------------------------
// Listings kept by inotify

// Makes the layer hold a listing of `folder` (a name there looked up in
// other case), then deletes `deleted` of its `count` names behind its back;
// a copy to a deleted name in other case must make a new file under the
// spelling given, not write to the spelling that is gone.
void ExpectDeletionsSeen(const std::string& drive, int count) {
  const std::string folder = drive + "/Many";
  for (int i = 0; i < count; ++i) {
    WriteFile(folder + "/NAME" + std::to_string(i) + ".DLL", "old");
  }
  // A folder's first listing serves its call only; the second copy reads
  // the one kept current by its watch, which must then take in every
  // deletion.
  ASSERT_TRUE(platform::CopyFileA((drive + "/../n.dll").c_str(),
                                  "C:\\Many\\first.dll"));
  ASSERT_TRUE(platform::CopyFileA((drive + "/../n.dll").c_str(),
                                  "C:\\Many\\name0.dll"));
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(unlink((folder + "/NAME" + std::to_string(i) + ".DLL").c_str()),
              0);
  }
  const std::string last = std::to_string(count - 1);
  ASSERT_TRUE(platform::CopyFileA((drive + "/../n.dll").c_str(),
                                  ("C:\\Many\\name" + last + ".dll").c_str()));
  EXPECT_EQ(Names(folder),
            (std::vector<std::string>{"first.dll", "name" + last + ".dll"}));
}

TEST_F(BoundsTest, ChangesPastOneReadOfTheQueueAreSeen) {
  Folder("Many");
  ExpectDeletionsSeen(sandbox_.drive(), 3000);
}

// More changes than the queue holds (16,384 by default): the overflow
// drops every listing, so none answers from what it missed.
TEST_F(BoundsTest, QueueOverflowDropsTheListings) {
  int queued = 0;
  if (std::FILE* limit =
          std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(limit, "%d", &queued) != 1) queued = 0;
    std::fclose(limit);
  }
  if (queued <= 0 || queued > 20000) GTEST_SKIP() << "queue of " << queued;
  Folder("Many");
  ExpectDeletionsSeen(sandbox_.drive(), queued + 100);
}

// A folder's first listing is read without a watch, and the folder is
// remembered among the last ones read so (a ring): asked again, it gets a
// watch. More folders than the ring holds, then the first asked again and
// the last: each copy lands on the name in other case, and the last gets
// its watch. Under AddressSanitizer a write past the ring shows too.
TEST_F(BoundsTest, MoreFoldersReadOnceThanTheRingHolds) {
  constexpr int kFolders = 70;  // the ring holds 64
  for (int i = 0; i < kFolders; ++i) {
    const std::string name = "F" + std::to_string(i);
    Folder(name);
    WriteFile(sandbox_.drive() + "/" + name + "/NAME.DLL", "old");
  }
  {
    ReplacedCalls calls;
    calls.Count<&SystemCalls::inotifyAddWatch>();
    for (int i = 0; i < kFolders; ++i) {
      ASSERT_TRUE(CopyTo("C:\\F" + std::to_string(i) + "\\name.dll")) << i;
    }
    EXPECT_EQ(CallsOf<&SystemCalls::inotifyAddWatch>(), 0)
        << "first listings are read without a watch";
    ASSERT_TRUE(CopyTo("C:\\F0\\name.dll"));
    const int watches = CallsOf<&SystemCalls::inotifyAddWatch>();
    ASSERT_TRUE(CopyTo("C:\\F" + std::to_string(kFolders - 1) + "\\name.dll"));
    EXPECT_EQ(CallsOf<&SystemCalls::inotifyAddWatch>() - watches, 1)
        << "a folder asked again gets a watch";
  }
  for (int i = 0; i < kFolders; ++i) {
    const std::string folder = sandbox_.drive() + "/F" + std::to_string(i);
    EXPECT_EQ(Names(folder), std::vector<std::string>{"NAME.DLL"}) << i;
    EXPECT_EQ(ReadFile(folder + "/NAME.DLL"), "new") << i;
  }
}

// ---------------------------------------------------------------------------
// A folder replaced by a mount at the same path between two calls: the
// next call writes into the mount, as the path names it now.

TEST_F(BoundsTest, FolderReplacedByAMountIsSeen) {
  Folder("Out");
  ASSERT_TRUE(CopyTo("C:\\Out\\first.dll"));
  const std::string out = sandbox_.drive() + "/Out";
  if (mount("tmpfs", out.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "no mounts here";
  }
  const bool copied = CopyTo("C:\\Out\\second.dll");
  const std::vector<std::string> inMount = Names(out);
  umount2(out.c_str(), MNT_DETACH);
  EXPECT_TRUE(copied);
  EXPECT_EQ(inMount, std::vector<std::string>{"second.dll"});
  EXPECT_EQ(Names(out), std::vector<std::string>{"first.dll"});
}

// ---------------------------------------------------------------------------
// Files written in place of others

TEST_F(BoundsTest, OwnerAndGroupKeptWhenOnlyOneDiffers) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give files away";
  Folder("Out");
  const struct {
    const char* name;
    uid_t user;
    gid_t group;
  } rows[] = {{"user.dll", 4321, getegid()}, {"group.dll", geteuid(), 8765}};
  for (const auto& row : rows) {
    const std::string path = sandbox_.drive() + "/Out/" + row.name;
    WriteFile(path, "old");
    ASSERT_EQ(chown(path.c_str(), row.user, row.group), 0);
    ASSERT_TRUE(CopyTo(std::string("C:\\Out\\") + row.name));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, row.user) << row.name;
    EXPECT_EQ(info.st_gid, row.group) << row.name;
    EXPECT_EQ(ReadFile(path), "new");
  }
}

// A file under the temporary name this process would use, left by a dead
// process that had the same id: the copy takes another name and leaves
// that file alone.
TEST_F(BoundsTest, LeftoverTemporaryOfThisProcessIdIsLeftAlone) {
  Options options = Options::FromEnvironment();
  options.namedTemporaries = true;
  StartLayer(std::move(options));
  Folder("Out");
  const std::string leftover =
      "n.dll.installer-tmp-" + std::to_string(getpid());
  WriteFile(sandbox_.drive() + "/Out/" + leftover, "left");
  WriteFile(sandbox_.drive() + "/Out/n.dll", "old");
  ASSERT_TRUE(CopyTo("C:\\Out\\n.dll")) << platform::GetLastError();
  EXPECT_EQ(ReadFile(sandbox_.drive() + "/Out/n.dll"), "new");
  EXPECT_EQ(ReadFile(sandbox_.drive() + "/Out/" + leftover), "left");
  EXPECT_EQ(Names(sandbox_.drive() + "/Out").size(), 2u);
}

// Temporaries that killed runs left: the first copy into their folder
// removes those whose process no longer runs and that belong to the user
// the program runs as; a running process's, another user's and a name that
// only looks like one stay.
TEST_F(BoundsTest, TemporariesOfDeadProcessesRemovedByTheNextCopy) {
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const pid_t running = fork();
  if (running == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(running, 0);
  Folder("Out");
  const std::string out = sandbox_.drive() + "/Out/";
  const std::string ofDead = "n.dll.installer-tmp-" + std::to_string(dead);
  const std::string ofDeadRetried =
      "x.h.installer-tmp-" + std::to_string(dead) + "-2";
  const std::string ofRunning =
      "n.dll.installer-tmp-" + std::to_string(running);
  const std::string lookalike =
      "n.dll.installer-tmp-" + std::to_string(dead) + "x";
  for (const std::string& name :
       {ofDead, ofDeadRetried, ofRunning, lookalike}) {
    WriteFile(out + name, "left");
  }
  WriteFile(out + "n.dll", "old");
  const std::string ofAnotherUser = "y.h.installer-tmp-" + std::to_string(dead);
  const bool root = geteuid() == 0;
  if (root) {
    WriteFile(out + ofAnotherUser, "left");
    ASSERT_EQ(chown((out + ofAnotherUser).c_str(), 54321, 54321), 0);
  }
  // The next run.
  StartLayer(Options::FromEnvironment());
  ASSERT_TRUE(CopyTo("C:\\Out\\n.dll")) << platform::GetLastError();
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
  std::vector<std::string> expected = {lookalike, "n.dll", ofRunning};
  if (root) expected.push_back(ofAnotherUser);
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> names = Names(sandbox_.drive() + "/Out");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(ReadFile(out + "n.dll"), "new");
}

// A named temporary's close may be where a write reports its failure (on
// network file systems): the copy fails, the old content stays, and the
// temporary goes. The temporary's close frees its descriptor all the same,
// as Linux's close does whatever it reports.
int CloseFailingWithIo(int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
  const bool temporary =
      size > 0 &&
      std::string(target, static_cast<size_t>(size)).find(".installer-tmp-") !=
          std::string::npos;
  if (!temporary) return RealCalls().close(fd);
  return testing_calls::Refuse<&SystemCalls::close>(EIO, fd);
}

TEST_F(BoundsTest, FailedCloseOfANamedTemporaryFailsTheCopy) {
  Options options = Options::FromEnvironment();
  options.namedTemporaries = true;
  StartLayer(std::move(options));
  Folder("Out");
  WriteFile(sandbox_.drive() + "/Out/n.dll", "old");
  bool copied = false;
  uint32_t code = 0;
  {
    ReplacedCalls calls;
    calls.Replace<&SystemCalls::close>(CloseFailingWithIo);
    copied = CopyTo("C:\\Out\\n.dll");
    code = platform::GetLastError();
  }
  ASSERT_EQ(testing_calls::FailuresOf<&SystemCalls::close>(), 1);
  EXPECT_FALSE(copied);
  EXPECT_EQ(code, platform::kErrorIoDevice);
  EXPECT_EQ(ReadFile(sandbox_.drive() + "/Out/n.dll"), "old");
  EXPECT_EQ(Names(sandbox_.drive() + "/Out"), std::vector<std::string>{"n.dll"})
      << "temporary left";
}

}  // namespace
