// FormatSlotCount against the slots the engine really takes: the slots are placed right before an
// inaccessible page, so the engine given one slot too few must fault exactly there, and given the
// count must not fault at all. Over a table of directive forms and a seeded random corpus.
#include "print/FormatText.h"
#include "tests/support/GuardPage.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using quorvel::test::FaultingAccess;
using quorvel::test::GuardedRegion;

// Slots of zero are safe for every directive (numbers, null pointers, width 0), so the text is
// short and the engine reaches the end of the format.
void *EngineFaultWith(const GuardedRegion &Region, const std::string &Format, UINTN Slots) {
  std::vector<CHAR8> Buffer(1 << 16);
  const UINT64 *First = Region.SlotsBeforeGuard(Slots);
  // The cursor's own bound lies far past the guard: only the engine's parse stops the reads.
  const ArgumentCursor Cursor{First, First + Slots + 64};
  UINTN Written = 0;
  void *Fault = FaultingAccess(
      [&] { Written = FormatAsciiText(Buffer.data(), Buffer.size(), Format.c_str(), Cursor); });
  if (Fault == nullptr) {
    EXPECT_LT(Written + 1, Buffer.size()) << "the text must fit, or slots go untaken";
  }
  return Fault;
}

void ExpectCountIsWhatTheEngineTakes(const std::string &Format) {
  static const GuardedRegion Region(4096);
  const UINTN Count = FormatSlotCount(Format.c_str());
  EXPECT_EQ(EngineFaultWith(Region, Format, Count), nullptr)
      << "the engine takes more than " << Count << " slots";
  if (Count > 0) {
    EXPECT_EQ(EngineFaultWith(Region, Format, Count - 1), Region.Top())
        << "the engine takes fewer than " << Count << " slots";
  }
}

TEST(FormatSlotCount, CountsEachDirectiveArgumentAndEachStar) {
  const struct {
    const char *Format;
    UINTN Slots;
  } Cases[] = {
      {"", 0},
      {"plain text\r\n", 0},
      {"%d", 1},
      {"%a%s%S%c%g%t%r%p%u%x%X%d", 12},
      {"%-08.3lx %+ld %,d % d %Lu", 5},
      {"%%", 0},
      {"%5%", 0},
      {"%*%", 1}, // the star takes its slot, '%' none
      {"%*.*a", 3},
      {"%*5d", 2}, // a star later replaced by digits has still taken its slot
      {"%.*.*d", 3},
      {"%y %i %#x %b", 0}, // not directives: printed as themselves
      {"%\n%d", 1},        // a line end inside a directive takes nothing
      {"%\n\r%d%\r%d", 2},
      {"%llLd", 1},
      {"%ll%LLd", 0}, // '%' is the directive: "LLd" is literal text
      {"abc%", 0},
      {"abc%5", 0}, // the format ends inside the directive
      {"abc%*", 1},
      {"%.*", 1},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Format);
    EXPECT_EQ(FormatSlotCount(Case.Format), Case.Slots);
    ExpectCountIsWhatTheEngineTakes(Case.Format);
  }
}

TEST(FormatSlotCount, NullAndOverlongFormatsTakeNothing) {
  EXPECT_EQ(FormatSlotCount(nullptr), 0u);
  std::string AtLimit(TextLengthLimit, '-');
  AtLimit.replace(0, 4, "%d%a");
  AtLimit.replace(AtLimit.size() - 2, 2, "%g");
  EXPECT_EQ(FormatSlotCount(AtLimit.c_str()), 3u);
  // One character more and the engine rejects the format, taking no slot.
  const std::string Overlong = AtLimit + "-";
  EXPECT_EQ(FormatSlotCount(Overlong.c_str()), 0u);
}

TEST(FormatSlotCount, IndependentOfTheBufferTheTextWouldFit) {
  // A 255-byte buffer cuts this text before %d: the engine takes 1 slot there, the count is 2.
  const std::string Format = std::string(300, 'x') + "%a%d";
  EXPECT_EQ(FormatSlotCount(Format.c_str()), 2u);
  ExpectCountIsWhatTheEngineTakes(Format);
}

// Formats from every piece of the directive language in any order: flags, length letters, digit
// runs, stars, precisions, every directive character, characters that are not directives, line
// ends after '%' and formats that end inside a directive.
std::string RandomFormat(std::mt19937_64 &Random) {
  static const std::string Inside[] = {"-", "+", " ", ",", ".", "l", "L", "0", "*", "7", "12"};
  static const std::string Directives = "dxXupcasSgtr%yi#\n\rZ";
  static const std::string Literals = "ab -[]()\n\r.";
  std::string Format;
  const int Elements = static_cast<int>(Random() % 12);
  for (int E = 0; E < Elements; E++) {
    if (Random() % 3 == 0) {
      Format += Literals[Random() % Literals.size()];
      continue;
    }
    Format += '%';
    for (int I = static_cast<int>(Random() % 5); I > 0; I--) {
      const std::string &Piece = Inside[Random() % std::size(Inside)];
      // Digit runs stay short, so widths and precisions stay small and the text fits.
      if (Piece[0] < '1' || Piece[0] > '9' || Format.back() < '0' || Format.back() > '9') {
        Format += Piece;
      }
    }
    if (E + 1 == Elements && Random() % 4 == 0) {
      break; // ends inside the directive
    }
    Format += Directives[Random() % Directives.size()];
  }
  return Format;
}

TEST(FormatSlotCount, SeededCorpusMatchesTheEngine) {
  std::mt19937_64 Random(0x5107C0117ull);
  for (int Case = 0; Case < 3000; Case++) {
    const std::string Format = RandomFormat(Random);
    SCOPED_TRACE("case " + std::to_string(Case) + ": \"" + Format + "\"");
    ExpectCountIsWhatTheEngineTakes(Format);
    if (HasFailure()) {
      break;
    }
  }
}

} // namespace
