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

#include "platform/platform.h"
#include "platform/posix/folder_table.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/posix_paths.h"

namespace platform {

using posix::ErrorFromErrno;
using posix::Fail;
using posix::FailErrno;
using posix::Folder;
using posix::Replacement;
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

// Opens the source for reading without waiting: a named pipe or a device
// in a product folder must not stall the run. The name is matched without
// regard to case when its exact spelling does not exist.
int OpenSource(const char* path, uint32_t* error) {
  SplitPath source;
  *error = posix::MapPath(path, &source);
  if (*error != kErrorSuccess) return -1;
  Folder* folder = posix::OpenFolder(source, error);
  if (folder == nullptr) return -1;
  if (source.isRoot) {
    *error = kErrorAccessDenied;  // a folder
    return -1;
  }
  if (posix::ChildPathTooLong(folder, source.name)) {
    *error = kErrorFilenameExcedRange;
    return -1;
  }
  const auto openAt = [&](const std::string& name) {
    return OpenFreeing([&] {
      return openat(folder->fd, name.c_str(),
                    O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    });
  };
  int fd = openAt(source.name);
  if (fd < 0 && errno == ENOENT) {
    std::string found;
    struct stat info;
    bool statted = false;
    *error = posix::FindEntry(folder, source.name, &found, &info, &statted);
    if (*error != kErrorSuccess) return -1;
    if (found.empty() || found == source.name) {
      *error = kErrorFileNotFound;
      return -1;
    }
    fd = openAt(found);
  }
  if (fd < 0) *error = ErrorFromErrno(errno);
  return fd;
}

// Why an existing destination may not be replaced, as Windows decides it:
// a folder, the source itself, or a file its owner may not write.
uint32_t CheckReplaceable(const Folder* folder, const std::string& name,
                          const struct stat& existing,
                          const struct stat& source) {
  if (S_ISDIR(existing.st_mode)) return kErrorAccessDenied;
  if (existing.st_dev == source.st_dev && existing.st_ino == source.st_ino) {
    return kErrorSharingViolation;
  }
  if ((existing.st_mode & S_IWUSR) == 0) return kErrorAccessDenied;
  if (geteuid() != 0 &&
      faccessat(folder->fd, name.c_str(), W_OK, AT_EACCESS) != 0) {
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
void KeepOwner(int out, Folder* folder, const struct stat& old) {
  static const uid_t user = geteuid();
  static const gid_t group = getegid();
  bool differs = old.st_uid != user || old.st_gid != group;
  if (!differs) {
    // A folder with the set-group-ID bit gives new files its own group.
    const struct stat* info = posix::FolderInfo(folder);
    differs = info != nullptr && (info->st_mode & S_ISGID) != 0 &&
              info->st_gid != old.st_gid;
  }
  if (differs && fchown(out, old.st_uid, old.st_gid) != 0) {
    // EPERM: the process may not give files away; they stay its own.
  }
}

// The new content's owner, permission bits and times. A change of owner
// clears set-ID bits, so the mode comes after it.
bool FinishContent(int out, Folder* folder, const struct stat& source,
                   const struct stat* old, int* error) {
  if (old != nullptr) KeepOwner(out, folder, *old);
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

// Puts the whole of `in` under `name` in `folder` through an anonymous
// file; `old` is the existing destination's stat (null when there is none,
// or when it is a link that leads nowhere and `replace` is set). `*out` is
// left open for the caller to close.
Written WriteAnonymous(int in, const struct stat& source, Folder* folder,
                       const std::string& name, bool replace,
                       const struct stat* old, int* out, uint32_t* error) {
  *out = OpenFreeing([&] {
    return openat(folder->fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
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
      !FinishContent(*out, folder, source, old, &failure)) {
    *error = ErrorFromErrno(failure);
    return Written::kFailed;
  }
  if (!replace) {
    if (LinkIn(*out, folder->fd, name) == 0) return Written::kDone;
    if (errno == EOPNOTSUPP) return Written::kUnsupported;
    if (errno != EEXIST) {
      *error = ErrorFromErrno(errno);
      return Written::kFailed;
    }
    // Another program made the name meanwhile: replace it as it stands.
    struct stat now;
    if (fstatat(folder->fd, name.c_str(), &now, 0) == 0) {
      *error = CheckReplaceable(folder, name, now, source);
      if (*error != kErrorSuccess) return Written::kFailed;
    }
  }
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = TemporaryName(name, attempt);
    TrackTemporary(folder->fd, &temporary);
    if (LinkIn(*out, folder->fd, temporary) == 0) break;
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
      renameat(folder->fd, temporary.c_str(), folder->fd, name.c_str()) == 0;
  if (!renamed) {
    *error = ErrorFromErrno(errno);
    unlinkat(folder->fd, temporary.c_str(), 0);
  }
  TrackTemporary(-1, nullptr);
  return renamed ? Written::kDone : Written::kFailed;
}

// Puts the whole of `in` under `name` in `folder` through a file under a
// temporary name, closed (its errors seen) before it is renamed into place.
bool WriteNamed(int in, const struct stat& source, Folder* folder,
                const std::string& name, const struct stat* old,
                uint32_t* error) {
  std::string temporary;
  int out = -1;
  for (int attempt = 0; out < 0; ++attempt) {
    temporary = TemporaryName(name, attempt);
    // Named to the signal handler before it exists: a signal that comes
    // while the file is being created is handled as soon as open returns,
    // and must find the name then. A name that already existed is
    // forgotten at once; see WriteAnonymous.
    TrackTemporary(folder->fd, &temporary);
    out = OpenFreeing([&] {
      return openat(folder->fd, temporary.c_str(),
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
                 FinishContent(out, folder, source, old, &failure);
  if (close(out) != 0 && written) {
    written = false;
    failure = errno;
  }
  if (written &&
      renameat(folder->fd, temporary.c_str(), folder->fd, name.c_str()) != 0) {
    written = false;
    failure = errno;
  }
  if (!written) {
    unlinkat(folder->fd, temporary.c_str(), 0);
    *error = ErrorFromErrno(failure);
  }
  TrackTemporary(-1, nullptr);
  return written;
}

Replacement ReplacementIn(Folder* folder) {
  if (folder->replacement == Replacement::kUnknown) {
    // Anonymous files where they are supported and where closing a file
    // reports nothing: the file is closed after it is linked in.
    struct statfs system;
    bool local = false;
    if (kAnonymousFiles && !gCannotLink && fstatfs(folder->fd, &system) == 0) {
      switch (system.f_type) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
          local = true;
          break;
        default:
          break;
      }
    }
    folder->replacement = local ? Replacement::kAnonymous : Replacement::kNamed;
  }
  return folder->replacement;
}

// Closes the source and the new file: in one call when their descriptors
// are neighbours, as they are but for a gap left by another close.
void CloseBoth(int in, int out) {
  if (out == in + 1 && close_range(in, out, 0) == 0) return;
  close(in);
  if (out >= 0) close(out);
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

  SplitPath target;
  Folder* folder = nullptr;
  error = posix::MapPath(destination, &target);
  if (error == kErrorSuccess) folder = posix::OpenFolder(target, &error);
  if (error == kErrorSuccess && target.isRoot) error = kErrorAccessDenied;
  if (error == kErrorSuccess && posix::ChildPathTooLong(folder, target.name)) {
    error = kErrorFilenameExcedRange;
  }
  std::string found;
  struct stat old;
  bool haveOld = false;
  if (error == kErrorSuccess) {
    error = posix::FindEntry(folder, target.name, &found, &old, &haveOld);
  }
  const bool replace = error == kErrorSuccess && !found.empty();
  if (replace && !haveOld) {
    haveOld = fstatat(folder->fd, found.c_str(), &old, 0) == 0;
    // A link that leads nowhere is replaced like a file.
    if (!haveOld && errno != ENOENT) error = ErrorFromErrno(errno);
  }
  if (replace && haveOld) {
    error = CheckReplaceable(folder, found, old, sourceInfo);
  }
  if (error != kErrorSuccess) {
    close(in);
    return Fail(error);
  }

  const std::string& name = replace ? found : target.name;
  const struct stat* owner = haveOld ? &old : nullptr;
  int out = -1;
  Written written = Written::kUnsupported;
  if (ReplacementIn(folder) == Replacement::kAnonymous) {
    written = WriteAnonymous(in, sourceInfo, folder, name, replace, owner, &out,
                             &error);
    if (written == Written::kUnsupported) {
      folder->replacement = Replacement::kNamed;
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
    written = WriteNamed(in, sourceInfo, folder, name, owner, &error)
                  ? Written::kDone
                  : Written::kFailed;
  }
  CloseBoth(in, out);
  return written == Written::kDone ? true : Fail(error);
}

}  // namespace platform
