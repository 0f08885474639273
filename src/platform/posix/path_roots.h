// Where a Windows path is rooted: a drive through the Wine prefix (by its
// letter, rooted without one, or drive-relative), a network share, a device
// path, or the current folder. Internal to the POSIX platform layer; used
// by MapPath (posix_paths.h), which rewrites and splits what follows the
// root.
#ifndef INSTALLER_PLATFORM_POSIX_PATH_ROOTS_H_
#define INSTALLER_PLATFORM_POSIX_PATH_ROOTS_H_

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform::posix {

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

/// The root of `path` and its components, as Windows reads the forms: "C:",
/// "C:name" (against the current folder when it lies on C:, else C:'s
/// root), "\\?\" (taken verbatim), "\\.\" (rewritten, then read as a
/// device path), "\\server\share", rooted without a drive ("\x", the
/// current folder's drive), or relative. 0, or the code MapPath gives for
/// the path.
uint32_t RootPath(std::string_view path, Rooted* out);

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_PATH_ROOTS_H_
