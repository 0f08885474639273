// What the contract suite needs from each platform implementation besides
// the platform interface itself: scratch folders, and a way to make and
// inspect files behind the platform's back. One file per implementation
// (contract_env_fake.cc, contract_env_posix.cc, contract_env_win32.cc); the
// POSIX and Win32 ones share their scratch folders (contract_scratch.cc).
#ifndef INSTALLER_TESTS_CONTRACT_ENV_H_
#define INSTALLER_TESTS_CONTRACT_ENV_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace contract {

/// Prepares a clean state for one test and returns a new, empty folder, as
/// a path the platform accepts, without a trailing separator.
std::string NewScratchFolder();

/// Creates or replaces a file, creating missing folders above it.
void WriteFile(const std::string& path, const std::string& content);
void MakeFolder(const std::string& path);
/// Removes a file WriteFile made, whatever its name (nul.txt, CON): a
/// test removes such names itself, since a program that removes the
/// scratch folder by name would take them for devices.
void RemoveFile(const std::string& path);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

/// Makes a file read-only (its owner may not write it) or writable again.
void SetReadOnly(const std::string& path, bool readOnly);

/// Last-write time in seconds since 1970.
void SetWriteTime(const std::string& path, int64_t seconds);
int64_t WriteTime(const std::string& path);

/// The names in a folder, without "." and "..", in any order.
std::vector<std::string> Names(const std::string& folder);

/// Makes a named pipe (FIFO) at `path`. False where the implementation's
/// folders cannot hold one (the fake; Windows, whose pipes live apart).
bool MakeNamedPipe(const std::string& path);

/// The code a search inside a file ends with: 267, as Windows gives; Wine
/// gives 123 for it, so the Win32 layer run under Wine expects that.
uint32_t SearchInsideFileCode();

/// A drive letter of its own for the rows on drive-relative paths
/// ("X:name"), mapped to `root`, a new empty folder named as both the
/// platform and this environment accept it. The scratch folder and the
/// folder a test starts in do not lie on that drive. Nothing where the
/// implementation cannot map a drive.
struct Drive {
  char letter;
  std::string root;
};
std::optional<Drive> ScratchDrive();

/// Whether a copy to a device (NUL, a port) or a folder NUL succeeds and
/// writes nothing, as Windows and Wine let it; the fake and the POSIX
/// layer refuse it with 29 instead, so that no file is lost unsaid.
bool WritesToDevices();

/// Makes standard input deliver `bytes`, then its end.
void SetInput(const std::string& bytes);

/// A string value (REG_SZ) below HKEY_LOCAL_MACHINE, in the view the
/// platform reads: `bytes` as stored, in the narrow code page (ASCII here),
/// with or without a terminating NUL.
struct RegistryString {
  std::string key;
  std::string name;  // empty: the key's default value
  std::string bytes;
};

/// Stores `values` where the platform reads the registry from now on: the
/// fake's registry, a Wine prefix's system.reg (read by a layer started
/// afresh on it), the registry itself. False where they cannot be stored
/// (the Win32 layer without the right to write HKEY_LOCAL_MACHINE).
bool SetRegistryStrings(const std::vector<RegistryString>& values);

}  // namespace contract

#endif  // INSTALLER_TESTS_CONTRACT_ENV_H_
