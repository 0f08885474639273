// The POSIX layer's table of system calls, replaced for a test. Every entry
// of the table is listed once (INSTALLER_SYSTEM_CALLS); each has a
// replacement made from the entry's own type that counts its calls and
// makes the real call, unless a fault armed on it answers instead (an
// errno, no bytes, a short count) or a test's own function stands in for
// it. An action may run just before the Nth call of them all: another
// program (another user) acting between two calls of the layer. A
// ReplacedCalls guard puts the real calls back when it goes, so that no
// test restores the table by hand and none leaves it replaced.
//
// Replacements go into the table of the layer running when they are made:
// a layer started afterwards (StartLayer, SandboxPrefix::Use) has the real
// calls again.
#ifndef INSTALLER_TESTS_SUPPORT_CALL_TABLE_H_
#define INSTALLER_TESTS_SUPPORT_CALL_TABLE_H_

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "platform/posix/layer.h"
#include "platform/posix/system_calls.h"

namespace testing_calls {

using platform::posix::SystemCalls;

// Every entry of SystemCalls, in the table's order, one line each: a new
// entry of the table joins here, or the static_assert below fails.
#define INSTALLER_SYSTEM_CALLS(X) \
  X(openat)                       \
  X(close)                        \
  X(closeRange)                   \
  X(fcntl)                        \
  X(dup2)                         \
  X(stat)                         \
  X(lstat)                        \
  X(fstat)                        \
  X(fstatat)                      \
  X(fstatfs)                      \
  X(faccessat)                    \
  X(readlinkat)                   \
  X(getdents64)                   \
  X(lseek)                        \
  X(mkdirat)                      \
  X(linkat)                       \
  X(renameat)                     \
  X(unlinkat)                     \
  X(kill)                         \
  X(copyFileRange)                \
  X(sendFile)                     \
  X(read)                         \
  X(write)                        \
  X(fchown)                       \
  X(fchmod)                       \
  X(futimens)                     \
  X(fgetxattr)                    \
  X(getxattr)                     \
  X(chdir)                        \
  X(fchdir)                       \
  X(inotifyInit1)                 \
  X(inotifyAddWatch)              \
  X(inotifyRmWatch)

#define INSTALLER_COUNT_ENTRY(member) +1
inline constexpr std::size_t kEntries =
    0 INSTALLER_SYSTEM_CALLS(INSTALLER_COUNT_ENTRY);
#undef INSTALLER_COUNT_ENTRY
static_assert(sizeof(SystemCalls) == kEntries * sizeof(void (*)()),
              "an entry of SystemCalls is missing from INSTALLER_SYSTEM_CALLS");

// ---------------------------------------------------------------------------
// What a call may answer in place of the system.

/// Answers of a fault besides an errno, for the calls that count bytes.
inline constexpr int kMovedNothing = -1;  // 0 bytes
inline constexpr int kMovedShort = -2;    // fewer bytes than asked, all real

/// The calls that answer a count of bytes: 0 and a short count are answers
/// they may give without failing.
template <auto kMember>
inline constexpr bool kCountsBytes = false;
template <>
inline constexpr bool kCountsBytes<&SystemCalls::read> = true;
template <>
inline constexpr bool kCountsBytes<&SystemCalls::write> = true;
template <>
inline constexpr bool kCountsBytes<&SystemCalls::copyFileRange> = true;
template <>
inline constexpr bool kCountsBytes<&SystemCalls::sendFile> = true;
template <>
inline constexpr bool kCountsBytes<&SystemCalls::getdents64> = true;

/// The calls for which 0 is the end of the data (a file, a folder's
/// entries), no failure: answered there, it stands for a shorter file or a
/// folder with fewer entries, which the layer takes as what it is.
template <auto kMember>
inline constexpr bool kZeroIsTheEnd = false;
template <>
inline constexpr bool kZeroIsTheEnd<&SystemCalls::read> = true;
template <>
inline constexpr bool kZeroIsTheEnd<&SystemCalls::getdents64> = true;

/// The calls that free their descriptor even when they report a failure,
/// as Linux's close does: a fault there closes for real, and only the
/// report is made up.
template <auto kMember>
inline constexpr bool kFreesAnyway = false;
template <>
inline constexpr bool kFreesAnyway<&SystemCalls::close> = true;
template <>
inline constexpr bool kFreesAnyway<&SystemCalls::closeRange> = true;

/// A short count, made real: the call itself, asked for less.
template <auto kMember>
struct Short;

inline std::size_t Half(std::size_t size) { return size > 1 ? size / 2 : size; }

template <>
struct Short<&SystemCalls::read> {
  static ssize_t Call(int fd, void* buffer, size_t size) {
    return platform::posix::RealCalls().read(fd, buffer, Half(size));
  }
};

template <>
struct Short<&SystemCalls::write> {
  static ssize_t Call(int fd, const void* data, size_t size) {
    return platform::posix::RealCalls().write(fd, data, Half(size));
  }
};

template <>
struct Short<&SystemCalls::copyFileRange> {
  static ssize_t Call(int in, off64_t* inOffset, int out, off64_t* outOffset,
                      size_t size, unsigned flags) {
    return platform::posix::RealCalls().copyFileRange(
        in, inOffset, out, outOffset, Half(size), flags);
  }
};

template <>
struct Short<&SystemCalls::sendFile> {
  static ssize_t Call(int out, int in, off_t* offset, size_t size) {
    return platform::posix::RealCalls().sendFile(out, in, offset, Half(size));
  }
};

// One entry of a folder: the least room that holds the next one, since
// the kernel answers EINVAL while the room is too small.
template <>
struct Short<&SystemCalls::getdents64> {
  static ssize_t Call(int fd, void* buffer, size_t size) {
    for (size_t room = 24; room < size; room += 8) {
      const ssize_t got =
          platform::posix::RealCalls().getdents64(fd, buffer, room);
      if (got >= 0 || errno != EINVAL) return got;
    }
    return platform::posix::RealCalls().getdents64(fd, buffer, size);
  }
};

// ---------------------------------------------------------------------------
// The replacements.

/// Which calls an armed fault answers: the one it is armed for, or that
/// one and every one after it.
enum Repeat { kOnce, kOnward };

/// What one entry's replacement did since the last guard was made, and the
/// fault armed on it.
struct EntryState {
  int calls = 0;        // made through the replacement
  int failures = 0;     // of them, answered by a fault instead of the system
  int failAt = 0;       // the call the armed fault answers; 0: none
  bool onward = false;  // and every call after that one
  int answer = 0;       // an errno, kMovedNothing or kMovedShort
};

/// The calls made through every replacement since the last guard was made,
/// and the action waiting for its call.
struct TableState {
  int calls = 0;
  int actAt = 0;  // 0: no action armed
  std::function<void()> action;
  bool acted = false;
};

inline TableState& Table() {
  static TableState state;
  return state;
}

// Counts a call of any entry, and runs the armed action if its turn has
// come. The action is taken out first, so that it runs once, whatever
// calls it makes.
inline void BeforeCall() {
  TableState& table = Table();
  if (++table.calls == table.actAt && table.action) {
    const std::function<void()> action = std::move(table.action);
    table.action = nullptr;
    table.acted = true;
    action();
  }
}

template <auto kMember>
struct Entry;

template <typename Result, typename... Arguments,
          Result (*SystemCalls::*kMember)(Arguments...)>
struct Entry<kMember> {
  using Function = Result (*)(Arguments...);

  static inline EntryState state;
  // A test's own function, called in place of the system (nullptr: none).
  static inline Function own = nullptr;

  /// The replacement the table holds.
  static Result Call(Arguments... arguments) {
    BeforeCall();
    ++state.calls;
    if (state.failAt != 0 && (state.calls == state.failAt ||
                              (state.onward && state.calls > state.failAt))) {
      return Answer(state.answer, arguments...);
    }
    if (own != nullptr) return own(arguments...);
    return (platform::posix::RealCalls().*kMember)(arguments...);
  }

  /// Answers `answer` (an errno, or for a call that counts bytes
  /// kMovedNothing or kMovedShort) in place of the system, counted as a
  /// failure.
  static Result Answer(int answer, Arguments... arguments) {
    ++state.failures;
    if constexpr (kCountsBytes<kMember>) {
      if (answer == kMovedNothing) return 0;
      if (answer == kMovedShort) return Short<kMember>::Call(arguments...);
    }
    if constexpr (kFreesAnyway<kMember>) {
      (platform::posix::RealCalls().*kMember)(arguments...);
    }
    errno = answer;
    return static_cast<Result>(-1);
  }

  static void Install() { platform::posix::Calls().*kMember = &Call; }
  // The fault and the test's own function let go, the counts kept.
  static void Disarm() {
    state.failAt = 0;
    state.onward = false;
    state.answer = 0;
    own = nullptr;
  }
  static void Clear() {
    Disarm();
    state = EntryState();
  }
};

/// The type of the table's entry `kMember`: what a test's own function for
/// it must be.
template <auto kMember>
using EntryFunction = typename Entry<kMember>::Function;

/// One entry of the table, for tests that go through them all.
struct EntryInfo {
  const char* name;
  EntryState* state;
  void (*install)();
  void (*disarm)();
  void (*clear)();
  bool countsBytes;
  bool zeroIsTheEnd;
};

template <auto kMember>
EntryInfo InfoOf(const char* name) {
  return {name,
          &Entry<kMember>::state,
          &Entry<kMember>::Install,
          &Entry<kMember>::Disarm,
          &Entry<kMember>::Clear,
          kCountsBytes<kMember>,
          kZeroIsTheEnd<kMember>};
}

/// Every entry of the table, in its order.
inline const std::vector<EntryInfo>& Entries() {
#define INSTALLER_ENTRY_INFO(member) InfoOf<&SystemCalls::member>(#member),
  static const std::vector<EntryInfo> entries = {
      INSTALLER_SYSTEM_CALLS(INSTALLER_ENTRY_INFO)};
#undef INSTALLER_ENTRY_INFO
  return entries;
}

/// The entry `kMember` among Entries().
template <auto kMember>
const EntryInfo& InfoOf() {
  for (const EntryInfo& entry : Entries()) {
    if (entry.state == &Entry<kMember>::state) return entry;
  }
  std::abort();  // every entry is listed: the static_assert above holds it
}

/// Answers `answer` for the entry `kMember` from a test's own function, as
/// an armed fault answers, counted among its failures: for a function that
/// refuses only some calls (by their arguments).
template <auto kMember, typename... Arguments>
auto Refuse(int answer, Arguments... arguments) {
  return Entry<kMember>::Answer(answer, arguments...);
}

/// Calls of the entry `kMember`, and of them those a fault answered, since
/// the last guard was made.
template <auto kMember>
int CallsOf() {
  return Entry<kMember>::state.calls;
}
template <auto kMember>
int FailuresOf() {
  return Entry<kMember>::state.failures;
}

/// Calls of every entry replaced, and of them those a fault answered, since
/// the last guard was made.
inline int AllCalls() { return Table().calls; }
inline int AllFailures() {
  int failures = 0;
  for (const EntryInfo& entry : Entries()) failures += entry.state->failures;
  return failures;
}

/// Whether the action armed by ActBefore has run.
inline bool Acted() { return Table().acted; }

/// Replaces entries of the layer's table while it lives: each entry asked
/// for holds its counting replacement from then on. When the guard goes,
/// the table of the layer running then holds the real calls again, every
/// fault and action is disarmed and every test's own function let go; the
/// counts stay readable until the next guard is made. One guard at a time.
class ReplacedCalls {
 public:
  ReplacedCalls() {
    if (Active()) {
      std::fputs("testing_calls: a second ReplacedCalls while one lives\n",
                 stderr);
      std::abort();
    }
    Active() = true;
    ClearAll();
  }

  ~ReplacedCalls() {
    // Only a layer that runs: asking for the table would start one.
    if (platform::posix::theLayer != nullptr) {
      platform::posix::theLayer->calls = platform::posix::RealCalls();
    }
    for (const EntryInfo& entry : Entries()) entry.disarm();
    Table().action = nullptr;
    Table().actAt = 0;
    Active() = false;
  }

  ReplacedCalls(const ReplacedCalls&) = delete;
  ReplacedCalls& operator=(const ReplacedCalls&) = delete;

  /// Every entry replaced by its counting one.
  void CountAll() {
    for (const EntryInfo& entry : Entries()) entry.install();
  }

  /// The entry `kMember` replaced by its counting one.
  template <auto kMember>
  void Count() {
    Entry<kMember>::Install();
  }

  /// `entry` counted, its call numbered `at` (1 for its first since the
  /// guard was made) answering `answer` (as Refuse) in place of the system;
  /// with kOnward, every call after it as well.
  void Fail(const EntryInfo& entry, int at, int answer, Repeat repeat = kOnce) {
    entry.install();
    entry.state->failAt = at;
    entry.state->answer = answer;
    entry.state->onward = repeat == kOnward;
  }
  template <auto kMember>
  void Fail(int at, int answer, Repeat repeat = kOnce) {
    Fail(InfoOf<kMember>(), at, answer, repeat);
  }

  /// The entry `kMember` counted and answered by `own`, a test's own
  /// function, which reaches the system through RealCalls(). A fault armed
  /// on the entry answers first.
  template <auto kMember>
  void Replace(EntryFunction<kMember> own) {
    Entry<kMember>::own = own;
    Entry<kMember>::Install();
  }

  /// Every entry counted, and `action` run once just before the call
  /// numbered `at` of them all (1 for the first since the guard was made),
  /// whichever entry it is of: another
  /// program acting between two calls of the layer. The action calls the
  /// system directly, not through the table.
  void ActBefore(int at, std::function<void()> action) {
    CountAll();
    Table().actAt = at;
    Table().action = std::move(action);
  }

 private:
  static bool& Active() {
    static bool active = false;
    return active;
  }
  static void ClearAll() {
    for (const EntryInfo& entry : Entries()) entry.clear();
    Table() = TableState();
  }
};

}  // namespace testing_calls

#endif  // INSTALLER_TESTS_SUPPORT_CALL_TABLE_H_
