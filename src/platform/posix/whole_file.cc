// Where the file system allows it, the content goes to an anonymous file
// (O_TMPFILE) in the destination's folder: linked in under the final name
// when no destination exists, so that a kill leaves nothing at all, or
// under a temporary name that is at once renamed over an existing
// destination. Elsewhere it goes to a file named
// "<name>.installer-tmp-<pid>" that is renamed over the destination when
// whole. Which way a file system takes is decided once, at its first file.
#include "platform/posix/whole_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/copy_data.h"
#include "platform/posix/folder_table.h"
#include "platform/posix/identity.h"
#include "platform/posix/layer.h"
#include "platform/posix/listings.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/signals.h"
#include "platform/posix/system_calls.h"

namespace platform::posix {

// How a file is written under its final name, decided once per file system.
enum class Replacement {
  /// An anonymous file (O_TMPFILE) linked in when whole: local file
  /// systems that support it and whose close reports no error.
  kAnonymous,
  /// A file under a temporary name in the folder, renamed when whole.
  kNamed,
};

// What this process has learnt of writing new files, kept from one copy to
// the next.
struct WritingState {
  std::unordered_map<dev_t, Replacement> replacements;  // by file system
  bool cannotLink = false;  // no way to link anonymous files in is open
  bool emptyPath = true;    // linking through the descriptor itself works
  bool selfTried = false;   // /proc/self/fd was opened (or could not be)
  Descriptor self;          // /proc/self/fd, to link in through it
  // The folders already searched for temporaries left by killed runs.
  std::unordered_set<Identity, IdentityHash> swept;
  // The folder last asked about a default ACL, and the answer.
  dev_t aclDevice = 0;
  ino_t aclInode = 0;
  bool aclAnswer = false;
};

Part<WritingState> NewWritingState() {
  return Part<WritingState>(new WritingState,
                            [](WritingState* s) { delete s; });
}

namespace {

WritingState& Writing() { return *TheLayer().writing; }

constexpr char kTemporaryMarker[] = ".installer-tmp-";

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

constexpr std::size_t kMostSweptFolders = 16384;

// The process id in `name` when it is a temporary name of this program
// ("<name>.installer-tmp-<pid>" or "...-<pid>-<attempt>"), else 0.
pid_t TemporaryOwner(std::string_view name) {
  const std::size_t marker = name.rfind(kTemporaryMarker);
  if (marker == std::string_view::npos) return 0;
  std::string_view rest = name.substr(marker + sizeof kTemporaryMarker - 1);
  const std::size_t dash = rest.find('-');
  const std::string_view number = rest.substr(0, dash);
  if (number.empty() || number.size() > 9) return 0;
  pid_t pid = 0;
  for (const char c : number) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  if (dash != std::string_view::npos) {
    const std::string_view attempt = rest.substr(dash + 1);
    if (attempt.empty() ||
        attempt.find_first_not_of("0123456789") != std::string_view::npos) {
      return 0;
    }
  }
  return pid;
}

// A run killed between linking a file under its temporary name and the
// rename over the destination (or while writing a named temporary) leaves
// "<name>.installer-tmp-<pid>" behind. A run that writes into a folder
// where that can have happened, over an existing file or under a named
// temporary, removes, the first time it does so there, those whose process
// no longer runs and that belong to the user the program runs as: never
// another user's file, never a live run's. A new file written as an
// anonymous one, the common case of a fresh install, costs nothing here.
void RemoveLeftTemporaries(const Destination& at) {
  WritingState& w = Writing();
  if (at.madeHere || w.swept.size() >= kMostSweptFolders ||
      !w.swept.insert(IdentityOf(at.folderInfo)).second) {
    return;
  }
  std::vector<std::string> left;
  bool atStart = true;
  ReadNamesFrom(
      at.folder, false, &atStart,
      [](void* context, std::string_view name, unsigned char) {
        if (TemporaryOwner(name) != 0) {
          static_cast<std::vector<std::string>*>(context)->emplace_back(name);
        }
      },
      &left);
  const pid_t self = getpid();
  const uid_t user = TheLayer().options().user;
  for (const std::string& name : left) {
    const pid_t pid = TemporaryOwner(name);
    // Running (or another user's, which kill may not signal): left alone.
    if (pid == self || Calls().kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat info;
    if (Calls().fstatat(at.folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) ==
            0 &&
        S_ISREG(info.st_mode) && info.st_uid == user) {
      Calls().unlinkat(at.folder, name.c_str(), 0);
    }
  }
}

// Gives the new file `out` the old file's owner and group where the process
// may set them, so that a run as root over a user's files leaves them the
// user's. Failures change nothing else and are not errors.
void KeepOwner(int out, const Destination& at, const struct stat& old) {
  const Options& process = TheLayer().options();
  bool differs = old.st_uid != process.user || old.st_gid != process.group;
  if (!differs) {
    // A folder with the set-group-ID bit gives new files its own group.
    differs = (at.folderInfo.st_mode & S_ISGID) != 0 &&
              at.folderInfo.st_gid != old.st_gid;
  }
  if (differs && Calls().fchown(out, old.st_uid, old.st_gid) != 0) {
    // EPERM: the process may not give files away; they stay its own.
  }
}

// Whether new files in the folder open as `folder` get their permission
// bits from a default ACL, which takes the umask's place: they may then
// lose any bit, so every copy there needs its mode set. Asked once per
// folder in a row of copies into it.
bool HasDefaultAcl(int folder, const struct stat& info) {
  WritingState& w = Writing();
  if (info.st_ino == w.aclInode && info.st_dev == w.aclDevice) {
    return w.aclAnswer;
  }
  constexpr char kDefaultAcl[] = "system.posix_acl_default";
  ssize_t size = Calls().fgetxattr(folder, kDefaultAcl, nullptr, 0);
  if (size < 0 && errno == EBADF) {
    // An O_PATH handle: asked through its entry in /proc.
    const std::string self = "/proc/self/fd/" + std::to_string(folder);
    size = Calls().getxattr(self.c_str(), kDefaultAcl, nullptr, 0);
  }
  // No such attribute, or no ACLs on this file system: the umask rules.
  // Any other answer is taken as an ACL: one call more, never a wrong mode.
  w.aclAnswer = size >= 0 || (errno != ENODATA && errno != ENOTSUP);
  w.aclDevice = info.st_dev;
  w.aclInode = info.st_ino;
  return w.aclAnswer;
}

// Whether a failed fchmod means only that the file system keeps no modes
// (FAT and the like, often through FUSE): the copy stands without them, as
// cp's does.
bool ModesUnsupported(Errno error) {
  const int e = static_cast<int>(error);
  return e == ENOSYS || e == EOPNOTSUPP || e == EPERM;
}

// The new content's owner, permission bits and times. The permission bits
// are the source's, never its set-user-ID, set-group-ID or sticky bits: a
// product must not make set-ID programs of its own, least of all owned by
// root. A change of owner clears set-ID bits, so the mode comes after it.
bool FinishContent(int out, const Destination& at, const struct stat& source,
                   Errno* failure) {
  if (at.haveOld) KeepOwner(out, at, at.old);
  const timespec times[2] = {source.st_atim, source.st_mtim};
  // The file was created with these bits, less what the umask (or a
  // default ACL) removed; a further call is needed only then.
  const mode_t wanted = source.st_mode & 0777;
  const bool modeKept = (wanted & ~TheLayer().options().umask) == wanted &&
                        !HasDefaultAcl(at.folder, at.folderInfo);
  if (!modeKept && Calls().fchmod(out, wanted) != 0 &&
      !ModesUnsupported(LastErrno())) {
    *failure = LastErrno();
    return false;
  }
  if (Calls().futimens(out, times) != 0) {
    *failure = LastErrno();
    return false;
  }
  return true;
}

// The content and its attributes, written to the open file `out`.
bool FillFile(int in, int out, const struct stat& source, const Destination& at,
              Errno* failure) {
  return CopyData(in, out, source.st_size, failure) &&
         FinishContent(out, at, source, failure);
}

// Links the anonymous file `out` into `folder` as `name`. The kernel allows
// that through the descriptor itself (AT_EMPTY_PATH) to the process that
// opened the file, or older kernels to a process with CAP_DAC_READ_SEARCH;
// otherwise through its entry in /proc/self/fd, named as one component.
//
// Only a refusal of a way turns it off for the rest of the run: EPERM from
// the first, or no /proc for the second. ENOENT from the first means either
// that the kernel does not allow it to this process or that the folder is
// gone; the second way, tried then, tells which: it links (the first way is
// refused, and off from then on) or fails too (the folder is gone: ENOENT,
// and both ways stay open).
int LinkIn(int out, int folder, const std::string& name) {
  WritingState& w = Writing();
  bool emptyPathMissed = false;
  if (w.emptyPath) {
    if (Calls().linkat(out, "", folder, name.c_str(), AT_EMPTY_PATH) == 0)
      return 0;
    if (errno == EPERM) {
      w.emptyPath = false;
    } else if (errno == ENOENT) {
      emptyPathMissed = true;
    } else {
      return -1;
    }
  }
  if (!w.selfTried) {
    w.selfTried = true;
    w.self = OpenAt(AT_FDCWD, "/proc/self/fd", O_PATH | O_DIRECTORY);
  }
  if (!w.self.valid()) {
    if (emptyPathMissed) {
      errno = ENOENT;
      return -1;
    }
    w.cannotLink = true;  // neither way is open to this process
    errno = EOPNOTSUPP;
    return -1;
  }
  const std::string number = std::to_string(out);
  const int linked = Calls().linkat(w.self.get(), number.c_str(), folder,
                                    name.c_str(), AT_SYMLINK_FOLLOW);
  if (linked == 0 && emptyPathMissed) w.emptyPath = false;
  return linked;
}

enum class Written { kDone, kFailed, kUnsupported, kLinkAppeared };

// Links the whole anonymous file `out` in under a temporary name and
// renames that over the destination.
Written LinkOver(int out, const Destination& at, uint32_t* code) {
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = TemporaryName(at.name, attempt);
    TrackTemporary(at.folder, &temporary);
    if (LinkIn(out, at.folder, temporary) == 0) break;
    // A name that already exists carries this process's id, so it can only
    // be the leftover of a dead process that had the same id.
    const Errno saved = LastErrno();
    TrackTemporary(-1, nullptr);
    if (saved == Errno{EOPNOTSUPP}) return Written::kUnsupported;
    if (saved != Errno{EEXIST} || attempt >= 100) {
      // ENOENT: the destination's folder is gone, a missing path.
      *code = FolderErrorFromErrno(saved);
      return Written::kFailed;
    }
  }
  const bool renamed = Calls().renameat(at.folder, temporary.c_str(), at.folder,
                                        at.name.c_str()) == 0;
  if (!renamed) {
    *code = ErrorFromErrno(LastErrno());
    Calls().unlinkat(at.folder, temporary.c_str(), 0);
  }
  TrackTemporary(-1, nullptr);
  return renamed ? Written::kDone : Written::kFailed;
}

// Puts the whole of `in` in place at `at` through an anonymous file. `*out`
// is left open for the caller to close.
Written WriteAnonymous(int in, const struct stat& source, const Destination& at,
                       Descriptor* out, uint32_t* code) {
  *out = OpenAt(at.folder, ".", O_TMPFILE | O_WRONLY, source.st_mode & 0777);
  if (!out->valid()) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return Written::kUnsupported;
    }
    // ENOENT: the destination's folder is gone, a missing path.
    *code = FolderErrorFromErrno(LastErrno());
    return Written::kFailed;
  }
  Errno failure = Errno::kNone;
  if (!FillFile(in, out->get(), source, at, &failure)) {
    *code = ErrorFromErrno(failure);
    return Written::kFailed;
  }
  if (!at.replace) {
    if (LinkIn(out->get(), at.folder, at.name) == 0) return Written::kDone;
    if (errno == EOPNOTSUPP) return Written::kUnsupported;
    if (errno != EEXIST) {
      // ENOENT: the destination's folder is gone since the anonymous file
      // was made in it, a missing path.
      *code = FolderErrorFromErrno(LastErrno());
      return Written::kFailed;
    }
    // Another program made the name meanwhile: replace it as it stands, a
    // file; a link made there is looked at as itself, never followed here,
    // and the copy starts again from finding its destination, which writes
    // through the link as through any destination link.
    struct stat now;
    if (Calls().fstatat(at.folder, at.name.c_str(), &now,
                        AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(now.st_mode)) return Written::kLinkAppeared;
      *code = CheckReplaceable(at.folder, at.name, now, source);
      if (*code != kErrorSuccess) return Written::kFailed;
    }
  }
  return LinkOver(out->get(), at, code);
}

// A new file under a temporary name in `at`'s folder, named to the signal
// handler before it exists: a signal that comes while the file is being
// created is handled as soon as open returns, and must find the name then.
Descriptor CreateTemporary(const struct stat& source, const Destination& at,
                           std::string* temporary, uint32_t* code) {
  for (int attempt = 0;; ++attempt) {
    *temporary = TemporaryName(at.name, attempt);
    TrackTemporary(at.folder, temporary);
    Descriptor out = OpenAt(at.folder, temporary->c_str(),
                            O_WRONLY | O_CREAT | O_EXCL, source.st_mode & 0777);
    if (out.valid()) return out;
    // A name that already existed is forgotten at once; see LinkOver.
    const Errno saved = LastErrno();
    TrackTemporary(-1, nullptr);
    if (saved != Errno{EEXIST} || attempt >= 100) {
      // ENOENT: the destination's folder is gone, a missing path.
      *code = FolderErrorFromErrno(saved);
      return out;
    }
  }
}

// Puts the whole of `in` in place at `at` through a file under a temporary
// name, closed (its errors seen) before it is renamed into place.
bool WriteNamed(int in, const struct stat& source, const Destination& at,
                uint32_t* code) {
  std::string temporary;
  Descriptor out = CreateTemporary(source, at, &temporary, code);
  if (!out.valid()) return false;
  Errno failure = Errno::kNone;
  bool written = FillFile(in, out.get(), source, at, &failure);
  const Errno closed = out.Close();
  if (written && closed != Errno::kNone) {
    written = false;
    failure = closed;
  }
  if (written && Calls().renameat(at.folder, temporary.c_str(), at.folder,
                                  at.name.c_str()) != 0) {
    written = false;
    failure = LastErrno();
  }
  if (!written) {
    Calls().unlinkat(at.folder, temporary.c_str(), 0);
    *code = ErrorFromErrno(failure);
  }
  TrackTemporary(-1, nullptr);
  return written;
}

std::unordered_map<dev_t, Replacement>& Replacements() {
  return Writing().replacements;
}

Replacement ReplacementIn(const Destination& at) {
  // try_emplace makes no entry when the device is known: an emplace would
  // make one and throw it away for every file copied.
  auto [it, added] =
      Replacements().try_emplace(at.folderInfo.st_dev, Replacement::kNamed);
  if (added) {
    // Anonymous files where they are supported and where closing a file
    // reports nothing: the file is closed after it is linked in.
    struct statfs system;
    if (!TheLayer().options().namedTemporaries && !Writing().cannotLink &&
        Calls().fstatfs(at.folder, &system) == 0) {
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

}  // namespace

uint32_t CheckReplaceable(int folder, const std::string& name,
                          const struct stat& existing,
                          const struct stat& source) {
  if (S_ISDIR(existing.st_mode)) return kErrorAccessDenied;
  if (existing.st_dev == source.st_dev && existing.st_ino == source.st_ino) {
    return kErrorSharingViolation;
  }
  if ((existing.st_mode & S_IWUSR) == 0) return kErrorAccessDenied;
  if (TheLayer().options().user != 0 &&
      Calls().faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0) {
    // Refused (EACCES, EROFS, and ETXTBSY for a program running) is access
    // denied. A file gone since it was looked at is written as a new one; a
    // check that could not be made fails with its own code.
    if (errno == ENOENT) return kErrorSuccess;
    return errno == ETXTBSY ? kErrorAccessDenied : ErrorFromErrno(LastErrno());
  }
  return kErrorSuccess;
}

bool WriteWhole(int in, const struct stat& source, const Destination& at,
                Descriptor* out, uint32_t* code) {
  RemoveTemporaryOnSignal();
  const Replacement way = ReplacementIn(at);
  if (at.replace || way == Replacement::kNamed) RemoveLeftTemporaries(at);
  if (way == Replacement::kAnonymous) {
    const Written written = WriteAnonymous(in, source, at, out, code);
    if (written == Written::kLinkAppeared) {
      *code = kLinkAppearedMeanwhile;
      return false;
    }
    if (written != Written::kUnsupported) return written == Written::kDone;
    Replacements()[at.folderInfo.st_dev] = Replacement::kNamed;
    if (out->valid()) {
      // The anonymous file could not be linked in: start again from the
      // source's first byte, under a temporary name.
      out->Close();
      if (Calls().lseek(in, 0, SEEK_SET) != 0) {
        *code = ErrorFromErrno(LastErrno());
        return false;
      }
    }
  }
  return WriteNamed(in, source, at, code);
}

}  // namespace platform::posix
