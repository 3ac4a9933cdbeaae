// TrailProbe.efi, a C module linked against the channel library (QuorvelChannel.lib), plays a PEI
// core and dispatcher through the C entries; run emulated over several boots on one CMOS, it must
// say and record exactly what the host build of the same C source does, and `quorvel cmos show`
// must name the modules the boots stopped in.
#include "emu/testmodule/TrailMessages.h"
#include "fv/FvWriter.h"
#include "image/TeImage.h"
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

// The host build of the same C source, entered once per boot number on one chip.
TrailRun RunHostBoots(const std::vector<std::uint64_t> &Boots,
                      const std::optional<Contents> &Start) {
  TrailRun Run;
  sim::CmosRtc Chip;
  PrepareChip(Chip, Start);
  {
    sim::ScopedPortBus Bus(Chip);
    Recorder Sink(Run.Messages);
    for (const std::uint64_t Boot : Boots) {
      LogTrailBoot(Boot);
    }
  }
  Run.Trace = Chip.Trace();
  Run.Cmos = Chip.Contents();
  return Run;
}

TrailRun RunHost(std::uint64_t Boots, const std::optional<Contents> &Start) {
  std::vector<std::uint64_t> Numbers;
  for (std::uint64_t Boot = 0; Boot < Boots; Boot++) {
    Numbers.push_back(Boot);
  }
  return RunHostBoots(Numbers, Start);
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
    EXPECT_EQ(Emulator.Stats().CheckedBlocks, 0u); // every block decoded, nothing to check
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

// `quorvel run` of the module, as its JSON reports it: the messages' texts, the port trace.
struct ToolTrail {
  nlohmann::json Report;
  std::vector<std::string> Texts;
  std::vector<sim::PortAccess> Trace;
};

ToolTrail RunQuorvel(const std::vector<std::string> &Arguments,
                     const tool::test::ScratchDirectory &Scratch) {
  std::vector<std::string> Command = {"run", "--json", "--trace", "--time", "2024-03-15 12:30"};
  Command.insert(Command.end(), Arguments.begin(), Arguments.end());
  const tool::test::ToolRun Ran = tool::test::RunTool(Command, Scratch);
  ToolTrail Trail;
  EXPECT_EQ(Ran.ExitCode, 0) << Ran.Err << Ran.Out;
  Trail.Report = nlohmann::json::parse(Ran.Out);
  for (const nlohmann::json &Message : Trail.Report["messages"]) {
    Trail.Texts.push_back(Message["text"].get<std::string>());
  }
  for (const nlohmann::json &Access : Trail.Report["ports"]) {
    Trail.Trace.push_back({Access["port"].get<std::uint16_t>(), Access["direction"] == "write",
                           Access["value"].get<std::uint8_t>()});
  }
  return Trail;
}

void ExpectSameTrail(const ToolTrail &Tool, const TrailRun &Host) {
  std::vector<std::string> Texts;
  for (const Message &Logged : Host.Messages) {
    Texts.push_back(Logged.Text);
  }
  EXPECT_EQ(Tool.Texts, Texts);
  EXPECT_EQ(Tool.Trace, Host.Trace);
  EXPECT_EQ(Tool.Report["module"]["name"], "TrailProbe");
  EXPECT_TRUE(Tool.Report["entry"]["fault"].is_null());
  EXPECT_TRUE(Tool.Report["entry"]["map"]["problem"].is_null());
}

// The platform's module on its own: entered once per run, nothing announced around it (its
// messages are exactly the host build's), reported under its own name, the CMOS kept across
// runs; loose as PE32+ or TE, or run in place from its file in a flash image.
TEST(TrailProbe, QuorvelRunEntersItAloneUnderItsOwnName) {
  tool::test::ScratchDirectory Scratch;
  // A loose image has no file: its entry gets a null handle, so every run is boot 0, each on the
  // CMOS the run before left.
  std::optional<Contents> Left;
  const TrailRun Host = RunHostBoots({0}, std::nullopt);
  for (int Run = 0; Run < 3; Run++) {
    SCOPED_TRACE("run " + std::to_string(Run));
    const TrailRun Expected = RunHostBoots({0}, Left);
    ExpectSameTrail(RunQuorvel({QUORVEL_TRAIL_PROBE_EFI, "--cmos", "trail.cmos"}, Scratch),
                    Expected);
    Left = Expected.Cmos;
  }
  const std::vector<std::uint8_t> Saved = Scratch.Read("trail.cmos");
  ASSERT_EQ(Saved.size(), sim::kCmosSize);
  for (std::size_t Index = sim::kRtcRegisterCount; Index < sim::kCmosSize; Index++) {
    EXPECT_EQ(Saved[Index], (*Left)[Index]) << "CMOS 0x" << std::hex << Index;
  }
  EXPECT_EQ(Saved[0x99], 2); // two boots pushed into the history

  // The text report names the module, never QuorvelPei.
  const tool::test::ToolRun Text =
      tool::test::RunTool({"run", QUORVEL_TRAIL_PROBE_EFI, "--time", "2024-03-15 12:30"}, Scratch);
  EXPECT_EQ(Text.ExitCode, 0) << Text.Err;
  EXPECT_EQ(Text.Out.rfind("TrailProbe (", 0), 0u) << Text.Out;
  EXPECT_NE(Text.Out.find("TrailProbe entry: Success (0x0)"), std::string::npos) << Text.Out;
  EXPECT_EQ(Text.Out.find("QuorvelPei"), std::string::npos) << Text.Out;

  // The TE form of the same image, with the same map.
  std::string Error;
  const auto Te = image::ConvertPeToTe(ReadBuilt(QUORVEL_TRAIL_PROBE_EFI), &Error);
  ASSERT_TRUE(Te) << Error;
  Scratch.Write("TrailProbe.te", *Te);
  const ToolTrail TeRun = RunQuorvel({"TrailProbe.te", "--map", QUORVEL_TRAIL_PROBE_MAP}, Scratch);
  ExpectSameTrail(TeRun, Host);
  EXPECT_EQ(TeRun.Report["module"]["format"], "TE");

  // Its file in a flash image, inserted (and so rebased) by fv insert, run where it lies: the
  // dispatcher's file handle is what the module takes as its boot number.
  fv::FileSpec File;
  File.Name = fv::ParseGuid("5A1E0C3B-7D2F-4E61-9B8A-0C4D3E2F1A55");
  File.Type = fv::kFileTypePeim;
  File.DataAlignment = 16;
  // A RAW section first puts the PE32 image's data on 16 bytes from the file's data.
  File.Sections = {fv::MakeSection(fv::kSectionRaw, std::vector<std::uint8_t>(8, 0)),
                   fv::MakePe32Section(ReadBuilt(QUORVEL_TRAIL_PROBE_EFI)),
                   fv::MakeUserInterfaceSection(u"TrailProbe")};
  Scratch.Write("probe.ffs", fv::MakeFile(File));
  fv::VolumeSpec Volume;
  Volume.Size = 0x10000;
  Scratch.Write("empty.fv", fv::MakeVolume(Volume));
  ASSERT_EQ(
      tool::test::RunTool({"fv", "insert", "empty.fv", "probe.ffs", "--out", "flash.fv"}, Scratch)
          .ExitCode,
      0);
  const ToolTrail InPlace = RunQuorvel(
      {"--image", "flash.fv", "--file", "trailprobe", "--map", QUORVEL_TRAIL_PROBE_MAP}, Scratch);
  EXPECT_TRUE(InPlace.Report["module"]["in_place"]);
  EXPECT_TRUE(InPlace.Report["module"]["based_where_it_lies"]);
  const std::uint64_t Handle = InPlace.Report["module"]["file_handle"].get<std::uint64_t>();
  EXPECT_NE(Handle, 0u);
  ExpectSameTrail(InPlace, RunHostBoots({Handle}, std::nullopt));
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
