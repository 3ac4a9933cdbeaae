// The progress record and boot history in the upper CMOS bank. Indices, their order of access
// and the encodings are read back by later boots and outside tools: do not reorder anything.
#include "progress/ProgressRecord.h"

namespace {

constexpr UINT8 CMOS_ENTRY_IDENTITY = 0xA0; // 0xA0..0xA4: GuidPrefix[0..3], Checksum
constexpr UINT8 CMOS_ENTRY_MONTH = 0xA5;
constexpr UINT8 CMOS_ENTRY_DAY_HOUR = 0xA6;
constexpr UINT8 CMOS_ENTRY_HOUR_MINUTE = 0xA7;
constexpr UINT8 CMOS_CURRENT_CARRIED = 0xCF;
constexpr UINT8 CMOS_SCRATCH_FIRST = 0xC0; // 0xC0..0xCE
constexpr UINT8 CMOS_SCRATCH_LAST = 0xCE;
constexpr UINT8 CMOS_SCRATCH_LOW_FIRST = 0x90; // 0x90, 0x91
constexpr UINT8 CMOS_SCRATCH_LOW_LAST = 0x91;
constexpr UINT8 HISTORY_FULL = 3;

VOID CmosWriteZeros(UINT8 First, UINT8 Last) {
  for (UINTN Index = First; Index <= Last; ++Index) {
    CmosWrite(static_cast<UINT8>(Index), 0);
  }
}

// One read of the source followed at once by one write of the target.
VOID CmosCopy(UINT8 Source, UINT8 Target) {
  CmosWrite(Target, CmosRead(Source));
}

} // namespace

// Position K is slot K % 9 of group K / 9. Slot 5 is the group's carried byte.
// Byte-aligned, as its bytes are read: the compiler would otherwise start it on 16 bytes.
alignas(1) const UINT8 ProgressSlotTable[PROGRESS_GROUP_COUNT * PROGRESS_GROUP_SLOTS] = {
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xCF, 0xA5, 0xA6, 0xA7, // group 0: current record
    0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xDF, 0xAD, 0xAE, 0xAF, // group 1: oldest history
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xEF, 0xB5, 0xB6, 0xB7, // group 2
    0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xFF, 0xBD, 0xBE, 0xBF, // group 3: most recent history
};

VOID WriteEntryIdentity(const EntryRecord *Record) {
  // The prefix and the checksum lie in the record as in CMOS: five bytes in a row.
  static_assert(sizeof(EntryRecord) == 5 && __builtin_offsetof(EntryRecord, Checksum) == 4);
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Record);
  for (UINTN Byte = 0; Byte < sizeof(EntryRecord); ++Byte) {
    CmosWrite(static_cast<UINT8>(CMOS_ENTRY_IDENTITY + Byte), Bytes[Byte]);
  }
}

VOID WriteEntryTime(const RtcStamp *Stamp) {
  // Read as 16 bits (0xA6 high, 0xA7 low): Day in 15..11, Hour in 10..6, Minute in 5..0.
  UINT8 DayHour = static_cast<UINT8>(Stamp->Day * 8 + ((Stamp->Hour >> 2) & 7));
  UINT8 HourMinute = static_cast<UINT8>(Stamp->Hour * 64 + Stamp->Minute);
  CmosWrite(CMOS_ENTRY_MONTH, Stamp->Month);
  CmosWrite(CMOS_ENTRY_DAY_HOUR, DayHour);
  CmosWrite(CMOS_ENTRY_HOUR_MINUTE, HourMinute);
}

VOID ClearEntryScratch() {
  CmosWriteZeros(CMOS_SCRATCH_FIRST, CMOS_SCRATCH_LAST);
  CmosWriteZeros(CMOS_SCRATCH_LOW_FIRST, CMOS_SCRATCH_LOW_LAST);
}

VOID ResetProgressArea() {
  static_assert(CMOS_HISTORY_COUNT == CMOS_HISTORY_VALID + 1);
  CmosWriteZeros(CMOS_HISTORY_VALID, CMOS_HISTORY_COUNT);
  CmosWriteZeros(CMOS_ENTRY_IDENTITY, CMOS_ENTRY_HOUR_MINUTE);
  CmosWrite(CMOS_CURRENT_CARRIED, 0);
  ClearEntryScratch();
}

VOID RotateBootHistory() {
  if (CmosRead(CMOS_HISTORY_VALID) == 0) {
    ResetProgressArea();
    CmosWrite(CMOS_HISTORY_VALID, 1);
    return;
  }

  UINT8 Count = CmosRead(CMOS_HISTORY_COUNT);
  UINTN Target;
  if (Count < HISTORY_FULL) {
    CmosWrite(CMOS_HISTORY_COUNT, static_cast<UINT8>(Count + 1));
    Target = Count + 1u;
  } else {
    // Full (a count above 3 included, and left as it is): drop group 1, move 2 and 3 down.
    for (UINTN Position = PROGRESS_GROUP_SLOTS; Position < 3 * PROGRESS_GROUP_SLOTS; ++Position) {
      CmosCopy(ProgressSlotTable[Position + PROGRESS_GROUP_SLOTS], ProgressSlotTable[Position]);
    }
    Target = HISTORY_FULL;
  }

  for (UINTN Slot = 0; Slot < PROGRESS_GROUP_SLOTS; ++Slot) {
    CmosCopy(ProgressSlotTable[Slot], ProgressSlotTable[Target * PROGRESS_GROUP_SLOTS + Slot]);
  }
}
