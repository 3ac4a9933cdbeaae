// CMOS and RTC register access through ports 0x70..0x73.
#pragma once

#include "base/Base.h"

constexpr UINT16 RTC_INDEX_PORT = 0x70;
constexpr UINT16 RTC_DATA_PORT = 0x71;
constexpr UINT16 CMOS_UPPER_INDEX_PORT = 0x72;
constexpr UINT16 CMOS_UPPER_DATA_PORT = 0x73;

// Plain binary numbers, already decoded from the clock's BCD: a minutes register of 0x59 is stored
// as 5 * 10 + 9 = 59.
struct RtcStamp {
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
};

UINT8 CmosRead(UINT8 Index);
VOID CmosWrite(UINT8 Index, UINT8 Value);
VOID ReadRtcStamp(RtcStamp *Stamp);
