// Recognising module-entry announcements in a formatted message.
#pragma once

#include "progress/ProgressRecord.h"

BOOLEAN ContainsEntryMarker(const CHAR8 *Text, UINTN Length);
BOOLEAN ContainsPeiCoreEntryMarker(const CHAR8 *Text, UINTN Length);
VOID ParseEntryGuid(const CHAR8 *Text, UINTN Length, EntryRecord *Record);
VOID HexDigitValue(CHAR8 Character, UINT8 *Value);
