// CMOS and RTC register access. Every access is an index write followed by exactly one data
// access: nothing is cached, retried or read back, so the port traffic is the documented one.
#include "progress/Cmos.h"

#include "progress/PortIo.h"

namespace {

constexpr UINT8 RTC_REGISTER_MINUTES = 2;
constexpr UINT8 RTC_REGISTER_HOURS = 4;
constexpr UINT8 RTC_REGISTER_DAY = 7;
constexpr UINT8 RTC_REGISTER_MONTH = 8;

// The bare register number goes to the index port, so the NMI mask bit is always written as 0.
// The reading is taken as BCD whatever the clock's mode bits say; invalid BCD goes through the
// same rule, and the result stays within a byte (at most 15 * 10 + 15 = 165). Out of line: four
// calls cost less than four copies.
__attribute__((noinline)) UINT8 ReadRtcRegisterAsBcd(UINT8 Register) {
  PortWrite8(RTC_INDEX_PORT, Register);
  UINT8 Value = PortRead8(RTC_DATA_PORT);
  return static_cast<UINT8>((Value >> 4) * 10 + (Value & 0x0F));
}

} // namespace

UINT8 CmosRead(UINT8 Index) {
  PortWrite8(CMOS_UPPER_INDEX_PORT, Index);
  return PortRead8(CMOS_UPPER_DATA_PORT);
}

VOID CmosWrite(UINT8 Index, UINT8 Value) {
  PortWrite8(CMOS_UPPER_INDEX_PORT, Index);
  PortWrite8(CMOS_UPPER_DATA_PORT, Value);
}

VOID ReadRtcStamp(RtcStamp *Stamp) {
  // Register order 8, 7, 4, 2 is part of the observable port sequence.
  Stamp->Month = ReadRtcRegisterAsBcd(RTC_REGISTER_MONTH);
  Stamp->Day = ReadRtcRegisterAsBcd(RTC_REGISTER_DAY);
  Stamp->Hour = ReadRtcRegisterAsBcd(RTC_REGISTER_HOURS);
  Stamp->Minute = ReadRtcRegisterAsBcd(RTC_REGISTER_MINUTES);
}
