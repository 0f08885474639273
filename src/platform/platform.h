// The operating-system operations the installer uses, with Windows
// semantics on every platform.
//
// Exactly one implementation is linked into each program: win32/ (the real
// Win32 and C runtime calls), posix/ (Linux, resolving drive letters through
// a Wine prefix) or the in-memory fake used by tests. Beside them, names/
// holds the Windows name rules and wine_registry/ the system.reg parser,
// libraries that the implementations and the tests share. Callers never see
// which implementation they got.
//
// Each implementation's folder maps which of its files defines which
// operation (posix/README.md, win32/README.md).
//
// Paths are NUL-terminated narrow strings in the program's code page (the
// ANSI code page on Windows, UTF-8 on Linux). Both '\' and '/' separate
// components; names match without regard to letter case.
//
// Every operation that can fail says so in its result and leaves a Win32
// error code in the last-error value (GetLastError). The codes a caller may
// see are listed with each operation; they are the codes Windows gives.
// Memory that cannot be had is not such a failure: every operation (and the
// program's own code) throws std::bad_alloc, which each program catches
// once, at its entry, to report "Error whilst allocating memory" with code
// 8. SaveCurrentFolder alone reports it as its own failure.
#ifndef INSTALLER_PLATFORM_PLATFORM_H_
#define INSTALLER_PLATFORM_PLATFORM_H_

#include <cstdint>
#include <string>

namespace platform {

// Win32 last-error codes the program and its tests rely on by name.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorTooManyOpenFiles = 4;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorNotSameDevice = 17;
constexpr uint32_t kErrorNoMoreFiles = 18;
constexpr uint32_t kErrorWriteFault = 29;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorDirNotEmpty = 145;
constexpr uint32_t kErrorBusy = 170;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorFilenameExcedRange = 206;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorDirectory = 267;
constexpr uint32_t kErrorNoSuchDevice = 433;
constexpr uint32_t kErrorIoDevice = 1117;
constexpr uint32_t kErrorCantResolveFilename = 1921;

// dwFileAttributes bits.
constexpr uint32_t kFileAttributeReadonly = 0x1;
constexpr uint32_t kFileAttributeDirectory = 0x10;
constexpr uint32_t kFileAttributeArchive = 0x20;

/// The part of WIN32_FIND_DATAA the program reads: the entry's attributes
/// and its bare name, NUL-terminated, at most 259 characters.
struct FindDataA {
  uint32_t dwFileAttributes = 0;
  char cFileName[260] = {};
};

/// An open folder search. Null plays the part of INVALID_HANDLE_VALUE.
struct FindState;
using FindHandle = FindState*;

/// An open registry key. Null is never a valid open key.
struct RegKeyState;
using RegKey = RegKeyState*;

// ---------------------------------------------------------------------------
// Last-error value

/// The calling thread's last-error value. Reading it does not change it.
uint32_t GetLastError();

/// Sets the last-error value.
void SetLastError(uint32_t code);

// ---------------------------------------------------------------------------
// Settings

/// Checks that the settings the program reads (the registry, which names
/// the folders it writes to) belong to the user who runs it. On Linux they
/// live in a Wine prefix, which must be owned by that user, as Wine itself
/// requires: a prefix of another user's (under sudo, say) could send a run
/// as root anywhere. A prefix that does not exist holds nothing to read and
/// passes. On Windows there is nothing to check. True when they belong to
/// the user; false with 5 and `*settings` naming what does not ("the Wine
/// prefix '<path>'").
bool CheckSettingsOwner(std::string* settings);

// ---------------------------------------------------------------------------
// Files and folders

/// Creates the one folder `path` names; folders above it are not created.
/// True when created. False with:
///   183 the name already exists (as a folder or as a file);
///   3   a folder above it is missing, or `path` is empty;
///   5   access denied (also a read-only file system, and, in the POSIX
///       layer as root, a link of another user's on the path);
///   206 the path is longer than the system allows;
///   112 the disk is full; other codes for other causes.
bool CreateDirectoryA(const char* path);

/// Copies the file `source` to `destination`, replacing an existing
/// destination file (bFailIfExists FALSE). The copy keeps the source's
/// last-write time and read-only state. Replacement is atomic: on failure
/// the destination holds its old content and no temporary file is left.
/// A destination that is a symbolic link is written through: the link
/// stays and the file it leads to is replaced (made, for a link that leads
/// nowhere). The POSIX layer gives the copy the source's permission bits
/// without set-ID and sticky bits, and in a run as root follows no link of
/// another user's on the destination's path. True when copied. False with:
///   2   the source is missing;
///   3   a folder above the source or the destination is missing;
///   5   the source or the destination is a folder (also a destination link
///       that leads to one), the destination is read-only, access is
///       denied, or (POSIX, as root) a link on the destination's path
///       belongs to another user;
///   32  source and destination are the same file (under any spelling, or
///       through a link);
///   1921 a destination link that leads through too many links or a loop;
///   112 the disk is full; 206 a path is too long; other codes for other
///       causes.
bool CopyFileA(const char* source, const char* destination);

/// Starts listing the folder entries that match `pattern` (a folder path
/// followed by "\*", or another wildcard of '*' and '?'). Only these two
/// wildcards are promised: '*' matches any run of characters, '?' any one;
/// Windows' further rules (for dots, and '<', '>' and '"') are not, since
/// the program searches with "\*" alone. On success returns
/// an open search and fills `entry` with the first entry. Entries come in
/// the order Windows gives on NTFS: "." and ".." first (not for a drive
/// root), then the names compared after upper-casing, ties by their bytes.
/// A folder entry, also a symbolic link to a folder, has bit 0x10 set; the
/// other attribute bits are not promised. Null on failure, with:
///   2   the folder exists but nothing matches, or `pattern` ends with a
///       separator (before the folder is looked at);
///   3   the folder is missing (also: a file stands for a folder above it);
///   267 the folder is a file ("The directory name is invalid");
///   5   the folder may not be read; 206 the path is too long.
FindHandle FindFirstFileA(const char* pattern, FindDataA* entry);

/// Fills `entry` with the next entry of the search. False at the end with
/// 18, or with another code when the folder cannot be read further.
bool FindNextFileA(FindHandle search, FindDataA* entry);

/// Ends a search and releases it. True when closed; success leaves the
/// last-error value alone. False with 6 for a null search.
bool FindClose(FindHandle search);

// ---------------------------------------------------------------------------
// Registry, below HKEY_LOCAL_MACHINE, as a 32-bit program sees it. Each
// returns a Win32 status (0 success) and, on failure, also leaves that status
// in the last-error value.

/// Opens `subKey` (backslash-separated, any letter case) for querying values.
///   0 opened, `*key` set; 2 the key does not exist; 5 access denied.
long RegOpenKeyExA(const char* subKey, RegKey* key);

/// Reads the value `valueName` (null or "" for the default value) of `key`.
/// With `data` null only the size is asked for. On entry `*size` is the
/// capacity of `data`; on return it is the size of the value in bytes (for
/// string types the terminating NUL is counted when the value holds one; a
/// string stored without one gets a NUL after its bytes, not counted, when
/// `data` has room for it).
/// String types come back as narrow text in the program's code page, other
/// types as their raw bytes.
///   0   success (`*size` bytes stored when `data` is not null);
///   2   the value does not exist;
///   234 `data` is too small: nothing stored, `*size` is the size needed.
long RegQueryValueExA(RegKey key, const char* valueName, unsigned char* data,
                      uint32_t* size);

/// Closes a key opened by RegOpenKeyExA. 0 closed; 6 for a null key.
long RegCloseKey(RegKey key);

// ---------------------------------------------------------------------------
// Runtime library

/// Wall-clock milliseconds since the process started, signed 32-bit.
int32_t Clock();

/// Runs `command` through the command interpreter and waits for it to end.
/// Standard output is flushed first, so what the program wrote comes before
/// what the command writes. Returns the interpreter's exit code, or -1 when
/// no interpreter could be started.
int System(const char* command);

/// A saved current folder; see SavedFolder. Null stands for none.
struct SavedFolderState;

/// Saves the current folder so that RestoreCurrentFolder can make that same
/// folder current again, whatever bytes its path holds: the POSIX layer
/// keeps the folder itself open, the Win32 layer and the fake keep its path.
/// Null when it cannot be saved, with 8 (no memory: the one operation that
/// reports a failed allocation as its own failure instead of throwing
/// std::bad_alloc, since the installer can go on without it), 4 (too many
/// open descriptors, after those the layer holds for itself were let go),
/// 5 (access denied) or another code.
SavedFolderState* SaveCurrentFolder();

/// Makes the saved folder current again. True when done. False with 6 for
/// a null `saved`, 5 access denied, 2 or 3 when the folder no longer exists
/// where the Win32 layer and the fake look for it, or another code; the
/// current folder then stays as it was. `saved` stays saved either way.
bool RestoreCurrentFolder(const SavedFolderState* saved);

/// Releases a saved folder; null is allowed. Leaves the last-error value
/// alone.
void ReleaseSavedFolder(SavedFolderState* saved);

/// The current folder, saved on construction and released on destruction.
class SavedFolder {
 public:
  SavedFolder() : state_(SaveCurrentFolder()) {}
  ~SavedFolder() { ReleaseSavedFolder(state_); }
  SavedFolder(const SavedFolder&) = delete;
  SavedFolder& operator=(const SavedFolder&) = delete;

  /// False when the folder could not be saved; Restore then fails with 6.
  bool saved() const { return state_ != nullptr; }
  bool Restore() const { return RestoreCurrentFolder(state_); }

 private:
  SavedFolderState* state_;
};

/// Makes `path` the current folder, as the C runtime's _chdir does. False
/// when it cannot, with the code Windows gives:
///   2   the folder is missing;
///   3   a folder above it is missing (also: a file stands for a folder
///       above it);
///   267 the path names a file ("The directory name is invalid");
///   5   access denied (also, in the POSIX layer as root, a link of another
///       user's on the path, or a folder that a user other than root and
///       the real user owns or that another user may write); other codes
///       for other causes.
/// In the POSIX layer as root the folder made current is the one a walk of
/// own links reached, made current through its descriptor.
bool ChangeFolder(const char* path);

/// Whether the program `program`, run from the folder `folder` by System,
/// is one no other user could have chosen or changed. True on Windows and
/// in every run but one as root. In the POSIX layer as root, false with 5
/// when a link of another user's lies on the way to `folder`, when
/// `folder` or the program belongs to a user other than root and the real
/// user or another user may write it, or when the program is a link; true
/// also when `folder` or the program is missing (ChangeFolder and the
/// command interpreter report those).
bool CheckToolOwner(const char* folder, const char* program);

/// Ends the process with `status` after writing pending output. The fake
/// returns control to the test instead (by throwing), so tests can go on.
[[noreturn]] void Exit(int status);

// ---------------------------------------------------------------------------
// Standard streams. Output is never flushed by the program's own code; a
// console shows each write at once, a file or pipe receives it when the
// buffer fills, before a command runs, or at exit. Write errors (a closed
// pipe, a full disk) are dropped without notice and never stop the program.

void WriteText(const char* text);
void WriteText(const std::string& text);
void WriteChar(char c);
void WriteUnsigned(uint32_t number);

/// Reads one integer from standard input the way `std::cin >> int` does:
/// flushes standard output, skips white space, then takes an optionally
/// signed decimal number if one is there. It waits until input holds a
/// character that is not white space, or until input ends. A number beyond
/// the range of `long` saturates at `LONG_MAX` or `LONG_MIN`. False, with
/// `*number` untouched, when no number was read. Every layer reads by the
/// one rule in integer_input.h.
bool ReadInteger(long* number);

}  // namespace platform

#endif  // INSTALLER_PLATFORM_PLATFORM_H_
