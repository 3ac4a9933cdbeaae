// The boot-progress record and its three-deep history in the upper CMOS bank. The index map is a
// persisted format: later boots and external readers depend on every index and encoding.
#pragma once

#include "progress/Cmos.h"

constexpr UINT8 CMOS_HISTORY_VALID = 0x98;
constexpr UINT8 CMOS_HISTORY_COUNT = 0x99;
constexpr UINTN PROGRESS_GROUP_COUNT = 4;
constexpr UINTN PROGRESS_GROUP_SLOTS = 9;

struct EntryRecord {
  UINT8 GuidPrefix[4];
  UINT8 Checksum;
};

extern const UINT8 ProgressSlotTable[PROGRESS_GROUP_COUNT * PROGRESS_GROUP_SLOTS];

VOID WriteEntryIdentity(const EntryRecord *Record);
VOID WriteEntryTime(const RtcStamp *Stamp);
VOID ClearEntryScratch();
VOID ResetProgressArea();
VOID RotateBootHistory();
