// The shipped QuorvelPei.efi, run in the emulator, against the host build of the module: every
// recovery-capture and boot-progress scenario booted twice through the scenario API, on the same
// volumes, CMOS contents and clock, must leave the same HOBs, the same port accesses, the same
// CMOS, the same messages and the same service calls. The fault-injection sweep makes each
// service call of a recovery boot fail in turn, in both.
//
// The two boots have Foundations of their own, at different host addresses. Every 8-byte field
// that holds an address of Foundation memory (the PHIT's, an FV HOB's base, the PCD record
// location) is compared as that memory's name and offset; all other bytes are compared as they
// are.
#include "emu/EmulatedRunner.h"
#include "tests/emu/EmuTestSupport.h"
#include "tests/support/RecoveryVolumes.h"

#include "base/Guids.h"
#include "fv/FvWriter.h"
#include "fv/QuorvelPeiFile.h"
#include "recovery/QuorvelPei.h"
#include "sim/BootScenario.h"
#include "sim/SampleFirmware.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

namespace quorvel::emutest {
namespace {

using sim::PeiService;
using namespace testvolumes;

const std::vector<std::uint8_t> &ShippedImage() {
  static const std::vector<std::uint8_t> Bytes = ReadBuilt(QUORVEL_PEI_EFI);
  return Bytes;
}

emu::EmulatorOptions ShippedOptions() {
  emu::EmulatorOptions Options;
  emu::ObserveThroughMap(Options, ReadBuiltText(QUORVEL_PEI_MAP));
  return Options;
}

// ---- Firmware ----

constexpr EFI_GUID kOddNamePeimGuid = {
    0x0D7A2B61, 0x33C4, 0x4F58, {0x81, 0x9E, 0x44, 0x2D, 0x6C, 0x10, 0xA7, 0x3B}};

std::vector<std::uint8_t> Record(std::uint8_t Seed, std::size_t Size = FID_RECORD_SIZE) {
  return testvolumes::RecordBytes(Seed, Size);
}

fv::Bytes Peim(const fv::VolumeSpec &Volume, const EFI_GUID &Name, std::u16string_view UiName,
               std::span<const std::uint8_t> Image) {
  fv::FileSpec File;
  File.Name = Name;
  File.Type = fv::kFileTypePeim;
  File.Sections = {fv::MakePeiDepexTrueSection(), fv::MakePe32Section(Image),
                   fv::MakeUserInterfaceSection(UiName)};
  return fv::MakeFileFor(Volume, File);
}

// QuorvelPei as it stands in flash: the shipped image in its PE32 section.
fv::Bytes QuorvelPeiFile(const fv::VolumeSpec &Volume) {
  return Peim(Volume, fv::kQuorvelPeiFileGuid, fv::kQuorvelPeiUiName, ShippedImage());
}

// Volumes back to back (each a whole number of blocks, so 16-byte aligned).
std::vector<std::uint8_t> Flash(std::vector<fv::VolumeSpec> Volumes) {
  std::vector<std::uint8_t> Image;
  for (const fv::VolumeSpec &Plan : Volumes) {
    const fv::Bytes Volume = fv::MakeVolume(Plan);
    Image.insert(Image.end(), Volume.begin(), Volume.end());
  }
  return Image;
}

// Volume 0 holds QuorvelPei first; then, per volume, the files Fill puts there.
using VolumeFill = std::function<void(std::size_t Index, fv::VolumeSpec &Plan)>;
std::vector<std::uint8_t> Layout(std::size_t Count, const VolumeFill &Fill,
                                 std::size_t Ffs3From = SIZE_MAX) {
  std::vector<fv::VolumeSpec> Volumes(Count);
  for (std::size_t I = 0; I < Count; I++) {
    if (I >= Ffs3From) {
      Volumes[I].FileSystem = fv::kFfs3Guid;
    }
    if (I == 0) {
      Volumes[I].Files.push_back(QuorvelPeiFile(Volumes[I]));
    }
    Fill(I, Volumes[I]);
  }
  return Flash(Volumes);
}

// Unrelated file and a PCD record file without the sub-type section; a usable PCD record file;
// the FID file (FFS3).
std::vector<std::uint8_t> StandardFlash() {
  return Layout(
      3,
      [](std::size_t I, fv::VolumeSpec &V) {
        if (I == 0) {
          V.Files.push_back(OtherFile(V));
          V.Files.push_back(PcdFile(V, false, 0x10));
        } else if (I == 1) {
          V.Files.push_back(PcdFile(V, true, 0x11));
        } else {
          V.Files.push_back(FidFile(V, Record(3)));
        }
      },
      2);
}

std::vector<std::uint8_t> SampleFlash() {
  return sim::MakeSampleFirmware(ShippedImage()).Image;
}

// ---- One boot ----

struct FaultRule {
  PeiService Service;
  std::size_t Nth;
  EFI_STATUS Status;
};

struct Scenario {
  Scenario(std::string Named, std::vector<std::uint8_t> Flash, bool InRecovery = true)
      : Name(std::move(Named)), Firmware(std::move(Flash)), Recovery(InRecovery) {}
  std::string Name;
  std::vector<std::uint8_t> Firmware;
  bool Recovery = true;
  std::optional<std::string> StopAt;
  bool RecoveryPpiFirst = false; // installed before the entry: the callback runs inside NotifyPpi
  std::optional<std::size_t> LeaveHobRoom; // HOB memory left free before the entry
  std::vector<FaultRule> Faults;           // counted from the module's entry
};

// Around the runner under test: what a scenario does just before QuorvelPei's entry.
class ScenarioRunner : public sim::ModuleRunner {
public:
  ScenarioRunner(sim::ModuleRunner &Inner, const Scenario &S) : Inner(Inner), S(S) {}
  void Prepare(sim::PeiFoundation &Foundation) override { Inner.Prepare(Foundation); }
  sim::NotifyInvoker Notifier() override { return Inner.Notifier(); }
  EFI_STATUS Enter(sim::PeiFoundation &Foundation, const sim::DispatchableFile &File) override {
    if (S.LeaveHobRoom) {
      while (Foundation.HobMemoryFree() > *S.LeaveHobRoom) {
        const std::size_t Want =
            std::min<std::size_t>(Foundation.HobMemoryFree() - *S.LeaveHobRoom, 0xFFF8);
        VOID *Filler = nullptr;
        if (EFI_ERROR(
                Foundation.CreateHob(EFI_HOB_TYPE_UNUSED, static_cast<UINT16>(Want), &Filler))) {
          throw std::runtime_error("cannot fill the HOB memory");
        }
      }
    }
    if (S.RecoveryPpiFirst) {
      Foundation.InstallRecoveryModePpi();
    }
    for (const FaultRule &Rule : S.Faults) {
      Foundation.InjectFault(Rule.Service, Rule.Nth, Rule.Status);
    }
    Foundation.ClearCallLog();
    return Inner.Enter(Foundation, File);
  }

private:
  sim::ModuleRunner &Inner;
  const Scenario &S;
};

// Names Foundation memory: "hob-list+0x38". A volume's bytes are named by the Foundation's
// volume ("volume 1+0x206C"): the host build hands out addresses of its copies, an in-place run
// the flash addresses, and the offsets in the volume are what must agree.
class AddressNames {
public:
  explicit AddressNames(const sim::PeiFoundation &Foundation) : Blocks(Foundation.MemoryBlocks()) {
    for (std::size_t Index = 0; Index < Foundation.Volumes().size(); ++Index) {
      const sim::LoadedVolume &Volume = Foundation.Volumes()[Index];
      Volumes.push_back({Volume.Address, Volume.Size, "volume " + std::to_string(Index)});
    }
  }
  // Inside a volume or a block, or just past a block's end (the PHIT's memory top).
  std::optional<std::string> Name(std::uint64_t Value) const {
    for (const auto *List : {&Volumes, &Blocks}) {
      for (const bool PastTheEnd : {false, true}) {
        for (const sim::MemoryBlock &Block : *List) {
          if (Value >= Block.Address && (PastTheEnd ? Value - Block.Address == Block.Size
                                                    : Value - Block.Address < Block.Size)) {
            char Offset[24];
            std::snprintf(Offset, sizeof Offset, "+0x%llX",
                          static_cast<unsigned long long>(Value - Block.Address));
            return Block.Name + Offset;
          }
        }
        if (List == &Volumes) {
          break; // a volume's end is the next one's start
        }
      }
    }
    return std::nullopt;
  }
  std::string Value(std::uint64_t V) const {
    if (auto N = Name(V)) {
      return "{" + *N + "}";
    }
    char Text[24];
    std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(V));
    return Text;
  }

private:
  std::vector<sim::MemoryBlock> Blocks;
  std::vector<sim::MemoryBlock> Volumes;
};

// The HOB list, one line per HOB: its bytes in hex, each aligned 8-byte field that holds a
// Foundation address written as that address's name.
std::vector<std::string> HobList(const sim::PeiFoundation &Foundation) {
  const AddressNames Names(Foundation);
  std::vector<std::string> Lines;
  for (const sim::HobView &Hob : Foundation.Hobs()) {
    const auto *Bytes = reinterpret_cast<const std::uint8_t *>(Hob.Address);
    std::string Line;
    for (std::size_t At = 0; At < Hob.Length;) {
      std::uint64_t Word = 0;
      if (At % 8 == 0 && At + 8 <= Hob.Length) {
        std::memcpy(&Word, Bytes + At, 8);
        if (auto Name = Names.Name(Word)) {
          Line += " {" + *Name + "} ";
          At += 8;
          continue;
        }
      }
      char Hex[4];
      std::snprintf(Hex, sizeof Hex, "%02X", Bytes[At++]);
      Line += Hex;
    }
    Lines.push_back(Line);
  }
  return Lines;
}

// The service calls the module made: plain values as they are, Foundation addresses by name,
// pointers into the module's own memory (its stack, its image) as "<module>".
std::vector<std::string> CallLog(const sim::PeiFoundation &Foundation) {
  const AddressNames Names(Foundation);
  // Which arguments are plain values, per service; all others are addresses.
  const std::map<PeiService, std::vector<bool>> Plain = {
      {PeiService::CreateHob, {true, true, false}},
      {PeiService::FfsFindNextVolume, {true, false}},
      {PeiService::FfsFindSectionData, {true, false, false}},
  };
  std::vector<std::string> Lines;
  for (const sim::ServiceCall &Call : Foundation.Calls()) {
    std::string Line = std::string(sim::PeiServiceName(Call.Service)) + "(";
    const auto Values = Plain.find(Call.Service);
    for (std::size_t I = 0; I < Call.Arguments.size(); I++) {
      const bool IsPlain = Values != Plain.end() && I < Values->second.size() && Values->second[I];
      const std::uint64_t V = Call.Arguments[I];
      Line += (I ? ", " : "") +
              (IsPlain || V == 0 || Names.Name(V) ? Names.Value(V) : std::string("<module>"));
    }
    Line += ") -> " + Names.Value(Call.Status) + (Call.Injected ? " injected" : "") + ", stored " +
            Names.Value(Call.Output);
    Lines.push_back(Line);
  }
  return Lines;
}

struct Outcome {
  sim::BootResult Result;
  std::vector<std::string> Hobs;
  std::vector<std::string> Calls;
  std::optional<emu::Fault> Fault;
  emu::EmulatorStats Stats;
};

Outcome Boot(const Scenario &S, sim::ModuleRunner &Runner, sim::CmosRtc &Chip) {
  ScenarioRunner Around(Runner, S);
  sim::BootOptions Options;
  Options.Recovery = S.Recovery;
  Options.Clock = sim::RtcDateTime{2024, 3, 15, 12, 30, 0};
  Options.StopAt = S.StopAt;
  Options.Firmware = S.Firmware;
  Options.Chip = &Chip;
  Options.Runner = &Around;
  sim::BootScenario Scenario(Options);
  Outcome O;
  O.Result = Scenario.Run();
  O.Hobs = HobList(Scenario.Foundation());
  O.Calls = CallLog(Scenario.Foundation());
  return O;
}

Outcome BootHost(const Scenario &S, sim::CmosRtc &Chip) {
  sim::HostModuleRunner Runner;
  return Boot(S, Runner, Chip);
}

Outcome BootEmulated(const Scenario &S, sim::CmosRtc &Chip) {
  emu::EmulatedModuleRunner Runner(ShippedImage(), ShippedOptions());
  Outcome O = Boot(S, Runner, Chip);
  O.Fault = Runner.LastFault();
  O.Stats = Runner.Stats();
  return O;
}

void ExpectSame(const Outcome &Host, const Outcome &Emulated) {
  EXPECT_FALSE(Emulated.Fault) << Emulated.Fault->Describe();
  const sim::BootResult &H = Host.Result;
  const sim::BootResult &E = Emulated.Result;
  // The entry and each of the module's callbacks ran in the emulator.
  EXPECT_EQ(Emulated.Stats.ModuleCalls, E.ModuleStatus.size() + E.Notifications.size());
  // Every block of the shipped image decodes to its end and holds nothing to check one instruction
  // at a time.
  EXPECT_EQ(Emulated.Stats.CheckedBlocks, 0u);
  EXPECT_EQ(E.Announced, H.Announced);
  EXPECT_EQ(E.StoppedAt, H.StoppedAt);
  EXPECT_EQ(E.ModuleStatus, H.ModuleStatus);
  EXPECT_EQ(E.RecoveryPpiStatus, H.RecoveryPpiStatus);
  ASSERT_EQ(E.Notifications.size(), H.Notifications.size());
  for (std::size_t I = 0; I < H.Notifications.size(); I++) {
    EXPECT_EQ(E.Notifications[I].Status, H.Notifications[I].Status) << "notification " << I;
    EXPECT_EQ(std::memcmp(&E.Notifications[I].Guid, &H.Notifications[I].Guid, 16), 0);
  }
  EXPECT_EQ(Emulated.Hobs, Host.Hobs);
  EXPECT_EQ(Emulated.Calls, Host.Calls);
  ASSERT_EQ(E.Messages.size(), H.Messages.size());
  for (std::size_t I = 0; I < H.Messages.size(); I++) {
    EXPECT_EQ(E.Messages[I].ErrorLevel, H.Messages[I].ErrorLevel) << "message " << I;
    EXPECT_EQ(E.Messages[I].Format, H.Messages[I].Format) << "message " << I;
    EXPECT_EQ(E.Messages[I].Text, H.Messages[I].Text) << "message " << I;
  }
  EXPECT_EQ(E.PortTrace, H.PortTrace);
  EXPECT_EQ(E.Cmos, H.Cmos);
}

// Boots S in both builds, expects the same, and gives the emulated outcome for further checks.
Outcome ExpectSameBoot(const Scenario &S) {
  SCOPED_TRACE(S.Name);
  sim::CmosRtc HostChip, EmulatedChip;
  const Outcome Host = BootHost(S, HostChip);
  Outcome Emulated = BootEmulated(S, EmulatedChip);
  ExpectSame(Host, Emulated);
  return Emulated;
}

// ---- Scenarios ----

std::vector<Scenario> RecoveryCaptureScenarios() {
  std::vector<Scenario> Cases;
  Cases.push_back({"normal boot: HOB at flag 0, nothing published", StandardFlash(), false});
  Cases.push_back(
      {"recovery: FID only in the third volume, PCD record in the second", StandardFlash()});
  Cases.push_back({"FID in two volumes: the lower instance wins",
                   Layout(2, [](std::size_t I, fv::VolumeSpec &V) {
                     if (I == 0) {
                       V.Files.push_back(OtherFile(V));
                       V.Files.push_back(FidFile(V, Record(4)));
                     } else {
                       V.Files.push_back(FidFile(V, Record(5)));
                       V.Files.push_back(PcdFile(V, true, 1));
                     }
                   })});
  Cases.push_back(
      {"FID in no volume: only QuorvelPei's", Layout(1, [](std::size_t, fv::VolumeSpec &) {})});
  Cases.push_back({"FID in none of three volumes", Layout(3, [](std::size_t, fv::VolumeSpec &V) {
                     V.Files.push_back(OtherFile(V));
                     V.Files.push_back(PcdFile(V, true, 2));
                   })});
  const struct {
    const char *Name;
    std::size_t DataLength;
    bool Large;
  } Sizes[] = {{"FID file just holds the record", 120, false},
               {"FID file one byte short", 119, false},
               {"FID file far too short", 10, false},
               {"large FID file holding it", 120, true},
               {"large FID file too short", 50, true}};
  for (const auto &Size : Sizes) {
    Cases.push_back({Size.Name, Layout(
                                    1,
                                    [&](std::size_t, fv::VolumeSpec &V) {
                                      V.Files.push_back(
                                          FidFile(V, Record(9, Size.DataLength), Size.Large));
                                      V.Files.push_back(PcdFile(V, true, 3));
                                    },
                                    0)});
  }
  const struct {
    const char *Name;
    std::vector<bool> Usable;
  } Pcd[] = {{"PCD: the first volume's file lacks the section", {false, true}},
             {"PCD: both usable, the first wins", {true, true}},
             {"PCD: second and third usable", {false, true, true}}};
  for (const auto &P : Pcd) {
    Cases.push_back({P.Name, Layout(P.Usable.size(), [&](std::size_t I, fv::VolumeSpec &V) {
                       V.Files.push_back(PcdFile(V, P.Usable[I], static_cast<std::uint8_t>(I)));
                       if (I == 0) {
                         V.Files.push_back(FidFile(V, Record(6)));
                       }
                     })});
  }
  Scenario Early{"recovery PPI installed before the entry: notified inside NotifyPpi, then again",
                 StandardFlash()};
  Early.RecoveryPpiFirst = true;
  Cases.push_back(Early);
  Scenario Full{"no room for the location HOB", StandardFlash()};
  Full.LeaveHobRoom = 152 + 24; // BrisaQuorvelHob fits, the 32-byte location HOB does not
  Cases.push_back(Full);
  Scenario NoRoom{"no room even for BrisaQuorvelHob", StandardFlash()};
  NoRoom.LeaveHobRoom = 100;
  Cases.push_back(NoRoom);
  for (const EFI_STATUS Status : {EFI_STATUS{4}, EFI_OUT_OF_RESOURCES, EncodeError(0x55)}) {
    Scenario Notify{"NotifyPpi answers " + std::to_string(Status), StandardFlash()};
    Notify.Faults = {{PeiService::NotifyPpi, 1, Status}};
    Cases.push_back(Notify);
  }
  return Cases;
}

TEST(BootParity, RecoveryCaptureScenarios) {
  for (const Scenario &S : RecoveryCaptureScenarios()) {
    ExpectSameBoot(S);
  }
}

TEST(BootParity, BootProgressScenarios) {
  std::vector<Scenario> Cases;
  Cases.push_back({"sample firmware, normal boot", SampleFlash(), false});
  Cases.push_back({"sample firmware, recovery boot", SampleFlash(), true});
  for (const char *StopAt : {"PEICORE", "QuorvelPei", "RecoveryPei"}) {
    Scenario S{std::string("sample firmware, stop at ") + StopAt, SampleFlash()};
    S.StopAt = StopAt;
    Cases.push_back(S);
  }
  Scenario Names{
      "volume names that look like directives", Layout(1, [](std::size_t, fv::VolumeSpec &V) {
        V.Files.push_back(Peim(V, kOddNamePeimGuid, u"%s%n%p%r%g", std::vector<std::uint8_t>(64)));
        V.Files.push_back(FidFile(V, Record(12)));
        V.Files.push_back(PcdFile(V, true, 4));
      })};
  Cases.push_back(Names);
  for (const Scenario &S : Cases) {
    ExpectSameBoot(S);
  }
}

// Five boots on one CMOS each, as on a machine that keeps its battery: the history fills, then
// rotates; a boot that stops (a hang) leaves its record to be pushed on by the next.
TEST(BootParity, HistoryOverFiveBootsOnOneCmos) {
  sim::CmosRtc HostChip, EmulatedChip;
  for (int Boot = 0; Boot < 5; Boot++) {
    Scenario S{"boot " + std::to_string(Boot), SampleFlash(), Boot % 2 == 1};
    if (Boot == 2) {
      S.StopAt = "QuorvelPei";
    }
    SCOPED_TRACE(S.Name);
    const Outcome Host = BootHost(S, HostChip);
    const Outcome Emulated = BootEmulated(S, EmulatedChip);
    ExpectSame(Host, Emulated);
  }
  EXPECT_EQ(HostChip.Contents(), EmulatedChip.Contents());
  EXPECT_EQ(HostChip.Peek(0x99), 3) << "the history is full";
}

// Each service call of a clean recovery boot (the recovery PPI's InstallPpi included) fails in
// turn, with each of two error statuses; both builds must handle every failure alike.
TEST(BootParity, FaultInjectionSweep) {
  const Scenario Clean{"clean", StandardFlash()};
  sim::CmosRtc Chip;
  const Outcome Reference = BootHost(Clean, Chip);
  std::map<PeiService, std::size_t> Counts;
  // The call log starts at the module's entry (ScenarioRunner clears it there).
  std::string Names;
  for (const std::string &Line : Reference.Calls) {
    Names += Line + "\n";
  }
  for (const sim::ServiceSlot &Slot : sim::ServiceSlots()) {
    std::size_t N = 0;
    for (const std::string &Line : Reference.Calls) {
      N += Line.rfind(std::string(Slot.Name) + "(", 0) == 0;
    }
    if (N != 0) {
      Counts[Slot.Service] = N;
    }
  }
  ASSERT_GE(Counts.size(), 6u) << Names;
  std::size_t Runs = 0;
  for (const auto &[Service, Count] : Counts) {
    for (std::size_t Nth = 1; Nth <= Count + 1; Nth++) {
      for (const EFI_STATUS Status : {EFI_DEVICE_ERROR, EFI_NOT_FOUND}) {
        Scenario S{std::string(sim::PeiServiceName(Service)) + " call " + std::to_string(Nth) +
                       " answers " + std::to_string(Status),
                   Clean.Firmware};
        S.Faults = {{Service, Nth, Status}};
        ExpectSameBoot(S);
        Runs++;
      }
    }
  }
  EXPECT_GE(Runs, 30u);
}

// A CreateHob that answers a warning yet makes no HOB: both builds refuse the missing block the
// same way, at the entry point and at the location HOB.
TEST(BootParity, ACreateHobWarningWithoutABlockIsAFailureInBothBuilds) {
  for (const std::size_t Nth : {std::size_t{1}, std::size_t{2}}) {
    Scenario S{"CreateHob call " + std::to_string(Nth) + " warns and makes nothing",
               StandardFlash(), true};
    S.Faults = {{PeiService::CreateHob, Nth, EFI_STATUS{3}}};
    ExpectSameBoot(S);
  }
}

// A search the Foundation answers with a warning but no handle or no data: both builds go on
// with the next volume, take the record from volume 2 and publish volume 1's section, not
// address 0.
TEST(BootParity, ASearchWarningWithoutAHandleOrDataGoesOnInBothBuilds) {
  const std::pair<PeiService, std::size_t> Rules[] = {{PeiService::FfsFindFileByName, 1},
                                                      {PeiService::FfsFindFileByName, 2},
                                                      {PeiService::FfsFindSectionData, 1}};
  for (const auto &[Service, Nth] : Rules) {
    Scenario S{std::string(sim::PeiServiceName(Service)) + " call " + std::to_string(Nth) +
                   " warns and hands back nothing",
               StandardFlash(), true};
    S.Faults = {{Service, Nth, EFI_STATUS{4}}};
    SCOPED_TRACE(S.Name);
    const Outcome Emulated = ExpectSameBoot(S);
    ASSERT_EQ(Emulated.Result.Notifications.size(), 1u);
    EXPECT_EQ(Emulated.Result.Notifications[0].Status, EFI_SUCCESS);
    // The location HOB is the last one before the end; its address names volume 1.
    ASSERT_GE(Emulated.Hobs.size(), 2u);
    EXPECT_NE(Emulated.Hobs[Emulated.Hobs.size() - 2].find("{volume 1+"), std::string::npos)
        << Emulated.Hobs[Emulated.Hobs.size() - 2];
  }
}

// A thousand empty volumes between QuorvelPei's volume and the two holding the records: both
// searches walk all of them. The emulated boot matches the host build's, and maps only the
// Foundation blocks the module touches (the emulator's cost per mapped region grows with the
// regions already mapped, so mapping every volume made such a boot take seconds to minutes).
TEST(BootParity, AThousandEmptyVolumesAreWalkedAndOnlyTouchedBlocksMapped) {
  std::vector<fv::VolumeSpec> Volumes(1003);
  Volumes[0].Files.push_back(QuorvelPeiFile(Volumes[0]));
  Volumes[1001].Files.push_back(PcdFile(Volumes[1001], true, 0x21));
  Volumes[1002].Files.push_back(FidFile(Volumes[1002], Record(7)));
  const Outcome Emulated = ExpectSameBoot({"1000 empty volumes", Flash(Volumes)});
  ASSERT_EQ(Emulated.Result.Notifications.size(), 1u);
  EXPECT_EQ(Emulated.Result.Notifications[0].Status, EFI_SUCCESS);
  EXPECT_GE(Emulated.Stats.ServiceCalls, 4000u);
  EXPECT_LE(Emulated.Stats.FoundationBlocksMapped, 8u);
}

} // namespace
} // namespace quorvel::emutest
