// The progress record, the scratch clear, the reset and the boot-history rotation, checked as
// exact port traffic and as whole-CMOS contents before and after.
#include "CmosFixture.h"

#include "progress/ProgressRecord.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include <unistd.h>

namespace quorvel::test {
namespace {

using Contents = std::array<std::uint8_t, sim::kCmosSize>;

// The persisted map, written out independently of the module's table.
constexpr std::uint8_t kGroups[4][9] = {
    {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xCF, 0xA5, 0xA6, 0xA7},
    {0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xDF, 0xAD, 0xAE, 0xAF},
    {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xEF, 0xB5, 0xB6, 0xB7},
    {0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xFF, 0xBD, 0xBE, 0xBF},
};
// Fifteen bytes from 0xC0 to 0xCE, then 0x90 and 0x91, make seventeen. 0xCF is left out on
// purpose: it is slot 5 of group 0 and has to outlive the scratch clear.
constexpr std::initializer_list<std::uint8_t> kScratchOrder = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5,
                                                               0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB,
                                                               0xCC, 0xCD, 0xCE, 0x90, 0x91};

// Runs the module against a chip filled with a recognisable pattern. Tests build the expected
// trace and the expected contents side by side, then compare both, so a wrong order shows in the
// trace and a stray write in the contents.
class ProgressTest : public ChipTest {
protected:
  // Every byte distinct-ish, then each group slot tagged with its group and slot (group G slot
  // S holds 0x10 * (G + 1) + S), so any misplaced copy shows.
  void FillPattern(std::uint8_t Valid, std::uint8_t Count) {
    // The multiplier is odd, so the low byte of Index * 37 + 11 differs for all 256 indexes.
    for (std::size_t Index = 0; Index < sim::kCmosSize; ++Index) {
      Chip.Poke(static_cast<std::uint8_t>(Index), static_cast<std::uint8_t>(Index * 37 + 11));
    }
    // The tags must go in after the general fill, which would otherwise overwrite them. Group 2
    // slot 5, index 0xEF, ends up holding 0x35, for example.
    for (int Group = 0; Group < 4; ++Group) {
      for (int Slot = 0; Slot < 9; ++Slot) {
        Chip.Poke(kGroups[Group][Slot], static_cast<std::uint8_t>(0x10 * (Group + 1) + Slot));
      }
    }
    Chip.Poke(0x98, Valid);
    Chip.Poke(0x99, Count);
    // Clearing last makes the trace start with the routine under test, also when a test calls this
    // again inside a loop.
    Chip.ClearTrace();
  }

  // Expected traffic and contents for copying group From into group To, as the rotation does.
  static void CopyGroup(Trace &Expected, Contents &After, int From, int To) {
    for (int Slot = 0; Slot < 9; ++Slot) {
      // The value comes from After, not from the chip, so copies predicted one after another build
      // on each other. Calls must therefore be made in the order the rotation uses: predicting 3
      // to 2 before 2 to 1 would put group 3 into group 1.
      std::uint8_t Value = After[kGroups[From][Slot]];
      AppendCmosRead(Expected, kGroups[From][Slot], Value);
      AppendCmosWrite(Expected, kGroups[To][Slot], Value);
      After[kGroups[To][Slot]] = Value;
    }
  }
};

// The module's table is flat, with nine slots per group. Position 13 is group 1, slot 4, which is
// 0xAC.
TEST(ProgressSlotTable, IsThePersistedMapInSlotOrder) {
  for (int Position = 0; Position < 36; ++Position) {
    EXPECT_EQ(ProgressSlotTable[Position], kGroups[Position / 9][Position % 9]) << Position;
  }
}

TEST_F(ProgressTest, IdentityWritesPrefixThenChecksumToA0ThroughA4) {
  // The checksum is written exactly as the record supplies it. The trace also shows that this step
  // leaves the time slots and the carried byte 0xCF alone.
  const EntryRecord Record{{0x60, 0x9F, 0x29, 0xFE}, 0x88};
  WriteEntryIdentity(&Record);
  Trace Expected;
  AppendCmosWrite(Expected, 0xA0, 0x60);
  AppendCmosWrite(Expected, 0xA1, 0x9F);
  AppendCmosWrite(Expected, 0xA2, 0x29);
  AppendCmosWrite(Expected, 0xA3, 0xFE);
  AppendCmosWrite(Expected, 0xA4, 0x88);
  EXPECT_EQ(Chip.Trace(), Expected);
}

TEST_F(ProgressTest, TimeWritesMonthAndPackedDayHourMinute) {
  struct Case {
    RtcStamp Stamp;
    std::uint8_t Slot7;
    std::uint8_t Slot8;
  };
  // Day, hour and minute form one 16-bit value, day << 11 | hour << 6 | minute, stored high byte
  // first. For day 15 at 12:30 the high byte is 120 + 3 = 0x7B and the low byte is 0x1E. The parts
  // are ORed, not added: with 165 in each field the high byte is 40 | 41 = 41, where a sum would
  // give 81.
  const Case Cases[] = {
      {{12, 31, 23, 59}, 0xFD, 0xFB},  {{3, 15, 12, 30}, 0x7B, 0x1E},
      {{1, 1, 0, 0}, 0x08, 0x00},      {{1, 31, 31, 63}, 0xFF, 0xFF}, // the 16-bit field limits
      {{165, 165, 165, 165}, 41, 229}, // invalid-BCD readings wrap modulo 256
  };
  for (const Case &C : Cases) {
    Chip.ClearTrace();
    WriteEntryTime(&C.Stamp);
    Trace Expected;
    AppendCmosWrite(Expected, 0xA5, C.Stamp.Month);
    AppendCmosWrite(Expected, 0xA6, C.Slot7);
    AppendCmosWrite(Expected, 0xA7, C.Slot8);
    EXPECT_EQ(Chip.Trace(), Expected)
        << "day " << int(C.Stamp.Day) << " " << int(C.Stamp.Hour) << ":" << int(C.Stamp.Minute);
  }
}

TEST_F(ProgressTest, ScratchClearWritesSeventeenZerosInOrder) {
  ClearEntryScratch();
  Trace Expected;
  AppendCmosZeros(Expected, kScratchOrder);
  EXPECT_EQ(Chip.Trace(), Expected);
}

TEST_F(ProgressTest, ResetWritesTwentyEightZerosInOrder) {
  ResetProgressArea();
  Trace Expected;
  // These eleven bytes plus the seventeen scratch bytes make 28. Unlike the scratch clear, the
  // reset does zero 0xCF; groups 1 to 3 are not touched.
  AppendCmosZeros(Expected, {0x98, 0x99, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xCF});
  AppendCmosZeros(Expected, kScratchOrder);
  EXPECT_EQ(Chip.Trace(), Expected);
  EXPECT_EQ(CountWrites(Chip.Trace(), 0x73), 28u);
}

TEST_F(ProgressTest, RotationOfAnUninitialisedAreaResetsAndMarksItWithoutCopying) {
  FillPattern(0, 2);
  Contents After = Chip.Contents();
  Trace Expected;
  AppendCmosRead(Expected, 0x98, 0);
  AppendCmosZeros(Expected, {0x98, 0x99, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xCF});
  AppendCmosZeros(Expected, kScratchOrder);
  // The marker at 0x98 is zeroed first and set to 1 last. If a boot stops in between, the next
  // rotation still finds 0 and resets again.
  AppendCmosWrite(Expected, 0x98, 1);
  for (std::uint8_t Index : {0x99, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xCF}) {
    After[Index] = 0;
  }
  for (std::uint8_t Index : kScratchOrder) {
    After[Index] = 0;
  }
  After[0x98] = 1;

  RotateBootHistory();

  EXPECT_EQ(Chip.Trace(), Expected); // 0x99 is not read
  // 28 zeros and the final marker make 29 data writes. With their index writes that is 58
  // accesses, which leaves two for the single read of 0x98.
  EXPECT_EQ(CountWrites(Chip.Trace(), 0x73), 29u);
  EXPECT_EQ(Chip.Trace().size() - 2 * 29, 2u); // one read: its index write and data read
  EXPECT_EQ(Chip.Contents(), After);           // groups 1..3 and their carried bytes kept
}

TEST_F(ProgressTest, RotationBelowFullAppendsGroupZeroAndCountsIt) {
  // (HistoryValid, HistoryCount): any non-zero HistoryValid means initialised.
  const std::pair<std::uint8_t, std::uint8_t> Cases[] = {{1, 0}, {1, 1}, {1, 2}, {0x80, 2}};
  for (auto [Valid, Count] : Cases) {
    SCOPED_TRACE(::testing::Message() << "valid " << int(Valid) << " count " << int(Count));
    FillPattern(Valid, Count);
    Contents After = Chip.Contents();
    Trace Expected;
    AppendCmosRead(Expected, 0x98, Valid);
    AppendCmosRead(Expected, 0x99, Count);
    // The raised count is stored before the copy, and it is also the number of the target group.
    // With a count of 1, the rotation writes 2 to 0x99 and then copies group 0 into group 2.
    AppendCmosWrite(Expected, 0x99, static_cast<std::uint8_t>(Count + 1));
    After[0x99] = static_cast<std::uint8_t>(Count + 1);
    CopyGroup(Expected, After, 0, Count + 1);

    RotateBootHistory();

    EXPECT_EQ(Chip.Trace(), Expected);
    EXPECT_EQ(Chip.Contents(), After);
  }
}

TEST_F(ProgressTest, RotationWhenFullShiftsDownThenStoresGroupZeroAsGroupThree) {
  // Any count of 3 or more means full. 0x80 and 0xFF are included because they would look
  // negative, and so below 3, if the byte were compared as signed.
  for (std::uint8_t Count : {3, 4, 0x80, 0xFF}) {
    SCOPED_TRACE(::testing::Message() << "count " << int(Count));
    FillPattern(1, Count);
    Contents After = Chip.Contents();
    Trace Expected;
    AppendCmosRead(Expected, 0x98, 1);
    AppendCmosRead(Expected, 0x99, Count);
    // Group 1, the oldest, is dropped, and each group must be copied on before it is overwritten.
    // Afterwards slot 0 of groups 1, 2 and 3 holds 0x30, 0x40 and 0x10. Group 0 keeps its own
    // bytes until a new record replaces them.
    CopyGroup(Expected, After, 2, 1);
    CopyGroup(Expected, After, 3, 2);
    CopyGroup(Expected, After, 0, 3);

    RotateBootHistory();

    EXPECT_EQ(Chip.Trace(), Expected); // 18 copies, then 9; HistoryCount never written
    EXPECT_EQ(Chip.Contents(), After);
    EXPECT_EQ(Chip.Peek(0x99), Count);
  }
}

TEST_F(ProgressTest, RotationOnACmosReadingAllOnesCountsAsInitialisedAndFull) {
  // With every byte alike the contents cannot reveal a wrong copy, so the trace carries this test.
  // 0xFF is non-zero, hence initialised, and not below 3, hence full.
  Chip.Fill(0xFF);
  Contents After = Chip.Contents();
  Trace Expected;
  AppendCmosRead(Expected, 0x98, 0xFF);
  AppendCmosRead(Expected, 0x99, 0xFF);
  CopyGroup(Expected, After, 2, 1);
  CopyGroup(Expected, After, 3, 2);
  CopyGroup(Expected, After, 0, 3);

  RotateBootHistory();

  EXPECT_EQ(Chip.Trace(), Expected);
  EXPECT_EQ(Chip.Peek(0x98), 0xFF);
  EXPECT_EQ(Chip.Peek(0x99), 0xFF);
}

// An entry record as the channel writes one after the optional rotation.
void RecordEntry(const EntryRecord &Record) {
  // These calls overwrite group 0 apart from 0xCF, so a rotation has to come before them or the
  // previous record is lost.
  WriteEntryIdentity(&Record);
  RtcStamp Stamp{};
  ReadRtcStamp(&Stamp);
  WriteEntryTime(&Stamp);
  ClearEntryScratch();
}

TEST_F(ProgressTest, CarriedByteTravelsWithItsGroupAndSurvivesTheNextRecord) {
  FillPattern(1, 0);
  Chip.Poke(0xCF, 0x5A);
  // A count of 0 sends group 0 to group 1, and slot 5 takes the byte from 0xCF to 0xDF. The
  // original stays in place, because neither the rotation nor the new record writes 0xCF here.
  RotateBootHistory();
  EXPECT_EQ(Chip.Peek(0xDF), 0x5A);
  RecordEntry({{1, 2, 3, 4}, 0x88});
  EXPECT_EQ(Chip.Peek(0xCF), 0x5A);
  EXPECT_EQ(Chip.Peek(0xDF), 0x5A);
}

// Boots through a saved CMOS image, as a battery keeps it: records 1..5 each become group 0,
// and the history holds the three before the last, oldest first.
TEST(ProgressHistory, SurvivesBootsThroughTheImageOldestFirst) {
  const std::filesystem::path Image = std::filesystem::temp_directory_path() /
                                      ("quorvel-progress-" + std::to_string(getpid()) + ".cmos");
  auto GroupPrefix = [](const sim::CmosRtc &Chip, int Group) {
    return Chip.Peek(kGroups[Group][0]);
  };
  for (std::uint8_t Boot = 1; Boot <= 5; ++Boot) {
    // A new chip for each boot means that state passes from one boot to the next through the image
    // file alone. On the first boot nothing is loaded, so 0x98 is zero and the rotation takes the
    // reset path.
    sim::CmosRtc Chip;
    if (Boot > 1) {
      Chip.LoadImage(Image);
    }
    // The image does not restore the clock registers, so each boot sets its own date. Boot 4 runs
    // on day 14 of month 4, which the last checks look for.
    Chip.SetClock({2024, Boot, static_cast<std::uint8_t>(10 + Boot), 8, 0, 0});
    sim::ScopedPortBus Bus(Chip);
    RotateBootHistory();
    RecordEntry({{Boot, 0, 0, 0}, Boot});
    Chip.SaveImage(Image);
  }
  sim::CmosRtc Chip;
  Chip.LoadImage(Image);
  std::filesystem::remove(Image);
  EXPECT_EQ(Chip.Peek(0x98), 1);
  // Boot 1 resets, and boots 2, 3 and 4 append records 1, 2 and 3, bringing the count to 3. Boot 5
  // finds the history full, drops record 1 and stores record 4 in group 3.
  EXPECT_EQ(Chip.Peek(0x99), 3);
  EXPECT_EQ(GroupPrefix(Chip, 0), 5);
  EXPECT_EQ(GroupPrefix(Chip, 1), 2);
  EXPECT_EQ(GroupPrefix(Chip, 2), 3);
  EXPECT_EQ(GroupPrefix(Chip, 3), 4);
  EXPECT_EQ(Chip.Peek(kGroups[3][6]), 4);          // month of boot 4
  EXPECT_EQ(Chip.Peek(kGroups[3][7]), 14 * 8 + 2); // day 14, hour 8
}

TEST_F(ProgressTest, NoRoutineTouchesAnIndexOutsideTheMap) {
  std::set<std::uint8_t> Map = {0x90, 0x91, 0x98, 0x99, 0xDF, 0xEF, 0xFF};
  for (int Index = 0xA0; Index <= 0xCF; ++Index) {
    Map.insert(static_cast<std::uint8_t>(Index));
  }
  FillPattern(1, 0);
  const Contents Before = Chip.Contents();

  // The pairs lead through each branch of the rotation: reset, the three appends, and full with an
  // ordinary and an extreme count.
  const std::pair<std::uint8_t, std::uint8_t> Paths[] = {{0, 0}, {1, 0}, {1, 1},
                                                         {1, 2}, {1, 3}, {7, 0xC3}};
  Trace All;
  for (auto [Valid, Count] : Paths) {
    // Both bytes must be planted anew on each pass, because ResetProgressArea zeroed them at the
    // end of the one before.
    Chip.Poke(0x98, Valid);
    Chip.Poke(0x99, Count);
    RotateBootHistory();
    RecordEntry({{0xDE, 0xAD, 0xBE, 0xEF}, 0x42});
    ResetProgressArea();
    All.insert(All.end(), Chip.Trace().begin(), Chip.Trace().end());
    Chip.ClearTrace();
  }

  for (std::size_t Index = 0; Index < sim::kCmosSize; ++Index) {
    if (!Map.count(static_cast<std::uint8_t>(Index))) {
      EXPECT_EQ(Chip.Peek(static_cast<std::uint8_t>(Index)), Before[Index])
          << "index 0x" << std::hex << Index;
    }
  }
  for (const PortAccess &Access : All) {
    ASSERT_GE(Access.Port, 0x70) << Access;
    ASSERT_LE(Access.Port, 0x73) << Access;
    if (Access.IsWrite && Access.Port == 0x72) {
      // Comparing contents would miss a stray read, or a write that stored the value already
      // there. Checking each index sent to 0x72 catches both.
      EXPECT_TRUE(Map.count(Access.Value)) << Access;
    }
    if (Access.IsWrite && Access.Port == 0x70) {
      EXPECT_TRUE(Access.Value == 8 || Access.Value == 7 || Access.Value == 4 || Access.Value == 2)
          << Access;
    }
    EXPECT_FALSE(Access.IsWrite && Access.Port == 0x71) << Access; // the clock is only read
  }
}

} // namespace
} // namespace quorvel::test
