// Finding the folder a mapped path names, and its last component: the
// folder held in the table when the whole path leads to it now, else the
// path opened by its exact spelling, else walked component by component,
// each looked up as spelled and matched without regard to case in its
// folder's listing where it is missing. What it finds goes into the table
// of open folders (folder_table.h). Internal to the POSIX layer.
#ifndef INSTALLER_PLATFORM_POSIX_PATH_WALK_H_
#define INSTALLER_PLATFORM_POSIX_PATH_WALK_H_

#include <cstdint>

#include "platform/posix/folder_table.h"
#include "platform/posix/split_path.h"

namespace platform::posix {

/// The folder `path.folder` names now, opened (or found in the table after
/// a look-up of its path). Each component is matched without regard to case
/// where its exact spelling is missing. Null on failure, with `*error`: 3 a
/// component is missing or is a file; 5 access denied; 206 the path is too
/// long; 1921 too many links; 4 too many open files; other codes for other
/// causes.
Folder* OpenFolder(const SplitPath& path, uint32_t* error);

/// Like OpenFolder, for a caller that reads the folder's names once and
/// releases it within the call: a folder not held is opened but neither
/// described (no fstat) nor kept. `info` of the folder handed out is zero
/// then.
Folder* OpenFolderToRead(const SplitPath& path, uint32_t* error);

/// Resolves `path` through the table of open folders,
/// within a platform call of its own (nested in the caller's): the folder
/// component by component, then the last component, each matched without regard
/// to case where the exact spelling is missing. On success `path->folder` is
/// the folder's Unix path as found and `*exists` tells whether the last
/// component was found; when it was, `path->name` is its spelling on disk. 0,
/// or the code of the failure (3 for a missing folder, see OpenFolder and
/// FindEntry).
uint32_t ResolvePath(SplitPath* path, bool* exists);

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_PATH_WALK_H_
