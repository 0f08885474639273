// Where a Windows path is rooted: a drive through the Wine prefix (by its
// letter, rooted without one, or drive-relative), a network share, a device
// path, or the current folder; and the prefix itself, held open. Internal to
// the POSIX platform layer; used by MapPath (posix_paths.h), which rewrites and
// splits what follows the root.
#ifndef INSTALLER_PLATFORM_POSIX_PATH_ROOTS_H_
#define INSTALLER_PLATFORM_POSIX_PATH_ROOTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

/// How many folders the current folder lies below the root of its drive:
/// as far as ".." takes a relative path, since Windows reads one against
/// the whole current folder and ".." stops at the root. kDepthUnknown when
/// the way up cannot be looked at: then no ".." is taken off, and the
/// system follows each as it stands.
std::size_t CurrentFolderDepth();
constexpr std::size_t kDepthUnknown = static_cast<std::size_t>(-1);

/// The root of `path` and its components, as Windows reads the forms: "C:",
/// "C:name" (against the current folder when it lies on C:, else C:'s
/// root), "\\?\" (taken verbatim), "\\.\" (rewritten, then read as a
/// device path), "\\server\share", rooted without a drive ("\x", the
/// current folder's drive), or relative. 0, or the code MapPath gives for
/// the path.
uint32_t RootPath(std::string_view path, Rooted* out);

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_PATH_ROOTS_H_
