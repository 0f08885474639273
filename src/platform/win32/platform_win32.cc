// The platform operations on Windows: each one is the Win32 or C runtime
// call of the same name, in its narrow (ANSI code page) form; the ANSI code
// page is UTF-8 where Windows grants the manifest's request for it. Searches
// and registry keys live in small heap records so that callers hold a plain
// pointer, null standing for INVALID_HANDLE_VALUE.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <direct.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "platform/integer_input.h"
#include "platform/platform.h"
#include "platform/saved_folder_memory.h"

namespace platform {

struct FindState {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

struct RegKeyState {
  HKEY key = nullptr;
};

namespace {

bool Fail(uint32_t code) {
  ::SetLastError(code);
  return false;
}

void CopyEntry(const WIN32_FIND_DATAA& found, FindDataA* entry) {
  entry->dwFileAttributes = found.dwFileAttributes;
  static_assert(sizeof entry->cFileName == sizeof found.cFileName,
                "a name fits the record it is copied into");
  std::memcpy(entry->cFileName, found.cFileName, sizeof entry->cFileName);
  entry->cFileName[sizeof entry->cFileName - 1] = '\0';
}

}  // namespace

uint32_t GetLastError() { return ::GetLastError(); }

void SetLastError(uint32_t code) { ::SetLastError(code); }

// ---------------------------------------------------------------------------
// Files and folders

bool CreateDirectoryA(const char* path) {
  return ::CreateDirectoryA(path, nullptr) != FALSE;
}

bool CopyFileA(const char* source, const char* destination) {
  return ::CopyFileA(source, destination, FALSE) != FALSE;
}

FindHandle FindFirstFileA(const char* pattern, FindDataA* entry) {
  // The record comes first: a failed allocation then throws with no search
  // open.
  auto search = std::make_unique<FindState>();
  WIN32_FIND_DATAA found;
  search->handle = ::FindFirstFileA(pattern, &found);
  if (search->handle == INVALID_HANDLE_VALUE) return nullptr;
  CopyEntry(found, entry);
  return search.release();
}

bool FindNextFileA(FindHandle search, FindDataA* entry) {
  if (search == nullptr) return Fail(kErrorInvalidHandle);
  WIN32_FIND_DATAA found;
  if (!::FindNextFileA(search->handle, &found)) return false;
  CopyEntry(found, entry);
  return true;
}

bool FindClose(FindHandle search) {
  if (search == nullptr) return Fail(kErrorInvalidHandle);
  const bool closed = ::FindClose(search->handle) != FALSE;
  // Releasing the record must not disturb what the close left behind.
  const DWORD error = ::GetLastError();
  delete search;
  ::SetLastError(error);
  return closed;
}

// ---------------------------------------------------------------------------
// Registry

namespace {

// The view a 32-bit program gets: implicit in a 32-bit build, asked for
// explicitly in a 64-bit one.
constexpr REGSAM kQueryAccess =
    sizeof(void*) == 8 ? KEY_QUERY_VALUE | KEY_WOW64_32KEY : KEY_QUERY_VALUE;

long Status(LONG status) {
  if (status != ERROR_SUCCESS) ::SetLastError(static_cast<DWORD>(status));
  return status;
}

}  // namespace

long RegOpenKeyExA(const char* subKey, RegKey* key) {
  // The record comes first: a failed allocation then throws with no key
  // open.
  auto state = std::make_unique<RegKeyState>();
  const LONG status =
      ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKey, 0, kQueryAccess, &state->key);
  if (status != ERROR_SUCCESS) return Status(status);
  *key = state.release();
  return ERROR_SUCCESS;
}

long RegQueryValueExA(RegKey key, const char* valueName, unsigned char* data,
                      uint32_t* size) {
  if (key == nullptr) return Status(ERROR_INVALID_HANDLE);
  DWORD bytes = *size;
  const LONG status =
      ::RegQueryValueExA(key->key, valueName, nullptr, nullptr, data, &bytes);
  *size = bytes;
  return Status(status);
}

long RegCloseKey(RegKey key) {
  if (key == nullptr) return Status(ERROR_INVALID_HANDLE);
  const LONG status = ::RegCloseKey(key->key);
  delete key;
  return Status(status);
}

// ---------------------------------------------------------------------------
// Runtime library

// The Windows C runtime's clock() is wall-clock milliseconds since the
// process started, already signed 32-bit.
int32_t Clock() { return static_cast<int32_t>(std::clock()); }

int System(const char* command) {
  // A child writes straight to the inherited handle, so what is still in
  // the stream's buffer would otherwise come after the child's output.
  std::fflush(stdout);
  return std::system(command);
}

bool ChangeFolder(const char* path) {
  ::SetLastError(ERROR_SUCCESS);
  if (_chdir(path) == 0) return true;
  // The runtime leaves SetCurrentDirectory's code in place: 2 for a missing
  // folder, 3 for a missing folder above it, 267 for a file.
  DWORD error = ::GetLastError();
  if (error == ERROR_SUCCESS) {
    // Refused by the runtime itself, before asking the system.
    error = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
  }
  return Fail(error);
}

struct SavedFolderState {
  char* path = nullptr;  // from _getcwd, released with free
};

// The registry of the machine is the system's own: nothing to check.
bool CheckSettingsOwner(std::string*) { return true; }

// No other user can choose what a Windows process runs from its own
// current folder in a way this check could see: nothing to check.
bool CheckToolOwner(const char*, const char*) { return true; }

SavedFolderState* SaveCurrentFolder() {
  std::unique_ptr<SavedFolderState> saved =
      NewOrNotEnoughMemory<SavedFolderState>();
  if (!saved) return nullptr;
  saved->path = _getcwd(nullptr, 0);
  if (saved->path == nullptr) {
    Fail(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return saved.release();
}

bool RestoreCurrentFolder(const SavedFolderState* saved) {
  if (saved == nullptr) return Fail(ERROR_INVALID_HANDLE);
  return ChangeFolder(saved->path);
}

void ReleaseSavedFolder(SavedFolderState* saved) {
  if (saved == nullptr) return;
  const DWORD error = ::GetLastError();
  std::free(saved->path);
  delete saved;
  ::SetLastError(error);
}

void Exit(int status) {
  std::fflush(stdout);
  std::exit(status);
}

// ---------------------------------------------------------------------------
// The console's code page
//
// The manifest asks Windows 10 1903 and later for UTF-8 as the ANSI code
// page, so that every narrow string the program handles (paths, registry
// text, output) is UTF-8 there. A console shows bytes in its own output
// code page, which belongs to the console and outlives the program: it is
// set to UTF-8 before the first write and given back on every way out (the
// end of the run, exit after an error, Ctrl+C or the console closing), so
// that the console is left as it was found. Where the ANSI code page is
// another (older Windows, which ignores the request) nothing changes.

namespace {

// The code page to give back, 0 when there is none. A console control
// handler runs on a thread of its own, so the exchange is atomic.
std::atomic<UINT> outputCodePageToRestore{0};

void RestoreConsoleOutputCodePage() {
  const UINT codePage = outputCodePageToRestore.exchange(0);
  if (codePage != 0) ::SetConsoleOutputCP(codePage);
}

BOOL WINAPI RestoreOnConsoleEvent(DWORD) {
  RestoreConsoleOutputCodePage();
  return FALSE;  // the default handling (ending the process) follows
}

// The console standard output is when it was set to UTF-8, else null.
HANDLE utf8Console = nullptr;

// True when standard output is a console now showing UTF-8.
bool SwitchConsoleToUtf8() {
  if (::GetACP() != CP_UTF8) return false;
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(output, &mode)) return false;
  const UINT codePage = ::GetConsoleOutputCP();
  if (codePage == CP_UTF8) return true;
  if (codePage == 0) return false;
  // The handlers come first: once the code page is changed, no way out may
  // miss giving it back.
  if (!::SetConsoleCtrlHandler(RestoreOnConsoleEvent, TRUE) ||
      std::atexit(RestoreConsoleOutputCodePage) != 0) {
    return false;
  }
  outputCodePageToRestore = codePage;
  if (::SetConsoleOutputCP(CP_UTF8)) return true;
  outputCodePageToRestore = 0;
  return false;
}

// Once, before the first byte is written.
void PrepareOutput() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  const DWORD error = ::GetLastError();
  if (SwitchConsoleToUtf8()) utf8Console = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetLastError(error);
}

// Writes `size` bytes to standard output. A UTF-8 console gets them as they
// are, at once: the console decodes them in its code page, as a console
// shows a program's bytes on Windows, where a C runtime could convert them
// in its own locale first (Wine's does). Anything else gets them through
// the runtime's buffered stream.
void WriteBytes(const char* bytes, std::size_t size) {
  PrepareOutput();
  if (utf8Console == nullptr) {
    std::fwrite(bytes, 1, size, stdout);
    return;
  }
  const DWORD error = ::GetLastError();
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(size, 1 << 16));
    if (!::WriteFile(utf8Console, bytes, chunk, &written, nullptr) ||
        written == 0) {
      break;  // write errors are ignored, as for the stream
    }
    bytes += written;
    size -= written;
  }
  ::SetLastError(error);
}

}  // namespace

// ---------------------------------------------------------------------------
// Standard streams
//
// Everything goes through WriteBytes: fwrite, which the runtime buffers
// when standard output is a file or pipe and shows at once on a console, or
// WriteFile straight to a console switched to UTF-8. fputc is avoided
// because Wine's runtime flushes its buffer on every '\n' it stores, which
// Windows does not. Write errors are ignored on purpose.

void WriteText(const char* text) { WriteBytes(text, std::strlen(text)); }

void WriteText(const std::string& text) {
  WriteBytes(text.data(), text.size());
}

void WriteChar(char c) { WriteBytes(&c, 1); }

void WriteUnsigned(uint32_t number) {
  char digits[10];
  std::size_t start = sizeof digits;
  do {
    digits[--start] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  WriteBytes(digits + start, sizeof digits - start);
}

bool ReadInteger(long* number) {
  std::fflush(stdout);
  int following;
  const bool read =
      ParseInteger([] { return std::getchar(); }, number, &following);
  // The byte after the number stays in the stream, as with `std::cin`.
  if (following != EOF) std::ungetc(following, stdin);
  return read;
}

}  // namespace platform
