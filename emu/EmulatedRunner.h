// QuorvelPei entered as the shipped binary: a sim::ModuleRunner for the simulated boot
// (sim/BootScenario.h) that runs a firmware image in the emulator instead of calling the host
// build. Its entry point and every callback inside the image run emulated; the rest of the boot
// (announcements, the recovery PPI, the CMOS device) is the same as with the host runner.
//
//   quorvel::emu::EmulatedModuleRunner Runner(ImageBytes, Options);
//   quorvel::sim::BootOptions Boot;
//   Boot.Runner = &Runner;
//   const auto &Result = quorvel::sim::BootScenario(Boot).Run();   // then Runner.LastFault()
#pragma once

#include "emu/ModuleEmulator.h"
#include "sim/BootScenario.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::emu {

class EmulatedModuleRunner : public sim::ModuleRunner {
public:
  // The image is placed for each boot (Prepare) and checked then; ObserverRva in Options makes
  // the module's messages visible to the boot as in a host run.
  explicit EmulatedModuleRunner(std::vector<std::uint8_t> Image, EmulatorOptions Options = {});
  ~EmulatedModuleRunner() override;

  // A fresh emulator on this boot's Foundation (throws LoadError for an image that cannot be
  // placed).
  void Prepare(sim::PeiFoundation &Foundation) override;
  // The image's entry point; after a fault, kEmulationAborted (LastFault() says why).
  EFI_STATUS Enter(sim::PeiFoundation &Foundation, const sim::DispatchableFile &File) override;
  sim::NotifyInvoker Notifier() override;

  // Running in place: every PEIM of the flash image is entered where it lies, not only the one
  // the options name (its own entry, the others' through their entry points in the same
  // mapping). A module that is not in the mapped image, not x86-64 code or not based where it
  // lies is skipped, saying why; one that faults stops only itself (the next entry gets a fresh
  // emulator on the same Foundation).
  void EnterEveryModule() { EveryModule = true; }
  bool EntersAnyModule() const override { return EveryModule; }
  std::string CannotEnter(const sim::DispatchableFile &File) override;
  std::string FaultText() override;
  std::optional<std::uint64_t> EntryInstructions() override;

  // Of the current (last) boot: the fault of the options' own module when it faulted, else of
  // the last entry.
  const std::optional<Fault> &LastFault() const;
  EmulatorStats Stats() const;
  // Of the current boot: every instruction emulated, in any module and callback, across the
  // fresh emulators faults gave the modules after them.
  std::uint64_t AllInstructions() const;
  std::string ObserverProblem() const; // see ModuleEmulator::ObserverProblem

private:
  std::vector<std::uint8_t> Image;
  EmulatorOptions Options;
  sim::PeiFoundation *Bound = nullptr;
  std::unique_ptr<ModuleEmulator> Emulator;
  bool EveryModule = false;
  std::optional<Fault> OwnFault; // of the options' own module
  bool LastEntryOwn = true;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> Entries; // file handle, entry address
  std::uint64_t LastInstructions = 0; // of the last entry, its callbacks during it included
  std::uint64_t Retired = 0;          // emulated by the emulators faults replaced
};

} // namespace quorvel::emu
