// The marker scan and the bracketed-GUID parse, on texts that end at a guard page so that any read
// past Length faults.
#include "progress/EntryMarker.h"
#include "tests/channel/GuardedText.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>

namespace {

using quorvel::test::GuardedText;

constexpr const char *kHobGuidText = "609F29FE-8FA7-4C77-A6F8-186F7E74E803";
constexpr const char *kCountingGuidText = "01020304-0506-0708-090A-0B0C0D0E0F10";

struct Markers {
  bool Entry;
  bool PeiCore;
};

Markers Scan(GuardedText &Memory, std::string_view Text) {
  const char *Placed = Memory.Place(Text);
  return {ContainsEntryMarker(Placed, Text.size()),
          ContainsPeiCoreEntryMarker(Placed, Text.size())};
}

std::array<UINT8, 5> Parse(GuardedText &Memory, std::string_view Text) {
  EntryRecord Record;
  Record.GuidPrefix[0] = Record.GuidPrefix[1] = Record.GuidPrefix[2] = Record.GuidPrefix[3] = 0xA5;
  Record.Checksum = 0xA5; // must all be overwritten
  ParseEntryGuid(Memory.Place(Text), Text.size(), &Record);
  return {Record.GuidPrefix[0], Record.GuidPrefix[1], Record.GuidPrefix[2], Record.GuidPrefix[3],
          Record.Checksum};
}

// Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict, wrongly) on "[" + std::string.
std::string Bracketed(std::string_view Guid) {
  std::string Text = "[";
  Text.append(Guid).append("]");
  return Text;
}

TEST(EntryMarkerScan, RecognisesBothMarkersByTheCaseRule) {
  struct Case {
    std::string Text;
    Markers Expected;
  };
  const Case Cases[] = {
      {"PEICORE.ENTRY([x])", {true, true}},
      {"peicore.entry(", {true, true}},
      {"PeiCore.eNtRy(", {true, true}},
      {"QuorvelPei.ENTRY([", {true, false}},
      {".entry(", {true, false}},
      {"abc.EnTrY(def", {true, false}},
      {"PEICORE .ENTRY(", {true, false}},
      {"PEICORE_ENTRY(", {false, false}},
      {"QuorvelPei.ENTRY (", {false, false}}, // blank before '('
      {"QuorvelPeiENTRY(", {false, false}},   // no dot
      {".ENTRY", {false, false}},
      {".ENTRY[", {false, false}},
      // Punctuation has no case: 'N' is '.' + 0x20 and 'H' is '(' + 0x20.
      {"xNENTRY(", {false, false}},
      {".ENTRYH", {false, false}},
      // Only L and L + 0x20 match a letter: not L - 0x20, not L + 0x80, not L + 0xA0.
      {".%NTRY(", {false, false}},
      {".\xC5NTRY(", {false, false}},
      {".\xE5NTRY(", {false, false}},
      {"PEIC\x0FRE.ENTRY(", {true, false}},
      // A zero byte inside the counted text is just a character.
      {std::string("\0.ENTRY(", 8), {true, false}},
      {std::string(".ENT\0RY(", 8), {false, false}},
      {"", {false, false}},
  };
  GuardedText Memory;
  for (const Case &C : Cases) {
    const Markers Got = Scan(Memory, C.Text);
    EXPECT_EQ(Got.Entry, C.Expected.Entry) << C.Text;
    EXPECT_EQ(Got.PeiCore, C.Expected.PeiCore) << C.Text;
  }
}

TEST(EntryMarkerScan, SeesOnlyAMarkerWhollyWithinLength) {
  GuardedText Memory;
  const std::string Text = "Module.ENTRY(";
  const char *Placed = Memory.Place(Text);
  EXPECT_TRUE(ContainsEntryMarker(Placed, Text.size()));
  EXPECT_FALSE(ContainsEntryMarker(Placed, Text.size() - 1));
  EXPECT_FALSE(ContainsEntryMarker(Placed, 0));

  // A 254-character message whose marker begins at position 250 holds only ".ENT".
  const std::string Long = std::string(250, 'x') + ".ENTRY([" + kHobGuidText + "])";
  const Markers Cut = Scan(Memory, std::string_view(Long).substr(0, 254));
  EXPECT_FALSE(Cut.Entry);
  const std::string Fits = std::string(247, 'x') + ".ENTRY(";
  ASSERT_EQ(Fits.size(), 254u);
  EXPECT_TRUE(Scan(Memory, Fits).Entry);
  const std::string CoreFits = std::string(240, 'x') + "PEICORE.ENTRY(";
  EXPECT_TRUE(Scan(Memory, CoreFits).PeiCore);
  EXPECT_FALSE(Scan(Memory, std::string_view(CoreFits).substr(0, 253)).PeiCore);
}

TEST(EntryGuidParse, TakesPrefixAndChecksumFromTheBracketedGuid) {
  struct Case {
    std::string Text;
    std::array<UINT8, 5> Expected;
  };
  std::string Lower = kHobGuidText;
  for (char &C : Lower) {
    C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  }
  const std::array<UINT8, 5> Hob{0x60, 0x9F, 0x29, 0xFE, 0x21};
  const Case Cases[] = {
      {"QuorvelPei.ENTRY(" + Bracketed(kHobGuidText) + ")", Hob},
      {"x.entry(" + Bracketed(Lower) + ")", Hob},
      {Bracketed(kCountingGuidText), {0x01, 0x02, 0x03, 0x04, 0x88}},
      // Without dashes the 32 digits are still read as pairs; the four trailing fillers are not.
      {"[609F29FE8FA74C77A6F8186F7E74E803zzzz]", Hob},
      // A non-hexadecimal digit counts as 0: 'G' in place of '6' drops 0x60 from byte 0.
      {"[G09F29FE-8FA7-4C77-A6F8-186F7E74E803]", {0x00, 0x9F, 0x29, 0xFE, 0xC1}},
      {"[6\xB6"
       "9F29FE-8FA7-4C77-A6F8-186F7E74E803]",
       {0x60, 0x9F, 0x29, 0xFE, 0x21}},
  };
  GuardedText Memory;
  for (const Case &C : Cases) {
    EXPECT_EQ(Parse(Memory, C.Text), C.Expected) << C.Text;
  }
}

TEST(EntryGuidParse, UsesTheFirstBracketWhoseCloseStands37Later) {
  GuardedText Memory;
  const std::array<UINT8, 5> Counting{0x01, 0x02, 0x03, 0x04, 0x88};
  // An earlier '[' without its ']' at that distance is passed over; a later GUID is not used.
  EXPECT_EQ(
      Parse(Memory, "[boot] [" + std::string(kCountingGuidText) + "] " + Bracketed(kHobGuidText)),
      Counting);
  EXPECT_EQ(Parse(Memory, "[[" + std::string(kCountingGuidText) + "]"), Counting);
  // The closing bracket may be the last character, but not beyond Length.
  const std::string Exact = "A.ENTRY(" + Bracketed(kCountingGuidText);
  EXPECT_EQ(Parse(Memory, Exact), Counting);
  EXPECT_EQ(Parse(Memory, std::string_view(Exact).substr(0, Exact.size() - 1)),
            (std::array<UINT8, 5>{}));
}

TEST(EntryGuidParse, WithoutAUsableGuidTheRecordIsAllZero) {
  GuardedText Memory;
  const std::string Cases[] = {
      "Module.ENTRY()",
      "Module.ENTRY(" + std::string(kHobGuidText) + ")",
      "Module.ENTRY([" + std::string(kHobGuidText) + ")",            // no closing bracket
      "Module.ENTRY([" + std::string(kHobGuidText).substr(1) + "])", // closes one early
      "Module.ENTRY([" + std::string(kHobGuidText) + "0])",          // closes one late
      "",
  };
  for (const std::string &Text : Cases) {
    EXPECT_EQ(Parse(Memory, Text), (std::array<UINT8, 5>{})) << Text;
  }
}

TEST(EntryGuidParse, ExtraDashesNeverCarryTheReadPastTheClosingBracket) {
  GuardedText Memory;
  // Twelve "11-" groups reach the closing bracket after twelve pairs; the last four pairs lie
  // beyond it and count as 0. The ']' is the last readable byte.
  std::string Dashed;
  for (int Group = 0; Group < 12; ++Group) {
    Dashed += "11-";
  }
  EXPECT_EQ(Parse(Memory, Bracketed(Dashed)), (std::array<UINT8, 5>{0x11, 0x11, 0x11, 0x11, 0xCC}));
  EXPECT_EQ(Parse(Memory, Bracketed(std::string(36, '-'))), (std::array<UINT8, 5>{}));
}

TEST(HexDigit, StoresDigitValuesAndLeavesOtherCharactersAlone) {
  const std::pair<char, UINT8> Digits[] = {{'0', 0},  {'9', 9},  {'A', 10}, {'F', 15},
                                           {'a', 10}, {'f', 15}, {'7', 7},  {'c', 12}};
  for (const auto &[Character, Value] : Digits) {
    UINT8 Got = 0x5A;
    HexDigitValue(Character, &Got);
    EXPECT_EQ(Got, Value) << Character;
  }
  for (const char Other : {'G', 'g', '/', ':', '@', '`', '-', ' ', '\0', '\x80', '\xC1', '\xFF'}) {
    UINT8 Got = 0x5A;
    HexDigitValue(Other, &Got);
    EXPECT_EQ(Got, 0x5A) << static_cast<int>(static_cast<unsigned char>(Other));
  }
}

} // namespace
