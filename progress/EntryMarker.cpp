// Marker scan and GUID parse over a bounded message text.
#include "progress/EntryMarker.h"

namespace {

const CHAR8 EntryMarker[] = ".ENTRY(";
const CHAR8 PeiCoreEntryMarker[] = "PEICORE.ENTRY(";

static_assert(sizeof(EntryMarker) - 1 == ENTRY_MARKER_LENGTH);
static_assert(sizeof(PeiCoreEntryMarker) - 1 == PEI_CORE_ENTRY_MARKER_LENGTH);

// A marker letter L matches C when C - L is 0 or 0x20 modulo 256, that is L or its lower-case
// form. Punctuation has no case and matches only itself.
BOOLEAN MarkerCharacterMatches(CHAR8 MarkerCharacter, CHAR8 TextCharacter) {
  const UINT8 Marker = static_cast<UINT8>(MarkerCharacter);
  const UINT8 Character = static_cast<UINT8>(TextCharacter);
  if (Marker >= 'A' && Marker <= 'Z') {
    return (static_cast<UINT8>(Character - Marker) & 0xDF) == 0;
  }
  return Character == Marker;
}

// Only start positions with the whole marker below Length are tried, so no attempt reads past
// the text.
BOOLEAN ContainsMarker(const CHAR8 *Text, UINTN Length, const CHAR8 *Marker, UINTN MarkerLength) {
  for (UINTN Start = 0; Start + MarkerLength <= Length; ++Start) {
    UINTN Matched = 0;
    while (Matched < MarkerLength &&
           MarkerCharacterMatches(Marker[Matched], Text[Start + Matched])) {
      ++Matched;
    }
    if (Matched == MarkerLength) {
      return true;
    }
  }
  return false;
}

// The value of the digit at Position, 0 for a non-digit or for a position at or past the closing
// bracket (which is never read through here).
UINT8 DigitAt(const CHAR8 *Text, UINTN Position, UINTN Close) {
  UINT8 Value = 0;
  if (Position < Close) {
    HexDigitValue(Text[Position], &Value);
  }
  return Value;
}

} // namespace

BOOLEAN ContainsEntryMarker(const CHAR8 *Text, UINTN Length) {
  return ContainsMarker(Text, Length, EntryMarker, ENTRY_MARKER_LENGTH);
}

BOOLEAN ContainsPeiCoreEntryMarker(const CHAR8 *Text, UINTN Length) {
  return ContainsMarker(Text, Length, PeiCoreEntryMarker, PEI_CORE_ENTRY_MARKER_LENGTH);
}

VOID ParseEntryGuid(const CHAR8 *Text, UINTN Length, EntryRecord *Record) {
  for (UINTN Index = 0; Index < sizeof(Record->GuidPrefix); ++Index) {
    Record->GuidPrefix[Index] = 0;
  }
  Record->Checksum = 0;

  for (UINTN Open = 0; Open + ENTRY_GUID_BRACKET_SPAN < Length; ++Open) {
    const UINTN Close = Open + ENTRY_GUID_BRACKET_SPAN;
    if (Text[Open] != '[' || Text[Close] != ']') {
      continue;
    }
    UINT8 Checksum = 0;
    UINTN Position = Open + 1;
    for (UINTN Pair = 0; Pair < 16; ++Pair) {
      const UINT8 High = DigitAt(Text, Position, Close);
      const UINT8 Low = DigitAt(Text, Position + 1, Close);
      const UINT8 Byte = static_cast<UINT8>(High * 16 + Low);
      Checksum = static_cast<UINT8>(Checksum + Byte);
      if (Pair < sizeof(Record->GuidPrefix)) {
        Record->GuidPrefix[Pair] = Byte;
      }
      Position += 2;
      if (Position < Close && Text[Position] == '-') {
        ++Position;
      }
    }
    Record->Checksum = Checksum;
    return;
  }
}

VOID HexDigitValue(CHAR8 Character, UINT8 *Value) {
  if (Character >= '0' && Character <= '9') {
    *Value = static_cast<UINT8>(Character - '0');
  } else if (Character >= 'A' && Character <= 'F') {
    *Value = static_cast<UINT8>(Character - 'A' + 10);
  } else if (Character >= 'a' && Character <= 'f') {
    *Value = static_cast<UINT8>(Character - 'a' + 10);
  }
}
