#include "tools/EmulatedEntry.h"

#include "tools/ToolSupport.h"

#include "sim/BootScenario.h"

#if QUORVEL_WITH_EMULATOR
#include "emu/EmulatedRunner.h"
#endif

#include <filesystem>

namespace quorvel::tool {

#if QUORVEL_WITH_EMULATOR

namespace {

constexpr std::size_t kMapSizeLimit = 16u << 20;

std::string EmulatedImagePath(const BootCommandOptions &Options) {
  return Options.EmulatedImage.value_or(QUORVEL_BUILT_EFI);
}

} // namespace

std::unique_ptr<sim::ModuleRunner> MakeEmulatedRunner(const BootCommandOptions &Options) {
  const std::string Path = EmulatedImagePath(Options);
  std::vector<std::uint8_t> Image = ReadInputFile(Path, emu::kMaxImageSize);
  try {
    (void)emu::PlanImage(Image, emu::kDefaultLoadAddress);
  } catch (const emu::LoadError &Error) {
    Fail(Path + ": " + Error.what());
  }
  emu::EmulatorOptions Emulation;
  const std::string MapPath = std::filesystem::path(Path).replace_extension(".map").string();
  if (const auto Map = ReadInputFileIfPresent(MapPath, kMapSizeLimit)) {
    Emulation.ObserverRva = emu::FindObserverRva(std::string(Map->begin(), Map->end()));
  }
  return std::make_unique<emu::EmulatedModuleRunner>(std::move(Image), Emulation);
}

EntryReport DescribeEntry(const BootCommandOptions &Options, const sim::ModuleRunner &Runner) {
  EntryReport Report;
  const auto *Emulated = dynamic_cast<const emu::EmulatedModuleRunner *>(&Runner);
  if (Emulated == nullptr) {
    Report.Text = "QuorvelPei runs as: the host build linked into quorvel\n";
    Report.Json = {{"method", "host build"}};
    return Report;
  }
  const std::string Path = EmulatedImagePath(Options);
  const emu::EmulatorStats Stats = Emulated->Stats();
  Report.Text = "QuorvelPei runs as: " + Path + " under x86-64 emulation\n" + "  " +
                std::to_string(Stats.Instructions) + " instructions, " +
                std::to_string(Stats.ModuleCalls) + " calls into the image, " +
                std::to_string(Stats.ServiceCalls) + " service calls, " +
                std::to_string(Stats.PortReads + Stats.PortWrites) + " port accesses, " +
                std::to_string(Stats.Messages) + " messages\n";
  Report.Json = {{"method", "emulated"},
                 {"image", Path},
                 {"instructions", Stats.Instructions},
                 {"module_calls", Stats.ModuleCalls},
                 {"service_calls", Stats.ServiceCalls},
                 {"port_accesses", Stats.PortReads + Stats.PortWrites},
                 {"messages", Stats.Messages}};
  if (const std::optional<emu::Fault> &Fault = Emulated->LastFault()) {
    Report.Text += "  " + Fault->Describe() + "\n";
    Report.Json["fault"] = {{"kind", emu::FaultKindName(Fault->Kind)},
                            {"address", Fault->Address},
                            {"address_hex", HexField(Fault->Address)},
                            {"instruction", Fault->InstructionAddress},
                            {"instruction_hex", HexField(Fault->InstructionAddress)},
                            {"where", Fault->Where},
                            {"last_service", Fault->LastService},
                            {"detail", Fault->Detail},
                            {"text", Fault->Describe()}};
  } else {
    Report.Json["fault"] = nullptr;
  }
  return Report;
}

#else

std::unique_ptr<sim::ModuleRunner> MakeEmulatedRunner(const BootCommandOptions &) {
  Fail("--emulate: this quorvel was built without the emulator (QUORVEL_FIRMWARE=OFF)");
}

EntryReport DescribeEntry(const BootCommandOptions &, const sim::ModuleRunner &) {
  EntryReport Report;
  Report.Text = "QuorvelPei runs as: the host build linked into quorvel\n";
  Report.Json = {{"method", "host build"}};
  return Report;
}

#endif

} // namespace quorvel::tool
