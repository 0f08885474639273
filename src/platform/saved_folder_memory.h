// The one rule for memory in SaveCurrentFolder, shared by every layer: the
// operation reports a failed allocation as its own failure (8) instead of
// throwing std::bad_alloc, since the installer can go on without the tool
// that needs the saved folder (platform.h).
#ifndef INSTALLER_PLATFORM_SAVED_FOLDER_MEMORY_H_
#define INSTALLER_PLATFORM_SAVED_FOLDER_MEMORY_H_

#include <memory>
#include <new>
#include <utility>

#include "platform/platform.h"

namespace platform {

/// A new T made from `args`, or null with the last error 8 when memory
/// cannot be had.
template <typename T, typename... Args>
std::unique_ptr<T> NewOrNotEnoughMemory(Args&&... args) {
  try {
    return std::make_unique<T>(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
}

}  // namespace platform

#endif  // INSTALLER_PLATFORM_SAVED_FOLDER_MEMORY_H_
