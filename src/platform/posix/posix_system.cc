// Running commands on Linux: through the command interpreter
// (interpreter.h) when there is one, else through a stand-in that knows
// PAUSE and runs programs by name the way cmd.exe finds them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/names/windows_names.h"
#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/interpreter.h"
#include "platform/posix/own_links.h"
#include "platform/posix/posix_streams.h"
#include "platform/posix/signals.h"

namespace platform {
namespace {

using posix::CanRun;
using posix::ExistingFile;
using posix::FindIn;
using posix::FindOnPath;
using posix::Interpreter;
using posix::IsWindowsProgram;

// Runs `arguments` (the program first) and waits for it. `inherited`, when
// not -1, stays open in the program (see Interpreter).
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
  if (words.size() == 1 && names::SameName(words[0], "PAUSE")) {
    WriteText("Press any key to continue . . . ");
    posix::FlushOutput();
    WaitForKey();
    WriteChar('\n');
    posix::FlushOutput();
    return 0;
  }
  // As typed: cmd.exe names a command it cannot run the way it was given,
  // whatever file it found for it.
  const std::string name = words[0];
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
  if (!program.empty() && CanRun(program)) {
    words[0] = program;
    if (!IsWindowsProgram(program)) return Run(words);
    const std::string wine = FindOnPath("wine");
    if (!wine.empty()) {
      words.insert(words.begin(), wine);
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

}  // namespace

int System(const char* command) {
  posix::FlushOutput();
  posix::Descriptor folder;
  const std::string interpreter = Interpreter(&folder);
  if (interpreter.empty()) return StandInInterpreter(command);
  // The outside interpreter looks the program up again by its name in the
  // current folder, which no other user can change; what it finds there is
  // checked first, as the stand-in checks it (PAUSE is its own command).
  const std::vector<std::string> words = SplitWords(command);
  const bool pause = words.size() == 1 && names::SameName(words[0], "PAUSE");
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
