// The settings on Linux: the registry read from the Wine prefix's
// system.reg through wine_registry, and the check that the prefix is the
// user's own.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "platform/posix/layer.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/wine_registry.h"

namespace platform::posix {
namespace {

// The registry functions answer with their status and also leave a failure
// in the last-error value.
long Status(long status) {
  if (status != 0) SetLastError(static_cast<uint32_t>(status));
  return status;
}

}  // namespace

bool Layer::CheckSettingsOwner(std::string* settings) {
  const std::string& prefix = options_.prefix;
  struct stat info;
  // Wine's own rule: the prefix's owner is the real user.
  if (calls.stat(prefix.c_str(), &info) != 0 || info.st_uid == getuid())
    return true;
  *settings = "the Wine prefix '" + prefix + "'";
  return Fail(kErrorAccessDenied);
}

long Layer::RegOpenKeyExA(const char* subKey, RegKey* key) {
  return Status(
      wine_registry::OpenKey(options_.prefix + "/system.reg", subKey, key));
}

long Layer::RegQueryValueExA(RegKey key, const char* valueName,
                             unsigned char* data, uint32_t* size) {
  return Status(wine_registry::QueryValue(key, valueName, data, size));
}

long Layer::RegCloseKey(RegKey key) {
  return Status(wine_registry::CloseKey(key));
}

}  // namespace platform::posix
