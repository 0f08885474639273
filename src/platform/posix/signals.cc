#include "platform/posix/signals.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <iterator>

namespace platform::posix {
namespace {

// Puts `handler` on `signal` unless the starter ignores it; `*earlier`
// (when given) receives the action it replaces. Whether it was put.
bool Catch(int signal, void (*handler)(int), struct sigaction* earlier) {
  struct sigaction current;
  if (sigaction(signal, nullptr, &current) != 0) return false;
  if (earlier != nullptr) *earlier = current;
  if (current.sa_handler == SIG_IGN) return false;
  struct sigaction caught = {};
  caught.sa_handler = handler;
  sigemptyset(&caught.sa_mask);
  return sigaction(signal, &caught, nullptr) == 0;
}

// Every signal whose default action ends the process and that a user or
// the system sends to end it: the one list for both jobs below, removing
// the named temporary and putting the terminal back. SIGPIPE and SIGXFSZ
// are ignored (IgnoreWriteSignals); SIGKILL and SIGSTOP cannot be caught.
constexpr int kEndingSignals[] = {SIGINT,  SIGQUIT, SIGTERM, SIGHUP,
                                  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                                  SIGPROF, SIGXCPU, SIGIO,   SIGPWR};

// The temporary name that exists in a folder, for the handler below.
// `gTemporaryReady` is set only while both hold a complete value.
int gTemporaryFolder = -1;
char gTemporaryName[NAME_MAX + 1];
volatile sig_atomic_t gTemporaryReady = 0;

extern "C" void RemoveTemporaryAndDie(int signal) {
  if (gTemporaryReady) unlinkat(gTemporaryFolder, gTemporaryName, 0);
  std::signal(signal, SIG_DFL);
  raise(signal);
}

termios gTerminalModes;
volatile sig_atomic_t gTerminalChanged = 0;
struct sigaction gEarlierActions[std::size(kEndingSignals)];

extern "C" void RestoreTerminalAndResend(int signal) {
  if (gTerminalChanged) tcsetattr(STDIN_FILENO, TCSANOW, &gTerminalModes);
  gTerminalChanged = 0;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == signal)
      sigaction(signal, &gEarlierActions[i], nullptr);
  }
  // Blocked until this handler returns, then handled as before the wait.
  raise(signal);
}

}  // namespace

namespace {

// The write signals' actions as the starter left them, for commands.
constexpr int kWriteSignals[] = {SIGPIPE, SIGXFSZ};
struct sigaction gStarterWriteActions[std::size(kWriteSignals)];
bool gWriteSignalsIgnored = false;

}  // namespace

void IgnoreWriteSignals() {
  if (gWriteSignalsIgnored) return;
  gWriteSignalsIgnored = true;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (std::size_t i = 0; i < std::size(kWriteSignals); ++i) {
    sigaction(kWriteSignals[i], &ignore, &gStarterWriteActions[i]);
  }
}

void RestoreChildSignals() {
  // What the starter gave, not the defaults: a command started under nohup
  // or by a service that ignores SIGPIPE ignores it too, as it would had
  // the starter run it.
  if (!gWriteSignalsIgnored) return;
  for (std::size_t i = 0; i < std::size(kWriteSignals); ++i) {
    sigaction(kWriteSignals[i], &gStarterWriteActions[i], nullptr);
  }
}

void RemoveTemporaryOnSignal() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal : kEndingSignals) {
    Catch(signal, RemoveTemporaryAndDie, nullptr);
  }
}

void TrackTemporary(int folder, const std::string* name) {
  gTemporaryReady = 0;
  if (name == nullptr || name->size() >= sizeof gTemporaryName) return;
  // The fences keep the name's bytes from moving across the flag.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gTemporaryFolder = folder;
  std::memcpy(gTemporaryName, name->c_str(), name->size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gTemporaryReady = 1;
}

TerminalRestoredOnSignal::TerminalRestoredOnSignal(const termios& modes) {
  static_assert(std::size(kEndingSignals) == sizeof installed_ / sizeof(bool));
  gTerminalModes = modes;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gTerminalChanged = 1;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    installed_[i] =
        Catch(kEndingSignals[i], RestoreTerminalAndResend, &gEarlierActions[i]);
  }
}

TerminalRestoredOnSignal::~TerminalRestoredOnSignal() {
  gTerminalChanged = 0;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (installed_[i])
      sigaction(kEndingSignals[i], &gEarlierActions[i], nullptr);
  }
}

}  // namespace platform::posix
