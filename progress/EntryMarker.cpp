// Marker scan and GUID parse over a bounded message text.
#include "progress/EntryMarker.h"

namespace {

constexpr const CHAR8 *EntryMarker = ENTRY_MARKER;
constexpr CHAR8 PeiCoreEntryMarker[] = "PEICORE.ENTRY(";

static_assert(sizeof(ENTRY_MARKER) - 1 == ENTRY_MARKER_LENGTH);
static_assert(sizeof(PeiCoreEntryMarker) - 1 == PEI_CORE_ENTRY_MARKER_LENGTH);
static_assert(EntryMarker[ENTRY_MARKER_LENGTH - 1] == '(' &&
              PeiCoreEntryMarker[PEI_CORE_ENTRY_MARKER_LENGTH - 1] == '(');

// Eight text bytes as one word, at any alignment: a single load (no library call is made for a
// copy of constant size 8).
__attribute__((always_inline)) inline UINT64 LoadWord(const CHAR8 *Text) {
  UINT64 Word;
  __builtin_memcpy(&Word, Text, sizeof Word);
  return Word;
}

// Both markers end in '(', the rarest of their characters in a message: the scan looks for it and
// compares the rest of the marker backwards only where it stands. Close is a position below
// Length holding '(' with the whole marker's room before it.
BOOLEAN MarkerEndsAt(const CHAR8 *Text, UINTN Close, const CHAR8 *Marker, UINTN MarkerLength) {
  const CHAR8 *Start = Text + Close + 1 - MarkerLength;
  for (UINTN Index = 0; Index + 1 < MarkerLength; ++Index) {
    if (!MarkerCharacterMatches(Marker[Index], Start[Index])) {
      return false;
    }
  }
  return true;
}

// Whether a word holds a '(' byte: a zero byte of Word ^ "((((((((", by the classic test for a
// zero byte in a word (exact for whether there is one).
constexpr UINT64 OneInEachByte = 0x0101010101010101ull;

__attribute__((always_inline)) inline UINT64 ParenthesisBytes(UINT64 Word) {
  const UINT64 Marked = Word ^ (OneInEachByte * '(');
  return (Marked - OneInEachByte) & ~Marked & (OneInEachByte << 7);
}

// Whether one of the eight positions from Start whose bit Hits marks holds a '(' that ends the
// marker. A bit of ParenthesisBytes is exact below its word's first '(' and may be set above it,
// so each is checked against the text.
BOOLEAN MarkerEndsInWord(const CHAR8 *Text, UINTN Start, UINT64 Hits, const CHAR8 *Marker,
                         UINTN MarkerLength) {
  for (; Hits != 0; Hits &= Hits - 1) {
    const UINTN Index = Start + static_cast<UINTN>(__builtin_ctzll(Hits)) / 8;
    if (Text[Index] == '(' && MarkerEndsAt(Text, Index, Marker, MarkerLength)) {
      return true;
    }
  }
  return false;
}

// The same matches as trying every start position with the whole marker below Length: a marker
// starting at S ends at S + MarkerLength - 1, so the positions of '(' from MarkerLength - 1 up to
// Length - 1 are the candidates, eight at a time. A word is read only while all its bytes lie
// below Length; for the last few positions every one below Length is a candidate, checked byte by
// byte, so nothing at or past Length is read.
BOOLEAN ContainsMarker(const CHAR8 *Text, UINTN Length, const CHAR8 *Marker, UINTN MarkerLength) {
  for (UINTN Position = MarkerLength - 1; Position < Length; Position += 8) {
    UINT64 Hits;
    if (Position + 8 <= Length) {
      Hits = ParenthesisBytes(LoadWord(Text + Position));
    } else {
      Hits = (OneInEachByte << 7) >> (8 * (Position + 8 - Length));
    }
    if (MarkerEndsInWord(Text, Position, Hits, Marker, MarkerLength)) {
      return true;
    }
  }
  return false;
}

// The value of a hexadecimal digit (either case), 0 for any other character; as HexDigitValue,
// inline in the digit loop.
inline UINT8 HexValueOrZero(CHAR8 Character) {
  UINT8 Digit = static_cast<UINT8>(Character - '0');
  if (Digit <= 9) {
    return Digit;
  }
  // Setting bit 5 maps 'A' to 'F' onto 'a' to 'f', and no other byte into that range.
  Digit = static_cast<UINT8>((Character | 0x20) - 'a');
  return Digit <= 5 ? static_cast<UINT8>(Digit + 10) : 0;
}

// The value of the digit at Position, 0 for a non-digit or for a position at or past the closing
// bracket (which is never read through here).
inline UINT8 DigitAt(const CHAR8 *Text, UINTN Position, UINTN Close) {
  return Position < Close ? HexValueOrZero(Text[Position]) : 0;
}

} // namespace

BOOLEAN ContainsEntryMarker(const CHAR8 *Text, UINTN Length) {
  return ContainsMarker(Text, Length, EntryMarker, ENTRY_MARKER_LENGTH);
}

BOOLEAN ContainsPeiCoreEntryMarker(const CHAR8 *Text, UINTN Length) {
  return ContainsMarker(Text, Length, PeiCoreEntryMarker, PEI_CORE_ENTRY_MARKER_LENGTH);
}

VOID ParseEntryGuid(const CHAR8 *Text, UINTN Length, EntryRecord *Record) {
  *Record = EntryRecord{};

  for (UINTN Open = 0; Open + ENTRY_GUID_BRACKET_SPAN < Length; ++Open) {
    const UINTN Close = Open + ENTRY_GUID_BRACKET_SPAN;
    if (Text[Open] != '[' || Text[Close] != ']') {
      continue;
    }
    // The 32 digits a pair at a time; a dash may follow each pair. While a pair's two digits and
    // the byte after them lie before the closing bracket, none of the three needs the bound: only
    // the pairs after those (the last one in a GUID's own form) are read through DigitAt.
    UINT8 Checksum = 0;
    UINTN Position = Open + 1;
    for (UINTN Pair = 0; Pair < 16; ++Pair) {
      UINT8 Byte;
      if (Position + 2 < Close) {
        Byte = static_cast<UINT8>(HexValueOrZero(Text[Position]) * 16 +
                                  HexValueOrZero(Text[Position + 1]));
        Position += Text[Position + 2] == '-' ? 3 : 2;
      } else {
        Byte = static_cast<UINT8>(DigitAt(Text, Position, Close) * 16 +
                                  DigitAt(Text, Position + 1, Close));
        Position += 2;
        if (Position < Close && Text[Position] == '-') {
          ++Position;
        }
      }
      Checksum = static_cast<UINT8>(Checksum + Byte);
      if (Pair < sizeof(Record->GuidPrefix)) {
        Record->GuidPrefix[Pair] = Byte;
      }
    }
    Record->Checksum = Checksum;
    return;
  }
}

VOID HexDigitValue(CHAR8 Character, UINT8 *Value) {
  UINT8 Digit = static_cast<UINT8>(Character - '0');
  if (Digit > 9) {
    // Setting bit 5 maps 'A' to 'F' onto 'a' to 'f', and no other byte into that range.
    Digit = static_cast<UINT8>((Character | 0x20) - 'a');
    if (Digit > 5) {
      return;
    }
    Digit = static_cast<UINT8>(Digit + 10);
  }
  *Value = Digit;
}
