// A run as root never follows a symbolic link that another user owns on
// the way to a destination. Such a user could otherwise point a link in a
// folder they may write (below a prefix they own, or a folder of theirs
// inside an environment) at any file or folder of the system, and root
// would write there. This is stricter than the kernel's protected_symlinks,
// which trusts a link owned by its folder's owner. The walk, and what its
// walks found (the folders reached through own links only, the paths they
// passed through), kept here beside it. Internal to the POSIX layer.
#ifndef INSTALLER_PLATFORM_POSIX_OWN_LINKS_H_
#define INSTALLER_PLATFORM_POSIX_OWN_LINKS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/posix/descriptor.h"

namespace platform::posix {

struct Folder;  // folder_table.h

/// Whether links owned by other users are refused: when the program runs as
/// root (effective user 0), which may write anywhere (the layer's option).
bool RefusesForeignLinks();

/// Whether a link described by `info` (an lstat) is one a run as root must
/// not follow: owned by another user than the one the program runs as.
bool IsForeignLink(const struct stat& info);

/// Whether a file or folder described by `info` (an fstat) is one that no
/// user but root and the real user can change: it belongs to one of them,
/// and neither others nor a group other than root's may write it.
bool IsTrustedEntry(const struct stat& info);

/// Whether the entry open as `fd` (an O_PATH handle will do) carries an
/// access ACL beyond its permission bits, which may let other users write
/// it whatever those bits say: taken so, whatever its entries, also when it
/// cannot be read. For IsTrustedEntry's callers.
bool HasAccessAcl(int fd);

/// Walks the Unix path `path` from the folder `start` (a descriptor, or
/// AT_FDCWD; an absolute path starts at "/", a path through the prefix's
/// entry in /proc at the prefix's held descriptor) one component at a time,
/// each opened without following it; a link met anywhere (on the path, in a
/// link's target, at any depth of a chain) is followed by hand only when
/// this process's user owns it. `*reached` gets the fstat of what the whole
/// path leads to. 0; 5 a link on the way belongs to another user; 1921 more
/// than 40 links; 3 a component is missing or is a file; other codes for
/// other failures.
uint32_t WalkOwnLinks(int start, std::string_view path, struct stat* reached);

/// Where a walk of own links ends (WalkToEntry): the folder that holds the
/// last entry, held open, and that entry.
struct Walked {
  Descriptor folder;  // an O_PATH handle of the folder reached
  std::string name;   // the last entry in it; empty: `folder` itself
  bool exists = false;
  struct stat info = {};  // the entry's lstat (the folder's, for no name)
};

/// As WalkOwnLinks, for a path whose last entry may be missing (a file to
/// make): a link in the last place is followed too, and `*out` holds the
/// folder reached and the name in it, so that the caller acts on that
/// descriptor and never looks the path up again.
uint32_t WalkToEntry(int start, std::string_view path, Walked* out);

/// For a run as root: 0 when `folder` is reached from "/"
/// (or, for a relative path, from the current folder) through no link that
/// another user owns; 5 when a link on the way belongs to another user, or
/// the path no longer leads to `folder`; another code when the path cannot
/// be walked. The answer stays with the folder while it is held; the walk
/// starts from the nearest held folder above it that passed. Always 0 for
/// other users. A folder checked to be written into is remembered by its
/// identity, and passes from then on however a path leads to it; one
/// checked only to be read from (a source's) is not: a link of another
/// user's to it must not make root write where it only read.
enum class FolderUse { kWrite, kRead };
uint32_t CheckOwnLinks(Folder* folder, FolderUse use);

/// Notes that a walk of own links from "/", the prefix or
/// the current folder, following no link on the way, reached the folder
/// `info` describes at the Unix path `path`. CheckOwnLinks then takes a
/// folder opened at that same path and found to be that same folder as
/// checked: a link another user put on that path since could only lead
/// root where the path led through own links. Bounded; a tree copied
/// deepest first walks each path once, not once for each folder on it.
void NoteWalkedPath(std::string_view path, const struct stat& info);

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_OWN_LINKS_H_
