#include "emu/EmulatedRunner.h"

#include "image/PeImage.h"
#include "image/Rebase.h"

#include <algorithm>
#include <cstdio>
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
  OwnFault.reset();
  Entries.clear();
  Retired = 0;
  Emulator = std::make_unique<ModuleEmulator>(Image, Foundation, Options);
  Bound = &Foundation;
}

EFI_STATUS EmulatedModuleRunner::Enter(sim::PeiFoundation &Foundation,
                                       const sim::DispatchableFile &File) {
  if (!Emulator || Bound != &Foundation) {
    throw std::logic_error("EmulatedModuleRunner: Enter without Prepare on this Foundation");
  }
  // A fault stopped the module before: the next one gets an emulator of its own.
  if (Emulator->Faulted()) {
    Retired += Emulator->Stats().AllInstructions;
    Emulator.reset();
    Emulator = std::make_unique<ModuleEmulator>(Image, Foundation, Options);
  }
  const auto Entry = std::find_if(Entries.begin(), Entries.end(),
                                  [&](const auto &E) { return E.first == File.FileAddress; });
  const bool Own = !Options.InPlace || Entry == Entries.end() ||
                   Entry->second == Emulator->Layout().EntryAddress();
  std::optional<EFI_STATUS> Status;
  LastEntryOwn = Own;
  const std::uint64_t Before = Emulator->Stats().AllInstructions;
  if (Own) {
    Status = Emulator->CallEntry(File.FileAddress);
    OwnFault = Emulator->LastFault();
  } else {
    const std::uint64_t Arguments[2] = {File.FileAddress,
                                        reinterpret_cast<std::uint64_t>(Foundation.PeiServices())};
    Status = Emulator->Call(Entry->second, Arguments);
  }
  LastInstructions = Emulator->Stats().AllInstructions - Before;
  return Status.value_or(kEmulationAborted);
}

std::string EmulatedModuleRunner::CannotEnter(const sim::DispatchableFile &File) {
  if (!EveryModule || !Options.InPlace) {
    return "only the module the options name is entered";
  }
  const std::uint64_t FlashBase = Options.InPlace->FlashBase;
  if (File.ImageAddress == 0) {
    return "it holds no PE32 or TE section";
  }
  if (File.ImageAddress < FlashBase || File.ImageAddress - FlashBase >= Image.size()) {
    return "it is not in the flash image mapped in place";
  }
  const std::size_t DataOffset = static_cast<std::size_t>(File.ImageAddress - FlashBase);
  if (DataOffset == Options.InPlace->DataOffset) {
    return {}; // the options' own module runs whatever it is, and faults as it would on a board
  }
  image::InPlaceView View;
  try {
    View =
        image::ViewInPlace(File.ImageSectionType,
                           std::span(Image).subspan(DataOffset, File.ImageSize), File.ImageAddress);
  } catch (const image::RebaseError &Error) {
    return std::string("its image cannot run: ") + Error.what();
  }
  if (View.Pe.Machine != image::kMachineX64) {
    char Machine[8];
    std::snprintf(Machine, sizeof Machine, "%04X", View.Pe.Machine);
    return std::string("it is not x86-64 code (machine 0x") + Machine + ")";
  }
  if (!View.Based()) {
    char Bases[96];
    std::snprintf(Bases, sizeof Bases, "0x%llX; where it lies it must be based at 0x%llX",
                  static_cast<unsigned long long>(View.ImageBase),
                  static_cast<unsigned long long>(View.RunsAt));
    return std::string("it is not based where it lies (based at ") + Bases +
           "; fv insert and fv replace rebase it)";
  }
  Entries.emplace_back(File.FileAddress, View.EntryAddress);
  return {};
}

std::optional<std::uint64_t> EmulatedModuleRunner::EntryInstructions() {
  return LastInstructions;
}

std::string EmulatedModuleRunner::FaultText() {
  return Emulator && Emulator->LastFault() ? Emulator->LastFault()->Describe() : std::string();
}

sim::NotifyInvoker EmulatedModuleRunner::Notifier() {
  // The emulator of the moment: a fault gives the modules after it a new one.
  return [this](const sim::NotifyCall &Call) {
    if (!Emulator) {
      throw std::logic_error("EmulatedModuleRunner: a callback with no emulator");
    }
    return Emulator->InvokeNotify(Call);
  };
}

const std::optional<Fault> &EmulatedModuleRunner::LastFault() const {
  if (OwnFault || !Emulator) {
    return OwnFault ? OwnFault : NoFault;
  }
  // A later fault is the options' module's only when it was the last one entered (one of its
  // callbacks); another module's fault is that module's.
  return LastEntryOwn ? Emulator->LastFault() : NoFault;
}

std::string EmulatedModuleRunner::ObserverProblem() const {
  return Emulator ? Emulator->ObserverProblem() : std::string();
}

std::uint64_t EmulatedModuleRunner::AllInstructions() const {
  return Retired + (Emulator ? Emulator->Stats().AllInstructions : 0);
}

EmulatorStats EmulatedModuleRunner::Stats() const {
  return Emulator ? Emulator->Stats() : EmulatorStats{};
}

} // namespace quorvel::emu
