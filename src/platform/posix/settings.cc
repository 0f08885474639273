// The settings on Linux: the Wine prefix, opened once and held, the check
// that it is the user's own, and the registry read from its system.reg
// through wine_registry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/folder_table.h"
#include "platform/posix/identity.h"
#include "platform/posix/layer.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/posix_paths.h"
#include "platform/posix/system_calls.h"
#include "platform/posix/wine_registry.h"

namespace platform::posix {
namespace {

// The registry functions answer with their status and also leave a failure
// in the last-error value.
long Status(long status) {
  if (status != 0) SetLastError(static_cast<uint32_t>(status));
  return status;
}

// The path by which the held prefix is reached: its descriptor's entry in
// /proc, which leads to that very folder whatever its name holds now, when
// /proc shows it; else its name, as the only way left.
std::string PathOfHeld(int fd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  struct stat held;
  struct stat seen;
  if (Calls().fstat(fd, &held) == 0 &&
      Calls().fstatat(AT_FDCWD, self.c_str(), &seen, 0) == 0 &&
      IdentityOf(held) == IdentityOf(seen)) {
    return self;
  }
  return name;
}

}  // namespace

uint32_t Layer::OpenPrefix() {
  if (prefixFolder.valid()) return kErrorSuccess;
  Descriptor fd =
      OpenAt(AT_FDCWD, options_.prefix.c_str(), O_PATH | O_DIRECTORY);
  if (!fd.valid()) return ErrorFromErrno(errno);
  // Held for the whole run, above the numbers files take.
  const int high =
      calls.fcntl(fd.get(), F_DUPFD_CLOEXEC, options_.limits.highFloor);
  if (high >= 0) fd.Reset(high);
  prefixPath = PathOfHeld(fd.get(), options_.prefix);
  prefixFolder = std::move(fd);
  return kErrorSuccess;
}

bool Layer::CheckSettingsOwner(std::string* settings) {
  *settings = "the Wine prefix '" + options_.prefix + "'";
  // Only a prefix that does not exist passes unseen: nothing of another
  // user's can be read from it, and every drive is missing. One that cannot
  // be looked at for any other reason is refused with that reason's code.
  const uint32_t error = OpenPrefix();
  if (error == kErrorFileNotFound) return true;
  if (error != kErrorSuccess) return Fail(error);
  struct stat info;
  if (calls.fstat(prefixFolder.get(), &info) != 0) return FailErrno(errno);
  // Wine's own rule: the prefix's owner is the real user.
  if (info.st_uid == getuid()) return true;
  return Fail(kErrorAccessDenied);
}

const std::string& WinePrefix() {
  Layer& layer = TheLayer();
  if (layer.OpenPrefix() == kErrorSuccess) return layer.prefixPath;
  return layer.options().prefix;
}

long Layer::RegOpenKeyExA(const char* subKey, RegKey* key) {
  return Status(
      wine_registry::OpenKey(WinePrefix() + "/system.reg", subKey, key));
}

long Layer::RegQueryValueExA(RegKey key, const char* valueName,
                             unsigned char* data, uint32_t* size) {
  return Status(wine_registry::QueryValue(key, valueName, data, size));
}

long Layer::RegCloseKey(RegKey key) {
  return Status(wine_registry::CloseKey(key));
}

}  // namespace platform::posix
