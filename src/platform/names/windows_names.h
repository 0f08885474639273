// The rules Windows applies to names and paths, as pure functions: text
// conversion between the program's narrow strings (UTF-8 on Linux) and
// UTF-16, letter case, the order of a folder listing, wildcard matching and
// the rewriting of a path before it is looked up. One home for them, used by
// the POSIX layer, the registry reader and the tests' fake alike, so that
// each of them answers as Windows does and none drifts from the others.
#ifndef INSTALLER_PLATFORM_NAMES_WINDOWS_NAMES_H_
#define INSTALLER_PLATFORM_NAMES_WINDOWS_NAMES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::names {

// ---------------------------------------------------------------------------
// UTF-8 and UTF-16

/// The replacement character, for text that cannot be converted.
constexpr char16_t kReplacement = 0xFFFD;

/// What a conversion from UTF-8 does with bytes that do not form a
/// well-formed sequence (overlong forms, encoded surrogates and code points
/// above U+10FFFF included).
enum class BadUtf8 {
  /// Each such byte stands for the code point of its own value (U+0080 to
  /// U+00FF, the Latin-1 character it would be) and is taken alone. File
  /// names on Linux may hold any bytes; each still has a folded form.
  kKeepByte,
  /// The longest start of a sequence that was valid becomes one U+FFFD, as
  /// Windows' CP_UTF8 conversion does. For registry text.
  kReplace,
};

/// Decodes one character at `text[*at]` (which must be in range), advances
/// `*at` past it and appends its UTF-16 units to `out`.
void AppendUtf16(std::string_view text, std::size_t* at, BadUtf8 policy,
                 std::u16string* out);

/// `text` converted from UTF-8 to UTF-16 under `policy`.
std::u16string Utf16FromUtf8(std::string_view text, BadUtf8 policy);

/// Appends `units` as UTF-8. A surrogate pair becomes one four-byte
/// character; a lone surrogate, which UTF-8 cannot express, becomes U+FFFD,
/// as Windows' CP_UTF8 conversion does.
void AppendUtf8(std::u16string_view units, std::string* out);

// ---------------------------------------------------------------------------
// Letter case

/// `unit` through the Unicode simple upper-case mapping, as Windows compares
/// names; surrogates and units whose upper case leaves the plane stay as
/// they are. Defined once per platform (names_case_posix.cc,
/// names_case_win32.cc).
char16_t UpperCaseUnit(char16_t unit);

/// The upper case of an ASCII letter, any other unit as it is: the part of
/// UpperCaseUnit that is the same on every platform.
constexpr char16_t AsciiUpperCase(char16_t unit) {
  return unit >= 'a' && unit <= 'z' ? static_cast<char16_t>(unit - 32) : unit;
}

/// `units` with every unit upper-cased by UpperCaseUnit. Two names are the
/// same name for Windows when their folded forms are equal.
std::u16string Folded(std::u16string_view units);

/// The folded form of a narrow name: UTF-8 decoded with BadUtf8::kKeepByte,
/// then Folded.
std::u16string FoldedName(std::string_view name);

/// Appends FoldedName(name) to `*out`: for a caller that keeps the folded
/// forms of many names in one string.
void AppendFoldedName(std::string_view name, std::u16string* out);

/// True when `a` and `b` name the same entry for Windows.
bool SameName(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Listing order

/// True when the entry `a` lists before `b` in a folder listing, as NTFS
/// orders it: folded names compared unit by unit (a prefix first), names
/// that fold alike by their bytes. `foldedA` and `foldedB` are
/// FoldedName(a) and FoldedName(b), which callers sorting many names compute
/// once each.
bool ListsBefore(std::u16string_view foldedA, std::string_view a,
                 std::u16string_view foldedB, std::string_view b);
bool ListsBefore(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Wildcards

/// True when `text` holds '*' or '?'.
bool HasWildcard(std::string_view text);

/// Windows wildcard matching without regard to case: '*' any run of
/// characters, '?' exactly one. "*" and "*.*" match every name.
bool MatchesWildcard(std::string_view pattern, std::string_view name);

// ---------------------------------------------------------------------------
// Paths

/// The characters no Windows name may hold besides the control characters
/// (0x01 to 0x1F): a path holding one of them in any component fails with
/// 123 (ERROR_INVALID_NAME) before any look-up.
constexpr std::string_view kInvalidNameCharacters = "*?<>|\"";

namespace detail {
constexpr std::array<bool, 256> InvalidNameTable() {
  std::array<bool, 256> invalid{};
  for (std::size_t c = 0; c < 0x20; ++c) invalid[c] = true;
  for (const char c : kInvalidNameCharacters) {
    invalid[static_cast<unsigned char>(c)] = true;
  }
  return invalid;
}
inline constexpr std::array<bool, 256> kInvalidName = InvalidNameTable();
}  // namespace detail

/// Whether no Windows name may hold `c`: a control character or one of
/// kInvalidNameCharacters. One look-up, since it runs for every byte of
/// every path.
constexpr bool IsInvalidNameCharacter(char c) {
  return detail::kInvalidName[static_cast<unsigned char>(c)];
}

/// Whether `c` separates the components of a Windows path: both '\\' and
/// '/' do.
constexpr bool IsSeparator(char c) { return c == '\\' || c == '/'; }

/// Finds the entry a name stands for among a folder's names, as Windows
/// finds it: the exact spelling when it is there, else the first name (in
/// the folder's listing order) that differs from it only in letter case.
/// Names are offered with their place in that order, in any order of
/// places; the caller keeps the names.
class CaseMatch {
 public:
  explicit CaseMatch(std::string_view wanted)
      : CaseMatch(wanted, FoldedName(wanted)) {}
  /// `folded` is FoldedName(wanted), for a caller that has it already.
  CaseMatch(std::string_view wanted, std::u16string folded)
      : wanted_(wanted), folded_(std::move(folded)) {}

  enum class Offered {
    kExact,   // the exact spelling: no later name changes the answer
    kBetter,  // a case variant listed before any offered so far
    kNo,
  };

  /// Considers `name`, listed at `place`. `folded`, when given, is
  /// FoldedName(name).
  Offered Offer(std::string_view name, std::size_t place);
  Offered Offer(std::string_view name, std::size_t place,
                std::u16string_view folded);

  /// The place of the entry found: the exact spelling's, else the lowest
  /// place of a case variant; kNotFound when none was offered.
  static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
  std::size_t FoundPlace() const { return found_; }

 private:
  std::string_view wanted_;
  std::u16string folded_;
  bool exact_ = false;
  std::size_t found_ = kNotFound;
};

/// True when `name` holds a control character or a character of
/// kInvalidNameCharacters.
bool HoldsInvalidCharacter(std::string_view name);

// ---------------------------------------------------------------------------
// Device names

/// The DOS devices that a path's last component names in any folder.
enum class DeviceKind {
  kNone,     // a name of a file or folder
  kNull,     // NUL
  kConsole,  // CON, CONIN$, CONOUT$
  kSerial,   // COM1 to COM9; AUX stands for COM1
  kPrinter,  // LPT1 to LPT9; PRN stands for LPT1
};

struct Device {
  DeviceKind kind = DeviceKind::kNone;
  int number = 0;  // 1 to 9 for a serial or printer port, else 0
};

/// The device `name`, a path's last component, stands for, as Wine 8 reads
/// it: one of the reserved names in any letter case, alone or followed by
/// anything that starts with '.' or ':' ("nul.tar.gz", "NUL:", "con:x"),
/// spaces before that ignored ("aux .h"). COM0, LPT0, COM10, names with
/// other digits ("COM¹") and names with anything before the reserved one
/// ("x:con", " con") are plain.
Device DeviceNamed(std::string_view name);

/// What a program does with a path that names a device.
enum class DeviceUse { kCopySource, kCopyDestination, kNewFolder };

/// The code an operation on `device` (not kNone) fails with, as Wine
/// answers it: NUL is no file to copy (87); CON, CONIN$ and CONOUT$ are the
/// console, which a program run without one cannot open (6); a serial or
/// printer port the Wine prefix does not map is missing (2), one it maps
/// is no file to copy (87) and already there as a folder (183). Where Wine
/// succeeds and writes nothing (a copy to NUL or to a port, a folder NUL),
/// the answer is 29 (ERROR_WRITE_FAULT, "The system cannot write to the
/// specified device"), so that a file is never lost without a word.
/// `portMapped` tells whether the prefix maps the serial or printer port.
uint32_t DeviceFailure(Device device, DeviceUse use, bool portMapped);

/// The name of the entry of a Wine prefix's dosdevices folder that maps
/// the port `device` ("com1", "lpt9"); empty for any other device.
std::string PortEntryName(Device device);

/// Whether `path`, a path below its root without a leading separator, is
/// plain: every component a plain name (not empty, not "." or "..", not
/// ending with a dot or a space, holding no character a name may not) and
/// the last one naming no device (DeviceNamed). Windows' rewriting
/// (CollapsedComponents) leaves such a path as it is, so one pass splits
/// it. `*lastSeparator` is set to the place of its last separator (npos
/// when it has one component).
bool IsPlainPath(std::string_view path, std::size_t* lastSeparator);

/// A path's components after the rewriting Windows applies before a
/// look-up, and whether that rewriting left a component Windows refuses.
struct CollapsedPath {
  std::vector<std::string_view> components;  // views into the path
  /// A folder component "..." lost one dot and became "..", which Windows
  /// does not take again as the folder above: the path fails with 123.
  bool refused = false;
};

/// The components of a path, below its root, after the rewriting:
///   - '\' and '/' separate; repeated separators count as one;
///   - "." components are dropped; ".." drops the component before it, and
///     at the root nothing (in a relative path a leading ".." is kept, to be
///     taken against the current folder);
///   - a component followed by a separator loses one trailing dot;
///   - the last component loses all its trailing dots and spaces, and when
///     nothing is left of it, the path ends at the separator before it.
/// `rest` is the path after its drive and root.
CollapsedPath CollapsedComponents(std::string_view rest, bool relative);

}  // namespace platform::names

#endif  // INSTALLER_PLATFORM_NAMES_WINDOWS_NAMES_H_
