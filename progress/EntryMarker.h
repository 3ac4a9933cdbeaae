// Recognising module-entry announcements in a formatted message.
//
// Contract for every function taking (Text, Length): only Text[0] .. Text[Length - 1] are read,
// so the text needs no terminating zero and a marker or bracket must lie wholly within Length
// characters. Marker letters match in either case; '.' and '(' match only themselves.
#pragma once

#include "progress/ProgressRecord.h"

// ".ENTRY(" and "PEICORE.ENTRY(", without their zero bytes.
constexpr UINTN ENTRY_MARKER_LENGTH = 7;
constexpr UINTN PEI_CORE_ENTRY_MARKER_LENGTH = 14;
// From '[' to its ']': 32 digits and four dashes lie between them.
constexpr UINTN ENTRY_GUID_BRACKET_SPAN = 37;

BOOLEAN ContainsEntryMarker(const CHAR8 *Text, UINTN Length);
BOOLEAN ContainsPeiCoreEntryMarker(const CHAR8 *Text, UINTN Length);

// Whether Text[Close], a '(' with ENTRY_MARKER_LENGTH - 1 characters before it, ends ".ENTRY(".
BOOLEAN EntryMarkerEndsAt(const CHAR8 *Text, UINTN Close);

// Fills Record from the first '[' whose ']' stands 37 positions later. Without such a pair the
// record is all zero (prefix 0, 0, 0, 0, checksum 0). A digit position holding anything but a
// hexadecimal digit counts as 0; nothing beyond the closing bracket is read.
VOID ParseEntryGuid(const CHAR8 *Text, UINTN Length, EntryRecord *Record);

// Stores the value of a hexadecimal digit (either case); any other character stores nothing.
VOID HexDigitValue(CHAR8 Character, UINT8 *Value);
