// Every signal the POSIX layer handles, in one place. Internal to that
// layer. A signal the starter chose to ignore (nohup, a service manager)
// stays ignored everywhere: the layer never puts a handler in its place.
#ifndef INSTALLER_PLATFORM_POSIX_SIGNALS_H_
#define INSTALLER_PLATFORM_POSIX_SIGNALS_H_

#include <termios.h>

#include <string>

namespace platform::posix {

/// A write to a reader that went away fails with EPIPE instead of ending
/// the run, and a file-size limit shows as EFBIG from the write. Set once;
/// later calls do nothing.
void IgnoreWriteSignals();

/// In a child about to start a command: the write signals' actions as the
/// program's starter left them (ignored stays ignored).
void RestoreChildSignals();

/// Every signal that ends the program (SIGINT, SIGQUIT, SIGTERM, SIGHUP,
/// SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR:
/// one list, the same as TerminalRestoredOnSignal's) removes the temporary
/// file named with TrackTemporary before the process ends as the signal
/// would end it. Installed once; later calls do nothing.
void RemoveTemporaryOnSignal();

/// Remembers `name` in `folder` as the temporary to remove on a signal, or
/// (null) forgets it. A name too long to keep is not tracked.
void TrackTemporary(int folder, const std::string* name);

/// For its lifetime, every signal that ends the program (the list of
/// RemoveTemporaryOnSignal) first puts the terminal modes `modes` back on
/// standard input, then takes the course it had before: a signal that ends a
/// wait for a key never leaves the terminal without echo and line editing.
class TerminalRestoredOnSignal {
 public:
  explicit TerminalRestoredOnSignal(const termios& modes);
  ~TerminalRestoredOnSignal();
  TerminalRestoredOnSignal(const TerminalRestoredOnSignal&) = delete;
  TerminalRestoredOnSignal& operator=(const TerminalRestoredOnSignal&) = delete;

 private:
  bool installed_[12] = {};
};

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_SIGNALS_H_
