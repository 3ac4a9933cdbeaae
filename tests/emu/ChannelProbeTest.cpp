// ChannelProbe.efi runs the channel's scenarios with the channel, the format engine and the CMOS
// code as shipped; the host build of the same routine must say and write exactly the same.
#include "emu/testmodule/ChannelScenarios.h"
#include "sim/BootScenario.h"
#include "tests/emu/EmuTestSupport.h"
#include "tests/support/MessageRecorder.h"

#include <array>
#include <optional>

namespace quorvel::emutest {
namespace {

using Contents = test::CmosContents;
using test::PrepareChip;
using Recorder = test::MessageRecorder<sim::LoggedMessage>;

// Runs the same channel scenarios twice, once compiled into the test and once as the built EFI
// image in the emulator, and demands identical results. Each run has its own chip on the port bus
// and its own recorder, and gathers messages, port accesses and final CMOS contents into one
// record. The two records are then compared field by field, so a run must finish all its passes
// before its chip is read.
struct ChannelRun {
  std::vector<sim::LoggedMessage> Messages;
  std::vector<sim::PortAccess> Trace;
  Contents Cmos{};
};

bool SameMessage(const sim::LoggedMessage &A, const sim::LoggedMessage &B) {
  return A.ErrorLevel == B.ErrorLevel && A.Format == B.Format && A.Text == B.Text;
}

ChannelRun RunHost(int Passes, const std::optional<Contents> &Start) {
  ChannelRun Run;
  sim::CmosRtc Chip;
  PrepareChip(Chip, Start);
  sim::ScopedPortBus Bus(Chip);
  Recorder Sink(Run.Messages);
  for (int I = 0; I < Passes; I++) {
    LogChannelScenarios();
  }
  Run.Trace = Chip.Trace();
  Run.Cmos = Chip.Contents();
  return Run;
}

ChannelRun RunEmulated(int Passes, const std::optional<Contents> &Start) {
  ChannelRun Run;
  sim::PeiFoundation Foundation;
  sim::CmosRtc Chip;
  PrepareChip(Chip, Start);
  sim::ScopedPortBus Bus(Chip);
  Recorder Sink(Run.Messages);
  emu::ModuleEmulator Emulator(ReadBuilt(QUORVEL_CHANNEL_PROBE_EFI), Foundation,
                               ObservedOptions(QUORVEL_CHANNEL_PROBE_MAP));
  for (int I = 0; I < Passes; I++) {
    EXPECT_EQ(Emulator.CallEntry(0), std::optional<EFI_STATUS>(EFI_SUCCESS))
        << (Emulator.LastFault() ? Emulator.LastFault()->Describe() : "");
  }
  EXPECT_EQ(Emulator.Stats().Messages, Run.Messages.size());
  EXPECT_EQ(Emulator.Stats().CheckedBlocks, 0u); // every block decoded, nothing to check
  EXPECT_EQ(Emulator.Stats().PortReads + Emulator.Stats().PortWrites, Chip.Trace().size());
  Run.Trace = Chip.Trace();
  Run.Cmos = Chip.Contents();
  return Run;
}

void ExpectSame(const ChannelRun &Host, const ChannelRun &Emulated) {
  // The loop indexes both lists by the host's count, so unequal sizes must stop here. The stop
  // leaves only this function; the caller's later checks still run.
  ASSERT_EQ(Emulated.Messages.size(), Host.Messages.size());
  for (std::size_t I = 0; I < Host.Messages.size(); I++) {
    EXPECT_TRUE(SameMessage(Emulated.Messages[I], Host.Messages[I]))
        << "message " << I << ":\n  host     \"" << Host.Messages[I].Text << "\"\n  emulated \""
        << Emulated.Messages[I].Text << "\"";
  }
  EXPECT_EQ(Emulated.Trace, Host.Trace);
  EXPECT_EQ(Emulated.Cmos, Host.Cmos);
}

TEST(ChannelProbe, ShippedChannelSaysAndRecordsWhatTheHostBuildDoes) {
  const ChannelRun Host = RunHost(1, std::nullopt);
  const ChannelRun Emulated = RunEmulated(1, std::nullopt);
  ExpectSame(Host, Emulated);

  // The scenarios really ran: records written, the history rotated, texts at the limit.
  EXPECT_GT(Host.Messages.size(), 30u);
  EXPECT_GT(Host.Trace.size(), 500u);
  EXPECT_EQ(Host.Cmos[0x98], 1) << "history initialised by the PEI-core marker";
  EXPECT_EQ(Host.Cmos[0x99], 3) << "and full after the later PEI-core entries";
  std::size_t AtLimit = 0;
  for (const sim::LoggedMessage &M : Host.Messages) {
    EXPECT_LE(M.Text.size(), 254u);
    AtLimit += M.Text.size() == 254;
  }
  // Without this, the bound above would also hold if no text ever reached 254 characters.
  EXPECT_GE(AtLimit, 4u);
}

TEST(ChannelProbe, IsBuiltToTheImageRules) {
  ExpectBuiltToTheImageRules(QUORVEL_CHANNEL_PROBE_EFI);
}

TEST(ChannelProbe, SameOverSeveralEntriesOnAUsedCmos) {
  Contents Start{};
  for (std::size_t I = 0; I < Start.size(); I++) {
    // The cast keeps the low byte: cell 1 gets 36, cell 9 gets 268 - 256 = 12.
    Start[I] = static_cast<std::uint8_t>(I * 29 + 7);
  }
  // The pattern would put 63 and 92 in these two cells; 1 and 1 give an initialised history that
  // is not yet full.
  Start[0x98] = 1;
  Start[0x99] = 1;
  ExpectSame(RunHost(3, Start), RunEmulated(3, Start));
}

} // namespace
} // namespace quorvel::emutest
