// The table of open folders: what the POSIX layer keeps of the file system
// from one platform call to the next. Internal to that layer.
//
// Invariant. Every call acts on the folder its path names at the moment of
// the call, as Windows resolves every path afresh:
//   - A held folder answers for a path only after a look-up of the whole
//     path, made by that call, found the very folder held (same device and
//     inode; the held descriptor keeps the inode alive, so its number cannot
//     pass to another folder meanwhile). The kernel follows every link on
//     the path as it stands then, so a link switched to a new target, a
//     folder renamed over, or a folder above a link's target moved away are
//     all seen by the next call. A path whose exact spelling is missing is
//     matched component by component, each time.
//   - A listing of a folder's names (kept to match names without regard to
//     case) belongs to the folder itself, not to a path: it is read after an
//     inotify watch was put on that folder, and every change the kernel
//     reports is taken in before the listing answers. This process's own
//     changes come in the same way as everybody else's. A listing without a
//     watch (a folder's first, or where no watch can be had) serves one call
//     only. A listing that cannot be read is reported with its code, never
//     taken as empty.
//   - While another program changes folders during a call, the call sees
//     each folder as it was at some moment during that call; the next call
//     sees the change.
// Bounded whatever the depth of a path: at most MaxFolders() folders (the
// least recently used dropped first, sized to the limit on open descriptors)
// and kMaxListings listings; no folder above another is kept for its sake.
//
// File operations work relative to a held folder's descriptor (openat,
// mkdirat, linkat, renameat, fstatat); folders are looked up by whole path,
// which keeps the system's own limits on a path (its length, the links
// followed in one look-up) as they are for every other program.
#ifndef INSTALLER_PLATFORM_POSIX_FOLDER_TABLE_H_
#define INSTALLER_PLATFORM_POSIX_FOLDER_TABLE_H_

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>

#include "platform/posix/descriptor.h"

namespace platform::posix {

/// How many folders the table holds open at most: a few dozen, fewer where
/// the limit on open descriptors is low.
std::size_t MaxFolders();

/// One open folder. A pointer stays valid while the Call it was handed out
/// in lives.
struct Folder {
  std::string key;   // the folder's Unix path as the caller spelled it
  std::string path;  // its Unix path as found, each component matched
  Descriptor fd;
  bool readable = false;  // `fd` may be read (else it is an O_PATH handle)
  bool atStart = true;    // nothing was read from `fd` yet
  struct stat info = {};  // the folder's own fstat, taken when opened
  uint64_t lastCall = 0;
  std::list<Folder*>::iterator recent;
  bool ownLinksOnly = false;  // reached through no other user's link
  bool inTable = true;        // false: opened for one read of its names (see
                              // HoldForOneRead), never described or kept
  // Made by this process in the call before: its names are asked of a
  // listing first, since a new folder's look-ups miss their exact spelling.
  bool madeHere = false;
};

/// One platform call, for its lifetime: every Folder the table hands out
/// meanwhile stays valid, even one dropped from the table. The outermost of
/// nested calls starts the call (drops what the bound on held folders does
/// not allow, takes the listings to a new call) and, when it ends, releases
/// the folders dropped during it.
class Call {
 public:
  Call();
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

/// The held folder for `key` (a folder's Unix path as a caller spelled it),
/// when a look-up of that whole path made now finds the very folder held;
/// null otherwise (a held folder that is no longer the one the path names
/// is dropped).
Folder* HeldFolder(const std::string& key);

/// Puts `fd`, the folder opened for `key` and found at `path`, in the
/// table, unless the table holds that same folder for `key` already (then
/// `fd` is closed and the held one answers). Null with `*error` when the
/// folder cannot be described.
Folder* AdoptFolder(const std::string& key, std::string path, Descriptor fd,
                    bool readable, uint32_t* error);

/// `fd`, the folder opened for `key`, handed out for one read of its names
/// within the current call: neither described (no fstat) nor kept, and let
/// go of when the call ends.
Folder* HoldForOneRead(const std::string& key, Descriptor fd, bool readable);

/// Notes that this process made the folder whose Unix path (as spelled) is
/// `key`: the next time it is opened, its names are looked up in a listing
/// first.
void NoteFolderMade(std::string key);

/// What `name` stands for in `folder`. Sets `*found` to the exact spelling
/// when it exists, else to the first name that differs only in case, else
/// leaves it empty. When `*statted` comes back true, `*info` holds what
/// lstat says of the entry found (a link is not followed). 0, or the code
/// of a failed look-up or listing (5 when the folder may not be read, 206
/// for a name too long, ...).
uint32_t FindEntry(Folder* folder, const std::string& name, std::string* found,
                   struct stat* info, bool* statted);

/// Calls `take(name, type)` for each entry of `folder` but "." and "..",
/// with the d_type the system gives. 0, or the code of the failure (5 when
/// the folder may not be read); the names given before a failure stand.
template <typename Take>
uint32_t ReadNames(Folder* folder, Take take);

/// The folders held, most recently used first.
const std::list<Folder*>& HeldFolders();

/// Closes `folder` and drops it from the table; the pointer stays valid
/// until the Call ends.
void ReleaseFolder(Folder* folder);

/// Closes folders not used by the current call, to free descriptors; false
/// when there was none.
bool ReleaseIdleFolders();

/// Closes what CloseSoon holds and the folders not used by the current
/// call, to free descriptors; false when there was nothing to close.
bool FreeDescriptors();

/// Drops the folders named by relative paths (the current folder changed):
/// they would only fail their next look-up.
void ForgetRelativeFolders();

/// `folder` + "/" + `name`, as a path for the system ("." leaves `name`).
std::string ChildPath(std::string_view folder, std::string_view name);

/// The length of ChildPath(`folder`, `name`), counted without building it.
std::size_t ChildPathLength(const std::string& folder, std::string_view name);

/// Whether `name` in `folder` makes a path longer than the system takes.
/// Windows and the system's own calls by whole path have such a limit.
/// Counted without building the path.
bool ChildPathTooLong(const Folder* folder, std::string_view name);

// ---------------------------------------------------------------------------

/// Implementation of ReadNames: calls `take(context, name, type)`.
uint32_t ReadNamesWith(Folder* folder,
                       void (*take)(void*, std::string_view, unsigned char),
                       void* context);

template <typename Take>
uint32_t ReadNames(Folder* folder, Take take) {
  return ReadNamesWith(
      folder,
      [](void* context, std::string_view name, unsigned char type) {
        (*static_cast<Take*>(context))(name, type);
      },
      &take);
}

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_FOLDER_TABLE_H_
