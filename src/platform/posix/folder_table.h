// The table of open folders: what the POSIX layer keeps of the file system
// from one platform call to the next. Internal to that layer.
//
// Invariant. Every folder in the table holds an open descriptor of the
// folder its path named when it was opened, and the table has seen every
// change made since to that folder's entries and to the entries of the
// folders above it in the table, by this process or by any other (the
// kernel reports them through inotify; BeginCall takes them in):
//   - a folder whose own entry in the folder above was removed, renamed or
//     shadowed by a new exact spelling is dropped, with the folders below
//     it, so a path never leads to a folder it no longer names;
//   - a folder holds a listing of its names only when a name had to be
//     matched there without regard to case and its exact spelling was
//     missing; the listing takes in every reported change, so it describes
//     the folder as it is when a call starts. This process's own changes
//     come in the same way as everybody else's: none is taken on trust.
//   - a listing that cannot be read is reported with its code, never
//     taken as empty.
// A path's chain of folders starts at its drive's folder, "/" or the
// current folder; what lies above that (the Wine prefix and its dosdevices
// links) is taken as fixed while a folder is held. Where the kernel cannot
// report changes (no inotify, or a folder that may not be read and so not
// watched), nothing is kept from one call to the next. The table is bounded: at
// most kMaxFolders folders and kMaxListings listings, the least recently used
// dropped first; the folders above a folder are always used more recently than
// it, so only folders with nothing below them in the table are dropped.
//
// File operations work relative to the descriptors (openat, mkdirat,
// linkat, renameat, fstatat), so each looks up one component; only folders
// are opened by their whole path, which keeps the system's own limits on a
// path (its length, the links followed in one look-up) as they were.
#ifndef INSTALLER_PLATFORM_POSIX_FOLDER_TABLE_H_
#define INSTALLER_PLATFORM_POSIX_FOLDER_TABLE_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/folder_listing.h"
#include "platform/posix/posix_paths.h"

namespace platform::posix {

constexpr std::size_t kMaxFolders = 64;
constexpr std::size_t kMaxListings = 16;

/// How a file is written under its final name in a folder.
enum class Replacement {
  kUnknown,
  /// An anonymous file (O_TMPFILE) linked in when whole: local file
  /// systems that support it and whose close reports no error.
  kAnonymous,
  /// A file under a temporary name in the folder, renamed when whole.
  kNamed,
};

/// One open folder. A pointer stays valid until the next BeginCall.
struct Folder {
  std::string key;            // the folder's path as the caller spelled it
  std::string path;           // its Unix path as found, each component matched
  std::size_t nameStart = 0;  // where the last component of `path` starts
  Folder* parent = nullptr;   // null for a drive root, "/" or "."
  std::vector<Folder*> children;
  int fd = -1;
  bool readable = false;  // `fd` may be read (else it is an O_PATH handle)
  bool atStart = true;    // nothing was read from `fd` yet
  int watch = -1;         // inotify watch; -1: dropped at the next call
  bool dropped = false;
  uint64_t lastCall = 0;
  std::unique_ptr<FolderListing> listing;
  std::list<Folder*>::iterator recent;
  Replacement replacement = Replacement::kUnknown;
  bool haveInfo = false;  // `info` holds the folder's own fstat
  struct stat info = {};

  std::string_view Name() const {
    return std::string_view(path).substr(nameStart);
  }
};

/// Starts a platform call: takes in the changes reported since the last
/// one and drops what the bound does not allow. Invalidates every Folder
/// pointer handed out before.
void BeginCall();

/// The folder `path.folder` names, opened (or found in the table). Each
/// component is matched without regard to case where its exact spelling
/// is missing. Null on failure, with `*error`: 3 a component is missing or
/// is a file; 5 access denied; 206 the path is too long; 1921 too many
/// links; 4 too many open files; other codes for other causes.
Folder* OpenFolder(const SplitPath& path, uint32_t* error);

/// What `name` stands for in `folder`. Sets `*found` to the exact spelling
/// when it exists, else to the first name that differs only in case, else
/// leaves it empty. When the answer came from a look-up of the exact name
/// (not from a listing), `*info` holds what stat says of it and `*statted`
/// is true. 0, or the code of a failed look-up or listing (5 when the folder
/// may not be read, 206 for a name too long, ...).
uint32_t FindEntry(Folder* folder, const std::string& name, std::string* found,
                   struct stat* info, bool* statted);

/// Calls `take(name, type)` for each entry of `folder` but "." and "..",
/// with the d_type the system gives. 0, or the code of the failure (5 when
/// the folder may not be read); the names given before a failure stand.
template <typename Take>
uint32_t ReadNames(Folder* folder, Take take);

/// The folder's fstat, read once.
const struct stat* FolderInfo(Folder* folder);

/// Closes folders not used by the current call, to free descriptors; false
/// when there was none.
bool ReleaseIdleFolders();

/// Drops the folders named by relative paths (the current folder changed).
void ForgetRelativeFolders();

/// Whether `name` in `folder` makes a path longer than the system takes.
/// Calls relative to the folder have no such limit; Windows and the
/// system's own calls by whole path do. Counted without building the path.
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
