// The settings on Linux: the check that the Wine prefix (held open by
// path_roots.cc) is the user's own, and the registry read from its
// system.reg through wine_registry.
#include <sys/stat.h>

#include <string>

#include "platform/platform.h"
#include "platform/posix/layer.h"
#include "platform/posix/path_roots.h"
#include "platform/posix/posix_errors.h"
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

}  // namespace
}  // namespace platform::posix

namespace platform {

using namespace posix;  // NOLINT: the layer's own names, in the operations

bool CheckSettingsOwner(std::string* settings) {
  *settings = "the Wine prefix '" + TheLayer().options().prefix + "'";
  // Only a prefix that does not exist passes unseen: nothing of another
  // user's can be read from it, and every drive is missing. One that cannot
  // be looked at for any other reason is refused with that reason's code.
  const uint32_t error = OpenPrefix();
  if (error == kErrorFileNotFound) return true;
  if (error != kErrorSuccess) return Fail(error);
  struct stat info;
  if (Calls().fstat(TheLayer().prefixFolder.get(), &info) != 0)
    return FailErrno(LastErrno());
  // Wine's own rule: the prefix's owner is the real user.
  if (info.st_uid == TheLayer().options().realUser) return true;
  return Fail(kErrorAccessDenied);
}

long RegOpenKeyExA(const char* subKey, RegKey* key) {
  return Status(
      wine_registry::OpenKey(WinePrefix() + "/system.reg", subKey, key));
}

long RegQueryValueExA(RegKey key, const char* valueName, unsigned char* data,
                      uint32_t* size) {
  return Status(wine_registry::QueryValue(key, valueName, data, size));
}

long RegCloseKey(RegKey key) { return Status(wine_registry::CloseKey(key)); }

}  // namespace platform
