// What makes a file or folder itself, whatever its path: its device and
// inode, as the layer compares folders and keys what it remembers of them.
// Internal to the POSIX layer.
#ifndef INSTALLER_PLATFORM_POSIX_IDENTITY_H_
#define INSTALLER_PLATFORM_POSIX_IDENTITY_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform::posix {

struct Identity {
  dev_t device;
  ino_t inode;
  bool operator==(const Identity& other) const {
    return device == other.device && inode == other.inode;
  }
  bool operator!=(const Identity& other) const { return !(*this == other); }
};

struct IdentityHash {
  std::size_t operator()(const Identity& id) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.inode) * 31 +
                                 static_cast<uint64_t>(id.device));
  }
};

inline Identity IdentityOf(const struct stat& info) {
  return Identity{info.st_dev, info.st_ino};
}

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_IDENTITY_H_
