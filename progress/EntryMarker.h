// Recognising module-entry announcements in a formatted message.
//
// Contract for every function taking (Text, Length): only Text[0] .. Text[Length - 1] are read,
// so the text needs no terminating zero and a marker or bracket must lie wholly within Length
// characters. Marker letters match in either case; '.' and '(' match only themselves.
#pragma once

#include "progress/ProgressRecord.h"

// ".ENTRY(" and "PEICORE.ENTRY(", without their zero bytes.
constexpr CHAR8 ENTRY_MARKER[] = ".ENTRY(";
constexpr UINTN ENTRY_MARKER_LENGTH = 7;
constexpr UINTN PEI_CORE_ENTRY_MARKER_LENGTH = 14;
// From '[' to its ']': 32 digits and four dashes lie between them.
constexpr UINTN ENTRY_GUID_BRACKET_SPAN = 37;

BOOLEAN ContainsEntryMarker(const CHAR8 *Text, UINTN Length);
BOOLEAN ContainsPeiCoreEntryMarker(const CHAR8 *Text, UINTN Length);

// A marker letter matches itself and its lower-case form; '.' and '(' only themselves.
constexpr BOOLEAN MarkerCharacterMatches(CHAR8 MarkerCharacter, CHAR8 TextCharacter) {
  const UINT8 Difference = static_cast<UINT8>(TextCharacter - MarkerCharacter);
  // The markers hold only upper-case letters, '.' and '(': a marker letter is one from 'A' on.
  return Difference == 0 || (Difference == 0x20 && static_cast<UINT8>(MarkerCharacter) >= 'A');
}

// Whether Text[Close], a '(' with ENTRY_MARKER_LENGTH - 1 characters before it, ends ".ENTRY(".
constexpr BOOLEAN EntryMarkerEndsAt(const CHAR8 *Text, UINTN Close) {
  const CHAR8 *Start = Text + Close + 1 - ENTRY_MARKER_LENGTH;
  for (UINTN Index = 0; Index + 1 < ENTRY_MARKER_LENGTH; ++Index) {
    if (!MarkerCharacterMatches(ENTRY_MARKER[Index], Start[Index])) {
      return false;
    }
  }
  return true;
}

// Fills Record from the first '[' whose ']' stands 37 positions later. Without such a pair the
// record is all zero (prefix 0, 0, 0, 0, checksum 0). A digit position holding anything but a
// hexadecimal digit counts as 0; nothing beyond the closing bracket is read.
VOID ParseEntryGuid(const CHAR8 *Text, UINTN Length, EntryRecord *Record);

// Stores the value of a hexadecimal digit (either case); any other character stores nothing.
VOID HexDigitValue(CHAR8 Character, UINT8 *Value);
