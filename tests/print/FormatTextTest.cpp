// The format engine against exact expected texts: every directive, flag and width/precision form,
// line ends, truncation, rejected calls, placeholders, and the status, GUID and time texts.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "FormatTestSupport.h"
#include "print/FormatText.h"

namespace {

using formattest::FormatGuarded;
using formattest::Slot;
using formattest::Visible;

// The conversion is modulo 2^64 and keeps the sign bits: Neg(-42) is 0xFFFFFFFFFFFFFFD6. "%ld"
// reads the whole slot as -42, and "%d" gets -42 from the low half, 0xFFFFFFD6.
constexpr UINT64 Neg(int64_t Value) {
  return static_cast<UINT64>(Value);
}

// The first three fields are numbers and print from their highest digit down, while the last eight
// bytes print in storage order, with a dash after the second.
const EFI_GUID HobGuid = {
    0x609F29FE, 0x8FA7, 0x4C77, {0xA6, 0xF8, 0x18, 0x6F, 0x7E, 0x74, 0xE8, 0x03}};
// A GUID of zeros at a real address prints as 36 characters. Address 0 in the slot is a different
// case and gives "<null guid>".
const EFI_GUID ZeroGuid = {};
// 5 March 2026, 14:07:59.
const EFI_TIME MarchTime = {2026, 3, 5, 14, 7, 59, 0, 123, 60, 1, 0};
// Every field wider than its minimum width.
const EFI_TIME WideTime = {65535, 255, 100, 123, 7, 0, 0, 0, 0, 0, 0};
// Every printed field is shorter than its minimum width: year 7 must become "0007" and month 1
// "01".
const EFI_TIME EarlyTime = {7, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0};

const CHAR16 WideHi[] = u"Hi";
const CHAR16 WideHighUnit[] = {0x0141, 0x0042, 0};      // 'A' by its low 8 bits, then 'B'
// A 16-bit text ends at a unit that is zero as a whole. The zero low byte of 0x0100 is therefore
// written as a character, and 'B' still follows.
const CHAR16 WideZeroLowByte[] = {'A', 0x0100, 'B', 0}; // a unit with a zero low byte

// One call and its exact outcome. Slots hold raw 64-bit values or addresses, so whatever they
// point to must outlive RunCases, and so must the text behind Format. Expected is a std::string
// because some results contain zero bytes. BufferSize counts the terminator: the default of 255
// leaves room for 254 characters.
struct Case {
  const char *Format;
  std::vector<UINT64> Slots;
  std::string Expected;
  UINTN BufferSize = 255;
};

std::string Blanks(size_t Count) {
  return std::string(Count, ' ');
}

// FormatGuarded checks the memory around the text, and this function checks the text and the
// count. Comparing the Visible forms loses nothing, since Visible escapes the backslash too and so
// keeps different texts different.
void RunCases(const std::vector<Case> &Cases) {
  for (const Case &C : Cases) {
    SCOPED_TRACE(::testing::Message()
                 << "format \"" << Visible(C.Format) << "\", size " << C.BufferSize);
    const auto Out = FormatGuarded(C.BufferSize, C.Format, C.Slots);
    EXPECT_EQ(Visible(Out.Text), Visible(C.Expected));
    EXPECT_EQ(Out.Result, C.Expected.size());
  }
}

// A "\n" forms one line end with a "\r" directly before or after it, and a "\r" without such a
// partner passes through unchanged. Pairs are taken from the left: "\n\r\n" is the pair "\n\r" and
// then a single "\n", which makes two line ends.
TEST(FormatText, LiteralsAndLineEnds) {
  RunCases({
      {"", {}, ""},
      {"abc", {}, "abc"},
      {"a\nb", {}, "a\r\nb"},
      {"a\n\rb", {}, "a\r\nb"},
      {"a\r\nb", {}, "a\r\nb"},
      {"a\rb", {}, "a\rb"},
      {"\n\n", {}, "\r\n\r\n"},
      {"\n\r\n", {}, "\r\n\r\n"},
      {"\r\r\n", {}, "\r\r\n"},
      {"x\r", {}, "x\r"},
      {"\xE9\x80", {}, "\xE9\x80"},
      // Control bytes other than the line ends, and the bytes next to '%', are literals.
      {"\t\x01\x0B\x0C\x0E\x1F!$&|", {}, "\t\x01\x0B\x0C\x0E\x1F!$&|"},
      // A line end as the directive character takes the flags, width and precision.
      {"%5\n|", {}, "   \r\n|"},
      {"%-4\r|", {}, "\r   |"},
      {"%\n\r|", {}, "\r\n|"},
      {"%\r\n|", {}, "\r\n|"},
      {"%.1\n|", {}, "\r|"},
  });
}

// A character that is no directive prints as a one-character text, obeys width and precision, and
// takes no slot. In "%#x" the '#' already ends the directive, so 'x' is literal text and the 255
// stays unread.
TEST(FormatText, PercentAndCharactersOutsideTheTable) {
  RunCases({
      {"%%", {}, "%"},
      {"%5%", {}, "    %"},
      {"%-3%|", {}, "%  |"},
      {"%.0%|", {}, "|"},
      {"%y", {}, "y"},
      {"%i%o%e%f%n%b", {1, 2, 3}, "ioefnb"},
      {"%#x", {255}, "#x"},
      // The punctuation among the flag characters that is no flag is a directive character.
      {"%!%\"%$%&%'%(%)%/|", {}, "!\"$&'()/|"},
      // 'l' and 'L' are the only length letters: the others print as themselves.
      {"%hd%zu%jx%qX", {1, 2}, "hdzujxqX"},
      {"%05y", {}, "    y"},
      {"%3\xE9", {}, "  \xE9"},
      // The format ends inside a directive: the flags and width read so far still apply.
      {"abc%", {}, "abc"},
      {"abc%5", {}, "abc     "},
      {"abc%-3", {}, "abc   "},
      {"abc%.5", {}, "abc"},
      {"%*", {3}, "   "},
  });
}

// For texts the precision is both a maximum and a minimum length. "%-6.5a|" with "ab" is first
// filled on the left to 5 characters, "   ab", and then on the right to the width of 6, because
// '-' applies to the width alone. A '.' without digits leaves the precision at 1, so "%.a" cuts
// "abc" to "a".
TEST(FormatText, EightBitTexts) {
  RunCases({
      {"%a", {0}, "<null string>"},
      {"%15a|", {0}, "  <null string>|"},
      {"%.4a", {0}, "<nul"},
      {"[%a]", {Slot("")}, "[]"},
      {"%a", {Slot("abc")}, "abc"},
      {"%.3a", {Slot("abcdef")}, "abc"},
      {"%.5a", {Slot("ab")}, "   ab"},
      {"%6a", {Slot("ab")}, "    ab"},
      {"%-6a|", {Slot("ab")}, "ab    |"},
      {"%-6.5a|", {Slot("ab")}, "   ab |"},
      {"%6.2a|", {Slot("abcdef")}, "    ab|"},
      {"%.a", {Slot("abc")}, "a"},
      {"%5.0a|", {Slot("abc")}, "     |"},
      {"%1a", {Slot("abc")}, "abc"},
      {"%06a", {Slot("ab")}, "    ab"},
  });
}

// "%c" looks at the low 16 bits. A zero unit is an empty text, which the default precision of 1
// fills with one blank, and "%.0c" removes that blank. The unit 0x100 is not zero, so its low byte
// is written as a real zero byte; the expected text needs an explicit length to hold it.
TEST(FormatText, SixteenBitTextsAndCharacters) {
  RunCases({
      {"%s", {Slot(WideHi)}, "Hi"},
      {"%S", {Slot(WideHi)}, "Hi"},
      {"%s", {Slot(WideHighUnit)}, "AB"},
      {"%s|", {Slot(WideZeroLowByte)}, std::string("A\0B|", 4)},
      {"%s", {0}, "<null string>"},
      {"%S", {0}, "<null string>"},
      {"%.1s", {Slot(WideHi)}, "H"},
      {"%4s|", {Slot(WideHi)}, "  Hi|"},
      {"%-4S|", {Slot(WideHi)}, "Hi  |"},
      {"%.3s|", {Slot(WideHi)}, " Hi|"},
      {"%c", {0x41}, "A"},
      {"%c", {0x10041}, "A"},
      {"%c|", {0}, " |"},
      {"%.0c|", {0}, "|"},
      {"%3c", {'x'}, "  x"},
      {"%-3c|", {'x'}, "x  |"},
      {"%05c", {'x'}, "    x"},
      {"%c|", {0x100}, std::string("\0|", 2)},
      {"%c%c%c", {'a', 'b', 'c'}, "abc"},
  });
}

TEST(FormatText, SixteenBitTextAtAnOddAddress) {
  // The even alignment of the array makes Bytes + 1 odd for certain. From there the units are 'O',
  // 'k' and the terminator in bytes 1 to 6, and the 0xFF on both sides would spoil the text if a
  // read were shifted by one byte.
  alignas(2) unsigned char Bytes[8] = {0xFF, 'O', 0, 'k', 0, 0, 0, 0xFF};
  RunCases({{"%s", {Slot(Bytes + 1)}, "Ok"}});
}

// The last value given for a width or precision wins, and digits belong to the precision once a
// '.' has been read. In "%.3 5d" the blank is a flag and the 5 replaces the 3, which gives the
// sign blank and five digits. A '*' slot with all bits set adds no fill at all.
TEST(FormatText, WidthAndPrecisionForms) {
  RunCases({
      {"%*d", {6, 42}, "    42"},
      {"%-*d|", {5, 42}, "42   |"},
      {"%0*d", {5, 42}, "00042"},
      {"%.*a", {2, Slot("abc")}, "ab"},
      {"%5.*d", {3, 7}, "  007"},
      {"%.*d|", {0, 0}, "|"},
      // A later width replaces a '*' that has still taken its slot.
      {"%*5d|%d", {9, 42, 7}, "   42|7"},
      {"%*d", {~0ull, 42}, "42"},
      {"%-*d|", {~0ull, 42}, "42|"},
      // Flags, widths and precisions in any order.
      {"%5-d|", {42}, "42   |"},
      {"%l5d", {0x1FFFFFFFFull}, "8589934591"},
      {"%.3 5d", {42}, " 00042"},
      {"%.05d", {42}, "00042"},
      {"%.5.2d", {7}, "07"},
      {"%3.5.2d", {7}, " 07"},
      {"%005d", {42}, "00042"},
      // Width arithmetic wraps at 64 bits: 2^64 + 3 is 3.
      {"%18446744073709551619d", {42}, " 42"},
  });
}

// A precision switches off the '0' flag: "%08.3d" fills with blanks before "007". The sign counts
// toward the width but not toward the precision, so -42 in "%05d" has four digits and -7 in "%.3d"
// has three. '+' beats ' ' in either order, and it still prints when "%.0d" leaves no digits for
// zero.
TEST(FormatText, SignedDecimal) {
  RunCases({
      {"%d", {0}, "0"},
      {"%d", {Neg(-42)}, "-42"},
      {"%5d", {Neg(-42)}, "  -42"},
      {"%05d", {Neg(-42)}, "-0042"},
      {"%-5d|", {Neg(-42)}, "-42  |"},
      {"%-05d|", {Neg(-42)}, "-42  |"},
      {"%+d", {42}, "+42"},
      {"% d", {42}, " 42"},
      {"%+ d", {42}, "+42"},
      {"% +d", {42}, "+42"},
      {"%+05d", {42}, "+0042"},
      {"% 05d", {42}, " 0042"},
      {"%.3d", {7}, "007"},
      {"%.3d", {Neg(-7)}, "-007"},
      {"%8.3d|", {Neg(-7)}, "    -007|"},
      {"%-8.3d|", {Neg(-7)}, "-007    |"},
      {"%08.3d", {7}, "     007"},
      {"%.0d|", {0}, "|"},
      {"%+.0d|", {0}, "+|"},
      {"%5.0d|", {0}, "     |"},
      {"%.0d", {5}, "5"},
      {"%.d", {0}, "0"},
      {"%d", {0x1FFFFFFFFull}, "-1"},
      {"%ld", {0x1FFFFFFFFull}, "8589934591"},
      {"%Ld", {0x1FFFFFFFFull}, "8589934591"},
      {"%d", {0x80000000ull}, "-2147483648"},
      {"%ld", {0x8000000000000000ull}, "-9223372036854775808"},
      {"%ld", {Neg(-1)}, "-1"},
      {"%d %d", {Neg(-1)}, "-1 0"}, // slots past the last read as zero
  });
}

// '+' has no effect on 'u', but ' ' still prints its blank. Without 'l' the upper half of the slot
// is dropped, so 0xFFFFFFFF00000005 prints as 5.
TEST(FormatText, UnsignedDecimal) {
  RunCases({
      {"%u", {Neg(-1)}, "4294967295"},
      {"%u", {0xFFFFFFFF00000005ull}, "5"},
      {"%+u", {5}, "5"},
      {"% u", {5}, " 5"},
      {"%lu", {Neg(-1)}, "18446744073709551615"},
      {"%05u", {42}, "00042"},
      {"%.4u", {42}, "0042"},
  });
}

TEST(FormatText, Hexadecimal) {
  RunCases({
      {"%x", {255}, "FF"},
      {"%8x", {255}, "      FF"},
      {"%8X", {255}, "000000FF"},
      {"%08x", {255}, "000000FF"},
      {"%-8X|", {255}, "FF      |"},
      {"%+x", {255}, "+FF"},
      {"% X", {255}, " FF"},
      {"%+8X", {255}, "+00000FF"},
      {"%8.4X", {0xA}, "    000A"},
      {"%.4x", {0xA}, "000A"},
      {"%x", {Neg(-1)}, "FFFFFFFF"},
      {"%lx", {Neg(-1)}, "FFFFFFFFFFFFFFFF"},
      {"%x", {0x123456789ull}, "23456789"},
      {"%x", {0xabcdef}, "ABCDEF"},
      {"%X", {0}, "0"},
      {"%.0x|", {0}, "|"},
      {"%,x", {0x12345}, "12345"},
      {"%,8X", {0x12345}, "00012345"},
      // The two-digit field of a dump line, in both cases, below 256 and from it on.
      {"%02X %02x", {0x4D, 0xa}, "4D 0A"},
      {"%02X", {0}, "00"},
      {"%02X", {0x1F2}, "1F2"},
      {"%02X", {0x100000012ull}, "12"},
      {"%02X", {Neg(-2)}, "FFFFFFFE"},
      {"%02X|%02X", {0xAB}, "AB|00"},
      {"%02Xh", {7}, "07h"},
      {"%02d|%03X", {7, 7}, "07|007"},
  });
}

// 'p' reads all 64 bits without 'l', fills with zeros like 'X' and ignores both sign flags. A null
// pointer is the number 0 here and gets no placeholder text.
TEST(FormatText, Pointers) {
  RunCases({
      {"%p", {0x1234}, "1234"},
      {"%16p", {0x1234}, "0000000000001234"},
      {"%+p", {0x1234}, "1234"},
      {"% p", {0x1234}, "1234"},
      {"%-8p|", {0x1234}, "1234    |"},
      {"%p", {~0ull}, "FFFFFFFFFFFFFFFF"},
      {"%p", {0}, "0"},
  });
}

// With ',' the precision is ignored and the '0' flag fills with blanks: "%,08d" of 1234 gives "
// 1,234", and "%,.0d" of 0 still prints its digit.
TEST(FormatText, ThousandsGrouping) {
  RunCases({
      {"%,d", {1234567}, "1,234,567"},
      {"%,d", {123}, "123"},
      {"%,d", {1000}, "1,000"},
      {"%,d", {100000}, "100,000"},
      {"%,d", {999999}, "999,999"},
      {"%,d", {Neg(-1234)}, "-1,234"},
      {"%+,d", {1234}, "+1,234"},
      {"%,08d", {1234}, "   1,234"},
      {"%-,8d|", {1234}, "1,234   |"},
      {"%,.5d", {12}, "12"},
      {"%,.0d", {0}, "0"},
      {"%,ld", {0x8000000000000000ull}, "-9,223,372,036,854,775,808"},
      {"%,lu", {~0ull}, "18,446,744,073,709,551,615"},
  });
}

// A value without a table row prints its low 32 bits as eight hexadecimal digits. The whole 64-bit
// value must match: 0x800000000000000E is "Not Found", but the extra bit in 0xC00000000000000E
// makes it "0000000E". The error bit with code 0 has no row either. Flags such as ',' do not reach
// the digits.
TEST(FormatText, StatusTexts) {
  RunCases({
      {"%r", {0}, "Success"},
      {"%r", {4}, "Warning Buffer Too Small"},
      {"%r", {8}, "00000008"},
      {"%r", {0x123456789ull}, "23456789"},
      {"%r", {0x800000000000000Eull}, "Not Found"},
      {"%r", {0x8000000000000023ull}, "HTTP Error"},
      {"%r", {0x8000000000000024ull}, "00000024"},
      {"%r", {0x8000000000000000ull}, "00000000"},
      {"%r", {0xC00000000000000Eull}, "0000000E"},
      {"%r", {0x7FFFFFFFFFFFFFFFull}, "FFFFFFFF"},
      {"%12r|", {0x800000000000000Eull}, "   Not Found|"},
      {"%-12r|", {0x800000000000000Eull}, "Not Found   |"},
      {"%.3r", {0x800000000000000Eull}, "Not"},
      {"%+010r", {0}, "   Success"},
      {"%,r", {8}, "00000008"},
  });
}

TEST(FormatText, EveryStatusRow) {
  const char *const Warnings[] = {"Success",
                                  "Warning Unknown Glyph",
                                  "Warning Delete Failure",
                                  "Warning Write Failure",
                                  "Warning Buffer Too Small",
                                  "Warning Stale Data",
                                  "Warning File System",
                                  "Warning Reset Required"};
  const char *const Errors[] = {"Load Error",           "Invalid Parameter",  "Unsupported",
                                "Bad Buffer Size",      "Buffer Too Small",   "Not Ready",
                                "Device Error",         "Write Protected",    "Out of Resources",
                                "Volume Corrupt",       "Volume Full",        "No Media",
                                "Media changed",        "Not Found",          "Access Denied",
                                "No Response",          "No mapping",         "Time out",
                                "Not started",          "Already started",    "Aborted",
                                "ICMP Error",           "TFTP Error",         "Protocol Error",
                                "Incompatible Version", "Security Violation", "CRC Error",
                                "End of Media",         "Reserved (29)",      "Reserved (30)",
                                "End of File",          "Invalid Language",   "Compromised Data",
                                "IP Address Conflict",  "HTTP Error"};
  std::vector<Case> Cases;
  // The code is the index here, with 0 as "Success". Both loop bounds are written out and must
  // change together with the arrays.
  for (UINT64 K = 0; K < 8; K++) {
    Cases.push_back({"%r", {K}, Warnings[K]});
  }
  // Error codes start at 1, so code K is at index K - 1: code 14 reads Errors[13], "Not Found".
  for (UINT64 K = 1; K <= 35; K++) {
    Cases.push_back({"%r", {EFI_ERROR_BIT | K}, Errors[K - 1]});
  }
  RunCases(Cases);
}

TEST(FormatText, GuidTexts) {
  alignas(8) unsigned char Unaligned[24] = {};
  // Offset 3 from an address aligned to 8 is misaligned for every field of the GUID. The 16 bytes
  // end at offset 18, well inside the 24.
  std::memcpy(Unaligned + 3, &HobGuid, sizeof HobGuid);
  // These are 36 characters, so a width of 40 leaves four blanks. They stay blanks with the '0'
  // flag as well.
  const std::string Text = "609F29FE-8FA7-4C77-A6F8-186F7E74E803";
  RunCases({
      {"%g", {Slot(&HobGuid)}, Text},
      {"%g", {Slot(Unaligned + 3)}, Text},
      {"%g", {Slot(&ZeroGuid)}, "00000000-0000-0000-0000-000000000000"},
      {"%40g", {Slot(&HobGuid)}, Blanks(4) + Text},
      {"%-40g|", {Slot(&HobGuid)}, Text + Blanks(4) + "|"},
      {"%040g", {Slot(&HobGuid)}, Blanks(4) + Text},
      {"%.8g", {Slot(&HobGuid)}, "609F29FE"},
      {"%g", {0}, "<null guid>"},
      {"%12g|", {0}, " <null guid>|"},
      {"ENTRY(%g) %d", {Slot(&HobGuid), 5}, "ENTRY(" + Text + ") 5"},
  });
}

// The seconds are left out. Two digits, or four for the year, are a minimum, so larger values
// print in full and make the text longer. The usual form has 17 characters, which leaves three
// blanks at a width of 20.
TEST(FormatText, TimeTexts) {
  RunCases({
      {"%t", {Slot(&MarchTime)}, "03/05/2026  14:07"},
      {"%t", {Slot(&WideTime)}, "255/100/65535  123:07"},
      {"%t", {Slot(&EarlyTime)}, "01/02/0007  00:00"},
      {"%20t|", {Slot(&MarchTime)}, "   03/05/2026  14:07|"},
      {"%.5t", {Slot(&MarchTime)}, "03/05"},
      {"%t", {0}, "<null time>"},
  });
}

// The directives take their slots from left to right, whatever kind of value they read. Two GUIDs
// in one format show that the second rendering leaves the first intact. Without any slots both
// directives read zero, which 'a' turns into its placeholder.
TEST(FormatText, MixedMessageKeepsArgumentOrder) {
  RunCases({
      {"[QuorvelPei] %a %d %g %r %t %c %x\n",
       {Slot("FvNum"), Neg(-3), Slot(&HobGuid), 0x800000000000000Eull, Slot(&MarchTime), 'Z',
        0xBEEF},
       "[QuorvelPei] FvNum -3 609F29FE-8FA7-4C77-A6F8-186F7E74E803 Not Found 03/05/2026  14:07 Z "
       "BEEF\r\n"},
      {"%g|%g",
       {Slot(&HobGuid), Slot(&ZeroGuid)},
       "609F29FE-8FA7-4C77-A6F8-186F7E74E803|00000000-0000-0000-0000-000000000000"},
      {"%d %a", {}, "0 <null string>"},
  });
}

TEST(FormatText, Truncation) {
  const std::string Literal300(300, 'q');
  RunCases({
      {Literal300.c_str(), {}, std::string(254, 'q')},
      {"%d", {42}, "", 1},
      {"abc", {}, "a", 2},
      {"ab\n", {}, "ab\r", 4},
      {"%d", {123456}, "123", 4},
      {"%08d", {Neg(-5)}, "-00", 4},
      {"%,d", {1234567}, "1,2", 4},
      {"%g", {Slot(&HobGuid)}, "609F29FE-", 10},
      {"%10a|", {Slot("ab")}, Blanks(5), 6},
      {"%-10a|", {Slot("ab")}, "ab   ", 6},
      {"%300d", {7}, Blanks(254)},
      {"%.300d", {7}, std::string(254, '0')},
      {"%r", {0x800000000000000Eull}, "Not ", 5},
      {"%t", {Slot(&MarchTime)}, "03/05/2026 ", 12},
      // 37 characters plus the zero byte: exactly the size of a nested rendering.
      {"%g.", {Slot(&HobGuid)}, "609F29FE-8FA7-4C77-A6F8-186F7E74E803.", 38},
      {"%02X", {0xAB}, "A", 2},
      {"x%02X", {0xAB}, "xA", 3},
  });
}

// Every capacity cuts the same text: literal runs, line ends of each kind, padded fields and the
// nested renderings all stop at the bound and never write past it.
TEST(FormatText, EveryCapacityCutsTheSameText) {
  const char *Format = "[Pei] run of literals\nx\r\ny\rz|%-6a|%5d|%08X|%g|%t|%r|%.3a|%%\n\r%c\n";
  const std::vector<UINT64> Slots = {
      Slot("ab"),     Neg(-42), 0x1F2Eu, Slot(&HobGuid), Slot(&MarchTime), 0x800000000000000Eull,
      Slot("abcdef"), 'Q'};
  const std::string Whole = "[Pei] run of literals\r\nx\r\ny\rz|ab    |  -42|00001F2E|"
                            "609F29FE-8FA7-4C77-A6F8-186F7E74E803|03/05/2026  14:07|Not Found|abc|%"
                            "\r\nQ\r\n";
  // The whole text has to be right first, because the loop takes its expected texts from it. A
  // mismatch ends the test here instead of failing at nearly every size.
  ASSERT_EQ(Visible(FormatGuarded(255, Format, Slots).Text), Visible(Whole));
  // Size 0 is a rejected call, so the loop starts at 1, where the terminator alone fits.
  // Whole.size() + 1 is the exact fit, and the last size has one spare byte, which FormatGuarded
  // expects untouched.
  for (UINTN Size = 1; Size <= Whole.size() + 2; Size++) {
    SCOPED_TRACE(::testing::Message() << "size " << Size);
    const auto Out = FormatGuarded(Size, Format, Slots);
    // At the last size this asks for one character more than there is; substr then returns the
    // whole text.
    const std::string Expected = Whole.substr(0, Size - 1);
    EXPECT_EQ(Visible(Out.Text), Visible(Expected));
    EXPECT_EQ(Out.Result, Expected.size());
  }
}

TEST(FormatText, FillCharactersStopsAtTheEnd) {
  char Buffer[8];
  std::memset(Buffer, '.', sizeof Buffer);
  // The return value is the position after the last character written, so a count of zero or less
  // must return the start and write nothing. INT64_MIN is the count that has no positive
  // counterpart.
  EXPECT_EQ(FillCharacters(Buffer, Buffer + 4, 0, 'x'), Buffer);
  EXPECT_EQ(FillCharacters(Buffer, Buffer + 4, -1, 'x'), Buffer);
  EXPECT_EQ(FillCharacters(Buffer, Buffer + 4, INT64_MIN, 'x'), Buffer);
  EXPECT_EQ(std::string(Buffer, 8), "........");
  EXPECT_EQ(FillCharacters(Buffer, Buffer + 4, 2, 0x141), Buffer + 2);
  // Nine are asked for but two fit: the fill stops at the end pointer and returns it. A start that
  // is already at the end writes nothing.
  EXPECT_EQ(FillCharacters(Buffer + 2, Buffer + 4, 9, 'y'), Buffer + 4);
  EXPECT_EQ(FillCharacters(Buffer + 4, Buffer + 4, 1, 'z'), Buffer + 4);
  EXPECT_EQ(std::string(Buffer, 8), "AAyy....");
}

// A rejected call returns 0 and writes nothing, not even a terminator.
void ExpectRejected(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format) {
  // The vector stays empty, so the cursor begins and ends at the same address and holds no slots.
  std::vector<UINT64> None;
  EXPECT_EQ(FormatAsciiText(Buffer, BufferSize, Format, ArgumentCursor{None.data(), None.data()}),
            0u);
}

// A readable area of Length bytes that ends right at an inaccessible page, so any read past it
// faults.
class GuardedArea {
public:
  explicit GuardedArea(size_t Length) {
    const size_t Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Protection works on whole pages, so the length is rounded up and one page is added for the
    // guard. With pages of 4096 bytes, a length of 5000 gives 8192 + 4096 = 12288.
    Pages_ = (Length + Page - 1) / Page * Page + Page;
    void *Base = mmap(nullptr, Pages_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(Base, MAP_FAILED);
    Base_ = static_cast<char *>(Base);
    mprotect(Base_ + Pages_ - Page, Page, PROT_NONE);
    // Counting back from the guard page puts the last byte of the area directly before it. In the
    // example above the data starts at offset 8192 - 5000 = 3192, so it has no particular
    // alignment.
    Data_ = Base_ + Pages_ - Page - Length;
  }
  ~GuardedArea() { munmap(Base_, Pages_); }
  char *Data() const { return Data_; }

private:
  // This is the size of the mapping in bytes, guard page included, and munmap needs exactly that
  // value.
  size_t Pages_ = 0;
  char *Base_ = nullptr;
  char *Data_ = nullptr;
};

TEST(FormatText, BoundedAsciiLengthReadsNoFurther) {
  EXPECT_EQ(BoundedAsciiLength(nullptr), 0u);
  EXPECT_EQ(BoundedAsciiLength(""), 0u);
  EXPECT_EQ(BoundedAsciiLength("abc"), 3u);

  // The area has no zero byte, so the scan may read up to index TextLengthLimit and must stop
  // there. The result TextLengthLimit + 1 means "too long", and one read more would hit the guard
  // page.
  GuardedArea Unterminated(TextLengthLimit + 1);
  std::memset(Unterminated.Data(), 'a', TextLengthLimit + 1);
  EXPECT_EQ(BoundedAsciiLength(Unterminated.Data()), TextLengthLimit + 1);
  // Rejected without reading past the bound either.
  std::vector<char> Guarded(64, static_cast<char>(formattest::Canary));
  ExpectRejected(Guarded.data() + 16, 16, Unterminated.Data());
  for (char C : Guarded) {
    ASSERT_EQ(static_cast<unsigned char>(C), formattest::Canary);
  }
}

TEST(FormatText, RejectedCallsWriteNothing) {
  std::vector<char> Guarded(64, static_cast<char>(formattest::Canary));
  // The 16 bytes in use have 16 canary bytes before them and 32 after, so the loop at the end
  // notices stray writes on both sides as well as in the buffer.
  CHAR8 *Buffer = Guarded.data() + 16;
  ExpectRejected(nullptr, 16, "abc");
  ExpectRejected(Buffer, 16, nullptr);
  ExpectRejected(Buffer, 0, "abc");
  ExpectRejected(Buffer, TextLengthLimit + 1, "abc"); // claims more than it has: never touched
  ExpectRejected(Buffer, ~0ull, "abc");

  std::string TooLong(TextLengthLimit + 1, 'a');
  ExpectRejected(Buffer, 16, TooLong.c_str());
  for (char C : Guarded) {
    ASSERT_EQ(static_cast<unsigned char>(C), formattest::Canary);
  }
}

TEST(FormatText, LimitsAreInclusive) {
  // A format of exactly the limit is accepted, and so is a buffer of exactly the limit.
  const std::string Longest(TextLengthLimit, 'a');
  // Format and buffer are both at the limit, and the terminator takes one place, so the last 'a'
  // is cut.
  const auto Out = FormatGuarded(TextLengthLimit, Longest.c_str(), {});
  EXPECT_EQ(Out.Result, TextLengthLimit - 1);
  EXPECT_EQ(Out.Text, std::string(TextLengthLimit - 1, 'a'));

  // The limit on the format does not depend on the buffer: a small buffer shortens the text to 63
  // characters and does not cause a rejection.
  const auto Short = FormatGuarded(64, Longest.c_str(), {});
  EXPECT_EQ(Short.Result, 63u);
}

TEST(FormatText, NestedEntryFormatsDirectly) {
  char Buffer[38];
  // The arguments are passed directly here instead of through a slot array. The count of 13 is 8
  // digits, two bars, "ok" and 'z', without the terminator that the next check relies on.
  EXPECT_EQ(FormatAsciiTextArgs(Buffer, sizeof Buffer, "%08X|%a|%c", 0x1FFull, "ok", 'z'), 13u);
  EXPECT_STREQ(Buffer, "000001FF|ok|z");
}

} // namespace
