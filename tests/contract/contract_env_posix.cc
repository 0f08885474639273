#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "contract_env.h"
#include "platform/posix/layer.h"
#include "temp_folder.h"

namespace contract {
namespace {

// The platform accepts either separator; the environment writes with '/'.
std::string Unix(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace

void MakeFolder(const std::string& path) {
  const std::string unix = Unix(path);
  for (std::size_t at = 1; at <= unix.size(); ++at) {
    if (at == unix.size() || unix[at] == '/') {
      mkdir(unix.substr(0, at).c_str(), 0777);
    }
  }
}

void WriteFile(const std::string& path, const std::string& content) {
  const std::string unix = Unix(path);
  MakeFolder(unix.substr(0, unix.rfind('/')));
  std::ofstream(unix, std::ios::binary | std::ios::trunc) << content;
}

void RemoveFile(const std::string& path) { unlink(Unix(path).c_str()); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(Unix(path), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(Unix(path).c_str(), &info) == 0;
}

void SetReadOnly(const std::string& path, bool readOnly) {
  chmod(Unix(path).c_str(), readOnly ? 0444 : 0644);
}

void SetWriteTime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0},
                             {static_cast<time_t>(seconds), 0}};
  utimensat(AT_FDCWD, Unix(path).c_str(), times, 0);
}

int64_t WriteTime(const std::string& path) {
  struct stat info;
  return stat(Unix(path).c_str(), &info) == 0 ? info.st_mtime : 0;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(Unix(folder).c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

bool MakeNamedPipe(const std::string& path) {
  return mkfifo(Unix(path).c_str(), 0644) == 0;
}

bool WritesToDevices() { return false; }

uint32_t SearchInsideFileCode() { return 267; }

// A pipe holding the bytes, its writing end closed, becomes descriptor 0.
void SetInput(const std::string& bytes) {
  int ends[2];
  if (pipe(ends) != 0) std::abort();
  if (write(ends[1], bytes.data(), bytes.size()) !=
      static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  close(ends[1]);
  if (dup2(ends[0], STDIN_FILENO) < 0) std::abort();
  close(ends[0]);
}

namespace {

// `text` with every backslash and quote escaped, as system.reg writes keys
// and value names.
std::string Escaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// ASCII `bytes` as the UTF-16 a string value holds, in system.reg's hex(1)
// form, which keeps a missing terminating NUL missing.
std::string HexString(const std::string& bytes) {
  std::string hex = "hex(1):";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char pair[8];
    std::snprintf(pair, sizeof pair, "%s%02x,00", i == 0 ? "" : ",",
                  static_cast<unsigned char>(bytes[i]));
    hex += pair;
  }
  return hex;
}

}  // namespace

// A prefix of a 32-bit Wine, whose keys are the 32-bit view as they stand,
// holding the values in its system.reg, its drives those of the prefix the
// contract runs in (its dosdevices a link to that one's); the layer starts
// afresh on it with its other options as they were.
bool SetRegistryStrings(const std::vector<RegistryString>& values) {
  static const std::string kRunsIn =
      platform::posix::TheLayer().options().prefix;
  static std::optional<testing_temp::TempFolder> prefix;
  prefix.reset();
  prefix.emplace("contract-registry");
  if (symlink((kRunsIn + "/dosdevices").c_str(),
              (prefix->path() + "/dosdevices").c_str()) != 0) {
    return false;
  }
  std::ofstream reg(prefix->path() + "/system.reg", std::ios::binary);
  reg << "WINE REGISTRY Version 2\n"
         ";; All keys relative to REGISTRY\\\\Machine\n\n#arch=win32\n";
  std::map<std::string, std::string> keys;  // one section a key
  for (const RegistryString& value : values) {
    keys[value.key] +=
        (value.name.empty() ? "@" : "\"" + Escaped(value.name) + "\"") + "=" +
        HexString(value.bytes) + "\n";
  }
  for (const auto& [key, lines] : keys) {
    reg << "\n[" << Escaped(key) << "] 0\n" << lines;
  }
  reg.close();
  if (!reg) return false;
  platform::posix::Options options = platform::posix::TheLayer().options();
  options.prefix = prefix->path();
  platform::posix::StartLayer(std::move(options));
  return true;
}

namespace {

// The contract runs in a Wine prefix of its own, laid out as Wine lays one
// out: Z: is "/", so that the scratch folders keep their Unix paths, and no
// port is mapped. Set before main, so that the layer reads it when first
// made.
const std::string& ContractPrefix() {
  static testing_temp::TempFolder prefix("contract-prefix");
  static const bool made = [] {
    MakeFolder(prefix.path() + "/dosdevices");
    return symlink("/", (prefix.path() + "/dosdevices/z:").c_str()) == 0 &&
           setenv("WINEPREFIX", prefix.path().c_str(), 1) == 0;
  }();
  if (!made) std::abort();
  return prefix.path();
}

const std::string& kPrefixAtStart = ContractPrefix();

}  // namespace

// Y: is a new folder for each caller: the link is replaced, and the next
// call sees it, as it sees any link switched between two calls.
std::optional<Drive> ScratchDrive() {
  static int drives = 0;
  const std::string devices = ContractPrefix() + "/dosdevices";
  const std::string root =
      ContractPrefix() + "/drive-" + std::to_string(++drives);
  MakeFolder(root);
  const std::string next = devices + "/y:.next";
  unlink(next.c_str());
  if (symlink(root.c_str(), next.c_str()) != 0 ||
      rename(next.c_str(), (devices + "/y:").c_str()) != 0) {
    std::abort();
  }
  return Drive{'Y', root};
}

}  // namespace contract
