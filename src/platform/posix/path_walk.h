// The walk of a folder's path component by component, for a path whose
// exact spelling is missing: each component is looked up as spelled, and
// matched without regard to case in its folder's listing where it is
// missing. Internal to the POSIX layer.
#ifndef INSTALLER_PLATFORM_POSIX_PATH_WALK_H_
#define INSTALLER_PLATFORM_POSIX_PATH_WALK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/posix/folder_table.h"
#include "platform/posix/posix_paths.h"

namespace platform::posix {

/// The folder `path.folder` names, found component by component and put in
/// the table. Null with `*error`: 3 a component is missing (in any case)
/// or is a file; 206 the path grows too long; others as OpenFolder.
Folder* OpenMatching(const SplitPath& path, uint32_t* error);

/// The length of `folder` + "/" + `name` as a path for the system, counted
/// without building it.
std::size_t ChildPathLength(const std::string& folder, std::string_view name);

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_PATH_WALK_H_
