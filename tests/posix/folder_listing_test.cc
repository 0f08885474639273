// The names of one folder as the POSIX layer holds them to match names
// without regard to case: a table of open addressing that must find every
// name through long runs of names of one hash, removals and growth, keep
// the order names came in, and fold case exactly as the Windows name rules
// do, for every letter that has an upper case.
#include "platform/posix/folder_listing.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/names/windows_names.h"

namespace {

using platform::posix::FolderListing;

// One change to a listing: a name added, or (with '-' before it) removed.
struct Change {
  bool add;
  std::string name;
};

Change Add(std::string name) { return {true, std::move(name)}; }
Change Remove(std::string name) { return {false, std::move(name)}; }

struct FindRow {
  const char* label;
  std::vector<Change> changes;
  std::string wanted;
  std::string found;  // empty: none
};

void PrintTo(const FindRow& row, std::ostream* out) { *out << row.label; }

const FindRow kFindRows[] = {
    {"Empty", {}, "a", ""},
    {"Exact", {Add("Readme.txt")}, "Readme.txt", "Readme.txt"},
    {"OtherCase", {Add("Readme.txt")}, "README.TXT", "Readme.txt"},
    {"Missing", {Add("Readme.txt")}, "Readme.md", ""},
    {"ExactBeforeAnEarlierOtherCase",
     {Add("README"), Add("readme")},
     "readme",
     "readme"},
    {"FirstInOrderAmongOtherCases",
     {Add("Readme"), Add("README"), Add("readme")},
     "rEADME",
     "Readme"},
    {"SecondWhenTheFirstIsRemoved",
     {Add("Readme"), Add("README"), Remove("Readme")},
     "rEADME",
     "README"},
    {"AddedAgainComesLast",
     {Add("Readme"), Add("README"), Remove("Readme"), Add("Readme")},
     "rEADME",
     "README"},
    {"AddedTwiceKeepsItsPlace",
     {Add("Readme"), Add("README"), Add("Readme")},
     "rEADME",
     "Readme"},
    {"RemovedIsGone", {Add("a"), Remove("a")}, "A", ""},
    {"RemovalIsOfThatSpellingOnly", {Add("a"), Remove("A")}, "A", "a"},
    {"RemovalOfANameNeverThere", {Remove("a"), Add("b")}, "B", "b"},
    // Letters beyond ASCII fold too; ß has no simple upper case, so it is
    // not SS.
    {"Latin1", {Add("caf\xC3\xA9")}, "CAF\xC3\x89", "caf\xC3\xA9"},
    {"Greek", {Add("\xCF\x89mega")}, "\xCE\xA9MEGA", "\xCF\x89mega"},
    {"Cyrillic",
     {Add("\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB")},
     "\xD0\xA4\xD0\x90\xD0\x99\xD0\x9B",
     "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB"},
    {"SharpSIsNotSS",
     {Add("stra\xC3\x9F"
          "e")},
     "STRASSE",
     ""},
    {"SharpSMatchesItself",
     {Add("stra\xC3\x9F"
          "e")},
     "STRA\xC3\x9F"
     "E",
     "stra\xC3\x9F"
     "e"},
    // A byte that is not UTF-8 is read as Latin-1: \xE9 is é.
    {"ByteNotUtf8", {Add("\xE9t\xE9")}, "\xC3\x89T\xC3\x89", "\xE9t\xE9"},
    // Beyond the 16-bit units nothing folds.
    {"AstralUnfolded",
     {Add("x\xF0\x9F\x98\x80")},
     "X\xF0\x9F\x98\x80",
     "x\xF0\x9F\x98\x80"},
};

class FolderListingFindTest : public ::testing::TestWithParam<FindRow> {};

TEST_P(FolderListingFindTest, FindsWhatWindowsWould) {
  const FindRow& row = GetParam();
  FolderListing listing;
  for (const Change& change : row.changes) {
    if (change.add) {
      listing.Add(change.name);
    } else {
      listing.Remove(change.name);
    }
  }
  EXPECT_EQ(listing.Find(row.wanted), row.found);
}

INSTANTIATE_TEST_SUITE_P(Rows, FolderListingFindTest,
                         ::testing::ValuesIn(kFindRows),
                         [](const auto& info) { return info.param.label; });

// The 2^8 spellings of "abcdefgh", numbered by which letters are upper
// case: all of one hash, so one long run of the table.
std::string Spelling(unsigned upper) {
  std::string name = "abcdefgh";
  for (std::size_t i = 0; i < name.size(); ++i) {
    if ((upper >> i) & 1) name[i] = static_cast<char>(name[i] - 'a' + 'A');
  }
  return name;
}

// Removals inside a run of names of one hash leave every later name found.
TEST(FolderListingTest, RunOfOneHashThroughRemovals) {
  FolderListing listing;
  for (unsigned upper = 0; upper < 256; ++upper) listing.Add(Spelling(upper));
  for (unsigned upper = 0; upper < 256; upper += 2) {
    listing.Remove(Spelling(upper));
  }
  for (unsigned upper = 0; upper < 256; ++upper) {
    // A removed spelling stands for the first one left, spelling 1.
    EXPECT_EQ(listing.Find(Spelling(upper)),
              Spelling(upper % 2 == 1 ? upper : 1))
        << upper;
  }
  for (unsigned upper = 1; upper < 255; upper += 2) {
    listing.Remove(Spelling(upper));
  }
  EXPECT_EQ(listing.Find("ABCDEFGH"), Spelling(255));
  listing.Remove(Spelling(255));
  EXPECT_EQ(listing.Find("ABCDEFGH"), "");
  listing.Add(Spelling(7));
  EXPECT_EQ(listing.Find("ABCDEFGH"), Spelling(7));
}

// Many thousands of names, half of them removed, the rest added again
// across every growth and rebuild of the table: each found, and the order
// kept where it decides which of two spellings answers.
TEST(FolderListingTest, GrowthAndRebuildsKeepNamesAndOrder) {
  constexpr int kNames = 20000;
  FolderListing listing;
  const auto lower = [](int i) { return "name" + std::to_string(i) + ".dll"; };
  const auto upper = [](int i) { return "NAME" + std::to_string(i) + ".DLL"; };
  const auto other = [](int i) { return "Name" + std::to_string(i) + ".Dll"; };
  for (int i = 0; i < kNames; ++i) {
    listing.Add(lower(i));
    listing.Add(upper(i));
  }
  for (int i = 0; i < kNames; i += 2) listing.Remove(lower(i));
  for (int i = 0; i < kNames; ++i) {
    ASSERT_EQ(listing.Find(other(i)), i % 2 == 0 ? upper(i) : lower(i)) << i;
  }
  // Added again after its other spelling: now second in order.
  for (int i = 0; i < kNames; i += 2) listing.Add(lower(i));
  for (int i = 0; i < kNames; ++i) {
    ASSERT_EQ(listing.Find(other(i)), i % 2 == 0 ? upper(i) : lower(i)) << i;
    ASSERT_EQ(listing.Find(lower(i)), lower(i)) << i;
  }
  for (int i = 0; i < kNames; ++i) {
    listing.Remove(lower(i));
    listing.Remove(upper(i));
  }
  for (int i = 0; i < kNames; i += 997) {
    ASSERT_EQ(listing.Find(other(i)), "") << i;
  }
  listing.Add(other(5));
  EXPECT_EQ(listing.Find(lower(5)), other(5));
}

// `unit` in UTF-8.
std::string Utf8(char16_t unit) {
  std::string bytes;
  if (unit < 0x80) {
    bytes += static_cast<char>(unit);
  } else if (unit < 0x800) {
    bytes += static_cast<char>(0xC0 | (unit >> 6));
    bytes += static_cast<char>(0x80 | (unit & 0x3F));
  } else {
    bytes += static_cast<char>(0xE0 | (unit >> 12));
    bytes += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (unit & 0x3F));
  }
  return bytes;
}

// Every 16-bit unit that has an upper case, in one listing: each name is
// found by its upper-case spelling, as the first name in order that is the
// same name by the Windows rules (two letters may share an upper case, as
// s and the long s do, ASCII and not).
TEST(FolderListingTest, EveryCaseFoldOfTheNameRules) {
  FolderListing listing;
  std::vector<std::string> added;
  std::vector<std::string> wanted;
  for (char32_t unit = 1; unit <= 0xFFFF; ++unit) {
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;
    const auto lower = static_cast<char16_t>(unit);
    const char16_t upper = platform::names::UpperCaseUnit(lower);
    if (upper == lower) continue;
    added.push_back("f" + Utf8(lower) + ".x");
    wanted.push_back("F" + Utf8(upper) + ".X");
    listing.Add(added.back());
  }
  ASSERT_GT(added.size(), 1000u);
  std::vector<std::u16string> folded;
  for (const std::string& name : added) {
    folded.push_back(platform::names::FoldedName(name));
  }
  for (const std::string& name : wanted) {
    const std::u16string same = platform::names::FoldedName(name);
    std::size_t first = 0;
    while (first < added.size() && folded[first] != same) ++first;
    ASSERT_LT(first, added.size()) << name;
    EXPECT_EQ(listing.Find(name), added[first]) << name;
  }
}

}  // namespace
