// The process on Linux: its clock, its end, and the command interpreter:
// $COMSPEC or a cmd.exe along PATH when there is one, else a stand-in that
// knows PAUSE and runs programs by name the way cmd.exe finds them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/names/windows_names.h"
#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/own_links.h"
#include "platform/posix/posix_paths.h"
#include "platform/posix/posix_streams.h"
#include "platform/posix/signals.h"

namespace platform {
namespace {

const std::chrono::steady_clock::time_point kProcessStart =
    std::chrono::steady_clock::now();

bool IsRunnableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

bool IsWindowsProgram(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char magic[2] = {};
  return file.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

// A Windows program runs through Wine, which, like Windows, asks for no
// execute permission; anything else must be executable.
bool CanRun(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return IsWindowsProgram(path) || access(path.c_str(), X_OK) == 0;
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

std::string FindOnPath(const std::string& name) {
  for (const std::string& folder : SearchPath()) {
    const std::string found = FindIn(folder, name);
    if (!found.empty()) return found;
  }
  return std::string();
}

// Runs `arguments` (the program first) and waits for it. `inherited`, when
// not -1, stays open in the program (see TrustedInterpreter).
int Run(const std::vector<std::string>& arguments, int inherited = -1) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    posix::RestoreChildSignals();
    if (inherited >= 0) fcntl(inherited, F_SETFD, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (posix::RetryInterrupted([&] { return waitpid(child, &status, 0); }) < 0) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Holds the terminal in single-key mode for its lifetime; a signal that
// ends the wait puts the user's modes back first.
class SingleKeyMode {
 public:
  explicit SingleKeyMode(const termios& modes)
      : modes_(modes), restoredOnSignal_(modes) {
    termios single = modes;
    single.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    single.c_cc[VMIN] = 1;
    single.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &single);
  }

  ~SingleKeyMode() { tcsetattr(STDIN_FILENO, TCSANOW, &modes_); }

  SingleKeyMode(const SingleKeyMode&) = delete;
  SingleKeyMode& operator=(const SingleKeyMode&) = delete;

 private:
  termios modes_;
  posix::TerminalRestoredOnSignal restoredOnSignal_;
};

// Waits for one key: on a terminal one key press without Enter and without
// echo, otherwise one byte of input; the end of input ends the wait.
void WaitForKey() {
  termios saved;
  if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0) {
    const SingleKeyMode mode(saved);
    posix::ReadInputByte();
    return;
  }
  posix::ReadInputByte();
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

// In a run as root, a program found in the current folder runs only when
// no other user could have put it there or changed it: the file itself, not
// a link, and the folder belong to root or the real user and no other user
// may write them (CheckToolOwner has checked the same before the folder was
// made current, through its descriptor). It is run by the name "./<name>",
// which the current folder held as such resolves without another look-up
// of the folder's path.
bool MayRunFromHere(const std::string& program) {
  if (!posix::RefusesForeignLinks()) return true;
  const posix::Descriptor file(
      open(program.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  const posix::Descriptor folder(open(".", O_PATH | O_CLOEXEC));
  struct stat fileInfo;
  struct stat folderInfo;
  return file.valid() && folder.valid() && fstat(file.get(), &fileInfo) == 0 &&
         S_ISREG(fileInfo.st_mode) && posix::IsTrustedEntry(fileInfo) &&
         !posix::HasAccessAcl(file.get()) &&
         fstat(folder.get(), &folderInfo) == 0 &&
         posix::IsTrustedEntry(folderInfo) &&
         !posix::HasAccessAcl(folder.get());
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  return names::SameName(a, b);
}

std::vector<std::string> SplitWords(const char* command) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, inWord = false;
  for (const char* c = command; *c != '\0'; ++c) {
    if (*c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((*c == ' ' || *c == '\t') && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += *c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// In a run as root, whether the program a command names (its first word)
// may run when it is found in the current folder: MayRunFromHere, asked
// before the command goes to any interpreter, the stand-in or an outside
// one, which would look the program up by its name in that same folder.
// Refused with "Access is denied." on standard error.
bool MayRunNamedProgram(const std::vector<std::string>& words) {
  if (!posix::RefusesForeignLinks() || words.empty() ||
      words[0].find_first_of("/\\") != std::string::npos) {
    return true;
  }
  const std::string program = FindIn(".", words[0]);
  if (program.empty() || MayRunFromHere(program)) return true;
  std::fprintf(stderr, "Access is denied.\n");
  std::fflush(stderr);
  return false;
}

int StandInInterpreter(const char* command) {
  std::vector<std::string> words = SplitWords(command);
  if (words.empty()) return 0;
  if (words.size() == 1 && EqualsIgnoringCase(words[0], "PAUSE")) {
    WriteText("Press any key to continue . . . ");
    posix::FlushOutput();
    WaitForKey();
    WriteChar('\n');
    posix::FlushOutput();
    return 0;
  }
  const std::string& name = words[0];
  std::string program = name.find_first_of("/\\") == std::string::npos
                            ? FindIn(".", name)
                            : std::string();
  if (!program.empty() && !MayRunFromHere(program)) {
    std::fprintf(stderr, "Access is denied.\n");
    std::fflush(stderr);
    return 1;
  }
  if (program.empty() && name.find_first_of("/\\") == std::string::npos) {
    program = FindOnPath(name);
  }
  if (program.empty() && name.find_first_of("/\\") != std::string::npos) {
    program = ExistingFile(name);
  }
  if (!program.empty()) {
    words[0] = program;
    if (IsWindowsProgram(program)) {
      const std::string wine = FindOnPath("wine");
      if (!wine.empty()) {
        words.insert(words.begin(), wine);
        return Run(words);
      }
    } else if (IsRunnableFile(program)) {
      return Run(words);
    }
  }
  std::fprintf(stderr,
               "'%s' is not recognized as an internal or external command,\n"
               "operable program or batch file.\n",
               name.c_str());
  std::fflush(stderr);
  return 9009;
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

}  // namespace

int32_t Clock() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - kProcessStart)
                           .count();
  // Past the range of the 32-bit value the C runtime answers -1.
  if (elapsed > std::numeric_limits<int32_t>::max()) return -1;
  return static_cast<int32_t>(elapsed);
}

void Exit(int status) {
  posix::FlushOutput();
  std::exit(status);
}

int System(const char* command) {
  posix::FlushOutput();
  posix::Descriptor folder;
  const std::string interpreter = Interpreter(&folder);
  if (interpreter.empty()) return StandInInterpreter(command);
  // The outside interpreter looks the program up again by its name in the
  // current folder, which no other user can change; what it finds there is
  // checked first, as the stand-in checks it (PAUSE is its own command).
  const std::vector<std::string> words = SplitWords(command);
  const bool pause = words.size() == 1 && EqualsIgnoringCase(words[0], "PAUSE");
  if (!pause && !MayRunNamedProgram(words)) return 1;
  std::vector<std::string> arguments = {interpreter, "/c", command};
  if (IsWindowsProgram(interpreter)) {
    const std::string wine = FindOnPath("wine");
    if (wine.empty()) return StandInInterpreter(command);
    arguments.insert(arguments.begin(), wine);
  }
  return Run(arguments, folder.get());
}

}  // namespace platform
