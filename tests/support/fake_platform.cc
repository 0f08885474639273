/*
 * An in-memory fake of the platform layer: a file tree, a current folder, a registry, a clock,
 * console output and input, and shell commands, all held in one State that S() creates on first
 * use. Paths go through Components, which resolves them against the current folder into absolute
 * components, and then through Key, which folds them into map keys. Each counted operation first
 * asks Injected whether a test asked its nth call to fail and reports that code through Fail.
 * Search and registry-key handles are raw pointers into sets that State owns. Reset must run
 * before each test, because it sets the current folder to C:\work and clears everything else.
 */
#include "fake_platform.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>

#include "platform/integer_input.h"
#include "platform/names/windows_names.h"
#include "platform/platform.h"
#include "platform/saved_folder_memory.h"

namespace platform {

// Holds the matching entries collected when the search began. next indexes the entry FindNextFileA
// hands out; it starts at 1 because FindFirstFileA hands out the first entry itself.
struct FindState {
  std::vector<FindDataA> entries;
  std::size_t next = 0;
};

// The folded key path, looked up in the registry at each query rather than at open.
struct RegKeyState {
  std::string key;
};

}  // namespace platform

namespace {

// One file or folder of the tree. readOnly is checked only when a copy would overwrite the entry.
// writeTime and content travel with a copy.
struct Entry {
  std::string spelling;  // the last component as it was created
  bool folder = false;
  std::string content;
  bool readOnly = false;
  int64_t writeTime = 0;
};

// size is kept apart from data so that SetRegistryValueSize can report a size with no bytes behind
// it.
struct RegValue {
  std::string data;
  uint32_t size = 0;  // the size queries report
};

struct RegKeyData {
  std::map<std::string, RegValue> values;  // by upper-cased name; "" default
};

// Sized so that every Op value up to kCheckToolOwner indexes a slot of calls.
constexpr std::size_t kOps =
    static_cast<std::size_t>(fake::Op::kCheckToolOwner) + 1;

struct State {
  std::map<std::string, Entry> tree;  // by upper-cased full path
  std::vector<std::string> cwd;       // components, e.g. {"C:", "work"}
  uint32_t lastError = 0;
  // Per-Op call counts, advanced by Injected, so the first call of an Op is number 1.
  std::array<int, kOps> calls = {};
  // Injected failures keyed by Op index and 1-based call number. Each pair fires on that one call
  // only.
  std::map<std::pair<int, int>, uint32_t> failures;  // (op, nth) -> code
  // Replayed in order by Clock, the last reading repeating. When empty, freeClock counts up from 0
  // instead.
  std::vector<int32_t> clockReadings;
  std::size_t clockNext = 0;
  int32_t freeClock = 0;
  int clockReads = 0;
  std::string output;
  std::string input;
  std::size_t inputAt = 0;
  // Advanced by System and ReadInteger alike.
  int flushes = 0;
  // Each entry is the command, then " @ ", then the current folder as spelled when it ran.
  std::vector<std::string> commands;
  std::function<int(const char*)> onSystem;
  std::map<std::string, RegKeyData> registry;  // by upper-cased key path
  std::function<void(int)> onRegistryQuery;
  // Up by one per successful RegOpenKeyExA and down by one per RegCloseKey of a non-null key.
  int openKeys = 0;
  // Searches and keys still open when a test's program "exits" are freed
  // here, as the end of a real process would free them.
  std::set<std::unique_ptr<platform::FindState>> searches;
  std::set<std::unique_ptr<platform::RegKeyState>> keys;
};

// Answers the raw pointer, which serves as the handle; the set keeps ownership.
template <typename T>
T* Adopt(std::set<std::unique_ptr<T>>* owned, std::unique_ptr<T> object) {
  return owned->insert(std::move(object)).first->get();
}

// A linear search, because the set is keyed by unique_ptr and not by raw pointer. A pointer the
// set does not hold changes nothing.
template <typename T>
void Release(std::set<std::unique_ptr<T>>* owned, T* object) {
  for (auto it = owned->begin(); it != owned->end(); ++it) {
    if (it->get() == object) {
      owned->erase(it);
      return;
    }
  }
}

State& S() {
  static State state;
  return state;
}

namespace names = platform::names;

// The form under which a name or path is stored: folded as Windows compares
// names, kept as UTF-8 so that it serves as a map key.
std::string Upper(std::string_view text) {
  std::string key;
  names::AppendUtf8(names::FoldedName(text), &key);
  return key;
}

// The absolute components of `path` after Windows' rewriting of a path
// (names::CollapsedComponents). Empty when `path` is empty. `*invalid` is
// set when a component holds a character no name may hold (the last one
// may hold wildcards when `pattern`).
std::vector<std::string> Components(const std::string& path,
                                    bool* invalid = nullptr,
                                    bool pattern = false) {
  std::vector<std::string> parts;
  // Cleared up front, so it only reports this path.
  if (invalid != nullptr) *invalid = false;
  if (path.empty()) return parts;
  std::string_view rest = path;
  bool relative = false;
  if (path.size() >= 2 && path[1] == ':') {
    const std::string drive = Upper(path.substr(0, 2));
    rest.remove_prefix(2);
    // "X:name" lies in the current folder when that is on drive X, else at
    // the root of X.
    const bool onDrive = !S().cwd.empty() && Upper(S().cwd[0]) == drive;
    // With the current folder {"C:", "work"}, "C:sub" becomes {"C:", "work", "sub"}, while
    // "C:\sub" and "D:sub" become {"C:", "sub"} and {"D:", "sub"}.
    if (onDrive && (rest.empty() || !names::IsSeparator(rest[0]))) {
      parts = S().cwd;
      relative = true;
    } else {
      parts.push_back(drive);
    }
  } else if (names::IsSeparator(path[0])) {
    // A path that starts with a separator lies on the current folder's drive, or on C: when there
    // is no current folder.
    parts.push_back(S().cwd.empty() ? "C:" : S().cwd[0]);
  } else {
    parts = S().cwd;
    relative = true;
  }
  names::CollapsedPath collapsed;
  std::string_view below = rest;
  // Drops the one separator after the drive so that no empty first component is split off.
  if (!below.empty() && names::IsSeparator(below.front())) {
    below.remove_prefix(1);
  }
  std::size_t lastSeparator = 0;
  if (names::IsPlainPath(below, &lastSeparator)) {
    // Left as it is by Windows' rewriting: its components as they stand.
    for (std::size_t start = 0;;) {
      std::size_t end = start;
      while (end < below.size() && !names::IsSeparator(below[end])) ++end;
      collapsed.components.push_back(below.substr(start, end - start));
      if (end == below.size()) break;
      start = end + 1;
    }
  } else {
    // Passes rest, with its separator, so the collapsing sees whether the path was rooted.
    collapsed = names::CollapsedComponents(rest, relative);
  }
  if (collapsed.refused && invalid != nullptr) *invalid = true;
  const auto& components = collapsed.components;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    // Wildcards are tolerated only in the last component of a search pattern.
    if ((!last || !pattern) && names::HoldsInvalidCharacter(components[i]) &&
        invalid != nullptr) {
      *invalid = true;
    }
    if (components[i] == "..") {
      // Never climbs above the drive. {"C:", "work"} followed by "..\.." leaves {"C:"}.
      if (parts.size() > 1) parts.pop_back();
    } else {
      parts.emplace_back(components[i]);
    }
  }
  return parts;
}

// The code an operation that uses `path` as `use` fails with when its last
// component names a device, as Windows reads names (names::DeviceNamed); 0
// for any other path. The fake maps no serial or printer port, and reads
// no device names in network and device paths.
uint32_t DeviceFailure(const std::string& path,
                       const std::vector<std::string>& parts,
                       names::DeviceUse use) {
  // A path that starts with two separators is a network path, and a drive alone has no name to
  // read as a device.
  const bool network = path.size() >= 2 && names::IsSeparator(path[0]) &&
                       names::IsSeparator(path[1]);
  if (network || parts.size() < 2) return 0;
  return names::DeviceFailure(names::DeviceNamed(parts.back()), use, false);
}

// Joins the first count folded components with backslashes. Key({"C:", "work", "a"}, 2) is the key
// of C:\work, the parent of that path.
std::string Key(const std::vector<std::string>& parts, std::size_t count) {
  std::string key;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i > 0) key += '\\';
    key += Upper(parts[i]);
  }
  return key;
}

std::string Key(const std::vector<std::string>& parts) {
  return Key(parts, parts.size());
}

Entry* Find(const std::string& key) {
  auto it = S().tree.find(key);
  // The pointer stays valid while the map holds the entry, since std::map never moves its nodes.
  return it == S().tree.end() ? nullptr : &it->second;
}

bool FolderExists(const std::vector<std::string>& parts, std::size_t count) {
  const Entry* entry = Find(Key(parts, count));
  return entry != nullptr && entry->folder;
}

// Counts the call and returns the injected failure code for it, if any.
std::optional<uint32_t> Injected(fake::Op op) {
  const int index = static_cast<int>(op);
  // Counts every call, failed or not, so FailCall's nth counts all calls of that Op since Reset.
  const int nth = ++S().calls[index];
  auto it = S().failures.find({index, nth});
  if (it == S().failures.end()) return std::nullopt;
  return it->second;
}

// Answers false, so an operation can report a failure with a single return statement.
bool Fail(uint32_t code) {
  S().lastError = code;
  return false;
}

std::string Spelled(const std::vector<std::string>& parts) {
  std::string path;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) path += '\\';
    const Entry* entry = Find(Key(parts, i + 1));
    // Prefixes that exist show their stored spelling; the rest show the components as given.
    path += entry != nullptr ? entry->spelling : parts[i];
  }
  return path;
}

bool ListsBefore(const Entry* a, const Entry* b) {
  return names::ListsBefore(a->spelling, b->spelling);
}

std::vector<const Entry*> Children(const std::string& folderKey) {
  std::vector<const Entry*> children;
  const std::string prefix = folderKey + "\\";
  for (const auto& [key, entry] : S().tree) {
    // Keeps direct children only: keys under the prefix with no further separator. This scans the
    // whole tree.
    if (key.size() > prefix.size() &&
        key.compare(0, prefix.size(), prefix) == 0 &&
        key.find('\\', prefix.size()) == std::string::npos) {
      children.push_back(&entry);
    }
  }
  std::sort(children.begin(), children.end(), ListsBefore);
  return children;
}

platform::FindDataA MakeEntry(const std::string& name, bool folder) {
  platform::FindDataA data;
  data.dwFileAttributes = folder ? platform::kFileAttributeDirectory
                                 : platform::kFileAttributeArchive;
  // Truncated to fit cFileName with room for its NUL.
  const std::size_t length = std::min(name.size(), sizeof data.cFileName - 1);
  name.copy(data.cFileName, length);
  data.cFileName[length] = '\0';
  return data;
}

std::string ValueKey(const char* valueName) {
  // A null value name selects the default value, stored under the empty name.
  return valueName == nullptr ? std::string() : Upper(valueName);
}

}  // namespace

// ---------------------------------------------------------------------------
// The platform operations

namespace platform {

uint32_t GetLastError() { return S().lastError; }
void SetLastError(uint32_t code) { S().lastError = code; }

bool CreateDirectoryA(const char* path) {
  if (auto code = Injected(fake::Op::kCreateDirectoryA)) return Fail(*code);
  bool invalid = false;
  const auto parts = Components(path, &invalid);
  if (invalid) return Fail(kErrorInvalidName);
  if (parts.empty()) return Fail(kErrorPathNotFound);
  if (const uint32_t device =
          DeviceFailure(path, parts, names::DeviceUse::kNewFolder)) {
    return Fail(device);
  }
  // Any entry, file or folder, already at the path blocks creation.
  if (Find(Key(parts)) != nullptr) return Fail(kErrorAlreadyExists);
  // Only the last component is created, so the parent must already be a folder.
  if (!FolderExists(parts, parts.size() - 1)) return Fail(kErrorPathNotFound);
  S().tree[Key(parts)] = Entry{parts.back(), true, "", false, 0};
  return true;
}

bool CopyFileA(const char* source, const char* destination) {
  if (auto code = Injected(fake::Op::kCopyFileA)) return Fail(*code);
  bool invalid = false;
  const auto from = Components(source, &invalid);
  if (invalid) return Fail(kErrorInvalidName);
  // invalid now reflects only the destination, because an invalid source already returned. It is
  // reported only after the source checks pass.
  const auto to = Components(destination, &invalid);
  if (const uint32_t device =
          DeviceFailure(source, from, names::DeviceUse::kCopySource)) {
    return Fail(device);
  }
  if (from.empty() || !FolderExists(from, from.size() - 1)) {
    return Fail(kErrorPathNotFound);
  }
  const Entry* in = Find(Key(from));
  if (in == nullptr) return Fail(kErrorFileNotFound);
  if (in->folder) return Fail(kErrorAccessDenied);
  if (invalid) return Fail(kErrorInvalidName);
  if (const uint32_t device =
          DeviceFailure(destination, to, names::DeviceUse::kCopyDestination)) {
    return Fail(device);
  }
  if (to.empty() || !FolderExists(to, to.size() - 1)) {
    return Fail(kErrorPathNotFound);
  }
  Entry* out = Find(Key(to));
  if (out != nullptr) {
    if (out->folder) return Fail(kErrorAccessDenied);
    // Copying a file onto itself.
    if (out == in) return Fail(kErrorSharingViolation);
    if (out->readOnly) return Fail(kErrorAccessDenied);
  }
  Entry copy = *in;
  // Overwriting keeps the destination's existing spelling. The copy also takes the source's
  // readOnly and writeTime.
  copy.spelling = out != nullptr ? out->spelling : to.back();
  S().tree[Key(to)] = copy;
  S().lastError = kErrorSuccess;
  return true;
}

FindHandle FindFirstFileA(const char* pattern, FindDataA* entry) {
  if (auto code = Injected(fake::Op::kFindFirstFileA)) {
    Fail(*code);
    return nullptr;
  }
  // A pattern that ends with a separator names no entry: 2, before the
  // folder is looked at, as Windows answers.
  const std::string_view whole = pattern;
  if (!whole.empty() && names::IsSeparator(whole.back())) {
    Fail(kErrorFileNotFound);
    return nullptr;
  }
  bool invalid = false;
  const auto parts = Components(pattern, &invalid, true);
  if (invalid) {
    Fail(kErrorInvalidName);
    return nullptr;
  }
  // Fewer than two parts is a pattern naming a drive alone, answered with file not found.
  if (parts.size() < 2 || !FolderExists(parts, parts.size() - 1)) {
    // A file where the folder to search should be is "The directory name
    // is invalid"; further up the path it is a missing path.
    const Entry* folder =
        parts.size() < 2 ? nullptr : Find(Key(parts, parts.size() - 1));
    // For C:\work\f.txt\* with f.txt a file, this answers kErrorDirectory. For C:\work\gone\x\*
    // the grandparent is missing, so it answers path not found.
    const bool folderIsFile = folder != nullptr && !folder->folder &&
                              FolderExists(parts, parts.size() - 2);
    Fail(parts.size() < 2 ? kErrorFileNotFound
         : folderIsFile   ? kErrorDirectory
                          : kErrorPathNotFound);
    return nullptr;
  }
  auto state = std::make_unique<FindState>();
  const std::string& wildcard = parts.back();
  // A drive root lists no "." or "..".
  const bool driveRoot = parts.size() == 2;
  if (!driveRoot) {
    for (const char* dots : {".", ".."}) {
      if (names::MatchesWildcard(wildcard, dots))
        state->entries.push_back(MakeEntry(dots, true));
    }
  }
  // The matches are taken now, so entries added or copied later are not seen by this search.
  for (const Entry* child : Children(Key(parts, parts.size() - 1))) {
    if (names::MatchesWildcard(wildcard, child->spelling)) {
      state->entries.push_back(MakeEntry(child->spelling, child->folder));
    }
  }
  if (state->entries.empty()) {
    Fail(kErrorFileNotFound);
    return nullptr;
  }
  *entry = state->entries[0];
  state->next = 1;
  // The search stays owned by State until FindClose or Reset.
  return Adopt(&S().searches, std::move(state));
}

bool FindNextFileA(FindHandle search, FindDataA* entry) {
  if (auto code = Injected(fake::Op::kFindNextFileA)) return Fail(*code);
  // Injected already counted this call, so a null handle still uses up a call number.
  if (search == nullptr) return Fail(kErrorInvalidHandle);
  if (search->next >= search->entries.size()) return Fail(kErrorNoMoreFiles);
  *entry = search->entries[search->next++];
  return true;
}

bool FindClose(FindHandle search) {
  // A null handle is refused before counting, so it takes no call number.
  if (search == nullptr) return Fail(kErrorInvalidHandle);
  // Freed before any injected failure, so the handle is gone even when closing reports failure.
  Release(&S().searches, search);
  if (auto code = Injected(fake::Op::kFindClose)) return Fail(*code);
  return true;
}

long RegOpenKeyExA(const char* subKey, RegKey* key) {
  uint32_t status = 0;
  if (auto code = Injected(fake::Op::kRegOpenKeyExA)) {
    status = *code;
  } else if (S().registry.count(Upper(subKey)) == 0) {
    status = kErrorFileNotFound;
  }
  if (status != 0) {
    S().lastError = status;
    // Failure codes come back as the return value and also land in lastError.
    return static_cast<long>(status);
  }
  *key = Adopt(&S().keys,
               std::make_unique<RegKeyState>(RegKeyState{Upper(subKey)}));
  ++S().openKeys;
  return 0;
}

long RegQueryValueExA(RegKey key, const char* valueName, unsigned char* data,
                      uint32_t* size) {
  // The 1-based number this call will get from Injected, given to the hook so it can change the
  // registry before the lookup.
  const int call = S().calls[static_cast<int>(fake::Op::kRegQueryValueExA)] + 1;
  if (S().onRegistryQuery) S().onRegistryQuery(call);
  uint32_t status = 0;
  const RegValue* value = nullptr;
  if (auto code = Injected(fake::Op::kRegQueryValueExA)) {
    status = *code;
  } else if (key == nullptr) {
    status = kErrorInvalidHandle;
  } else {
    const auto& values = S().registry[key->key].values;
    auto it = values.find(ValueKey(valueName));
    if (it == values.end()) {
      status = kErrorFileNotFound;
    } else {
      value = &it->second;
    }
  }
  if (value != nullptr) {
    const uint32_t needed = value->size;
    // A null data buffer is a size query, which succeeds with *size set. With a value of size 10
    // and a *size of 4, the answer is kErrorMoreData and *size becomes 10.
    if (data != nullptr && *size < needed) {
      status = kErrorMoreData;
    } else if (data != nullptr) {
      const std::string& bytes = value->data;
      // A value set by size alone has no bytes, so nothing is written.
      bytes.copy(reinterpret_cast<char*>(data), bytes.size());
      // A string stored without its NUL is ended after its bytes when there
      // is room, the NUL not counted, as the Windows call and the Wine
      // registry reader end it.
      if (!bytes.empty() && bytes.back() != '\0' && bytes.size() < *size) {
        data[bytes.size()] = '\0';
      }
    }
    *size = needed;
  }
  // Success leaves lastError as it was.
  if (status != 0) S().lastError = status;
  return static_cast<long>(status);
}

long RegCloseKey(RegKey key) {
  if (key == nullptr) return static_cast<long>(kErrorInvalidHandle);
  Release(&S().keys, key);
  --S().openKeys;
  return 0;
}

int32_t Clock() {
  State& s = S();
  ++s.clockReads;
  if (s.clockReadings.empty()) return s.freeClock++;
  // With readings {5, 9}, successive calls answer 5, 9, 9, 9, because clockNext stops at the
  // vector's size.
  const int32_t reading =
      s.clockReadings[std::min(s.clockNext, s.clockReadings.size() - 1)];
  if (s.clockNext < s.clockReadings.size()) ++s.clockNext;
  return reading;
}

int System(const char* command) {
  ++S().flushes;
  S().commands.push_back(std::string(command) + " @ " + Spelled(S().cwd));
  // Answers the handler's status, or 0 when no handler is set.
  return S().onSystem ? S().onSystem(command) : 0;
}

namespace {

// The code _chdir gives for entering the folder `parts`, 0 when it can.
uint32_t EnterCode(const std::vector<std::string>& parts) {
  // Everything above the last part must be a folder, though a drive alone skips that check. Then
  // the entry must exist and be a folder, so entering a file answers kErrorDirectory.
  if (parts.empty() ||
      (parts.size() > 1 && !FolderExists(parts, parts.size() - 1))) {
    return kErrorPathNotFound;
  }
  const Entry* entry = Find(Key(parts));
  if (entry == nullptr) return kErrorFileNotFound;
  return entry->folder ? kErrorSuccess : kErrorDirectory;
}

}  // namespace

// Settings belong to the user unless a failure is injected, which names
// them "the settings of the fake".
bool CheckSettingsOwner(std::string* settings) {
  if (auto code = Injected(fake::Op::kCheckSettingsOwner)) {
    *settings = "the settings of the fake";
    return Fail(*code);
  }
  return true;
}

// A tool may be run unless a failure is injected.
bool CheckToolOwner(const char*, const char*) {
  if (auto code = Injected(fake::Op::kCheckToolOwner)) return Fail(*code);
  return true;
}

struct SavedFolderState {
  explicit SavedFolderState(std::vector<std::string> path)
      : folder(std::move(path)) {}
  std::vector<std::string> folder;
};

SavedFolderState* SaveCurrentFolder() {
  if (auto code = Injected(fake::Op::kSaveCurrentFolder)) {
    Fail(*code);
    return nullptr;
  }
  // As the real layers: memory that cannot be had is this operation's own
  // failure, 8.
  return NewOrNotEnoughMemory<SavedFolderState>(S().cwd).release();
}

bool RestoreCurrentFolder(const SavedFolderState* saved) {
  if (auto code = Injected(fake::Op::kRestoreCurrentFolder)) {
    return Fail(*code);
  }
  if (saved == nullptr) return Fail(kErrorInvalidHandle);
  // The saved folder is checked again, so a folder removed since saving is refused.
  if (const uint32_t code = EnterCode(saved->folder)) return Fail(code);
  S().cwd = saved->folder;
  return true;
}

void ReleaseSavedFolder(SavedFolderState* saved) { delete saved; }

bool ChangeFolder(const char* path) {
  if (auto code = Injected(fake::Op::kChangeFolder)) return Fail(*code);
  const auto parts = Components(path);
  if (const uint32_t code = EnterCode(parts)) return Fail(code);
  // The current folder becomes the resolved absolute components.
  S().cwd = parts;
  return true;
}

// Unwinds the test's program to RunToExit instead of ending the process.
void Exit(int status) { throw fake::ExitCalled{status}; }

void WriteText(const char* text) { S().output += text; }
void WriteText(const std::string& text) { S().output += text; }
void WriteChar(char c) { S().output += c; }
void WriteUnsigned(uint32_t number) { S().output += std::to_string(number); }

bool ReadInteger(long* number) {
  State& s = S();
  ++s.flushes;
  // Answers each input byte in turn, then -1 once the input is used up.
  const auto next = [&]() -> int {
    return s.inputAt < s.input.size()
               ? static_cast<unsigned char>(s.input[s.inputAt++])
               : -1;
  };
  // The byte after the number is taken with it, as the POSIX layer's
  // unbuffered input takes it.
  int following;
  return ParseInteger(next, number, &following);
}

}  // namespace platform

// ---------------------------------------------------------------------------
// Test controls

namespace fake {

std::optional<int> RunToExit(const std::function<void()>& body) {
  try {
    body();
  } catch (const ExitCalled& exit) {
    // Only ExitCalled is caught; any other exception passes on to the caller.
    return exit.status;
  }
  return std::nullopt;
}

void Reset() {
  // Replacing the whole State drops injected failures, counts, hooks and the registry, and frees
  // any searches and keys still open.
  S() = State();
  S().cwd = {"C:", "work"};
  // Creates both the C: and C:\work entries, so C:\work is a real folder.
  AddFolder("C:\\work");
  // Writing output never allocates on a real platform, so captured output
  // must not either: an allocation test counts on every failure being the
  // program's own.
  S().output.reserve(1 << 16);
}

void AddFolder(const std::string& path) {
  const auto parts = Components(path);
  // Creates each missing ancestor, drive included. Entries already present keep their spelling.
  for (std::size_t i = 1; i <= parts.size(); ++i) {
    const std::string key = Key(parts, i);
    if (Find(key) == nullptr)
      S().tree[key] = Entry{parts[i - 1], true, "", false, 0};
  }
}

void AddFile(const std::string& path, const std::string& content,
             int64_t writeTime) {
  const auto parts = Components(path);
  if (parts.empty()) return;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string key = Key(parts, i);
    if (Find(key) == nullptr)
      S().tree[key] = Entry{parts[i - 1], true, "", false, 0};
  }
  // Replaces whatever was at the path, even a folder, with a file.
  S().tree[Key(parts)] = Entry{parts.back(), false, content, false, writeTime};
}

void SetReadOnly(const std::string& path, bool readOnly) {
  // A path with no entry is left alone.
  if (Entry* entry = Find(Key(Components(path)))) entry->readOnly = readOnly;
}

bool Exists(const std::string& path) {
  return Find(Key(Components(path))) != nullptr;
}

bool IsFolder(const std::string& path) {
  const Entry* entry = Find(Key(Components(path)));
  return entry != nullptr && entry->folder;
}

std::string Content(const std::string& path) {
  const Entry* entry = Find(Key(Components(path)));
  // Empty for a missing entry and for a folder.
  return entry == nullptr ? std::string() : entry->content;
}

int64_t WriteTime(const std::string& path) {
  const Entry* entry = Find(Key(Components(path)));
  return entry == nullptr ? 0 : entry->writeTime;
}

namespace {

// Depth first, in listing order. A folder a holding file b with content x gives "D a", then "F
// a\b=x".
void AppendTree(const std::string& key, const std::string& prefix,
                std::string* out) {
  for (const Entry* child : Children(key)) {
    const std::string name = prefix + child->spelling;
    if (child->folder) {
      *out += "D " + name + "\n";
      AppendTree(key + "\\" + Upper(child->spelling), name + "\\", out);
    } else {
      *out += "F " + name + "=" + child->content + "\n";
    }
  }
}

}  // namespace

std::string Tree(const std::string& path) {
  std::string out;
  // Names are relative to path; a missing path gives an empty string.
  AppendTree(Key(Components(path)), "", &out);
  return out;
}

std::string CurrentFolder() { return Spelled(S().cwd); }

void FailCall(Op op, int nth, uint32_t code) {
  // A later call for the same Op and nth replaces the code.
  S().failures[{static_cast<int>(op), nth}] = code;
}

int Calls(Op op) { return S().calls[static_cast<int>(op)]; }

void SetClockReadings(const std::vector<int32_t>& readings) {
  S().clockReadings = readings;
  // Restarts the replay but leaves ClockReads counting.
  S().clockNext = 0;
}

int ClockReads() { return S().clockReads; }

const std::string& Output() { return S().output; }
void ClearOutput() { S().output.clear(); }

void SetInput(const std::string& input) {
  S().input = input;
  S().inputAt = 0;
}

std::string RemainingInput() { return S().input.substr(S().inputAt); }

int Flushes() { return S().flushes; }

const std::vector<std::string>& Commands() { return S().commands; }

void OnSystem(std::function<int(const char*)> handler) {
  S().onSystem = std::move(handler);
}

void SetRegistryValue(const std::string& keyPath, const char* valueName,
                      const std::string& data) {
  // Creates the key if needed; the reported size is the byte count of data.
  S().registry[Upper(keyPath)].values[ValueKey(valueName)] =
      RegValue{data, static_cast<uint32_t>(data.size())};
}

void SetRegistryValueSize(const std::string& keyPath, const char* valueName,
                          uint32_t size) {
  // A size with no bytes, for tests of size queries and buffer allocation.
  S().registry[Upper(keyPath)].values[ValueKey(valueName)] = RegValue{"", size};
}

void AddRegistryKey(const std::string& keyPath) {
  // Creates an empty key; an existing key and its values are left as they are.
  S().registry[Upper(keyPath)];
}

void RemoveRegistryValue(const std::string& keyPath, const char* valueName) {
  // Also creates the key if it was absent.
  S().registry[Upper(keyPath)].values.erase(ValueKey(valueName));
}

void OnRegistryQuery(std::function<void(int)> hook) {
  S().onRegistryQuery = std::move(hook);
}

int OpenRegistryKeys() { return S().openKeys; }

}  // namespace fake
