// The Windows name rules, case by case: path rewriting, names Windows
// cannot hold, UTF-8 with each policy, letter case, listing order and
// wildcards.
#include "platform/names/windows_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace names = platform::names;

std::string Joined(const std::vector<std::string_view>& components) {
  std::string joined;
  for (std::string_view component : components) {
    joined += '[';
    joined += component;
    joined += ']';
  }
  return joined;
}

TEST(WindowsNames, CollapsedComponents) {
  struct Case {
    const char* rest;
    bool relative;
    const char* components;
  };
  const Case cases[] = {
      {"a\\b\\c", false, "[a][b][c]"},
      {"a/b\\\\c//", false, "[a][b][c]"},
      {"", false, ""},
      // "." and "..": never above the root; kept at the front of a relative
      // path, to be taken against the current folder.
      {"a\\.\\b", false, "[a][b]"},
      {"a\\b\\..\\c", false, "[a][c]"},
      {"..\\a", false, "[a]"},
      {"..\\..\\a", true, "[..][..][a]"},
      {"a\\..\\..\\b", true, "[..][b]"},
      {"a\\b\\..", false, "[a]"},
      {".", true, ""},
      // The last component loses every trailing dot and space.
      {"x\\y.", false, "[x][y]"},
      {"x\\sp ", false, "[x][sp]"},
      {"x\\dot. . .", false, "[x][dot]"},
      {"x\\ ", false, "[x]"},
      // A folder component loses one trailing dot, and no space.
      {"x.\\*", false, "[x][*]"},
      {"x..\\f", false, "[x.][f]"},
      {"docs \\f", false, "[docs ][f]"},
      {"y.\\", false, "[y]"},
      {"docs \\", false, "[docs ]"},
      // A path ending in "." or ".." trims the component before it.
      {"a.\\.", false, "[a]"},
      {"a. \\.", false, "[a]"},
      {"a\\b.\\..", false, "[a]"},
      // A ".." made by the trimming of "..." is refused (below).
      {"a\\....\\b", false, "[a][...][b]"},
      // A colon is a character like any other inside a name.
      {"a:b\\c", false, "[a:b][c]"},
  };
  for (const Case& c : cases) {
    const names::CollapsedPath path =
        names::CollapsedComponents(c.rest, c.relative);
    EXPECT_EQ(Joined(path.components), c.components) << c.rest;
    EXPECT_FALSE(path.refused) << c.rest;
  }
  EXPECT_TRUE(names::CollapsedComponents("a\\...\\b", false).refused);
  EXPECT_TRUE(names::CollapsedComponents("...\\b", true).refused);
}

// Each name as Wine 8 reads it when a program copies from it, copies to it
// or makes a folder of it.
TEST(WindowsNames, DeviceNames) {
  using Kind = names::DeviceKind;
  struct Case {
    const char* name;
    Kind kind;
    int number;
  };
  const Case cases[] = {
      {"NUL", Kind::kNull, 0},
      {"nul.txt", Kind::kNull, 0},
      {"nul.tar.gz", Kind::kNull, 0},
      {"NUL:", Kind::kNull, 0},
      {"nul:.txt", Kind::kNull, 0},
      {"con", Kind::kConsole, 0},
      {"Con .txt", Kind::kConsole, 0},
      {"con  ", Kind::kConsole, 0},
      {"con:x", Kind::kConsole, 0},
      {"con..txt", Kind::kConsole, 0},
      {"COM1:.txt", Kind::kSerial, 1},
      {"CONIN$", Kind::kConsole, 0},
      {"conout$.txt", Kind::kConsole, 0},
      {"aux", Kind::kSerial, 1},
      {"aux .h", Kind::kSerial, 1},
      {"COM1", Kind::kSerial, 1},
      {"com9.dat", Kind::kSerial, 9},
      {"PRN", Kind::kPrinter, 1},
      {"lpt1", Kind::kPrinter, 1},
      {"LPT9.x", Kind::kPrinter, 9},
      // Plain names.
      {"COM0", Kind::kNone, 0},
      {"lpt0", Kind::kNone, 0},
      {"lpt10", Kind::kNone, 0},
      {"com\xC2\xB9", Kind::kNone, 0},  // COM with a superscript one
      {"CLOCK$", Kind::kNone, 0},
      {"auxiliary.h", Kind::kNone, 0},
      {"xcon", Kind::kNone, 0},
      {" con", Kind::kNone, 0},
      {"x:con", Kind::kNone, 0},
      {"a.con", Kind::kNone, 0},
      {"nu", Kind::kNone, 0},
      {"", Kind::kNone, 0},
      {".nul", Kind::kNone, 0},
  };
  for (const Case& c : cases) {
    const names::Device device = names::DeviceNamed(c.name);
    EXPECT_EQ(device.kind, c.kind) << c.name;
    EXPECT_EQ(device.number, c.number) << c.name;
  }
  EXPECT_EQ(names::PortEntryName(names::DeviceNamed("aux.h")), "com1");
  EXPECT_EQ(names::PortEntryName(names::DeviceNamed("Lpt7")), "lpt7");
  EXPECT_EQ(names::PortEntryName(names::DeviceNamed("nul")), "");
}

TEST(WindowsNames, DeviceFailures) {
  using Use = names::DeviceUse;
  struct Case {
    const char* name;
    bool portMapped;
    uint32_t source, destination, folder;
  };
  const Case cases[] = {
      {"nul.txt", false, 87, 29, 29}, {"CONOUT$", false, 6, 6, 6},
      {"aux.h", false, 2, 2, 2},      {"aux.h", true, 87, 29, 183},
      {"lpt3", false, 2, 2, 2},       {"lpt3", true, 87, 29, 183},
      {"plain.h", true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const names::Device device = names::DeviceNamed(c.name);
    EXPECT_EQ(names::DeviceFailure(device, Use::kCopySource, c.portMapped),
              c.source)
        << c.name;
    EXPECT_EQ(names::DeviceFailure(device, Use::kCopyDestination, c.portMapped),
              c.destination)
        << c.name;
    EXPECT_EQ(names::DeviceFailure(device, Use::kNewFolder, c.portMapped),
              c.folder)
        << c.name;
  }
}

// A plain path is one Windows' rewriting leaves as it is: the same
// components as CollapsedComponents gives, found in one pass.
TEST(WindowsNames, PlainPaths) {
  struct Case {
    const char* path;
    bool plain;
    std::size_t lastSeparator;
  };
  constexpr std::size_t kNone = std::string_view::npos;
  const Case cases[] = {
      {"a", true, kNone},
      {"a\\b c\\d.h", true, 5},
      {"a/b", true, 1},
      {".hidden\\x", true, 7},
      {"Größe\\数据.h", true, 7},
      {"", false, 0},
      {"a\\", false, 0},
      {"a\\\\b", false, 0},
      {"a.\\b", false, 0},
      {"a \\b", false, 0},
      {"a\\b.", false, 0},
      {"a\\..\\b", false, 0},
      {".\\b", false, 0},
      {"a\\b*", false, 0},
      {"a\\b\x01", false, 0},
      // A device in the last place is no plain name; above it, it is.
      {"a\\nul.txt", false, 0},
      {"CON", false, 0},
      {"con\\a", true, 3},
  };
  for (const Case& c : cases) {
    std::size_t lastSeparator = 12345;
    EXPECT_EQ(names::IsPlainPath(c.path, &lastSeparator), c.plain) << c.path;
    if (!c.plain) continue;
    EXPECT_EQ(lastSeparator, c.lastSeparator) << c.path;
    std::string split;
    std::string_view rest = c.path;
    for (std::size_t at; (at = rest.find_first_of("\\/")) != rest.npos;
         rest.remove_prefix(at + 1)) {
      split += "[" + std::string(rest.substr(0, at)) + "]";
    }
    split += "[" + std::string(rest) + "]";
    EXPECT_EQ(Joined(names::CollapsedComponents(c.path, false).components),
              split)
        << c.path;
  }
}

TEST(WindowsNames, InvalidCharacters) {
  for (const char* name :
       {"a*b", "a?b", "a<b", "a>b", "a|b", "a\"b", "*", "q\x01r", "\x1F"}) {
    EXPECT_TRUE(names::HoldsInvalidCharacter(name)) << name;
  }
  for (const char* name : {"a:b", "a b", "a.b.", "\x7F", "a#b", "Größe"}) {
    EXPECT_FALSE(names::HoldsInvalidCharacter(name)) << name;
  }
}

TEST(WindowsNames, Utf8Policies) {
  struct Case {
    std::string utf8;
    std::u16string keepByte;
    std::u16string replace;
  };
  const Case cases[] = {
      {"abc", u"abc", u"abc"},
      {"\xC3\xA9", u"\u00E9", u"\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600", u"\U0001F600"},
      // A lone continuation byte and a Latin-1 byte.
      {"a\x80z", u"a\u0080z", u"a\uFFFDz"},
      {"\xE9t\xE9", u"\u00E9t\u00E9", u"\uFFFDt\uFFFD"},
      // A sequence cut short: kept byte by byte, or one replacement for the
      // start that was valid.
      {"\xE2\x82z", u"\u00E2\u0082z", u"\uFFFDz"},
      // Overlong form and encoded surrogate.
      {"\xC0\xAF", u"\u00C0\u00AF", u"\uFFFD\uFFFD"},
      {"\xED\xA0\x80", u"\u00ED\u00A0\u0080", u"\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names::Utf16FromUtf8(c.utf8, names::BadUtf8::kKeepByte),
              c.keepByte)
        << c.utf8;
    EXPECT_EQ(names::Utf16FromUtf8(c.utf8, names::BadUtf8::kReplace), c.replace)
        << c.utf8;
  }
}

TEST(WindowsNames, Utf8FromUtf16) {
  struct Case {
    std::u16string units;
    std::string utf8;
  };
  const Case cases[] = {
      {u"caf\u00E9 \u20AC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {u"x\U0001F600y", "x\xF0\x9F\x98\x80y"},
      {std::u16string(1, char16_t{0xD83D}) + u"y", "\xEF\xBF\xBDy"},
      {std::u16string(1, char16_t{0xDE00}), "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::string out;
    names::AppendUtf8(c.units, &out);
    EXPECT_EQ(out, c.utf8);
  }
}

TEST(WindowsNames, LetterCase) {
  EXPECT_EQ(names::FoldedName("readme.txt"), u"README.TXT");
  EXPECT_EQ(names::FoldedName("Größe"), u"GRÖßE");  // ß has no simple upper
  EXPECT_EQ(names::FoldedName("ÿ"), u"Ÿ");
  EXPECT_FALSE(names::SameName("Größe.h", "GRÖSSE.H"));
  EXPECT_TRUE(names::SameName("straße", "STRAßE"));
  EXPECT_TRUE(names::SameName("Ωmega", "ωMEGA"));
  // A byte that is not UTF-8 folds as the Latin-1 character of its value.
  EXPECT_TRUE(names::SameName("\xE9", "\xC3\x89"));
  EXPECT_FALSE(names::SameName("a", "b"));
}

// Names offered in listing order; the answer is the index of the entry
// the wanted name stands for, or -1. ASCII names are compared without
// building their folded form, so the rows mix ASCII and other names, of
// equal and of different lengths.
TEST(WindowsNames, CaseMatchFindsTheExactSpellingElseTheFirstVariant) {
  const struct {
    const char* wanted;
    std::vector<std::string> offered;
    int found;
  } rows[] = {
      {"n.dll", {"a.dll", "N.DLL", "n.Dll"}, 1},
      {"n.dll", {"N.DLL", "n.dll"}, 1},
      {"abc", {"ABCD", "AB", "ABC"}, 2},
      {"abcd", {"ABC", "ABCDE"}, -1},
      {"wmega", {"\xCE\xA9MEGA"}, -1},  // Omega is not w
      {"\xCF\x89mega", {"OMEGA", "\xCE\xA9MEGA"}, 1},
      {"ab\xCF\x89", {"AB", "AB\xCE\xA9", "AC\xCE\xA9"}, 1},
      {"\xC3\x89", {"\xE9"}, 0},  // a byte that is not UTF-8: Latin-1
      {"e", {"\xC3\x89", "\xE9", "E"}, 2},
      {"x", {}, -1},
  };
  for (const auto& row : rows) {
    names::CaseMatch match(row.wanted);
    for (std::size_t i = 0; i < row.offered.size(); ++i) {
      match.Offer(row.offered[i], i);
    }
    const std::size_t place = match.FoundPlace();
    EXPECT_EQ(
        place == names::CaseMatch::kNotFound ? -1 : static_cast<int>(place),
        row.found)
        << row.wanted;
  }
}

TEST(WindowsNames, ListingOrder) {
  // Upper-cased, unit by unit: '_' (0x5F) and '[' (0x5B) after the letters,
  // a prefix first, names that fold alike by their bytes.
  const std::vector<std::string> ordered = {
      "a", "A.txt", "ab", "aZb", "a[b", "a_b", "B", "b", "é", "\xE9",
  };
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(names::ListsBefore(ordered[i], ordered[i + 1]))
        << ordered[i] << " before " << ordered[i + 1];
    EXPECT_FALSE(names::ListsBefore(ordered[i + 1], ordered[i]))
        << ordered[i + 1] << " not before " << ordered[i];
  }
}

TEST(WindowsNames, Wildcards) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*", "anything", true},
      {"*.*", "noext", true},
      {"*.h", "A.H", true},
      {"*.h", "a.hpp", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*x*y", "1x2x3y", true},
      {"*x*y", "1x2x3", false},
      {"größe*", "GRÖSSE", false},
      {"GRÖ*", "größe.h", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names::MatchesWildcard(c.pattern, c.name), c.matches)
        << c.pattern << " / " << c.name;
  }
  EXPECT_TRUE(names::HasWildcard("a*"));
  EXPECT_TRUE(names::HasWildcard("?"));
  EXPECT_FALSE(names::HasWildcard("a<b"));
}

}  // namespace
