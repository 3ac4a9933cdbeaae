// CMOS index/data protocol and the RTC stamp: exact port traffic and the BCD conversion.
#include "CmosFixture.h"

#include "progress/Cmos.h"

namespace quorvel::test {
namespace {

using CmosAccessTest = ChipTest;

// The index must go out first, because the chip applies a data write to whatever index is latched
// at that moment.
TEST_F(CmosAccessTest, WriteIsIndexThenDataOnTheUpperBankPorts) {
  CmosWrite(0xA5, 7);
  EXPECT_EQ(Chip.Trace(), (Trace{PortAccess::Write(0x72, 0xA5), PortAccess::Write(0x73, 7)}));
  EXPECT_EQ(Chip.Peek(0xA5), 7);
}

TEST_F(CmosAccessTest, ReadIsIndexWriteThenOneDataReadYieldingTheByteUnchanged) {
  for (std::uint8_t Value : {0x00, 0x5C, 0x80, 0xFF}) {
    Chip.ClearTrace();
    // Poke sets the byte without going through the ports, so the trace holds just the two accesses
    // made by CmosRead.
    Chip.Poke(0x98, Value);
    EXPECT_EQ(CmosRead(0x98), Value);
    EXPECT_EQ(Chip.Trace(), (Trace{PortAccess::Write(0x72, 0x98), PortAccess::Read(0x73, Value)}));
  }
}

// The chip would still have 0xC0 latched after the first access, but the module does not rely on
// that. Three accesses to one index must show six port operations, so skipping a repeated index
// write would fail here.
TEST_F(CmosAccessTest, EveryAccessWritesItsIndexAnew) {
  CmosWrite(0xC0, 1);
  CmosWrite(0xC0, 2);
  EXPECT_EQ(CmosRead(0xC0), 2);
  Trace Expected;
  AppendCmosWrite(Expected, 0xC0, 1);
  AppendCmosWrite(Expected, 0xC0, 2);
  AppendCmosRead(Expected, 0xC0, 2);
  EXPECT_EQ(Chip.Trace(), Expected);
}

// Stores raw register bytes, bypassing the range checks in SetClock, so that readings which are
// not valid BCD can be planted too.
void PlantClock(sim::CmosRtc &Chip, std::uint8_t Month, std::uint8_t Day, std::uint8_t Hour,
                std::uint8_t Minute) {
  Chip.Poke(sim::kRtcMonth, Month);
  Chip.Poke(sim::kRtcDay, Day);
  Chip.Poke(sim::kRtcHours, Hour);
  Chip.Poke(sim::kRtcMinutes, Minute);
}

TEST_F(CmosAccessTest, StampReadsMonthDayHoursMinutesInEightAccessesWithNmiBitClear) {
  PlantClock(Chip, 0x12, 0x31, 0x23, 0x59);
  Chip.Poke(sim::kRtcSeconds, 0x42); // never read
  // The 0xEE filler differs from all four expected values, so a field that ReadRtcStamp left unset
  // would be noticed.
  RtcStamp Stamp{0xEE, 0xEE, 0xEE, 0xEE};
  ReadRtcStamp(&Stamp);
  EXPECT_EQ(Chip.Trace(), (Trace{PortAccess::Write(0x70, 8), PortAccess::Read(0x71, 0x12),
                                 PortAccess::Write(0x70, 7), PortAccess::Read(0x71, 0x31),
                                 PortAccess::Write(0x70, 4), PortAccess::Read(0x71, 0x23),
                                 PortAccess::Write(0x70, 2), PortAccess::Read(0x71, 0x59)}));
  EXPECT_EQ(Stamp.Month, 12);
  EXPECT_EQ(Stamp.Day, 31);
  EXPECT_EQ(Stamp.Hour, 23);
  EXPECT_EQ(Stamp.Minute, 59);
  EXPECT_FALSE(Chip.NmiMasked());
}

TEST_F(CmosAccessTest, StampConvertsEveryReadingByTheBcdRuleValidOrNot) {
  struct Case {
    std::uint8_t Raw;
    std::uint8_t Number;
  };
  // The rule is high nibble times ten plus low nibble, with no validation: 0x3B gives 3 * 10 + 11
  // = 41 and 0xA0 gives 100. The afternoon flag in 0x81 is not stripped; it simply counts as 8
  // tens.
  const Case Cases[] = {
      {0x59, 59}, {0x12, 12}, {0x00, 0},   {0x09, 9},  {0x10, 10},
      {0x99, 99}, {0x3B, 41}, {0xFF, 165}, {0x81, 81}, {0xA0, 100}, // 0x81: 12-hour, afternoon
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(::testing::Message() << "raw 0x" << std::hex << unsigned(C.Raw));
    // The same reading in every register, and a distinct one each time in the others, so each
    // field is shown to take its own register's conversion.
    for (int Field = 0; Field < 4; ++Field) {
      // The other registers hold 1 to 4 by position, which is why Other + 1 is expected below.
      // With 0x3B planted for field 2, the stamp must read 1, 2, 41, 4.
      std::uint8_t Raw[4] = {0x01, 0x02, 0x03, 0x04};
      Raw[Field] = C.Raw;
      PlantClock(Chip, Raw[0], Raw[1], Raw[2], Raw[3]);
      RtcStamp Stamp{};
      ReadRtcStamp(&Stamp);
      const std::uint8_t Got[4] = {Stamp.Month, Stamp.Day, Stamp.Hour, Stamp.Minute};
      for (int Other = 0; Other < 4; ++Other) {
        EXPECT_EQ(Got[Other], Other == Field ? C.Number : Other + 1) << "field " << Other;
      }
    }
  }
}

TEST_F(CmosAccessTest, StampFollowsTheChipClock) {
  Chip.SetClock({2024, 3, 15, 12, 30, 45});
  RtcStamp Stamp{};
  ReadRtcStamp(&Stamp);
  EXPECT_EQ(Stamp.Month, 3);
  EXPECT_EQ(Stamp.Day, 15);
  EXPECT_EQ(Stamp.Hour, 12);
  EXPECT_EQ(Stamp.Minute, 30);
}

// This is a plain TEST without the fixture, so no port bus is installed. Each register then reads
// 0xFF, which the BCD rule turns into 165 rather than an error.
TEST(CmosWithoutChip, AnUnwiredBusReadsAllOnes) {
  EXPECT_EQ(CmosRead(0x98), 0xFF);
  RtcStamp Stamp{};
  ReadRtcStamp(&Stamp);
  EXPECT_EQ(Stamp.Month, 165);
  EXPECT_EQ(Stamp.Minute, 165);
}

} // namespace
} // namespace quorvel::test
