// A run as root never follows a symbolic link that another user owns on
// the way to a destination. Such a user could otherwise point a link in a
// folder they may write (below a prefix they own, or a folder of theirs
// inside an environment) at any file or folder of the system, and root
// would write there. This is stricter than the kernel's protected_symlinks,
// which trusts a link owned by its folder's owner. Internal to the POSIX
// layer.
#ifndef INSTALLER_PLATFORM_POSIX_OWN_LINKS_H_
#define INSTALLER_PLATFORM_POSIX_OWN_LINKS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace platform::posix {

/// Whether links owned by other users are refused: when the program runs as
/// root (effective user 0), which may write anywhere (the layer's option).
bool RefusesForeignLinks();

/// Whether a link described by `info` (an lstat) is one a run as root must
/// not follow: owned by another user than the one the program runs as.
bool IsForeignLink(const struct stat& info);

/// Walks the Unix path `path` from the folder `start` (a descriptor, or
/// AT_FDCWD; an absolute path starts at "/") one component at a time,
/// following by hand each link this process's user owns. `*reached` gets
/// the fstat of what the whole path leads to. 0; 5 a link on the way
/// belongs to another user; 1921 more than 40 links; 3 a component is
/// missing or is a file; other codes for other failures.
uint32_t WalkOwnLinks(int start, std::string_view path, struct stat* reached);

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_OWN_LINKS_H_
