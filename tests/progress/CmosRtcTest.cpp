// The CMOS/RTC device model itself: port decoding, index registers, the clock, the trace and
// the image files other tools rely on.
#include "CmosFixture.h"

#include "progress/PortIo.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace quorvel::test {
namespace {

using sim::CmosRtc;

// Bit 7 of a byte written to 0x70 is the NMI mask and the low seven bits are the index. So 0x8B
// selects 0x0B and masks NMI, and the read through 0x71 returns the 0x02 poked there.
TEST(CmosRtcPorts, NmiBitIsKeptApartFromTheLowerIndex) {
  CmosRtc Chip;
  Chip.Poke(0x0B, 0x02);
  Chip.Poke(0x3C, 0x77);
  Chip.Write8(0x70, 0x8B);
  EXPECT_EQ(Chip.RtcIndex(), 0x0B);
  EXPECT_TRUE(Chip.NmiMasked());
  EXPECT_EQ(Chip.Read8(0x71), 0x02);
  Chip.Write8(0x70, 0x3C);
  EXPECT_FALSE(Chip.NmiMasked());
  EXPECT_EQ(Chip.Read8(0x71), 0x77);
  Chip.Write8(0x70, 0xBC); // masked, same index
  Chip.Write8(0x71, 0x12);
  EXPECT_EQ(Chip.Peek(0x3C), 0x12);
  EXPECT_EQ(Chip.Peek(0xBC), 0x00); // the upper bank is not reachable through 0x70/0x71
}

// 0xA5 and 0x25 differ just in bit 7. If port 0x72 dropped that bit as 0x70 does, both data writes
// would land on 0x25 and 0xA5 would still read zero.
TEST(CmosRtcPorts, UpperIndexIsTakenWhole) {
  CmosRtc Chip;
  Chip.Write8(0x72, 0xA5);
  Chip.Write8(0x73, 0x33);
  Chip.Write8(0x72, 0x25);
  Chip.Write8(0x73, 0x44);
  EXPECT_EQ(Chip.Peek(0xA5), 0x33);
  EXPECT_EQ(Chip.Peek(0x25), 0x44);
}

TEST(CmosRtcPorts, IndexRegistersKeepTheirValueUntilRewritten) {
  CmosRtc Chip;
  Chip.Poke(0xA0, 0x11);
  Chip.Poke(0x08, 0x09);
  // Both indexes are set before any data access, so the reads that follow show two separate
  // latches rather than one that was rewritten in between.
  Chip.Write8(0x72, 0xA0);
  Chip.Write8(0x70, 0x08);
  EXPECT_EQ(Chip.Read8(0x73), 0x11);
  EXPECT_EQ(Chip.Read8(0x73), 0x11);
  EXPECT_EQ(Chip.Read8(0x71), 0x09); // the other bank's accesses leave 0x72 alone
  // Three data reads have gone by, yet this write still lands on 0xA0: a data access does not
  // advance the index.
  Chip.Write8(0x73, 0x22);
  EXPECT_EQ(Chip.Read8(0x73), 0x22);
  EXPECT_EQ(Chip.Read8(0x72), 0xA0);
  EXPECT_EQ(Chip.Read8(0x70), 0x08);
  EXPECT_EQ(Chip.UpperIndex(), 0xA0);
  EXPECT_EQ(Chip.RtcIndex(), 0x08);
}

TEST(CmosRtcPorts, UnwiredPortsReadAllOnesAndIgnoreWritesButAreTraced) {
  CmosRtc Chip;
  const auto Before = Chip.Contents();
  // 0x6F and 0x74 sit directly on either side of the decoded range 0x70 to 0x73. Each port gets
  // one write and one read, so seven ports leave 14 trace entries, and 0x61, the second port, owns
  // entries 2 and 3.
  for (std::uint16_t Port : {0x00, 0x61, 0x6F, 0x74, 0x80, 0xCF8, 0xFFFF}) {
    Chip.Write8(Port, 0x5A);
    EXPECT_EQ(Chip.Read8(Port), 0xFF) << Port;
  }
  EXPECT_EQ(Chip.Contents(), Before);
  EXPECT_EQ(Chip.Trace().size(), 14u);
  EXPECT_EQ(Chip.Trace()[2], PortAccess::Write(0x61, 0x5A));
  EXPECT_EQ(Chip.Trace()[3], PortAccess::Read(0x61, 0xFF));
}

TEST(CmosRtcPorts, TraceRecordsInOrderAndCanBeClearedOrSwitchedOff) {
  CmosRtc Chip;
  Chip.Write8(0x72, 0x98);
  // The value is not needed here, since the call is made for its trace entry. That entry carries 0
  // because nothing was stored at 0x98 on this new chip.
  Chip.Read8(0x73);
  EXPECT_EQ(Chip.Trace(), (Trace{PortAccess::Write(0x72, 0x98), PortAccess::Read(0x73, 0)}));
  std::ostringstream Text;
  Text << Chip.Trace()[0] << "; " << Chip.Trace()[1];
  EXPECT_EQ(Text.str(), "out 0x72 <- 0x98; in 0x73 -> 0x00");
  Chip.ClearTrace();
  EXPECT_TRUE(Chip.Trace().empty());
  // Switching tracing off stops the recording, not the device: the write to 0x99 still takes
  // effect.
  Chip.SetTracing(false);
  Chip.Write8(0x72, 0x99);
  Chip.Write8(0x73, 0x01);
  EXPECT_TRUE(Chip.Trace().empty());
  EXPECT_EQ(Chip.Peek(0x99), 0x01);
}

TEST(CmosRtcClock, PowerOnStateIsTwentyFourHourBcdAtTheTurnOfTheCentury) {
  CmosRtc Chip;
  EXPECT_EQ(Chip.Peek(sim::kRtcStatusA), 0x26);
  EXPECT_EQ(Chip.Peek(sim::kRtcStatusB), 0x02);
  EXPECT_EQ(Chip.Peek(sim::kRtcStatusD), 0x80);
  EXPECT_EQ(Chip.Peek(sim::kRtcMonth), 0x01);
  EXPECT_EQ(Chip.Peek(sim::kRtcDay), 0x01);
  EXPECT_EQ(Chip.Peek(sim::kRtcDayOfWeek), 7); // 2000-01-01 was a Saturday
  // Everything past the clock and status registers is plain RAM and starts as zero. Other tests
  // lean on this when they compare bytes they never set.
  for (int Index = sim::kRtcRegisterCount; Index < 256; ++Index) {
    EXPECT_EQ(Chip.Peek(static_cast<std::uint8_t>(Index)), 0) << Index;
  }
}

TEST(CmosRtcClock, SetClockStoresBcdIntoTheTimeRegisters) {
  CmosRtc Chip;
  // Each field is stored as two decimal digits in one byte, so hour 23 becomes 0x23. The year
  // keeps its last two digits, 2024 giving 0x24. The weekday is worked out from the date and
  // counts from Sunday as 1, which makes this Friday 6.
  Chip.SetClock({2024, 3, 15, 23, 59, 58}); // a Friday
  Chip.Write8(0x70, 0x04);
  EXPECT_EQ(Chip.Read8(0x71), 0x23);
  EXPECT_EQ(Chip.Peek(sim::kRtcSeconds), 0x58);
  EXPECT_EQ(Chip.Peek(sim::kRtcMinutes), 0x59);
  EXPECT_EQ(Chip.Peek(sim::kRtcDayOfWeek), 6);
  EXPECT_EQ(Chip.Peek(sim::kRtcDay), 0x15);
  EXPECT_EQ(Chip.Peek(sim::kRtcMonth), 0x03);
  EXPECT_EQ(Chip.Peek(sim::kRtcYear), 0x24);
  EXPECT_EQ(Chip.Peek(sim::kRtcStatusB), 0x02);
  Chip.SetClock({1999, 12, 31, 0, 0, 0});
  EXPECT_EQ(Chip.Peek(sim::kRtcYear), 0x99);
  EXPECT_EQ(Chip.Peek(sim::kRtcDayOfWeek), 6);
}

TEST(CmosRtcClock, SetClockRejectsFieldsOutOfRangeAndKeepsTheOldTime) {
  CmosRtc Chip;
  Chip.SetClock({2024, 3, 15, 12, 30, 0});
  const auto Before = Chip.Contents();
  // Each entry breaks exactly one field, just below or just above its range, so a missing check on
  // one bound cannot hide behind another.
  const sim::RtcDateTime Bad[] = {
      {2024, 0, 1, 0, 0, 0},  {2024, 13, 1, 0, 0, 0}, {2024, 1, 0, 0, 0, 0}, {2024, 1, 32, 0, 0, 0},
      {2024, 1, 1, 24, 0, 0}, {2024, 1, 1, 0, 60, 0}, {2024, 1, 1, 0, 0, 60}};
  for (const auto &Time : Bad) {
    EXPECT_THROW(Chip.SetClock(Time), std::invalid_argument);
  }
  // Comparing all 256 bytes after the loop shows that no rejected time was stored in part: the
  // fields must be checked before the first register changes.
  EXPECT_EQ(Chip.Contents(), Before);
}

TEST(CmosRtcClock, BcdHelpersRoundTrip) {
  // Two decimal digits fit in one BCD byte, so 0 to 99 is the whole range for which a round trip
  // can hold.
  for (int Value = 0; Value <= 99; ++Value) {
    EXPECT_EQ(sim::FromBcd(sim::ToBcd(static_cast<std::uint8_t>(Value))), Value);
  }
  EXPECT_EQ(sim::ToBcd(59), 0x59);
  // The digits are not checked: each nibble counts as it stands, so 0xFF gives 15 * 10 + 15 = 165.
  // The stamp tests rely on the same arithmetic.
  EXPECT_EQ(sim::FromBcd(0xFF), 165);
}

TEST(CmosRtcBus, ScopedBusRoutesModulePortAccessAndRestoresThePreviousBus) {
  CmosRtc Outer;
  CmosRtc Inner;
  Outer.Poke(0xA0, 1);
  Inner.Poke(0xA0, 2);
  EXPECT_EQ(PortRead8(0x73), 0xFF); // nothing installed
  {
    sim::ScopedPortBus OuterBus(Outer);
    PortWrite8(0x72, 0xA0);
    EXPECT_EQ(PortRead8(0x73), 1);
    {
      sim::ScopedPortBus InnerBus(Inner);
      PortWrite8(0x72, 0xA0);
      EXPECT_EQ(PortRead8(0x73), 2);
    }
    // Outer still has 0xA0 selected, because the index written inside the inner scope went to
    // Inner. No new index write is needed after the bus is restored.
    EXPECT_EQ(PortRead8(0x73), 1);
  }
  EXPECT_EQ(PortRead8(0x73), 0xFF);
  // Outer saw one index write and two data reads, Inner one of each. The two reads made with no
  // bus installed reached neither chip.
  EXPECT_EQ(Outer.Trace().size(), 3u);
  EXPECT_EQ(Inner.Trace().size(), 2u);
}

class CmosRtcImage : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name are both part of the directory name, so tests running side
    // by side do not share files or delete each other's.
    Dir = std::filesystem::temp_directory_path() /
          ("quorvel-cmos-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(Dir);
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }

  // Writes raw bytes of whatever length is asked for, which lets the tests make images of sizes
  // that SaveImage would not produce.
  static void WriteFile(const std::filesystem::path &Path, const std::vector<std::uint8_t> &Bytes) {
    std::ofstream Out(Path, std::ios::binary);
    Out.write(reinterpret_cast<const char *>(Bytes.data()),
              static_cast<std::streamsize>(Bytes.size()));
  }

  std::filesystem::path Dir;
};

TEST_F(CmosRtcImage, SaveThenLoadRoundTripsTheRamAndKeepsTheLoadingChipsClock) {
  CmosRtc First;
  for (int Index = 0; Index < 256; ++Index) {
    // XOR with a constant gives each index a different byte, so an image shifted by even one
    // position fails the comparison below.
    First.Poke(static_cast<std::uint8_t>(Index), static_cast<std::uint8_t>(Index ^ 0xA5));
  }
  const auto Path = Dir / "cmos.bin";
  First.SaveImage(Path);
  EXPECT_EQ(std::filesystem::file_size(Path), 256u);
  // The temporary name next to the target must be gone once the save has succeeded.
  EXPECT_FALSE(std::filesystem::exists(Dir / "cmos.bin.tmp"));

  std::ifstream In(Path, std::ios::binary);
  std::vector<char> Saved(256);
  In.read(Saved.data(), 256);
  for (int Index = 0; Index < 256; ++Index) {
    EXPECT_EQ(static_cast<std::uint8_t>(Saved[Index]),
              First.Peek(static_cast<std::uint8_t>(Index)));
  }

  CmosRtc Second;
  Second.SetClock({2030, 6, 7, 8, 9, 10});
  const auto Clock = Second.Contents();
  Second.LoadImage(Path);
  for (int Index = 0; Index < 256; ++Index) {
    // Below kRtcRegisterCount the loading chip keeps its own bytes, and from there on the image
    // wins. A reloaded image therefore does not set the clock back.
    const auto Expected = Index < sim::kRtcRegisterCount ? Clock[Index] : First.Contents()[Index];
    EXPECT_EQ(Second.Peek(static_cast<std::uint8_t>(Index)), Expected) << Index;
  }

  // The first image held 0xA0 ^ 0xA5 = 0x05 here, so reading 0x01 on the third chip proves that
  // the file was replaced.
  Second.Poke(0xA0, 0x01);
  Second.SaveImage(Path); // replaces the earlier image
  CmosRtc Third;
  Third.LoadImage(Path);
  EXPECT_EQ(Third.Peek(0xA0), 0x01);
}

TEST_F(CmosRtcImage, UpperBankImageFillsOnlyTheUpperBank) {
  std::vector<std::uint8_t> Upper(128);
  for (int Index = 0; Index < 128; ++Index) {
    // A 128-byte image maps offset N to index 0x80 + N. Offset 0 holds 1 and offset 127 holds 128,
    // which pins both ends of the bank.
    Upper[Index] = static_cast<std::uint8_t>(Index + 1);
  }
  WriteFile(Dir / "upper.bin", Upper);
  CmosRtc Chip;
  Chip.Poke(0x40, 0x99);
  Chip.LoadImage(Dir / "upper.bin");
  EXPECT_EQ(Chip.Peek(0x80), 1);
  EXPECT_EQ(Chip.Peek(0xFF), 128);
  EXPECT_EQ(Chip.Peek(0x40), 0x99);
}

TEST_F(CmosRtcImage, BadImagesThrowAndChangeNothing) {
  CmosRtc Chip;
  Chip.Poke(0xA0, 0x77);
  const auto Before = Chip.Contents();
  // These are an empty file, the neighbours of the two accepted sizes 128 and 256, and a larger
  // one. The 0xEE filler would show up in Contents if a load copied bytes before checking the
  // length.
  for (std::size_t Size : {0u, 127u, 129u, 255u, 257u, 512u}) {
    WriteFile(Dir / "bad.bin", std::vector<std::uint8_t>(Size, 0xEE));
    EXPECT_THROW(Chip.LoadImage(Dir / "bad.bin"), std::runtime_error) << Size;
  }
  EXPECT_THROW(Chip.LoadImage(Dir / "missing.bin"), std::runtime_error);
  // SaveImage does not create a missing parent directory; it reports the failure by throwing.
  EXPECT_THROW(Chip.SaveImage(Dir / "no-such-dir" / "cmos.bin"), std::runtime_error);
  EXPECT_EQ(Chip.Contents(), Before);
}

} // namespace
} // namespace quorvel::test
