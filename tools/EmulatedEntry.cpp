#include "tools/EmulatedEntry.h"

#include "tools/ToolSupport.h"

#include "sim/BootScenario.h"

#if QUORVEL_WITH_EMULATOR
#include "emu/EmulatedRunner.h"
#endif
#include "fv/QuorvelPeiFile.h"
#include "image/Rebase.h"
#include "image/TeImage.h"

#include <algorithm>
#include <filesystem>

namespace quorvel::tool {

#if QUORVEL_WITH_EMULATOR

namespace {

constexpr std::size_t kMapSizeLimit = 16u << 20;

std::string EmulatedImagePath(const BootCommandOptions &Options) {
  return Options.EmulatedImage.value_or(QUORVEL_BUILT_EFI);
}

// The RVA of the channel's observer when the image is this build's QuorvelPei.efi (rebased or not,
// PE32 or TE): its map then names it, and the module's messages are seen.
std::optional<std::uint64_t> BuiltObserverRva(const InPlaceTarget &InPlace) {
  const auto Built = ReadInputFileIfPresent(QUORVEL_BUILT_EFI, emu::kMaxImageSize);
  const auto Map = ReadInputFileIfPresent(
      std::filesystem::path(QUORVEL_BUILT_EFI).replace_extension(".map").string(), kMapSizeLimit);
  if (!Built || !Map) {
    return std::nullopt;
  }
  const std::optional<image::PeImage> BuiltPe = image::ReadPeImage(*Built, nullptr);
  if (!BuiltPe) {
    return std::nullopt;
  }
  // Undo the rebase on a copy; based where the build based it, every section must hold the
  // build's bytes at the same RVA (whatever headers, PE32 or TE, stand before them).
  std::vector<std::uint8_t> Copy(InPlace.Flash.begin() + InPlace.DataOffset, InPlace.Flash.end());
  image::InPlaceView View;
  try {
    const image::InPlaceView Here = image::ViewInPlace(InPlace.SectionType, Copy, 0);
    image::RebaseInPlace(InPlace.SectionType, Copy, BuiltPe->ImageBase - Here.RunsAt);
    View = image::ViewInPlace(InPlace.SectionType, Copy, 0);
  } catch (const image::RebaseError &) {
    return std::nullopt;
  }
  if (View.Pe.EntryRva != BuiltPe->EntryRva ||
      View.Pe.Sections.size() != BuiltPe->Sections.size()) {
    return std::nullopt;
  }
  for (std::size_t I = 0; I < BuiltPe->Sections.size(); ++I) {
    const image::Section &B = BuiltPe->Sections[I];
    const image::Section &S = View.Pe.Sections[I];
    const std::size_t Length = B.VirtualSize == 0 ? B.RawSize : std::min(B.VirtualSize, B.RawSize);
    if (B.Name != S.Name || B.VirtualAddress != S.VirtualAddress ||
        B.VirtualSize != S.VirtualSize || B.RawOffset > Built->size() ||
        Length > Built->size() - B.RawOffset || S.RawOffset > Copy.size() ||
        Length > Copy.size() - S.RawOffset ||
        !std::equal(Built->begin() + B.RawOffset, Built->begin() + B.RawOffset + Length,
                    Copy.begin() + S.RawOffset)) {
      return std::nullopt;
    }
  }
  return emu::FindObserverRva(std::string(Map->begin(), Map->end()));
}

} // namespace

std::unique_ptr<sim::ModuleRunner> MakeEmulatedRunner(const BootCommandOptions &Options,
                                                      const InPlaceTarget *InPlace) {
  if (InPlace != nullptr) {
    emu::EmulatorOptions Emulation;
    Emulation.InPlace =
        emu::InPlaceOptions{InPlace->FlashBase, InPlace->DataOffset, InPlace->SectionType};
    try {
      const std::span<const std::uint8_t> Data =
          std::span(InPlace->Flash).subspan(InPlace->DataOffset);
      (void)image::ViewInPlace(InPlace->SectionType, Data,
                               InPlace->FlashBase + InPlace->DataOffset);
    } catch (const image::RebaseError &Error) {
      FailAt(InPlace->ImageName, InPlace->DataOffset,
             std::string("the QuorvelPei file's section cannot run: ") + Error.what());
    }
    Emulation.ObserverRva = BuiltObserverRva(*InPlace);
    return std::make_unique<emu::EmulatedModuleRunner>(InPlace->Flash, Emulation);
  }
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

EntryReport DescribeEntry(const BootCommandOptions &Options, const sim::ModuleRunner &Runner,
                          const InPlaceTarget *InPlace) {
  EntryReport Report;
  const auto *Emulated = dynamic_cast<const emu::EmulatedModuleRunner *>(&Runner);
  if (Emulated == nullptr) {
    Report.Text = "QuorvelPei runs as: the host build linked into quorvel\n";
    Report.Json = {{"method", "host build"}};
    return Report;
  }
  const std::string Path = InPlace ? InPlace->ImageName : EmulatedImagePath(Options);
  const emu::EmulatorStats Stats = Emulated->Stats();
  std::string Where = " under x86-64 emulation\n";
  nlohmann::ordered_json InPlaceJson;
  std::string Hint;
  if (InPlace != nullptr) {
    const std::uint64_t DataAddress = InPlace->FlashBase + InPlace->DataOffset;
    const image::InPlaceView View = image::ViewInPlace(
        InPlace->SectionType, std::span(InPlace->Flash).subspan(InPlace->DataOffset), DataAddress);
    const char *Kind = View.Te ? "TE" : "PE32";
    Where = " (its " + std::string(Kind) + " section at offset 0x" + Hex(InPlace->DataOffset, 0) +
            ") in place under x86-64 emulation, the image mapped at 0x" +
            Hex(InPlace->FlashBase, 0) + "-0x" +
            Hex(InPlace->FlashBase + InPlace->Flash.size() - 1, 0) + ", the image based at 0x" +
            Hex(View.RunsAt, 0) + "\n";
    if (!View.Based()) {
      Hint = "hint: the " + std::string(Kind) + " image is based at 0x" + Hex(View.ImageBase, 0) +
             " but runs at 0x" + Hex(View.RunsAt, 0) +
             ", so its pointers are wrong where it lies and it does not run in place; rebase it "
             "with `quorvel fv replace " +
             InPlace->ImageName + " " + GuidText(fv::kQuorvelPeiFileGuid) + " FILE.ffs --out " +
             "OUT` (fv insert and fv replace rebase by default)";
    }
    InPlaceJson = {{"flash_base", InPlace->FlashBase},
                   {"flash_size", InPlace->Flash.size()},
                   {"section", Kind},
                   {"data_offset", InPlace->DataOffset},
                   {"data_address", DataAddress},
                   {"image_base", View.ImageBase},
                   {"runs_at", View.RunsAt},
                   {"based_where_it_lies", View.Based()}};
  }
  Report.Text = "QuorvelPei runs as: " + Path + Where + "  " + std::to_string(Stats.Instructions) +
                " instructions, " + std::to_string(Stats.ModuleCalls) + " calls into the image, " +
                std::to_string(Stats.ServiceCalls) + " service calls, " +
                std::to_string(Stats.PortReads + Stats.PortWrites) + " port accesses, " +
                std::to_string(Stats.Messages) + " messages\n";
  Report.Json = {
      {"method", "emulated"},
      {"image", Path},
      {"instructions", Stats.Instructions},
      {"module_calls", Stats.ModuleCalls},
      {"service_calls", Stats.ServiceCalls},
      {"port_accesses", Stats.PortReads + Stats.PortWrites},
      {"messages", Stats.Messages},
      {"in_place", InPlaceJson},
      {"code_low", Stats.CodeLow <= Stats.CodeHigh ? nlohmann::ordered_json(Stats.CodeLow)
                                                   : nlohmann::ordered_json()},
      {"code_high", Stats.CodeLow <= Stats.CodeHigh ? nlohmann::ordered_json(Stats.CodeHigh)
                                                    : nlohmann::ordered_json()}};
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
  if (!Hint.empty()) {
    Report.Text += "  " + Hint + "\n";
  }
  Report.Json["hint"] = Hint.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(Hint);
  return Report;
}

#else

std::unique_ptr<sim::ModuleRunner> MakeEmulatedRunner(const BootCommandOptions &,
                                                      const InPlaceTarget *) {
  Fail("--emulate: this quorvel was built without the emulator (QUORVEL_FIRMWARE=OFF)");
}

EntryReport DescribeEntry(const BootCommandOptions &, const sim::ModuleRunner &,
                          const InPlaceTarget *) {
  EntryReport Report;
  Report.Text = "QuorvelPei runs as: the host build linked into quorvel\n";
  Report.Json = {{"method", "host build"}};
  return Report;
}

#endif

} // namespace quorvel::tool
