/*
 * Converts names between UTF-8 and UTF-16, folds them to upper case so that names can be compared
 * and ordered without regard to case, and matches names against wildcards. AppendUtf16 decodes one
 * UTF-8 sequence; Utf16FromUtf8 and AppendFoldedName loop over a name, handling ASCII bytes
 * themselves and handing every other byte to it. CaseMatch, SameName, ListsBefore and
 * MatchesWildcard all compare folded forms. DeviceNamed recognises reserved device names, which
 * IsPlainPath refuses and DeviceFailure and PortEntryName act on. CollapsedComponents resolves "."
 * and ".." in a path and returns views into the text it was given.
 */
#include "platform/names/windows_names.h"

#include <algorithm>

namespace platform::names {
namespace {

bool IsSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

void AppendCodePoint(char32_t code, std::u16string* out) {
  if (code < 0x10000) {
    out->push_back(static_cast<char16_t>(code));
    return;
  }
  // Example: U+1F600 gives v 0xF600, hence the pair 0xD83D 0xDE00; `code` must not exceed
  // U+10FFFF.
  const char32_t v = code - 0x10000;
  out->push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
  out->push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
}

// The length is chosen by range; U+00E9, for example, becomes 0xC3 0xA9. AppendUtf8 never passes a
// surrogate here, since it replaces lone ones first.
void AppendUtf8CodePoint(char32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Drops the trailing dots and spaces of the last component, as Windows does
// before it looks a path up.
std::string_view TrimmedLast(std::string_view component) {
  std::size_t end = component.size();
  while (end > 0 && (component[end - 1] == '.' || component[end - 1] == ' ')) {
    --end;
  }
  return component.substr(0, end);
}

}  // namespace

// Decodes the sequence starting at `*at`, which must be inside `text`, and moves `*at` past what
// it used. A lead byte outside every range (0x80 to 0xC1, 0xF5 to 0xFF) leaves `extra` at 0 and so
// always counts as bad. kKeepByte emits the lead byte itself as a unit and advances one byte; the
// other policy emits kReplacement and skips every byte that did fit. For example, E2 82 followed
// by 'A' yields one replacement, and 'A' is then decoded normally.
void AppendUtf16(std::string_view text, std::size_t* at, BadUtf8 policy,
                 std::u16string* out) {
  const auto byte = [&](std::size_t i) -> unsigned {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned lead = byte(*at);
  if (lead < 0x80) {
    out->push_back(static_cast<char16_t>(lead));
    ++*at;
    return;
  }
  // The accepted range of the second byte depends on the lead byte: that
  // is what rules out overlong forms, surrogates and values past U+10FFFF.
  int extra = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    if (lead == 0xE0) low = 0xA0;
    // ED A0 80 would decode to U+D800, so a second byte above 0x9F is refused after ED.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  // The payload bits of the lead byte: 0x1F for two-byte forms, 0x0F for three-byte forms, 0x07
  // for four-byte forms.
  char32_t code = lead & (0x3Fu >> extra);
  std::size_t taken = 1;
  for (int i = 1; i <= extra; ++i) {
    const std::size_t next = *at + i;
    // Reading past the end gives 0, which fits no range, so a truncated sequence stops here and is
    // treated as bad.
    const unsigned b = next < text.size() ? byte(next) : 0;
    const bool fits = i == 1 ? b >= low && b <= high : b >= 0x80 && b <= 0xBF;
    if (!fits) break;
    code = (code << 6) | (b & 0x3F);
    ++taken;
  }
  if (extra == 0 || taken != static_cast<std::size_t>(extra) + 1) {
    if (policy == BadUtf8::kKeepByte) {
      out->push_back(static_cast<char16_t>(lead));
      ++*at;
    } else {
      out->push_back(kReplacement);
      *at += taken;
    }
    return;
  }
  AppendCodePoint(code, out);
  *at += taken;
}

std::u16string Utf16FromUtf8(std::string_view text, BadUtf8 policy) {
  std::u16string units;
  // UTF-16 never needs more units than UTF-8 has bytes, so one reserve is enough.
  units.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // Names are mostly ASCII: one unit a byte, without the decoder.
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      units.push_back(byte);
      ++at;
    } else {
      AppendUtf16(text, &at, policy, &units);
    }
  }
  return units;
}

// A valid high-low pair is joined into one code point: 0xD83D 0xDE00 gives U+1F600, written F0 9F
// 98 80. A lone surrogate of either kind is written as kReplacement.
void AppendUtf8(std::u16string_view units, std::string* out) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() &&
        units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      const char32_t code = 0x10000 +
                            ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                            (units[i + 1] - 0xDC00);
      AppendUtf8CodePoint(code, out);
      ++i;
    } else if (IsSurrogate(unit)) {
      AppendUtf8CodePoint(kReplacement, out);
    } else {
      AppendUtf8CodePoint(unit, out);
    }
  }
}

std::u16string Folded(std::u16string_view units) {
  std::u16string folded(units);
  for (char16_t& unit : folded) unit = UpperCaseUnit(unit);
  return folded;
}

std::u16string FoldedName(std::string_view name) {
  std::u16string folded;
  AppendFoldedName(name, &folded);
  return folded;
}

// Appends to `*out` and folds only the units appended by this call. kKeepByte keeps invalid bytes
// distinct from one another instead of turning them all into the same replacement, so two names
// that differ only in such bytes still fold differently.
void AppendFoldedName(std::string_view name, std::u16string* out) {
  std::u16string& folded = *out;
  folded.reserve(folded.size() + name.size());
  std::size_t at = 0;
  while (at < name.size()) {
    // ASCII folds here, as UpperCaseUnit folds it on every platform; the
    // rest goes through the decoder and the system's letter case.
    const auto byte = static_cast<unsigned char>(name[at]);
    if (byte < 0x80) {
      folded.push_back(AsciiUpperCase(byte));
      ++at;
      continue;
    }
    const std::size_t start = folded.size();
    AppendUtf16(name, &at, BadUtf8::kKeepByte, &folded);
    for (std::size_t i = start; i < folded.size(); ++i) {
      folded[i] = UpperCaseUnit(folded[i]);
    }
  }
}

namespace {

// Whether FoldedName(name) is `folded`, without building the folded form of
// an ASCII name: each ASCII byte folds to one unit in its place.
bool FoldsTo(std::string_view name, std::u16string_view folded) {
  std::size_t i = 0;
  for (; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    // At the first non-ASCII byte the unit positions no longer match the byte positions, so the
    // whole name is folded instead.
    if (byte >= 0x80) return FoldedName(name) == folded;
    if (i >= folded.size() || AsciiUpperCase(byte) != folded[i]) return false;
  }
  return i == folded.size();
}

}  // namespace

CaseMatch::Offered CaseMatch::Offer(std::string_view name, std::size_t place) {
  // Once an exact match has been recorded, no later offer replaces it.
  if (exact_) return Offered::kNo;
  if (name == wanted_) {
    exact_ = true;
    found_ = place;
    return Offered::kExact;
  }
  // A case-insensitive match is kept only if it comes at an earlier place than the one already
  // held. For example, offers at 5 and then at 2 end with 2.
  if ((found_ == kNotFound || place < found_) && FoldsTo(name, folded_)) {
    found_ = place;
    return Offered::kBetter;
  }
  return Offered::kNo;
}

// The same rules as the other Offer, with the folded form supplied by a caller that already has
// it, so that `name` is not folded again.
CaseMatch::Offered CaseMatch::Offer(std::string_view name, std::size_t place,
                                    std::u16string_view folded) {
  if (exact_) return Offered::kNo;
  if (name == wanted_) {
    exact_ = true;
    found_ = place;
    return Offered::kExact;
  }
  if ((found_ == kNotFound || place < found_) && folded == folded_) {
    found_ = place;
    return Offered::kBetter;
  }
  return Offered::kNo;
}

bool SameName(std::string_view a, std::string_view b) {
  return a == b || FoldedName(a) == FoldedName(b);
}

bool ListsBefore(std::u16string_view foldedA, std::string_view a,
                 std::u16string_view foldedB, std::string_view b) {
  const int folded = foldedA.compare(foldedB);  // one pass over both
  // Raw bytes break ties, so that names differing only in case still get a fixed order.
  return folded != 0 ? folded < 0 : a < b;
}

bool ListsBefore(std::string_view a, std::string_view b) {
  return ListsBefore(FoldedName(a), a, FoldedName(b), b);
}

bool HasWildcard(std::string_view text) {
  return text.find_first_of("*?") != std::string_view::npos;
}

bool MatchesWildcard(std::string_view pattern, std::string_view name) {
  // "*.*" matches any name here, even one without a dot.
  if (pattern == "*" || pattern == "*.*") return true;
  const std::u16string p = FoldedName(pattern);
  const std::u16string n = FoldedName(name);
  // A greedy match that, on a mismatch, returns to the most recent '*' and lets it take one more
  // unit. Both sides are folded, so the match ignores case, and '?' takes exactly one UTF-16 unit.
  // Example: "*.TXT" against "a.b.txt" retries after the first '.' and matches at the second.
  std::size_t pi = 0, ni = 0, star = std::u16string::npos, resume = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == u'?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == u'*') {
      star = pi++;
      resume = ni;
    } else if (star != std::u16string::npos) {
      pi = star + 1;
      ni = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  return pi == p.size();
}

bool HoldsInvalidCharacter(std::string_view name) {
  for (const char c : name) {
    if (IsInvalidNameCharacter(c)) return true;
  }
  return false;
}

namespace {

// One entry of the reserved-name table. `name` is compared with a stem whose ASCII letters have
// been upper-cased.
struct ReservedName {
  std::string_view name;  // upper case
  Device device;
};

// Every name Windows reserves for a device, whatever folder it stands in.
constexpr ReservedName kReservedNames[] = {
    {"NUL", {DeviceKind::kNull, 0}},
    {"CON", {DeviceKind::kConsole, 0}},
    {"CONIN$", {DeviceKind::kConsole, 0}},
    {"CONOUT$", {DeviceKind::kConsole, 0}},
    {"AUX", {DeviceKind::kSerial, 1}},
    {"PRN", {DeviceKind::kPrinter, 1}},
    {"COM1", {DeviceKind::kSerial, 1}},
    {"COM2", {DeviceKind::kSerial, 2}},
    {"COM3", {DeviceKind::kSerial, 3}},
    {"COM4", {DeviceKind::kSerial, 4}},
    {"COM5", {DeviceKind::kSerial, 5}},
    {"COM6", {DeviceKind::kSerial, 6}},
    {"COM7", {DeviceKind::kSerial, 7}},
    {"COM8", {DeviceKind::kSerial, 8}},
    {"COM9", {DeviceKind::kSerial, 9}},
    {"LPT1", {DeviceKind::kPrinter, 1}},
    {"LPT2", {DeviceKind::kPrinter, 2}},
    {"LPT3", {DeviceKind::kPrinter, 3}},
    {"LPT4", {DeviceKind::kPrinter, 4}},
    {"LPT5", {DeviceKind::kPrinter, 5}},
    {"LPT6", {DeviceKind::kPrinter, 6}},
    {"LPT7", {DeviceKind::kPrinter, 7}},
    {"LPT8", {DeviceKind::kPrinter, 8}},
    {"LPT9", {DeviceKind::kPrinter, 9}},
};

bool SameAsciiName(std::string_view a, std::string_view upper) {
  if (a.size() != upper.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpperCase(static_cast<unsigned char>(a[i])) != upper[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

Device DeviceNamed(std::string_view name) {
  // Every reserved name starts with one of five letters and has three to
  // seven characters: nearly every name is turned away by its first one,
  // since this runs for every path a copy names.
  if (name.size() < 3) return Device();
  switch (AsciiUpperCase(static_cast<unsigned char>(name[0]))) {
    case 'A':
    case 'C':
    case 'L':
    case 'N':
    case 'P':
      break;
    default:
      return Device();
  }
  // The part Windows compares: up to the first '.' or ':', without the
  // spaces before it.
  std::size_t length = 0;
  // Spaces are skipped only when they are trailing: "NUL  .txt" gives the stem "NUL", while "C ON"
  // keeps its inner space and matches nothing. A character other than a space at index 7 or later
  // rules the name out, as in "CONSOLES".
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.' || c == ':') break;
    if (c == ' ') continue;
    if (i >= 7) return Device();
    length = i + 1;
  }
  const std::string_view stem = name.substr(0, length);
  for (const ReservedName& reserved : kReservedNames) {
    if (SameAsciiName(stem, reserved.name)) return reserved.device;
  }
  return Device();
}

// Returns the error code that using the device named in this way gives, or 0 when the name is not
// a device. An unmapped serial or printer port reports file-not-found for every use.
uint32_t DeviceFailure(Device device, DeviceUse use, bool portMapped) {
  constexpr uint32_t kInvalidHandle = 6;
  constexpr uint32_t kFileNotFound = 2;
  constexpr uint32_t kWriteFault = 29;
  constexpr uint32_t kInvalidParameter = 87;
  constexpr uint32_t kAlreadyExists = 183;
  switch (device.kind) {
    case DeviceKind::kNone:
      return 0;
    case DeviceKind::kConsole:
      return kInvalidHandle;
    case DeviceKind::kNull:
      return use == DeviceUse::kCopySource ? kInvalidParameter : kWriteFault;
    case DeviceKind::kSerial:
    case DeviceKind::kPrinter:
      if (!portMapped) return kFileNotFound;
      switch (use) {
        case DeviceUse::kCopySource:
          return kInvalidParameter;
        case DeviceUse::kCopyDestination:
          return kWriteFault;
        case DeviceUse::kNewFolder:
          return kAlreadyExists;
      }
  }
  return 0;
}

// Example: AUX, which is serial port 1, gives "com1", and PRN gives "lpt1". Any other kind of
// device gives an empty string.
std::string PortEntryName(Device device) {
  switch (device.kind) {
    case DeviceKind::kSerial:
      return "com" + std::to_string(device.number);
    case DeviceKind::kPrinter:
      return "lpt" + std::to_string(device.number);
    default:
      return std::string();
  }
}

bool IsPlainPath(std::string_view path, std::size_t* lastSeparator) {
  // A component ends badly when the byte before its end is a separator (or
  // the start: it is empty), a dot or a space.
  const auto endsBadly = [](char before) {
    return IsSeparator(before) || before == '.' || before == ' ';
  };
  std::size_t last = std::string_view::npos;
  // Starting as if after a separator makes an empty path, or one with a leading separator, count
  // as having an empty first component, which is refused.
  char before = '\\';
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (IsSeparator(c)) {
      if (endsBadly(before)) return false;
      last = i;
    } else if (IsInvalidNameCharacter(c)) {
      return false;
    }
    before = c;
  }
  if (endsBadly(before)) return false;
  const std::string_view name =
      last == std::string_view::npos ? path : path.substr(last + 1);
  if (DeviceNamed(name).kind != DeviceKind::kNone) return false;
  *lastSeparator = last;
  return true;
}

// Components are views into `rest`, so `rest` must outlive the result. ".." removes the previous
// component. In a relative path, a ".." that has nothing left to remove is kept, so "..\a\..\..\b"
// collapses to "..", "..", "b"; in an absolute path it is dropped.
CollapsedPath CollapsedComponents(std::string_view rest, bool relative) {
  CollapsedPath path;
  std::vector<std::string_view>& components = path.components;
  // Room for the components of most paths, without a pass to count them.
  components.reserve(16);
  // Starts true, so an empty path, or one made only of separators, is never trimmed. Empty
  // components do not update it, so "a\\" still counts as ending with a separator.
  bool endsWithSeparator = true;
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    std::string_view component = rest.substr(start, end - start);
    const bool followed = end < rest.size();
    start = end + 1;
    if (component.empty()) continue;
    endsWithSeparator = followed;
    if (component == ".") continue;
    if (component == "..") {
      if (!components.empty() && !(relative && components.back() == "..")) {
        components.pop_back();
      } else if (relative) {
        components.push_back(component);
      }
      continue;
    }
    // A component followed by a separator loses one trailing dot: "a..\" becomes "a.", and "...\"
    // becomes ".." and marks the path refused.
    if (followed && component.back() == '.') {
      component.remove_suffix(1);
      if (component == "..") path.refused = true;
    }
    components.push_back(component);
  }
  // A path ending in "." or ".." has lost its last component above; the
  // trimming then applies to the one before it, as Windows trims the tail of
  // the whole path. A path that ends with a separator is not trimmed.
  if (!endsWithSeparator && !components.empty() &&
      !(relative && components.back() == "..")) {
    // Example: a last component "name. " becomes "name"; a last component "..." trims to nothing
    // and is removed.
    components.back() = TrimmedLast(components.back());
    if (components.back().empty()) components.pop_back();
  }
  return path;
}

}  // namespace platform::names
