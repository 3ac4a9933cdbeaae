// The simulated boot with entry announcements: see BootScenario.h.
#include "sim/BootScenario.h"

#include "fv/Depex.h"

#include "base/DebugChannel.h"
#include "fv/FvWriter.h"
#include "fv/QuorvelPeiFile.h"
#include "recovery/QuorvelPei.h"
#include "sim/SampleFirmware.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <system_error>

namespace quorvel::sim {
namespace {

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return A.Data1 == B.Data1 && A.Data2 == B.Data2 && A.Data3 == B.Data3 &&
         std::equal(std::begin(A.Data4), std::end(A.Data4), std::begin(B.Data4));
}

// Sizes are compared first, so B[I] stays in range. The cast is needed because std::tolower is
// undefined for the negative values a plain char can hold.
bool SameNameIgnoringCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) {
    return false;
  }
  for (std::size_t I = 0; I < A.size(); ++I) {
    if (std::tolower(static_cast<unsigned char>(A[I])) !=
        std::tolower(static_cast<unsigned char>(B[I]))) {
      return false;
    }
  }
  return true;
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", braces optional.
std::optional<EFI_GUID> AsRegistryGuid(std::string_view Text) {
  // 38 characters are the 36 of the GUID and a pair of braces. With a single brace the text is 37
  // long, fails the next check and is taken as a module name.
  if (Text.size() == 38 && Text.front() == '{' && Text.back() == '}') {
    Text = Text.substr(1, 36);
  }
  if (Text.size() != 36) {
    return std::nullopt;
  }
  for (std::size_t I = 0; I < Text.size(); ++I) {
    const bool DashPosition = I == 8 || I == 13 || I == 18 || I == 23;
    if (DashPosition ? Text[I] != '-' : !std::isxdigit(static_cast<unsigned char>(Text[I]))) {
      return std::nullopt;
    }
  }
  return fv::ParseGuid(Text);
}

// A StopAt in GUID form is compared with GUIDs only and does not fall back to names; any other
// text is compared with names only.
bool Matches(const AnnouncedEntry &Entry, std::string_view StopAt) {
  if (const std::optional<EFI_GUID> Guid = AsRegistryGuid(StopAt)) {
    return SameGuid(*Guid, Entry.Guid);
  }
  return SameNameIgnoringCase(Entry.Name, StopAt);
}

bool IsPeim(std::uint8_t Type) {
  return Type == fv::kFileTypePeim || Type == fv::kFileTypeCombinedPeimDriver;
}

// Collects every formatted message and hands it on to the sink installed before.
class CollectingSink : public host::MessageSink {
public:
  // Members are initialised in declaration order, so Log is bound before the sink is installed.
  // The destructor puts the previous sink back, so nested sinks must end in reverse order.
  explicit CollectingSink(std::vector<LoggedMessage> &Messages)
      : Log(Messages), Previous(host::InstallMessageSink(this)) {}
  ~CollectingSink() override { host::InstallMessageSink(Previous); }
  CollectingSink(const CollectingSink &) = delete;
  CollectingSink &operator=(const CollectingSink &) = delete;

  void OnMessage(std::uint32_t ErrorLevel, const char *Format, const char *Text,
                 std::uint64_t Length) override {
    // Text is taken by its length. A null Format is stored as an empty string, since a std::string
    // cannot be built from null.
    Log.push_back({ErrorLevel, Format ? Format : "", std::string(Text, Length)});
    if (Previous) {
      Previous->OnMessage(ErrorLevel, Format, Text, Length);
    }
  }

private:
  std::vector<LoggedMessage> &Log;
  host::MessageSink *Previous;
};

// The planned announcements: the PEI core, then every PEIM with the file it stands for.
struct Planned {
  AnnouncedEntry Entry;
  std::optional<DispatchableFile> File; // none for the PEI core
};

// The core comes first wherever its file lies, and the first PEI core file gives the GUID; further
// ones are not announced. Files in the order PEIM A, core, PEIM B give the plan core, A, B.
std::vector<Planned> PlanAnnouncements(const std::vector<DispatchableFile> &Files) {
  std::vector<Planned> Plan;
  AnnouncedEntry Core{kPeiCoreAnnouncementName, kDefaultPeiCoreGuid, true};
  for (const DispatchableFile &File : Files) {
    if (File.Type == fv::kFileTypePeiCore) {
      Core.Guid = File.Name;
      break;
    }
  }
  Plan.push_back({Core, std::nullopt});
  for (const DispatchableFile &File : Files) {
    if (!IsPeim(File.Type)) {
      continue;
    }
    const std::string Name = File.UiName.empty() ? fv::GuidToString(File.Name) : File.UiName;
    Plan.push_back({AnnouncedEntry{Name, File.Name, false}, File});
  }
  return Plan;
}

void Announce(UINT32 Level, const AnnouncedEntry &Entry) {
  if (Entry.PeiCore) {
    LogDebugMessage(Level, "PEICORE.ENTRY([%g])", &Entry.Guid);
  } else {
    // The name is data from the volumes: an argument, never part of the format.
    LogDebugMessage(Level, "%a.ENTRY([%g])", Entry.Name.c_str(), &Entry.Guid);
  }
}

// Whether a PEIM's dependency expression holds against the installed PPIs (no expression: it
// does); Why says what is wrong with one that cannot be evaluated.
bool DependenciesHold(const PeiFoundation &Foundation, const DispatchableFile &File,
                      std::string &Why) {
  if (File.DepexAddress == 0) {
    return true;
  }
  const std::span<const std::uint8_t> Code(
      reinterpret_cast<const std::uint8_t *>(static_cast<std::uintptr_t>(File.DepexAddress)),
      File.DepexSize);
  if (!fv::DecodeDepex(Code, &Why)) {
    return false;
  }
  return fv::EvaluateDepex(Code,
                           [&](const EFI_GUID &Guid) { return Foundation.PpiInstalled(Guid); })
      .value_or(false);
}

// A PEI core's dispatch: the core announced, then again and again the first PEIM not yet
// dispatched whose dependencies hold, until none does; each is announced and entered (or
// skipped, saying why), QuorvelPei followed by the recovery PPI as in the plain boot.
template <typename InstallFn>
void DispatchEveryModule(const std::vector<Planned> &Plan, std::size_t Last,
                         PeiFoundation &Foundation, ModuleRunner &Runner, BootResult &Result,
                         InstallFn &&InstallRecovery, UINT32 Level) {
  Announce(Level, Plan[0].Entry);
  Result.Announced.push_back(Plan[0].Entry);
  if (Last == 0) {
    Result.StoppedAt = Plan[0].Entry;
    return;
  }
  std::vector<std::size_t> Pending;
  for (std::size_t I = 1; I < Plan.size(); ++I) {
    Pending.push_back(I);
  }
  std::vector<std::string> Unready(Plan.size());
  for (;;) {
    auto Next = Pending.end();
    for (auto It = Pending.begin(); It != Pending.end() && Next == Pending.end(); ++It) {
      Unready[*It].clear();
      if (DependenciesHold(Foundation, *Plan[*It].File, Unready[*It])) {
        Next = It;
      }
    }
    if (Next == Pending.end()) {
      break;
    }
    const std::size_t Index = *Next;
    Pending.erase(Next);
    const Planned &Step = Plan[Index];
    Announce(Level, Step.Entry);
    Result.Announced.push_back(Step.Entry);
    if (Index == Last) {
      Result.StoppedAt = Step.Entry;
      return;
    }
    DispatchedModule Module;
    Module.Entry = Step.Entry;
    Module.FileAddress = Step.File->FileAddress;
    Module.Skipped = Runner.CannotEnter(*Step.File);
    if (Module.Skipped.empty()) {
      const std::size_t Calls = Foundation.Calls().size();
      const std::size_t Codes = Foundation.StatusCodes().size();
      const bool ResetBefore = Foundation.Reset().has_value();
      Module.Status = Runner.Enter(Foundation, *Step.File);
      Module.Entered = true;
      Module.Instructions = Runner.EntryInstructions();
      if (!ResetBefore && Foundation.Reset()) {
        Module.Reset = Foundation.Reset();
      }
      Module.Fault = Module.Reset ? std::string() : Runner.FaultText();
      Module.ServiceCalls = Foundation.Calls().size() - Calls;
      Module.StatusCodes.assign(Foundation.StatusCodes().begin() +
                                    static_cast<std::ptrdiff_t>(Codes),
                                Foundation.StatusCodes().end());
    }
    if (Module.Reset) {
      // A board resets here: nothing after this entry runs, not even the rest of this PEIM.
      Result.Reset = Module.Reset;
      Result.Modules.push_back(std::move(Module));
      break;
    }
    if (SameGuid(Step.File->Name, fv::kQuorvelPeiFileGuid)) {
      if (Module.Entered) {
        Result.ModuleStatus.push_back(Module.Status);
      }
      InstallRecovery();
    }
    Result.Modules.push_back(std::move(Module));
  }
  for (const std::size_t Index : Pending) {
    DispatchedModule Module;
    Module.Entry = Plan[Index].Entry;
    Module.FileAddress = Plan[Index].File->FileAddress;
    Module.Skipped = Result.Reset ? "not dispatched: the reset a module asked for ended the "
                                    "dispatch before it"
                     : Unready[Index].empty()
                         ? "not dispatched: its dependency expression never held"
                         : "not dispatched: its dependency expression cannot be evaluated (" +
                               Unready[Index] + ")";
    Result.Modules.push_back(std::move(Module));
  }
}

} // namespace

bool operator==(const AnnouncedEntry &A, const AnnouncedEntry &B) {
  return A.Name == B.Name && SameGuid(A.Guid, B.Guid) && A.PeiCore == B.PeiCore;
}

EFI_STATUS HostModuleRunner::Enter(PeiFoundation &Foundation, const DispatchableFile &File) {
  return _ModuleEntryPoint(reinterpret_cast<EFI_PEI_FILE_HANDLE>(File.FileAddress),
                           Foundation.PeiServices());
}

// Chip and Runner in Options are borrowed and must outlive their use here. Result is set only at
// the end of a successful Run, so a Run that threw starts over when called again.
struct BootScenario::State {
  BootOptions Options;
  HostModuleRunner DefaultRunner;
  CmosRtc OwnChip;
  std::unique_ptr<PeiFoundation> Boot;
  std::optional<BootResult> Result;

  CmosRtc &Device() { return Options.Chip ? *Options.Chip : OwnChip; }
  ModuleRunner &Runner() { return Options.Runner ? *Options.Runner : DefaultRunner; }
};

BootScenario::BootScenario(BootOptions Options) : S(std::make_unique<State>()) {
  S->Options = std::move(Options);
}

BootScenario::~BootScenario() = default;

PeiFoundation &BootScenario::Foundation() {
  if (!S->Boot) {
    throw std::logic_error("BootScenario: no Foundation before Run()");
  }
  return *S->Boot;
}

CmosRtc &BootScenario::Chip() {
  return S->Device();
}

const BootResult &BootScenario::Run() {
  if (S->Result) {
    return *S->Result;
  }
  const BootOptions &Options = S->Options;
  CmosRtc &Device = S->Device();

  // The images are read once: what the reader found (decompressed contents included) goes to
  // the Foundation as it is.
  std::vector<std::uint8_t> Sample;
  std::vector<ImageVolumes> &Parts = S->Options.Parts;
  if (Parts.empty()) {
    if (Options.Firmware.empty()) {
      Sample = MakeSampleFirmware().Image;
    }
    const std::span<const std::uint8_t> Firmware =
        Options.Firmware.empty() ? std::span<const std::uint8_t>(Sample)
                                 : std::span<const std::uint8_t>(Options.Firmware);
    Parts.push_back({Firmware, fv::ScanImage(Firmware).Volumes, std::nullopt});
  }
  FoundationOptions Setup;
  Setup.BootMode = Options.BootMode.value_or(Options.Recovery ? BOOT_IN_RECOVERY_MODE
                                                              : BOOT_WITH_FULL_CONFIGURATION);
  // Each volume gets a 24-byte FV HOB: room for those on top of the usual room, so a flash of
  // thousands of volumes leaves the modules as much HOB memory as one of a few.
  for (const ImageVolumes &Part : Parts) {
    Setup.HobMemorySize += 24 * Part.Volumes.size();
  }
  S->Boot = std::make_unique<PeiFoundation>(Setup);
  PeiFoundation &Foundation = *S->Boot;
  if (Foundation.AddImages(std::move(Parts)) == 0) {
    throw std::invalid_argument("boot: the firmware image holds no usable volume");
  }

  const std::vector<Planned> Plan = PlanAnnouncements(Foundation.DispatchableFiles());
  std::size_t Last = Plan.size();
  if (Options.StopAt) {
    for (std::size_t I = 0; I < Plan.size() && Last == Plan.size(); ++I) {
      if (Matches(Plan[I].Entry, *Options.StopAt)) {
        Last = I;
      }
    }
    if (Last == Plan.size()) {
      throw std::invalid_argument("boot: stop-at names no dispatched module: " + *Options.StopAt);
    }
  }

  // Locked from here until it is saved, so boots on one file follow each other.
  std::optional<CmosImageFile> CmosFile;
  if (Options.CmosImage) {
    CmosFile.emplace(*Options.CmosImage);
    CmosFile->LoadInto(Device);
  }
  if (Options.Clock) {
    Device.SetClock(*Options.Clock);
  }
  const std::array<std::uint8_t, kCmosSize> Baseline = Device.Contents();

  BootResult Result;
  const std::size_t TraceStart = Device.Trace().size();
  {
    ScopedPortBus Bus(Device);
    CollectingSink Sink(Result.Messages);
    Foundation.Activate();
    ModuleRunner &Runner = S->Runner();
    Runner.Prepare(Foundation);
    Foundation.SetNotifyInvoker(Runner.Notifier());

    bool RecoveryInstalled = false;
    auto InstallRecovery = [&] {
      if (Options.Recovery && !RecoveryInstalled) {
        RecoveryInstalled = true;
        Result.RecoveryPpiStatus = Foundation.InstallRecoveryModePpi();
      }
    };

    if (Runner.EntersAnyModule()) {
      DispatchEveryModule(Plan, Last, Foundation, Runner, Result, InstallRecovery,
                          Options.AnnounceLevel);
    }
    for (std::size_t I = 0; I < Plan.size() && !Runner.EntersAnyModule(); ++I) {
      const Planned &Step = Plan[I];
      Announce(Options.AnnounceLevel, Step.Entry);
      Result.Announced.push_back(Step.Entry);
      if (I == Last) {
        Result.StoppedAt = Step.Entry;
        break;
      }
      if (Step.File && SameGuid(Step.File->Name, fv::kQuorvelPeiFileGuid)) {
        Result.ModuleStatus.push_back(Runner.Enter(Foundation, *Step.File));
        InstallRecovery();
      }
    }
    if (!Result.StoppedAt && !Result.Reset) {
      InstallRecovery(); // a firmware without QuorvelPei still sees its recovery PPI
    }
    Foundation.SetNotifyInvoker({});
  }

  Result.Notifications = Foundation.Notifications();
  const std::vector<PortAccess> &Trace = Device.Trace();
  Result.PortTrace.assign(
      Trace.begin() + static_cast<std::ptrdiff_t>(std::min(TraceStart, Trace.size())), Trace.end());
  Result.Cmos = Device.Contents();
  if (CmosFile) {
    CmosFile->Save(Device, Baseline); // only the bytes the boot changed
  }
  S->Result = std::move(Result);
  return *S->Result;
}

// Returned by value, because Run's reference points into Boot, which ends with this function.
BootResult RunBoot(const BootOptions &Options) {
  BootScenario Boot(Options);
  return Boot.Run();
}

} // namespace quorvel::sim
