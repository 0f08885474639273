// The contract suite's scratch space on Windows: folders below the user's
// temporary folder, made and inspected with Win32 calls of their own rather
// than through the layer under test.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "contract_env.h"
#include "temp_folder.h"

namespace contract {
namespace {

// 100 ns steps between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpoch = 116444736000000000LL;
constexpr int64_t kTicksPerSecond = 10000000;

[[noreturn]] void Broken(const char* what, const std::string& path) {
  std::fprintf(stderr, "contract environment: %s %s failed with %lu\n", what,
               path.c_str(), ::GetLastError());
  std::abort();
}

// Opens `path` with `access`, for writing or reading the whole file.
class File {
 public:
  File(const std::string& path, DWORD access, DWORD disposition)
      : handle_(::CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    if (handle_ == INVALID_HANDLE_VALUE) Broken("opening", path);
  }
  ~File() { ::CloseHandle(handle_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// `path` as the system takes it verbatim (\\?\ and the folder's full
// path, the last component as it is), so that the environment makes and
// reads files whose names the layer takes for devices (nul.txt, CON).
std::string Verbatim(const std::string& path) {
  const std::size_t separator = path.find_last_of("\\/");
  if (separator == std::string::npos) Broken("resolving", path);
  std::string folder = path.substr(0, separator + 1);
  char full[4096];
  const DWORD length =
      ::GetFullPathNameA(folder.c_str(), sizeof full, full, nullptr);
  if (length == 0 || length >= sizeof full) Broken("resolving", path);
  folder = full;
  if (folder.back() != '\\') folder += '\\';
  return "\\\\?\\" + folder + path.substr(separator + 1);
}

bool IsFolder(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Removes everything in `folder`, which stays.
void RemoveContents(const std::string& folder) {
  WIN32_FIND_DATAA found;
  const HANDLE search = ::FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "\\" + name;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      RemoveContents(path);
      if (!::RemoveDirectoryA(path.c_str())) Broken("removing", path);
    } else if (!::DeleteFileA(path.c_str())) {
      Broken("removing", path);
    }
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
}

}  // namespace

void MakeFolder(const std::string& path) {
  for (std::size_t at = 0; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '\\' || path[at] == '/') {
      ::CreateDirectoryA(path.substr(0, at).c_str(), nullptr);
    }
  }
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    Broken("creating folder", path);
  }
}

void WriteFile(const std::string& path, const std::string& content) {
  MakeFolder(path.substr(0, path.find_last_of("\\/")));
  File file(Verbatim(path), GENERIC_WRITE, CREATE_ALWAYS);
  DWORD written = 0;
  if (!::WriteFile(file.get(), content.data(),
                   static_cast<DWORD>(content.size()), &written, nullptr) ||
      written != content.size()) {
    Broken("writing", path);
  }
}

void RemoveFile(const std::string& path) {
  if (!::DeleteFileA(Verbatim(path).c_str())) Broken("removing", path);
}

std::string ReadFile(const std::string& path) {
  File file(Verbatim(path), GENERIC_READ, OPEN_EXISTING);
  std::string content;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) &&
         got > 0) {
    content.append(buffer, got);
  }
  return content;
}

bool Exists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void SetReadOnly(const std::string& path, bool readOnly) {
  if (!::SetFileAttributesA(path.c_str(), readOnly ? FILE_ATTRIBUTE_READONLY
                                                   : FILE_ATTRIBUTE_NORMAL)) {
    Broken("setting attributes of", path);
  }
}

void SetWriteTime(const std::string& path, int64_t seconds) {
  const int64_t ticks = seconds * kTicksPerSecond + kUnixEpoch;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  File file(path, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING);
  if (!::SetFileTime(file.get(), nullptr, &time, &time)) {
    Broken("setting the time of", path);
  }
}

int64_t WriteTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
    return 0;
  }
  const int64_t ticks =
      (static_cast<int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime;
  return (ticks - kUnixEpoch) / kTicksPerSecond;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  const HANDLE search = ::FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  return names;
}

bool MakeNamedPipe(const std::string&) { return false; }

bool WritesToDevices() { return true; }

uint32_t SearchInsideFileCode() {
  // Wine's ntdll exports wine_get_version; Windows' does not.
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  const bool wine = ntdll != nullptr &&
                    ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  return wine ? 123 : 267;
}

// The runtime's stdin is reopened on a scratch file holding the bytes.
void SetInput(const std::string& bytes) {
  const std::string path = NewScratchFolder() + "\\input.txt";
  WriteFile(path, bytes);
  if (std::freopen(path.c_str(), "rb", stdin) == nullptr)
    Broken("reopening stdin on", path);
}

// Through the wide call, which stores the bytes it is given: the narrow
// one ends a string without its NUL. The wide one, too, counts a NUL right
// after the bytes given as one its caller forgot, so another unit follows
// them.
bool SetRegistryStrings(const std::vector<RegistryString>& values) {
  for (const RegistryString& value : values) {
    HKEY key = nullptr;
    if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, value.key.c_str(), 0, nullptr, 0,
                          KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key,
                          nullptr) != ERROR_SUCCESS) {
      return false;
    }
    const std::wstring name(value.name.begin(), value.name.end());
    std::vector<wchar_t> data(value.bytes.begin(), value.bytes.end());  // ASCII
    const auto size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    data.push_back(L'-');
    const LONG status =
        ::RegSetValueExW(key, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(data.data()), size);
    ::RegCloseKey(key);
    if (status != ERROR_SUCCESS) return false;
  }
  return true;
}

// Y: for the rows on drive-relative paths. Under Wine the test runner maps
// it (scripts/test-windows links the prefix's dosdevices/y: to a folder of
// its own and says so in INSTALLER_TEST_DRIVE), and each caller gets it
// emptied; elsewhere it is mapped to a new folder with DefineDosDeviceA, as
// "subst" maps one. Wine takes that call without mapping anything, so the
// mapping is checked before use.
std::optional<Drive> ScratchDrive() {
  static std::optional<testing_temp::TempFolder> folder;
  const char* given = std::getenv("INSTALLER_TEST_DRIVE");
  if (!folder && given != nullptr && std::string(given) == "Y:" &&
      IsFolder("Y:\\")) {
    RemoveContents("Y:");
    return Drive{'Y', "Y:"};
  }
  if (folder) ::DefineDosDeviceA(DDD_REMOVE_DEFINITION, "Y:", nullptr);
  folder.reset();
  folder.emplace("contract-drive");
  if (!::DefineDosDeviceA(0, "Y:", folder->path().c_str()) ||
      !IsFolder("Y:\\")) {
    folder.reset();
    return std::nullopt;
  }
  return Drive{'Y', "Y:"};
}

}  // namespace contract
