/*
 * Keeps one ModuleEmulator per boot and lends it to the simulated boot. Prepare replaces the
 * emulator, Enter runs the entry point on it, and Notifier hands out a way to run its callbacks.
 * The accessors read the same emulator, so a boot's results last until the next Prepare.
 */
#include "emu/EmulatedRunner.h"

#include <stdexcept>

namespace quorvel::emu {

namespace {
const std::optional<Fault> NoFault;
}

EmulatedModuleRunner::EmulatedModuleRunner(std::vector<std::uint8_t> ImageBytes,
                                           EmulatorOptions Given)
    : Image(std::move(ImageBytes)), Options(Given) {
  // The boot's Foundation goes away with its scenario, which may be before this runner does.
  Options.RestoreFoundation = false;
}

EmulatedModuleRunner::~EmulatedModuleRunner() = default;

void EmulatedModuleRunner::Prepare(sim::PeiFoundation &Foundation) {
  Emulator.reset(); // frees the fixed addresses for the new one
  Bound = nullptr;
  Emulator = std::make_unique<ModuleEmulator>(Image, Foundation, Options);
  // Set last: if the constructor above throws, Enter finds no emulator and refuses.
  Bound = &Foundation;
}

EFI_STATUS EmulatedModuleRunner::Enter(sim::PeiFoundation &Foundation,
                                       const sim::DispatchableFile &File) {
  if (!Emulator || Bound != &Foundation) {
    throw std::logic_error("EmulatedModuleRunner: Enter without Prepare on this Foundation");
  }
  return Emulator->CallEntry(File.FileAddress).value_or(kEmulationAborted);
}

// The callable holds a bare pointer to the current emulator, so it must not be used after the next
// Prepare; before the first one it is empty.
sim::NotifyInvoker EmulatedModuleRunner::Notifier() {
  ModuleEmulator *Current = Emulator.get();
  if (Current == nullptr) {
    return {};
  }
  return [Current](const sim::NotifyCall &Call) { return Current->InvokeNotify(Call); };
}

const std::optional<Fault> &EmulatedModuleRunner::LastFault() const {
  return Emulator ? Emulator->LastFault() : NoFault;
}

std::string EmulatedModuleRunner::ObserverProblem() const {
  return Emulator ? Emulator->ObserverProblem() : std::string();
}

EmulatorStats EmulatedModuleRunner::Stats() const {
  return Emulator ? Emulator->Stats() : EmulatorStats{};
}

} // namespace quorvel::emu
