// TrailProbe.efi, a C module linked against the channel library (QuorvelChannel.lib), plays a PEI
// core and dispatcher through the C entries; run emulated over several boots on one CMOS, it must
// say and record exactly what the host build of the same C source does, and `quorvel cmos show`
// must name the modules the boots stopped in.
#include "emu/testmodule/TrailMessages.h"
#include "fv/FvWriter.h"
#include "tests/emu/EmuTestSupport.h"
#include "tests/support/MessageRecorder.h"
#include "tests/tools/ToolRunner.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <optional>

namespace quorvel::emutest {
namespace {

using Contents = test::CmosContents;
using test::PrepareChip;
using Recorder = test::MessageRecorder<>;

using Message = test::RecordedMessage;

struct TrailRun {
  std::vector<Message> Messages;
  std::vector<sim::PortAccess> Trace;
  Contents Cmos{};
};

TrailRun RunHost(std::uint64_t Boots, const std::optional<Contents> &Start) {
  TrailRun Run;
  sim::CmosRtc Chip;
  PrepareChip(Chip, Start);
  {
    sim::ScopedPortBus Bus(Chip);
    Recorder Sink(Run.Messages);
    for (std::uint64_t Boot = 0; Boot < Boots; Boot++) {
      LogTrailBoot(Boot);
    }
  }
  Run.Trace = Chip.Trace();
  Run.Cmos = Chip.Contents();
  return Run;
}

// One emulator for all boots, as one image entered once per boot; the file handle is the boot.
TrailRun RunEmulated(std::uint64_t Boots, const std::optional<Contents> &Start) {
  TrailRun Run;
  sim::PeiFoundation Foundation;
  sim::CmosRtc Chip;
  PrepareChip(Chip, Start);
  {
    sim::ScopedPortBus Bus(Chip);
    Recorder Sink(Run.Messages);
    emu::ModuleEmulator Emulator(ReadBuilt(QUORVEL_TRAIL_PROBE_EFI), Foundation,
                                 ObservedOptions(QUORVEL_TRAIL_PROBE_MAP));
    for (std::uint64_t Boot = 0; Boot < Boots; Boot++) {
      EXPECT_EQ(Emulator.CallEntry(Boot), std::optional<EFI_STATUS>(EFI_SUCCESS))
          << (Emulator.LastFault() ? Emulator.LastFault()->Describe() : "");
    }
    EXPECT_EQ(Emulator.Stats().Messages, Run.Messages.size());
  }
  Run.Trace = Chip.Trace();
  Run.Cmos = Chip.Contents();
  return Run;
}

void ExpectSame(const TrailRun &Emulated, const TrailRun &Host) {
  ASSERT_EQ(Emulated.Messages.size(), Host.Messages.size());
  for (std::size_t I = 0; I < Host.Messages.size(); I++) {
    EXPECT_EQ(Emulated.Messages[I], Host.Messages[I])
        << "message " << I << ":\n  host     \"" << Host.Messages[I].Text << "\"\n  emulated \""
        << Emulated.Messages[I].Text << "\"";
  }
  EXPECT_EQ(Emulated.Trace, Host.Trace);
  EXPECT_EQ(Emulated.Cmos, Host.Cmos);
}

EFI_GUID GuidFrom(const std::uint8_t *Bytes) {
  EFI_GUID Guid;
  std::memcpy(&Guid, Bytes, sizeof Guid);
  return Guid;
}

// The platform's flash as `cmos show` needs it: the PEI core and the PEIMs, each named.
fv::Bytes PlatformVolume() {
  fv::VolumeSpec Volume;
  auto Add = [&](const std::uint8_t *Guid, std::uint8_t Type, const std::string &Name) {
    fv::FileSpec File;
    File.Name = GuidFrom(Guid);
    File.Type = Type;
    File.Sections.push_back(fv::MakeUserInterfaceSection(std::u16string(Name.begin(), Name.end())));
    Volume.Files.push_back(fv::MakeFileFor(Volume, File));
  };
  Add(TrailPeiCoreGuidBytes(), fv::kFileTypePeiCore, "PeiCore");
  for (std::uint64_t I = 0; I < TRAIL_PEIM_COUNT; I++) {
    Add(TrailPeimGuidBytes(I), fv::kFileTypePeim, TrailPeimName(I));
  }
  return fv::MakeVolume(Volume);
}

TEST(TrailProbe, BootsOnOneCmosLeaveWhatTheHostBuildLeavesAndCmosShowNamesTheModules) {
  // Boot B stops in PEIM B: four boots leave PEIMs 0, 1 and 2 in the history, 3 in group 0.
  const TrailRun Host = RunHost(4, std::nullopt);
  const TrailRun Emulated = RunEmulated(4, std::nullopt);
  ExpectSame(Emulated, Host);
  EXPECT_GT(Host.Messages.size(), 40u);
  EXPECT_EQ(Host.Cmos[0x98], 1);
  EXPECT_EQ(Host.Cmos[0x99], 3);

  tool::test::ScratchDirectory Scratch;
  Scratch.Write("platform.fv", PlatformVolume());
  Scratch.Write("cmos.bin", std::vector<std::uint8_t>(Emulated.Cmos.begin(), Emulated.Cmos.end()));
  const tool::test::ToolRun Show = tool::test::RunTool(
      {"cmos", "show", "cmos.bin", "--image", "platform.fv", "--json"}, Scratch);
  ASSERT_EQ(Show.ExitCode, 0) << Show.Err;
  const nlohmann::json Report = nlohmann::json::parse(Show.Out);
  auto NameOf = [](const nlohmann::json &Record) {
    EXPECT_EQ(Record["resolution"], "unique") << Record.dump();
    return Record["matches"].empty() ? std::string()
                                     : Record["matches"][0]["name"].get<std::string>();
  };
  EXPECT_EQ(NameOf(Report["current"]), TrailPeimName(3));
  ASSERT_EQ(Report["history"].size(), 3u);
  for (std::size_t Group = 0; Group < 3; Group++) {
    EXPECT_EQ(NameOf(Report["history"][Group]), TrailPeimName(Group)) << "group " << Group + 1;
  }
}

TEST(TrailProbe, SameOnAUsedCmosThroughAFullHistory) {
  Contents Start{};
  for (std::size_t I = 0; I < Start.size(); I++) {
    Start[I] = static_cast<std::uint8_t>(I * 29 + 7);
  }
  Start[0x98] = 1;
  Start[0x99] = 2;
  ExpectSame(RunEmulated(7, Start), RunHost(7, Start));
}

TEST(TrailProbe, IsBuiltToTheImageRulesWithTheLibrarysEntries) {
  ExpectBuiltToTheImageRules(QUORVEL_TRAIL_PROBE_EFI);
  // The entries came from the archive, not from sources compiled into the module.
  const image::LinkMap Map = image::ReadLinkMap(ReadBuiltText(QUORVEL_TRAIL_PROBE_MAP));
  for (const char *Entry : {"QuorvelLogDebugMessage", "QuorvelLogDebugMessageSlots"}) {
    bool FromLibrary = false;
    for (const image::MapSymbol &S : Map.Symbols) {
      FromLibrary |= S.Name == Entry && S.Object.rfind("QuorvelChannel", 0) == 0;
    }
    EXPECT_TRUE(FromLibrary) << Entry;
  }
}

} // namespace
} // namespace quorvel::emutest
