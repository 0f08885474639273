// The operations of platform.h that act on files, folders and settings,
// bound to the one POSIX layer: each forwards to the method of the same
// name (layer.h). The streams, the clock and the process keep no state of
// the layer's and are defined in their own files.
#include <string>

#include "platform/platform.h"
#include "platform/posix/layer.h"

namespace platform {

using posix::TheLayer;

uint32_t GetLastError() { return TheLayer().lastError; }

void SetLastError(uint32_t code) { TheLayer().lastError = code; }

bool CheckSettingsOwner(std::string* settings) {
  return TheLayer().CheckSettingsOwner(settings);
}

bool CreateDirectoryA(const char* path) {
  return TheLayer().CreateDirectoryA(path);
}

bool CopyFileA(const char* source, const char* destination) {
  return TheLayer().CopyFileA(source, destination);
}

FindHandle FindFirstFileA(const char* pattern, FindDataA* entry) {
  return TheLayer().FindFirstFileA(pattern, entry);
}

bool FindNextFileA(FindHandle search, FindDataA* entry) {
  return TheLayer().FindNextFileA(search, entry);
}

bool FindClose(FindHandle search) { return TheLayer().FindClose(search); }

long RegOpenKeyExA(const char* subKey, RegKey* key) {
  return TheLayer().RegOpenKeyExA(subKey, key);
}

long RegQueryValueExA(RegKey key, const char* valueName, unsigned char* data,
                      uint32_t* size) {
  return TheLayer().RegQueryValueExA(key, valueName, data, size);
}

long RegCloseKey(RegKey key) { return TheLayer().RegCloseKey(key); }

SavedFolderState* SaveCurrentFolder() { return TheLayer().SaveCurrentFolder(); }

bool RestoreCurrentFolder(const SavedFolderState* saved) {
  return TheLayer().RestoreCurrentFolder(saved);
}

bool ChangeFolder(const char* path) { return TheLayer().ChangeFolder(path); }

bool CheckToolOwner(const char* folder, const char* program) {
  return TheLayer().CheckToolOwner(folder, program);
}

}  // namespace platform
