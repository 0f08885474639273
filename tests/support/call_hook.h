// An adversary in the POSIX layer's table of system calls: every entry is
// replaced by one that counts the calls the layer makes and runs an armed
// action just before the call numbered N, then makes the real call. The
// action stands for another program (another user) acting between two
// calls of the layer; it calls the system directly, not through the table.
#ifndef INSTALLER_TESTS_SUPPORT_CALL_HOOK_H_
#define INSTALLER_TESTS_SUPPORT_CALL_HOOK_H_

#include <functional>
#include <utility>

#include "platform/posix/system_calls.h"

namespace testing_calls {

/// The calls made since Hook(), and the action waiting for its call.
struct HookState {
  int calls = 0;
  int actAt = 0;  // 0: no action armed
  std::function<void()> action;
};

inline HookState& TheHook() {
  static HookState state;
  return state;
}

inline void BeforeCall() {
  HookState& hook = TheHook();
  if (++hook.calls == hook.actAt && hook.action) {
    const std::function<void()> action = std::move(hook.action);
    hook.action = nullptr;
    action();
  }
}

template <auto kMember>
struct Hooked;

template <typename Result, typename... Arguments,
          Result (*platform::posix::SystemCalls::*kMember)(Arguments...)>
struct Hooked<kMember> {
  static Result Call(Arguments... arguments) {
    BeforeCall();
    return (platform::posix::RealCalls().*kMember)(arguments...);
  }
};

/// Replaces every entry of the layer's table (the layer must be started) by
/// a counting one; `action`, when given, runs just before call `actAt` (1
/// for the first call from now on). Unhook() puts the real calls back.
inline void Hook(int actAt = 0, std::function<void()> action = nullptr) {
  using platform::posix::SystemCalls;
  TheHook() = HookState{0, actAt, std::move(action)};
  SystemCalls& table = platform::posix::Calls();
#define INSTALLER_HOOK(member) table.member = Hooked<&SystemCalls::member>::Call
  INSTALLER_HOOK(openat);
  INSTALLER_HOOK(close);
  INSTALLER_HOOK(closeRange);
  INSTALLER_HOOK(fcntl);
  INSTALLER_HOOK(dup2);
  INSTALLER_HOOK(stat);
  INSTALLER_HOOK(lstat);
  INSTALLER_HOOK(fstat);
  INSTALLER_HOOK(fstatat);
  INSTALLER_HOOK(fstatfs);
  INSTALLER_HOOK(faccessat);
  INSTALLER_HOOK(readlinkat);
  INSTALLER_HOOK(getdents64);
  INSTALLER_HOOK(lseek);
  INSTALLER_HOOK(mkdirat);
  INSTALLER_HOOK(linkat);
  INSTALLER_HOOK(renameat);
  INSTALLER_HOOK(unlinkat);
  INSTALLER_HOOK(kill);
  INSTALLER_HOOK(copyFileRange);
  INSTALLER_HOOK(sendFile);
  INSTALLER_HOOK(read);
  INSTALLER_HOOK(write);
  INSTALLER_HOOK(fchown);
  INSTALLER_HOOK(fchmod);
  INSTALLER_HOOK(futimens);
  INSTALLER_HOOK(fgetxattr);
  INSTALLER_HOOK(getxattr);
  INSTALLER_HOOK(chdir);
  INSTALLER_HOOK(fchdir);
  INSTALLER_HOOK(inotifyInit1);
  INSTALLER_HOOK(inotifyAddWatch);
  INSTALLER_HOOK(inotifyRmWatch);
#undef INSTALLER_HOOK
  // Every entry above: a new entry of the table must join them.
  static_assert(sizeof(SystemCalls) == 33 * sizeof(void (*)()));
}

/// The calls counted since Hook().
inline int HookedCalls() { return TheHook().calls; }

/// Whether the armed action has run.
inline bool Acted() { return !TheHook().action; }

inline void Unhook() {
  platform::posix::Calls() = platform::posix::RealCalls();
  TheHook() = HookState();
}

}  // namespace testing_calls

#endif  // INSTALLER_TESTS_SUPPORT_CALL_HOOK_H_
