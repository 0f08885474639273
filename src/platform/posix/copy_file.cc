// Copying a file on Linux: CopyFileA.
//
// The new content is written whole before it takes the destination's name,
// so that name always holds either the old content or the whole new one.
// Where the file system allows it, the content goes to an anonymous file
// (O_TMPFILE) in the destination's folder: linked in under the final name
// when no destination exists, so that a kill leaves nothing at all, or under
// a temporary name that is at once renamed over an existing destination.
// Elsewhere it goes to a file named "<name>.installer-tmp-<pid>" that is
// renamed over the destination when whole. SIGINT, SIGTERM and SIGHUP remove
// a temporary name that exists before the process ends.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/platform.h"
#include "platform/posix/folder_table.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/posix_paths.h"

namespace platform {

using posix::ErrorFromErrno;
using posix::Fail;
using posix::Folder;
using posix::SplitPath;

namespace {

// A build for measuring (and for testing the fallback) may write every copy
// under a named temporary.
#ifdef INSTALLER_NAMED_TEMPORARIES
constexpr bool kAnonymousFiles = false;
#else
constexpr bool kAnonymousFiles = true;
#endif

constexpr char kTemporaryMarker[] = ".installer-tmp-";

// The temporary name that exists in a folder, for the signal handler.
// `gTemporaryReady` is set only while both hold a complete value.
int gTemporaryFolder = -1;
char gTemporaryName[NAME_MAX + 1];
volatile sig_atomic_t gTemporaryReady = 0;

extern "C" void RemoveTemporaryAndDie(int signal) {
  if (gTemporaryReady) unlinkat(gTemporaryFolder, gTemporaryName, 0);
  std::signal(signal, SIG_DFL);
  raise(signal);
}

void InstallCleanupHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    // A signal the starter chose to ignore (nohup) stays ignored.
    if (sigaction(signal, nullptr, &current) == 0 &&
        current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction cleanup = {};
    cleanup.sa_handler = RemoveTemporaryAndDie;
    sigemptyset(&cleanup.sa_mask);
    sigaction(signal, &cleanup, nullptr);
  }
  // A file-size limit shows as EFBIG from the write, not as a signal.
  std::signal(SIGXFSZ, SIG_IGN);
}

// Remembers `name` in `folder` as the temporary to remove on a signal, or
// (null) forgets it.
void TrackTemporary(int folder, const std::string* name) {
  gTemporaryReady = 0;
  if (name == nullptr || name->size() >= sizeof gTemporaryName) return;
  // The fences keep the name's bytes from moving across the flag.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gTemporaryFolder = folder;
  std::memcpy(gTemporaryName, name->c_str(), name->size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gTemporaryReady = 1;
}

// "<name>.installer-tmp-<pid>", with the name shortened (on a character
// boundary) when the whole would not fit in one file-name component.
std::string TemporaryName(const std::string& name, int attempt) {
  static const std::string kPid = std::to_string(getpid());
  std::string suffix = kTemporaryMarker + kPid;
  if (attempt > 0) suffix += "-" + std::to_string(attempt);
  constexpr std::size_t kMaxComponent = NAME_MAX;
  std::size_t keep = std::min(name.size(), kMaxComponent - suffix.size());
  while (keep > 0 && keep < name.size() &&
         (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  return name.substr(0, keep) + suffix;
}

mode_t ProcessUmask() {
  // Reading the mask means setting it; this runs once, before any file is
  // created, in a program with one thread.
  static const mode_t mask = [] {
    const mode_t current = umask(0);
    umask(current);
    return current;
  }();
  return mask;
}

// An open that frees idle folders' descriptors once when there are too
// many open.
template <typename OpenCall>
int OpenFreeing(OpenCall open) {
  int fd = open();
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) &&
      posix::ReleaseIdleFolders()) {
    fd = open();
  }
  return fd;
}

constexpr int kSourceFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// Opens the source for reading without waiting: a named pipe or a device
// in a product folder must not stall the run. The whole path is tried as
// spelled first, the kernel following every link as it stands now; only a
// missing exact spelling sends the look-up through the table of folders,
// where names are matched without regard to case.
int OpenSource(const char* path, uint32_t* error) {
  SplitPath source;
  *error = posix::MapPath(path, &source);
  if (*error != kErrorSuccess) return -1;
  if (!source.isRoot) {
    const std::string whole = posix::Joined(source);
    if (whole.size() >= PATH_MAX) {
      *error = kErrorFilenameExcedRange;
      return -1;
    }
    const int fd =
        OpenFreeing([&] { return open(whole.c_str(), kSourceFlags); });
    if (fd >= 0) return fd;
    if (errno != ENOENT) {
      // A file on the way was reached by exact names, as Windows reaches it.
      *error = errno == ENOTDIR ? kErrorPathNotFound : ErrorFromErrno(errno);
      return -1;
    }
  }
  Folder* folder = posix::OpenFolder(source, error);
  if (folder == nullptr) return -1;
  if (source.isRoot) {
    *error = kErrorAccessDenied;  // a folder
    return -1;
  }
  std::string found;
  struct stat info;
  bool statted = false;
  *error = posix::FindEntry(folder, source.name, &found, &info, &statted);
  if (*error != kErrorSuccess) return -1;
  if (found.empty()) {
    *error = kErrorFileNotFound;
    return -1;
  }
  const int fd = OpenFreeing(
      [&] { return openat(folder->fd, found.c_str(), kSourceFlags); });
  if (fd < 0) *error = ErrorFromErrno(errno);
  return fd;
}

// Where the new content goes: a folder, the name in it, and what stands
// under that name now.
struct Destination {
  int folder = -1;
  struct stat folderInfo = {};
  std::string name;
  bool replace = false;  // the name exists (as a file, or a link to nothing)
  bool haveOld = false;  // `old` describes the file that is replaced
  struct stat old = {};
};

// Why an existing destination may not be replaced, as Windows decides it:
// a folder, the source itself, or a file its owner may not write.
uint32_t CheckReplaceable(int folder, const std::string& name,
                          const struct stat& existing,
                          const struct stat& source) {
  if (S_ISDIR(existing.st_mode)) return kErrorAccessDenied;
  if (existing.st_dev == source.st_dev && existing.st_ino == source.st_ino) {
    return kErrorSharingViolation;
  }
  if ((existing.st_mode & S_IWUSR) == 0) return kErrorAccessDenied;
  if (geteuid() != 0 &&
      faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0) {
    return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

// Moves all of `in` (`size` bytes when it was opened) to `out` inside the
// kernel; falls back to sendfile and then to a plain loop only where the
// file systems cannot do that. The copy ends at `size`, so a file that grows
// meanwhile is copied as it was when opened, without a call to find its end.
bool CopyData(int in, int out, off_t size, int* error) {
  bool kernelCopy = true;
  bool sendFile = true;
  off_t copied = 0;
  while (copied < size) {
    ssize_t moved;
    if (kernelCopy) {
      moved = copy_file_range(in, nullptr, out, nullptr,
                              static_cast<size_t>(size - copied), 0);
      if (moved < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                        errno == EOPNOTSUPP)) {
        kernelCopy = false;
        continue;
      }
    } else if (sendFile) {
      moved = sendfile(out, in, nullptr, static_cast<size_t>(size - copied));
      if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) {
        sendFile = false;
        continue;
      }
    } else {
      char buffer[1 << 16];
      moved = read(in, buffer, std::min<off_t>(sizeof buffer, size - copied));
      for (ssize_t done = 0; moved > 0 && done < moved;) {
        const ssize_t written = write(out, buffer + done, moved - done);
        if (written < 0) {
          if (errno == EINTR) continue;
          *error = errno;
          return false;
        }
        done += written;
      }
    }
    if (moved == 0) return true;  // the file shrank meanwhile
    if (moved < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    copied += moved;
  }
  return true;
}

// Gives the new file `out` the old file's owner and group where the process
// may set them, so that a run as root over a user's files leaves them the
// user's. Failures change nothing else and are not errors.
void KeepOwner(int out, const Destination& at, const struct stat& old) {
  static const uid_t user = geteuid();
  static const gid_t group = getegid();
  bool differs = old.st_uid != user || old.st_gid != group;
  if (!differs) {
    // A folder with the set-group-ID bit gives new files its own group.
    differs = (at.folderInfo.st_mode & S_ISGID) != 0 &&
              at.folderInfo.st_gid != old.st_gid;
  }
  if (differs && fchown(out, old.st_uid, old.st_gid) != 0) {
    // EPERM: the process may not give files away; they stay its own.
  }
}

// The new content's owner, permission bits and times. A change of owner
// clears set-ID bits, so the mode comes after it.
bool FinishContent(int out, const Destination& at, const struct stat& source,
                   int* error) {
  if (at.haveOld) KeepOwner(out, at, at.old);
  const timespec times[2] = {source.st_atim, source.st_mtim};
  // The creation mode lost only what the umask removes; a further call is
  // needed only then (or for set-id and sticky bits).
  const mode_t wanted = source.st_mode & 07777;
  const bool modeKept = (wanted & ~ProcessUmask()) == wanted;
  if ((!modeKept && fchmod(out, wanted) != 0) || futimens(out, times) != 0) {
    *error = errno;
    return false;
  }
  return true;
}

// Set when anonymous files cannot be linked in by this process at all.
bool gCannotLink = false;

// Links the anonymous file `out` into `folder` as `name`. The kernel allows
// that through the descriptor itself (AT_EMPTY_PATH) to the process that
// opened the file, or older kernels to a process with CAP_DAC_READ_SEARCH;
// otherwise through its entry in /proc/self/fd, named as one component.
int LinkIn(int out, int folder, const std::string& name) {
  static bool emptyPath = true;
  if (emptyPath) {
    if (linkat(out, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    emptyPath = false;
  }
  static const int self =
      open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (self < 0) {
    gCannotLink = true;  // neither way is open to this process
    errno = EOPNOTSUPP;
    return -1;
  }
  const std::string number = std::to_string(out);
  return linkat(self, number.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW);
}

enum class Written { kDone, kFailed, kUnsupported };

// Puts the whole of `in` in place at `at` through an anonymous file. `*out`
// is left open for the caller to close.
Written WriteAnonymous(int in, const struct stat& source, const Destination& at,
                       int* out, uint32_t* error) {
  *out = OpenFreeing([&] {
    return openat(at.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                  source.st_mode & 0777);
  });
  if (*out < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return Written::kUnsupported;
    }
    *error = ErrorFromErrno(errno);
    return Written::kFailed;
  }
  int failure = 0;
  if (!CopyData(in, *out, source.st_size, &failure) ||
      !FinishContent(*out, at, source, &failure)) {
    *error = ErrorFromErrno(failure);
    return Written::kFailed;
  }
  if (!at.replace) {
    if (LinkIn(*out, at.folder, at.name) == 0) return Written::kDone;
    if (errno == EOPNOTSUPP) return Written::kUnsupported;
    if (errno != EEXIST) {
      *error = ErrorFromErrno(errno);
      return Written::kFailed;
    }
    // Another program made the name meanwhile: replace it as it stands.
    struct stat now;
    if (fstatat(at.folder, at.name.c_str(), &now, 0) == 0) {
      *error = CheckReplaceable(at.folder, at.name, now, source);
      if (*error != kErrorSuccess) return Written::kFailed;
    }
  }
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = TemporaryName(at.name, attempt);
    TrackTemporary(at.folder, &temporary);
    if (LinkIn(*out, at.folder, temporary) == 0) break;
    // A name that already exists carries this process's id, so it can only
    // be the leftover of a dead process that had the same id.
    const int saved = errno;
    TrackTemporary(-1, nullptr);
    if (saved == EOPNOTSUPP) return Written::kUnsupported;
    if (saved != EEXIST || attempt >= 100) {
      *error = ErrorFromErrno(saved);
      return Written::kFailed;
    }
  }
  const bool renamed =
      renameat(at.folder, temporary.c_str(), at.folder, at.name.c_str()) == 0;
  if (!renamed) {
    *error = ErrorFromErrno(errno);
    unlinkat(at.folder, temporary.c_str(), 0);
  }
  TrackTemporary(-1, nullptr);
  return renamed ? Written::kDone : Written::kFailed;
}

// Puts the whole of `in` in place at `at` through a file under a temporary
// name, closed (its errors seen) before it is renamed into place.
bool WriteNamed(int in, const struct stat& source, const Destination& at,
                uint32_t* error) {
  std::string temporary;
  int out = -1;
  for (int attempt = 0; out < 0; ++attempt) {
    temporary = TemporaryName(at.name, attempt);
    // Named to the signal handler before it exists: a signal that comes
    // while the file is being created is handled as soon as open returns,
    // and must find the name then. A name that already existed is
    // forgotten at once; see WriteAnonymous.
    TrackTemporary(at.folder, &temporary);
    out = OpenFreeing([&] {
      return openat(at.folder, temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    source.st_mode & 0777);
    });
    if (out < 0) {
      const int saved = errno;
      TrackTemporary(-1, nullptr);
      if (saved != EEXIST || attempt >= 100) {
        *error = ErrorFromErrno(saved);
        return false;
      }
    }
  }
  int failure = 0;
  bool written = CopyData(in, out, source.st_size, &failure) &&
                 FinishContent(out, at, source, &failure);
  if (close(out) != 0 && written) {
    written = false;
    failure = errno;
  }
  if (written &&
      renameat(at.folder, temporary.c_str(), at.folder, at.name.c_str()) != 0) {
    written = false;
    failure = errno;
  }
  if (!written) {
    unlinkat(at.folder, temporary.c_str(), 0);
    *error = ErrorFromErrno(failure);
  }
  TrackTemporary(-1, nullptr);
  return written;
}

// How a file is written under its final name, decided once per file system.
enum class Replacement {
  /// An anonymous file (O_TMPFILE) linked in when whole: local file
  /// systems that support it and whose close reports no error.
  kAnonymous,
  /// A file under a temporary name in the folder, renamed when whole.
  kNamed,
};

std::unordered_map<dev_t, Replacement>& Replacements() {
  static std::unordered_map<dev_t, Replacement> known;
  return known;
}

Replacement ReplacementIn(const Destination& at) {
  auto [it, added] =
      Replacements().emplace(at.folderInfo.st_dev, Replacement::kNamed);
  if (added) {
    // Anonymous files where they are supported and where closing a file
    // reports nothing: the file is closed after it is linked in.
    struct statfs system;
    if (kAnonymousFiles && !gCannotLink && fstatfs(at.folder, &system) == 0) {
      switch (system.f_type) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
          it->second = Replacement::kAnonymous;
          break;
        default:
          break;
      }
    }
  }
  return it->second;
}

// Closes the source and the new file: in one call when their descriptors
// are neighbours, as they are but for a gap left by another close.
void CloseBoth(int in, int out) {
  if (out == in + 1 && close_range(in, out, 0) == 0) return;
  close(in);
  if (out >= 0) close(out);
}

// `path` split at its last '/' into a folder ("." when none) and a name,
// trailing slashes dropped.
void SplitUnixPath(std::string path, std::string* folder, std::string* name) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *folder = ".";
    *name = path;
  } else {
    *folder = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// The file a destination that is a symbolic link leads to, existing or not,
// as Windows writes through a link: `*targetFolder` and `*targetName` name
// where the chain of links ends. 0, 1921 for a chain too long or a loop, or
// the code of an unreadable link.
uint32_t FollowLinks(int folder, const std::string& folderPath,
                     const std::string& name, std::string* targetFolder,
                     std::string* targetName) {
  int at = folder;
  std::string link = name;  // relative to `at`
  std::string linkFolder = folderPath;
  for (int hops = 0; hops < 40; ++hops) {
    char target[PATH_MAX];
    const ssize_t size =
        readlinkat(at, link.c_str(), target, sizeof target - 1);
    if (size < 0) return ErrorFromErrno(errno);
    target[size] = '\0';
    link = target[0] == '/' ? std::string(target)
                            : posix::ChildPath(linkFolder, target);
    at = AT_FDCWD;
    SplitUnixPath(link, targetFolder, targetName);
    linkFolder = *targetFolder;
    struct stat info;
    if (lstat(link.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return kErrorSuccess;
    }
  }
  return kErrorCantResolveFilename;
}

// Finds where `destination` is written: its folder as the path names it
// now, the entry matched there without regard to case, and for a symbolic
// link the file it leads to. `*linkFolder` keeps a folder opened for a
// link's target; the caller closes it.
uint32_t LocateDestination(const char* destination, const struct stat& source,
                           Destination* at, int* linkFolder) {
  SplitPath target;
  uint32_t error = posix::MapPath(destination, &target);
  Folder* folder = nullptr;
  if (error == kErrorSuccess) folder = posix::OpenFolder(target, &error);
  if (error != kErrorSuccess) return error;
  if (target.isRoot) return kErrorAccessDenied;
  if (posix::ChildPathTooLong(folder, target.name)) {
    return kErrorFilenameExcedRange;
  }
  at->folder = folder->fd;
  at->folderInfo = folder->info;
  bool statted = false;
  error = posix::FindEntry(folder, target.name, &at->name, &at->old, &statted);
  if (error != kErrorSuccess) return error;
  at->replace = !at->name.empty();
  if (!at->replace) {
    at->name = target.name;
    return kErrorSuccess;
  }
  if (!statted && fstatat(at->folder, at->name.c_str(), &at->old,
                          AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone since it was listed: written as a new file.
    at->replace = errno != ENOENT;
    return at->replace ? ErrorFromErrno(errno) : kErrorSuccess;
  }
  if (S_ISLNK(at->old.st_mode)) {
    std::string targetFolder;
    std::string targetName;
    error = FollowLinks(at->folder, folder->path, at->name, &targetFolder,
                        &targetName);
    if (error != kErrorSuccess) return error;
    *linkFolder = open(targetFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*linkFolder < 0) return posix::FolderErrorFromErrno(errno);
    if (fstat(*linkFolder, &at->folderInfo) != 0) return ErrorFromErrno(errno);
    at->folder = *linkFolder;
    at->name = targetName;
    if (targetName.empty() || targetName == "." || targetName == "..") {
      return kErrorAccessDenied;  // a link to a folder
    }
    if (fstatat(at->folder, at->name.c_str(), &at->old, AT_SYMLINK_NOFOLLOW) !=
        0) {
      // A link that leads nowhere: its target is made.
      if (errno != ENOENT) return ErrorFromErrno(errno);
      at->replace = false;
      return kErrorSuccess;
    }
  }
  at->haveOld = true;
  return CheckReplaceable(at->folder, at->name, at->old, source);
}

}  // namespace

bool CopyFileA(const char* source, const char* destination) {
  InstallCleanupHandlers();
  posix::BeginCall();
  uint32_t error = kErrorSuccess;
  const int in = OpenSource(source, &error);
  if (in < 0) return Fail(error);
  struct stat sourceInfo;
  const bool statted = fstat(in, &sourceInfo) == 0;
  if (!statted || !S_ISREG(sourceInfo.st_mode)) {
    // A folder is access denied; anything else but a regular file is
    // refused with 87, as Wine refuses to copy it.
    const bool folder = statted && S_ISDIR(sourceInfo.st_mode);
    close(in);
    return Fail(folder ? kErrorAccessDenied : kErrorInvalidParameter);
  }

  Destination at;
  int linkFolder = -1;
  error = LocateDestination(destination, sourceInfo, &at, &linkFolder);
  if (error != kErrorSuccess) {
    close(in);
    if (linkFolder >= 0) close(linkFolder);
    return Fail(error);
  }

  int out = -1;
  Written written = Written::kUnsupported;
  if (ReplacementIn(at) == Replacement::kAnonymous) {
    written = WriteAnonymous(in, sourceInfo, at, &out, &error);
    if (written == Written::kUnsupported) {
      Replacements()[at.folderInfo.st_dev] = Replacement::kNamed;
    }
  }
  if (written == Written::kUnsupported && out >= 0) {
    // The anonymous file could not be linked in: start again from the
    // source's first byte, under a temporary name.
    close(out);
    out = -1;
    if (lseek(in, 0, SEEK_SET) != 0) {
      written = Written::kFailed;
      error = ErrorFromErrno(errno);
    }
  }
  if (written == Written::kUnsupported) {
    written = WriteNamed(in, sourceInfo, at, &error) ? Written::kDone
                                                     : Written::kFailed;
  }
  CloseBoth(in, out);
  if (linkFolder >= 0) close(linkFolder);
  return written == Written::kDone ? true : Fail(error);
}

}  // namespace platform
