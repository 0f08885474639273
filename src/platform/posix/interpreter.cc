#include "platform/posix/interpreter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/names/windows_names.h"
#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/own_links.h"
#include "platform/posix/path_walk.h"
#include "platform/posix/posix_paths.h"

namespace platform::posix {
namespace {

std::vector<std::string> SearchPath() {
  std::vector<std::string> folders;
  const char* path = std::getenv("PATH");
  std::string rest = path == nullptr ? "" : path;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t end = rest.find(':', start);
    const std::string folder =
        rest.substr(start, end == std::string::npos ? end : end - start);
    folders.push_back(folder.empty() ? "." : folder);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return folders;
}

// In a run as root, the interpreter at `path` when nothing another user
// controls can redirect or change it: a native program (a Windows one, a
// cmd.exe under Wine, would look the tool up again by its own paths),
// reached from "/" through own links only, itself and its folder belonging
// to root or the real user and writable by no other user. It is named then
// through the folder's descriptor, held in `*folder` and inherited by the
// program ("/proc/self/fd/<n>/<name>"), so that a rename of a folder above
// it between this check and the start changes nothing. Empty otherwise.
std::string TrustedInterpreter(const std::string& path,
                               posix::Descriptor* folder) {
  posix::Walked walked;
  if (posix::WalkToEntry(AT_FDCWD, path, &walked) != kErrorSuccess ||
      !walked.exists || walked.name.empty() || !S_ISREG(walked.info.st_mode) ||
      !posix::IsTrustedEntry(walked.info)) {
    return std::string();
  }
  struct stat info;
  if (fstat(walked.folder.get(), &info) != 0 || !posix::IsTrustedEntry(info)) {
    return std::string();
  }
  const std::string held = "/proc/self/fd/" +
                           std::to_string(walked.folder.get()) + "/" +
                           walked.name;
  if (stat(held.c_str(), &info) != 0 || info.st_ino != walked.info.st_ino ||
      info.st_dev != walked.info.st_dev || IsWindowsProgram(held)) {
    return std::string();
  }
  *folder = std::move(walked.folder);
  return held;
}

}  // namespace

bool CanRun(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return IsWindowsProgram(path) || access(path.c_str(), X_OK) == 0;
}

bool IsWindowsProgram(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char magic[2] = {};
  return file.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

// The Unix path of `name` in `folder`, matched without regard to case, or
// an empty string.
std::string FindIn(const std::string& folder, const std::string& name) {
  std::string exact = folder + "/" + name;
  struct stat info;
  if (stat(exact.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return exact;
  // A search of the folder once per command run: nothing is kept.
  std::string match;
  if (DIR* dir = opendir(folder.c_str())) {
    names::CaseMatch rule(name);
    std::size_t place = 0;
    while (const dirent* entry = readdir(dir)) {
      const auto offered = rule.Offer(entry->d_name, place++);
      if (offered != names::CaseMatch::Offered::kNo) match = entry->d_name;
      if (offered == names::CaseMatch::Offered::kExact) break;
    }
    closedir(dir);
  }
  if (match.empty()) return std::string();
  exact = folder + "/" + match;
  return stat(exact.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? exact : "";
}

std::string FindOnPath(const std::string& name) {
  for (const std::string& folder : SearchPath()) {
    const std::string found = FindIn(folder, name);
    if (!found.empty()) return found;
  }
  return std::string();
}

// The Unix path of the existing file `name` names, or empty. A name from
// the Unix side (an environment variable, a command line) may be a Unix
// path: one that begins with '/' and exists as it stands is taken so,
// before it is read as a Windows path, where "/x" would lie on the current
// folder's drive.
std::string ExistingFile(const std::string& name) {
  struct stat info;
  if (name[0] == '/' && stat(name.c_str(), &info) == 0) return name;
  posix::SplitPath path;
  bool exists = false;
  if (posix::MapPath(name.c_str(), &path) == kErrorSuccess &&
      posix::ResolvePath(&path, &exists) == kErrorSuccess && exists) {
    return posix::Joined(path);
  }
  return std::string();
}

// The interpreter named by COMSPEC, else cmd.exe along PATH; empty when
// neither can be run. In a run as root only one TrustedInterpreter allows,
// held through `*folder`; else the built-in stand-in runs the checked tool
// from the current folder.
std::string Interpreter(posix::Descriptor* folder) {
  if (posix::RefusesForeignLinks()) {
    const char* comspec = std::getenv("COMSPEC");
    std::string program;
    if (comspec != nullptr && *comspec != '\0') program = ExistingFile(comspec);
    if (program.empty() || !CanRun(program)) program = FindOnPath("cmd.exe");
    return program.empty() ? program : TrustedInterpreter(program, folder);
  }
  const char* comspec = std::getenv("COMSPEC");
  if (comspec != nullptr && *comspec != '\0') {
    const std::string program = ExistingFile(comspec);
    if (!program.empty() && CanRun(program)) return program;
  }
  const std::string cmd = FindOnPath("cmd.exe");
  return !cmd.empty() && CanRun(cmd) ? cmd : std::string();
}

}  // namespace platform::posix
