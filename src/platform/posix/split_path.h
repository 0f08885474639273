// The Unix path a Windows path maps to, split at its last component: what
// the mapping of paths (posix_paths.h) hands to the steps below it, which
// find its folder and look up its last component. Internal to the POSIX
// layer.
#ifndef INSTALLER_PLATFORM_POSIX_SPLIT_PATH_H_
#define INSTALLER_PLATFORM_POSIX_SPLIT_PATH_H_

#include <cstddef>
#include <string>

namespace platform::posix {

/// A Windows path turned into the Unix path it names, split so that the
/// last component can be looked up on its own.
struct SplitPath {
  std::string folder;  // Unix path of the containing folder ("." if none)
  std::string name;    // last component; empty for a root
  bool drive = false;  // the path lies on a drive (by letter or rooted), not
                       // on a network share
  bool isDriveRoot = false;
  bool isRoot = false;  // a drive root or "/": there is no last component
  std::size_t baseLength = 0;     // the drive folder, "/" or the folder of the
                                  // network shares that `folder` starts with
  bool readsDeviceNames = false;  // a drive, rooted or relative path, whose
                                  // last component may name a device (not
                                  // a network or device path)
};

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_SPLIT_PATH_H_
