// Where a Windows path is rooted: a drive through the Wine prefix (by its
// letter, rooted without one, or drive-relative), a network share, a device
// path, or the current folder, whose path the layer keeps as Windows does;
// and the prefix itself, held open. Internal to
// the POSIX platform layer; used by MapPath (posix_paths.h), which rewrites and
// splits what follows the root.
#ifndef INSTALLER_PLATFORM_POSIX_PATH_ROOTS_H_
#define INSTALLER_PLATFORM_POSIX_PATH_ROOTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/identity.h"
#include "platform/posix/layer.h"

namespace platform::posix {

/// Opens the Wine prefix once and holds it for the layer's life: 0, or the
/// code of the failed open (2 for a prefix that does not exist, which is
/// tried again at the next use).
uint32_t OpenPrefix();

/// The path that leads to the Wine prefix ($WINEPREFIX, or $HOME/.wine when
/// it is unset or empty, as read when the layer was made, layer.h): once the
/// prefix is open, the entry in /proc of the descriptor the layer holds, so
/// that a rename of the prefix's folder or of one above it after the start
/// changes nothing; its name until then (a prefix that does not exist yet).
const std::string& WinePrefix();

// Where a Windows path is rooted, and its components below that root.
struct Rooted {
  // The Unix folder of the root, kept by the layer for the rest of the
  // call; empty for a relative path.
  std::string_view base;
  bool drive = false;
  // A path at a drive, rooted without one or relative leaves what follows
  // its root to be rewritten (`rest`); the other forms are rewritten as
  // they are read and give their components.
  bool rewriteRest = false;
  std::string_view rest;
  std::vector<std::string_view> components;
};

/// The current folder as Windows reads a path against it: by the path it
/// was made current by (KeepCurrentFolder), else, for the folder current
/// at the start or made current behind the layer's back, by the name the
/// shell gave it ($PWD, when that leads to it) or else by its path on the
/// file system, on the deepest mapped drive whose root lies on that name,
/// as Wine names the folder it starts in. Null when the current folder
/// cannot be looked at, or no name of it leads to it or can be read
/// against the drives: then ".." is bounded by CurrentFolderDepth.
const WindowsFolder* CurrentWindowsFolder();

/// Where the current folder's path cannot be read (CurrentWindowsFolder is
/// null): how many folders it lies below the root of its drive, climbing
/// the file system ("..", "../..", ... up to a mapped drive's root or "/"),
/// as far as ".." may take a relative path. kDepthUnknown when a folder on
/// the way up cannot be looked at: the system follows ".." as it stands.
std::size_t CurrentFolderDepth();
constexpr std::size_t kDepthUnknown = static_cast<std::size_t>(-1);

/// Keeps `folder` as the path of `here`, the folder made current now, as
/// Windows keeps the path a folder was made current by.
void KeepCurrentFolder(WindowsFolder folder, Identity here);

/// Forgets the current folder's path: it is found again when a path needs
/// it (CurrentWindowsFolder).
void ForgetCurrentFolder();

/// The root of `path` and its components, as Windows reads the forms: "C:",
/// "C:name" (against the current folder when it lies on C:, else C:'s
/// root), "\\?\" (taken verbatim), "\\.\" (rewritten, then read as a
/// device path), "\\server\share", rooted without a drive ("\x", the
/// current folder's drive), or relative. 0, or the code MapPath gives for
/// the path.
uint32_t RootPath(std::string_view path, Rooted* out);

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_PATH_ROOTS_H_
