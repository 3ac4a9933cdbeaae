// A simulated boot with entry announcements on the debug channel.
//
// The simulated Foundation announces every module it enters through the module's channel, as a
// platform whose modules share that channel would: first "PEICORE.ENTRY([<GUID>])" for the PEI
// core, then "<name>.ENTRY([<GUID>])" for each PEIM file of the volumes in dispatch order (volume
// order, then file order; the name from the file's user-interface section, the GUID the file's
// name). QuorvelPei (the file named fv::kQuorvelPeiFileGuid) is really entered through a
// ModuleRunner; in a recovery boot the recovery-mode PPI is installed right after its entry, so
// its notification runs. Other PEIMs are only announced.
//
// The channel is whatever LogDebugMessageArgs the program links: the real one (quorvel_channel)
// turns the announcements into CMOS progress records. The CMOS/RTC device persists between boots
// through a caller-owned CmosRtc or an image file, so several boots build the boot history.
//
// Typical use:
//   quorvel::sim::BootOptions Options;
//   Options.Recovery = true;
//   Options.CmosImage = "cmos.bin";          // loaded if present, saved afterwards
//   Options.Clock = quorvel::sim::RtcDateTime{2024, 3, 15, 12, 30, 0};
//   quorvel::sim::BootScenario Boot(Options);
//   const quorvel::sim::BootResult &Result = Boot.Run();
//   ... Result.Messages, Result.PortTrace, Result.Cmos, Boot.Foundation().FindGuidHobs(...) ...
//
// Single-threaded. While Run() is executing it owns the host seams: the active Foundation, the
// installed port bus and message sink (messages are also forwarded to a sink installed before).
#pragma once

#include "sim/CmosRtc.h"
#include "sim/PeiFoundation.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::sim {

// The GUID announced for the PEI core when the volumes hold no PEI_CORE file:
// {4E1F7A3C-92B5-4D08-A6C1-3F5E8D2B7C90}.
inline constexpr EFI_GUID kDefaultPeiCoreGuid = {
    0x4E1F7A3C, 0x92B5, 0x4D08, {0xA6, 0xC1, 0x3F, 0x5E, 0x8D, 0x2B, 0x7C, 0x90}};

inline constexpr const char *kPeiCoreAnnouncementName = "PEICORE";

// How QuorvelPei is entered. The scenario calls Prepare once, after the volumes are loaded and
// before the first announcement; then Enter for each QuorvelPei file it dispatches. While the
// boot runs, notify callbacks go through Notifier() (an empty invoker is the native call).
class ModuleRunner {
public:
  virtual ~ModuleRunner() = default;
  virtual void Prepare(PeiFoundation &Foundation) { (void)Foundation; }
  virtual EFI_STATUS Enter(PeiFoundation &Foundation, const DispatchableFile &File) = 0;
  virtual NotifyInvoker Notifier() { return {}; }
  // A runner that can enter any PEIM the volumes hold, not only QuorvelPei, says so: the boot
  // then dispatches every PEIM as a PEI core does (each when its dependency expression holds
  // against the PPIs installed so far, evaluated again after each module; none: TRUE), entering
  // each through Enter unless CannotEnter says why it cannot run (it is then reported and
  // skipped), and FaultText names what stopped the last entry ("" for nothing).
  virtual bool EntersAnyModule() const { return false; }
  virtual std::string CannotEnter(const DispatchableFile &File) {
    (void)File;
    return {};
  }
  virtual std::string FaultText() { return {}; }
  // The instructions the last Enter ran (callbacks it caused included), for a runner that
  // counts them (an emulated one).
  virtual std::optional<std::uint64_t> EntryInstructions() { return std::nullopt; }
};

// The host build of the module: _ModuleEntryPoint(File handle, Foundation's services pointer)
// called directly; callbacks called natively.
class HostModuleRunner : public ModuleRunner {
public:
  EFI_STATUS Enter(PeiFoundation &Foundation, const DispatchableFile &File) override;
};

struct BootOptions {
  bool Recovery = false;            // boot mode in the PHIT and the recovery PPI installed
  std::optional<UINT32> BootMode;   // the PHIT's boot mode, when not the one Recovery gives
  std::optional<RtcDateTime> Clock; // set on the chip before the boot (else left as it is)
  std::optional<std::filesystem::path>
      CmosImage; // loaded before (when the file exists), saved after: only the bytes the boot
                 // changed, the file locked against other boots in between
  // A PEIM's user-interface name (ASCII case ignored), "PEICORE", or a GUID in registry form
  // (braces optional): the boot ends right after that module's announcement, as a hang there
  // would; a named QuorvelPei is then not entered. Naming no dispatched module is an error.
  std::optional<std::string> StopAt;
  std::vector<std::uint8_t> Firmware; // flash image; empty boots the sample firmware
  // Instead of Firmware: images already read, each with the volumes found in it (offsets from
  // its first byte) and, for one a board maps where the module runs in place, the flash address
  // of that byte (PeiFoundation::AddImages). The bytes are the caller's, kept through Run().
  std::vector<ImageVolumes> Parts;
  UINT32 AnnounceLevel = DEBUG_INFO; // level of the announcement messages
  CmosRtc *Chip = nullptr;           // caller-owned device; null: the scenario has its own
  ModuleRunner *Runner = nullptr;    // null: HostModuleRunner
};

struct AnnouncedEntry {
  std::string Name; // "PEICORE" or the PEIM's name
  EFI_GUID Guid{};
  bool PeiCore = false;
};
bool operator==(const AnnouncedEntry &A, const AnnouncedEntry &B);

struct LoggedMessage {
  UINT32 ErrorLevel = 0;
  std::string Format;
  std::string Text; // as formatted by the channel (CR LF line ends)
};

// One PEIM of a boot whose runner enters any module: what the dispatcher did with it.
struct DispatchedModule {
  AnnouncedEntry Entry;
  std::uint64_t FileAddress = 0; // its file handle
  bool Entered = false;
  EFI_STATUS Status = EFI_SUCCESS; // of the entry, when Entered
  std::string Skipped;             // why it was not entered ("" when it was)
  std::string Fault;               // what stopped its entry ("" for nothing)
  std::size_t ServiceCalls = 0;
  std::vector<StatusCodeRecord> StatusCodes;
  std::optional<std::uint64_t> Instructions; // executed by its entry, when the runner counts them
  // The reset it asked for (ResetSystem or ResetSystem2): its entry ended there, and so did the
  // dispatch, as a board's would. Status is then meaningless.
  std::optional<ResetRequest> Reset;
};

struct BootResult {
  std::vector<AnnouncedEntry> Announced; // in order
  std::optional<AnnouncedEntry> StoppedAt;
  // QuorvelPei's entry status, once per entered QuorvelPei file.
  std::vector<EFI_STATUS> ModuleStatus;
  std::optional<EFI_STATUS> RecoveryPpiStatus; // InstallPpi's result in a recovery boot
  std::vector<NotifyRecord> Notifications;
  // With a runner that enters any module: every PEIM in dispatch order, then those never
  // dispatched (their dependency expressions never held).
  std::vector<DispatchedModule> Modules;
  // The reset a dispatched module asked for, which ended the dispatch (none: it ran to its end).
  std::optional<ResetRequest> Reset;
  std::vector<LoggedMessage> Messages;        // every message the channel formatted during the boot
  std::vector<PortAccess> PortTrace;          // every port access during the boot
  std::array<std::uint8_t, kCmosSize> Cmos{}; // the device's contents after the boot
};

class BootScenario {
public:
  explicit BootScenario(BootOptions Options);
  ~BootScenario();
  BootScenario(const BootScenario &) = delete;
  BootScenario &operator=(const BootScenario &) = delete;

  // Runs the boot once (a second call returns the same result). Throws std::invalid_argument for
  // an unusable firmware image or a StopAt that names no dispatched module, and
  // std::runtime_error when the CMOS image cannot be loaded or saved; nothing is booted then, or
  // (for a failed save) the result is lost with the exception.
  const BootResult &Run();

  // The Foundation and the chip of the boot, for inspection (HOBs, call log) after Run().
  PeiFoundation &Foundation();
  CmosRtc &Chip();

private:
  struct State;
  std::unique_ptr<State> S;
};

// One boot, for callers that need only the result.
BootResult RunBoot(const BootOptions &Options);

} // namespace quorvel::sim
