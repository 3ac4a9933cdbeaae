// `run`: one of the platform's PEI modules (a loose PE32+ or TE image, or its file in a flash
// image) entered once under emulation on the simulated Foundation, with nothing announced around
// it, and what it did under its own name: its status, messages, port accesses and CMOS changes.
#include "tools/Commands.h"

#include "tools/CmosView.h"
#include "tools/EmulatedEntry.h"
#include "tools/FirmwareImages.h"
#include "tools/FvEdit.h"
#include "tools/ToolSupport.h"

#include "backend/host/HostPlatform.h"
#include "image/Rebase.h"
#include "sim/CmosRtc.h"
#include "sim/PeiFoundation.h"

#if QUORVEL_WITH_EMULATOR
#include "emu/ModuleEmulator.h"
#endif

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace quorvel::tool {

#if QUORVEL_WITH_EMULATOR

namespace {

constexpr std::size_t kModuleSizeLimit = emu::kMaxImageSize;

// What the emulator runs and how the report names it.
struct Module {
  std::string Name;  // the file's user-interface name, else the image file's stem
  std::string Image; // the file it came from
  std::string Form;  // "PE32+" or "TE"
  std::optional<EFI_GUID> File;
  const LoadedImage *Holder = nullptr; // the image mapped in place, null for a loose image
  std::vector<std::uint8_t> Bytes;     // a loose PE32+ image, or what is mapped in place
  // Where Bytes stand in Image, so a loader error names the offset in the file it was given: in
  // place the mapped span starts at MappedOffset; a loose TE image has Lead bytes put before it.
  std::size_t MappedOffset = 0;
  std::size_t Lead = 0;
  std::string Refused; // what a loader error is said of ("" for the loose image itself)
  std::optional<emu::InPlaceOptions> InPlace;
  std::uint64_t ImageBase = 0; // as stored
  std::uint64_t RunsAt = 0;    // where it runs
  std::uint64_t FileHandle = 0;
  image::PeImage Pe; // headers, for the link map check
  std::string MapPath;
};

nlohmann::ordered_json BootModeJson(std::uint32_t Mode) {
  const std::string Name = sim::BootModeText(Mode);
  return {{"value", Mode},
          {"name", Name.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(Name)}};
}

// EFI_PEI_PCI_CFG_ADDRESS: register, function, device and bus bytes, the extended register above.
struct PciParts {
  std::uint64_t Bus, Device, Function, Register;
};
PciParts PciPartsOf(std::uint64_t Address) {
  const std::uint64_t Extended = Address >> 32;
  return {(Address >> 24) & 0xFF, (Address >> 16) & 0xFF, (Address >> 8) & 0xFF,
          Extended != 0 ? Extended : Address & 0xFF};
}

nlohmann::ordered_json PciConfigJson(const std::vector<sim::PciConfigAccess> &Accesses) {
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  for (const sim::PciConfigAccess &Access : Accesses) {
    const PciParts Parts = PciPartsOf(Access.Address);
    List.push_back({{"access", Access.Write ? "write" : "read"},
                    {"width", 8u << static_cast<unsigned>(Access.Width)},
                    {"bus", Parts.Bus},
                    {"device", Parts.Device},
                    {"function", Parts.Function},
                    {"register", Parts.Register},
                    {"value", Wide(Access.Value)}});
  }
  return List;
}

std::string PciConfigText(const std::vector<sim::PciConfigAccess> &Accesses) {
  if (Accesses.empty()) {
    return "";
  }
  std::string Text = "PCI configuration (" + std::to_string(Accesses.size()) +
                     " accesses; no devices: reads give all ones, writes go nowhere):\n";
  for (const sim::PciConfigAccess &Access : Accesses) {
    const PciParts Parts = PciPartsOf(Access.Address);
    const int Digits = 2 << static_cast<int>(Access.Width);
    Text += std::string("  ") + (Access.Write ? "write " : "read  ") + Hex(Parts.Bus, 2) + ":" +
            Hex(Parts.Device, 2) + "." + Hex(Parts.Function, 1) + " register 0x" +
            Hex(Parts.Register, 3) + " " + std::to_string(8 << static_cast<int>(Access.Width)) +
            "-bit 0x" + Hex(Access.Value, Digits) + "\n";
  }
  return Text;
}

bool SameName(std::string_view A, std::string_view B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return std::tolower(static_cast<unsigned char>(X)) ==
                  std::tolower(static_cast<unsigned char>(Y));
         });
}

// A loose image: a PE32+ one is placed and relocated where the emulator loads images; a TE one
// (which has no headers to place it by) is rebased on a copy to run in place right there.
Module LooseModule(const std::string &Path) {
  Module Found;
  Found.Image = Path;
  Found.Name = std::filesystem::path(Path).stem().string();
  Found.Bytes = ReadInputFile(Path, kModuleSizeLimit);
  const std::vector<std::uint8_t> &Bytes = Found.Bytes;
  if (Bytes.size() >= 2 && Bytes[0] == 'M' && Bytes[1] == 'Z') {
    try {
      const emu::ImageLayout Layout = emu::PlanImage(Bytes, emu::kDefaultLoadAddress);
      Found.Form = "PE32+";
      Found.Pe = Layout.Pe;
      Found.ImageBase = Layout.Pe.ImageBase;
      Found.RunsAt = Layout.Base;
    } catch (const emu::LoadError &Error) {
      if (Error.Offset) {
        FailAt(Path, *Error.Offset, Error.what());
      }
      FailIn(Path, Error.what());
    }
  } else if (Bytes.size() >= 2 && Bytes[0] == 'V' && Bytes[1] == 'Z') {
    try {
      // The TE image runs 40 - StrippedSize past its header; that base must meet its alignment.
      const image::InPlaceView AtZero = image::ViewInPlace(image::kSectionTypeTe, Bytes, 0);
      const std::uint64_t Alignment = std::max<std::uint64_t>(AtZero.SectionAlignment, 1);
      const std::size_t Lead =
          static_cast<std::size_t>((Alignment - AtZero.RunsAt % Alignment) % Alignment);
      std::vector<std::uint8_t> Flash(Lead, 0);
      Flash.insert(Flash.end(), Bytes.begin(), Bytes.end());
      const std::uint64_t Data = emu::kDefaultLoadAddress + Lead;
      image::RebaseInPlace(image::kSectionTypeTe, std::span(Flash).subspan(Lead), Data);
      const image::InPlaceView View =
          image::ViewInPlace(image::kSectionTypeTe, std::span(Flash).subspan(Lead), Data);
      Found.Form = "TE";
      Found.Pe = View.Pe;
      Found.ImageBase = AtZero.ImageBase;
      Found.RunsAt = View.RunsAt;
      Found.InPlace = emu::InPlaceOptions{emu::kDefaultLoadAddress, Lead, image::kSectionTypeTe};
      Found.Bytes = std::move(Flash);
      Found.Lead = Lead;
    } catch (const image::RebaseError &Error) {
      if (Error.Offset) {
        FailAt(Path, *Error.Offset, Error.what());
      }
      FailIn(Path, Error.what());
    }
  } else {
    FailIn(Path, "neither a PE32+ image (\"MZ\") nor a TE image (\"VZ\")");
  }
  Found.MapPath = std::filesystem::path(Path).replace_extension(".map").string();
  return Found;
}

// The module file the images hold, by GUID or user-interface name (case ignored), run where it
// lies: the image holding it mapped at its flash address.
Module ModuleInImages(const std::vector<LoadedImage> &Images, const std::string &Wanted) {
  const std::optional<EFI_GUID> Guid = ParseRegistryGuid(Wanted, true);
  std::vector<std::pair<const LoadedImage *, const fv::FileInfo *>> Found;
  for (const LoadedImage &Image : Images) {
    for (const fv::VolumeInfo &Volume : Image.Scan.Volumes) {
      for (const fv::FileInfo &File : Volume.Files) {
        const bool Named =
            Guid ? std::memcmp(&File.Name, &*Guid, sizeof File.Name) == 0
                 : File.UserInterfaceName && SameName(*File.UserInterfaceName, Wanted);
        const bool Again = std::any_of(Found.begin(), Found.end(), [&](const auto &Seen) {
          return std::memcmp(&Seen.second->Name, &File.Name, sizeof File.Name) == 0;
        });
        if (File.Live && Named && !Again) {
          Found.emplace_back(&Image, &File);
        }
      }
    }
  }
  if (Found.empty()) {
    Fail("--file \"" + EchoText(Wanted) +
         "\": no live file of the images has this GUID or user-interface name");
  }
  if (Found.size() > 1) {
    std::string List;
    for (const auto &[Image, File] : Found) {
      List += "\n  " + File->UserInterfaceName.value_or("") + " {" + GuidText(File->Name) + "}";
    }
    Fail("--file \"" + EchoText(Wanted) + "\" is ambiguous: " + std::to_string(Found.size()) +
         " files have this name (case ignored); give one's GUID instead:" + List);
  }
  const auto [Holder, File] = Found.front();
  Module Chosen;
  Chosen.Image = Holder->Name;
  Chosen.Holder = Holder;
  Chosen.File = File->Name;
  Chosen.Name = File->UserInterfaceName.value_or(GuidText(File->Name));
  Chosen.Refused = "file {" + GuidText(File->Name) + "}: its section cannot run: ";
  const InPlaceTarget Target =
      InPlaceTargetOf(*Holder, *File, "file {" + GuidText(File->Name) + "}");
  const std::uint64_t Data = Target.FlashBase + Target.DataOffset;
  try {
    const image::InPlaceView View = image::ViewInPlace(
        Target.SectionType, std::span(Target.Flash).subspan(Target.DataOffset), Data);
    ShareInPlace(Target, View); // so an abort of the emulator names the flash image and section
    Chosen.Form = View.Te ? "TE" : "PE32+";
    Chosen.Pe = View.Pe;
    Chosen.ImageBase = View.ImageBase;
    Chosen.RunsAt = View.RunsAt;
  } catch (const image::RebaseError &Error) {
    FailAt(Holder->Name, Target.Layout.BiosOffset + Target.DataOffset + Error.Offset.value_or(0),
           Chosen.Refused + Error.what());
  }
  Chosen.InPlace = emu::InPlaceOptions{Target.FlashBase, Target.DataOffset, Target.SectionType};
  Chosen.Bytes = Target.Flash;
  Chosen.MappedOffset = Target.Layout.BiosOffset;
  return Chosen;
}

nlohmann::ordered_json MessagesJson(const MessageLog &Log) {
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  for (const auto &[Level, Text] : Log.Messages) {
    List.push_back({{"level", Level}, {"text", Latin1ToUtf8(Text)}});
  }
  return List;
}

int RunAndReport(const RunOptions &Options) {
  if (Options.Module.has_value() == Options.File.has_value()) {
    Fail("run: give either MODULE (a loose PE32+ or TE image) or --file GUID|NAME (its file in "
         "the --image files)");
  }
  std::vector<LoadedImage> Images;
  for (const std::string &Path : Options.Images) {
    Images.push_back(ScanImageFile(Path));
    Images.back().Scan.Layout =
        LayoutOption(Options.FlashBase, Images.back().Scan, Images.back().Bytes.size());
    RequireSoundImage(Images.back());
  }
  if (Options.File && Images.empty()) {
    Fail("run: --file needs the --image that holds it");
  }
  Module Run =
      Options.Module ? LooseModule(*Options.Module) : ModuleInImages(Images, *Options.File);
  if (Options.Map) {
    Run.MapPath = *Options.Map;
  }

  sim::FoundationOptions Setup;
  Setup.BootMode = BootModeOption(Options.BootMode);
  sim::PeiFoundation Foundation(Setup);
  // The image holding the module is where the board maps it: the Foundation's handles into it,
  // the file handle the entry gets included, are flash addresses.
  std::vector<sim::ImageVolumes> Parts;
  for (const LoadedImage &Image : Images) {
    Parts.push_back(
        {Image.Bytes, Image.Scan.Volumes,
         &Image == Run.Holder ? std::optional(Image.Scan.Layout.FlashBase) : std::nullopt});
  }
  Foundation.AddImages(std::move(Parts));
  if (Run.File) {
    // The file handle the Foundation gives for that file, as a dispatcher would pass it.
    for (const sim::DispatchableFile &File : Foundation.DispatchableFiles()) {
      if (std::memcmp(&File.Name, &*Run.File, sizeof File.Name) == 0) {
        Run.FileHandle = File.FileAddress;
        break;
      }
    }
    if (Run.FileHandle == 0) {
      Fail("--file \"" + EchoText(*Options.File) +
           "\": not a file the PEI dispatcher runs (PEI core, PEIM or combined PEIM/driver)");
    }
  }

  emu::EmulatorOptions Emulation;
  Emulation.InPlace = Run.InPlace;
  Emulation.Progress = IsolatedProgress();
  Emulation.FaultOnUnprovidedService = true;
  std::string MapProblem = Run.MapPath.empty()
                               ? "no link map given (--map): the module's messages are not seen"
                               : CheckMap(Run.MapPath, Run.Pe, Emulation);

  sim::CmosRtc Chip;
  std::optional<sim::CmosImageFile> CmosFile;
  if (Options.Cmos) {
    OpenCmosFile(CmosFile, *Options.Cmos);
    CmosFile->LoadInto(Chip);
  }
  const sim::RtcDateTime Clock = ClockOption(Options.Time);
  Chip.SetClock(Clock);
  const std::array<std::uint8_t, sim::kCmosSize> Before = Chip.Contents();
  Chip.ClearTrace();

  MessageLog Log;
  std::optional<EFI_STATUS> Returned;
  std::optional<emu::Fault> Fault;
  emu::EmulatorStats Stats;
  {
    sim::ScopedPortBus Bus(Chip);
    try {
      emu::ModuleEmulator Emulator(Run.Bytes, Foundation, Emulation);
      Returned = Emulator.CallEntry(Run.FileHandle);
      Fault = Emulator.LastFault();
      Stats = Emulator.Stats();
      if (MapProblem.empty()) {
        MapProblem = Emulator.ObserverProblem();
      }
    } catch (const emu::LoadError &Error) {
      if (Error.Offset && *Error.Offset >= Run.Lead) {
        FailAt(Run.Image, Run.MappedOffset + *Error.Offset - Run.Lead, Run.Refused + Error.what());
      }
      FailIn(Run.Image, Run.Refused + Error.what());
    }
  }
  const std::vector<sim::PortAccess> Trace = Chip.Trace();
  if (CmosFile) {
    try {
      CmosFile->Save(Chip, Before); // only the bytes the module changed
    } catch (const std::exception &Error) {
      Fail(Error.what(), {{"file", *Options.Cmos}});
    }
  }
  // A fault ends the call as the boot's would: Aborted. A reset the module asked for ends it with
  // no status at all.
  const std::optional<sim::ResetRequest> Reset = Foundation.Reset();
  const EFI_STATUS Status = Returned.value_or(emu::kEmulationAborted);
  const bool EndedByReset = !Returned && !Fault && Reset;
  const std::string EntryText = EndedByReset ? ResetText(*Reset) : StatusText(Status);
  // A loose image is placed (PE32+) or rebased (TE) where it runs; one in place must be based
  // there.
  const bool Based = !Run.File || Run.ImageBase == Run.RunsAt;
  // Run where it is not based, the module's pointers are wrong where it lies: the run fails as
  // a boot's would, however far it got.
  const std::string NotBased =
      Based ? std::string()
            : "run: " + Run.Image + ": the " + Run.Form + " image of file {" + GuidText(*Run.File) +
                  "} ran at 0x" + Hex(Run.RunsAt, 0) + ", where it is not based (its base is 0x" +
                  Hex(Run.ImageBase, 0) +
                  "), so what it did is not what it does on a board (fv insert and fv replace "
                  "rebase it)";
  const std::string Where = Run.File ? Run.Image + ", file {" + GuidText(*Run.File) +
                                           "} at flash address 0x" + Hex(Run.FileHandle, 0) +
                                           " (its file handle), in place at 0x" +
                                           Hex(Run.InPlace->FlashBase + Run.InPlace->DataOffset, 0)
                                     : Run.Image + ", loose";

  if (Options.Json) {
    nlohmann::ordered_json Json;
    Json["module"] = {
        {"name", Run.Name},
        {"image", Run.Image},
        {"file", Run.File ? nlohmann::ordered_json(GuidText(*Run.File)) : nlohmann::ordered_json()},
        {"format", Run.Form},
        {"in_place", Run.File.has_value()},
        {"image_base", Wide(Run.ImageBase)},
        {"runs_at", Wide(Run.RunsAt)},
        {"based_where_it_lies", Based},
        {"file_handle", Wide(Run.FileHandle)}};
    Json["clock"] = ClockTimeText(Clock);
    Json["boot_mode"] = BootModeJson(Setup.BootMode);
    Json["boot_mode_at_end"] = BootModeJson(Foundation.BootMode());
    Json["status"] = EndedByReset ? nlohmann::ordered_json() : Wide(Status);
    Json["status_text"] = EndedByReset ? "reset requested" : StatusText(Status);
    Json["reset"] = Reset ? ResetJson(*Reset) : nlohmann::ordered_json();
    Json["entry"] = {{"instructions", Stats.Instructions},
                     {"module_calls", Stats.ModuleCalls},
                     {"service_calls", Stats.ServiceCalls},
                     {"port_accesses", Trace.size()},
                     {"messages", Log.Messages.size()},
                     {"map",
                      {{"file", Run.MapPath.empty() ? nlohmann::ordered_json()
                                                    : nlohmann::ordered_json(Run.MapPath)},
                       {"problem", MapProblem.empty() ? nlohmann::ordered_json()
                                                      : nlohmann::ordered_json(MapProblem)}}},
                     {"fault", Fault ? FaultJson(*Fault) : nlohmann::ordered_json()}};
    Json["messages"] = MessagesJson(Log);
    Json["status_codes"] = StatusCodesJson(Foundation.StatusCodes());
    Json["pci_config"] = PciConfigJson(Foundation.PciConfigAccesses());
    if (Options.Trace) {
      Json["ports"] = PortTraceJson(Trace);
    }
    Json["cmos_changed"] = CmosChangesJson(Before, Chip.Contents());
    Json["error"] = NotBased.empty() ? nlohmann::ordered_json()
                                     : ErrorJson(NotBased, {{"file", Run.Image}}, kExitFailure);
    PrintJson(Json);
  } else {
    // In place, where the image runs is the flash's choice, its base the image's own.
    std::string Text = Run.Name + " (" + Where + ", " + Run.Form +
                       (Run.File ? " running at 0x" : " based at 0x") + Hex(Run.RunsAt, 0) +
                       ") entered once under x86-64 emulation on the "
                       "simulated Foundation, nothing announced; clock " +
                       ClockTimeText(Clock) + "\n";
    Text += Run.Name + " entry: " +
            (EndedByReset ? EntryText : StatusText(Status) + " (0x" + Hex(Status, 0) + ")") + "\n";
    Text += "  boot mode " + BootModeLabel(Setup.BootMode) +
            (Foundation.BootMode() != Setup.BootMode
                 ? ", set to " + BootModeLabel(Foundation.BootMode()) + " by the module"
                 : "") +
            "\n";
    Text += "  " + Counted(Stats.Instructions, "instruction") + ", " +
            Counted(Stats.ServiceCalls, "service call") + ", " + PortAccesses(Trace.size()) + ", " +
            Counted(Log.Messages.size(), "message") + "\n";
    if (!Based) {
      Text += "  the image is based at 0x" + Hex(Run.ImageBase, 0) + " but runs at 0x" +
              Hex(Run.RunsAt, 0) +
              ": not based where it lies (fv insert and fv replace rebase it)\n";
    }
    if (!MapProblem.empty()) {
      Text += "  link map: " + MapProblem + "\n";
    }
    if (Fault) {
      Text += "  " + Fault->Describe() + "\n";
    }
    Text += "Messages (" + std::to_string(Log.Messages.size()) + "):\n";
    for (const auto &[Level, Message] : Log.Messages) {
      Text += "  [0x" + Hex(Level, 8) + "] " + QuotedText(Message) + "\n";
    }
    Text += StatusCodesText(Foundation.StatusCodes());
    Text += PciConfigText(Foundation.PciConfigAccesses());
    Text += "ports: " + std::to_string(Trace.size()) + " accesses" +
            (Options.Trace   ? "\n" + PortTraceText(Trace, "  ")
             : Trace.empty() ? "\n"
                             : " (--trace lists them)\n");
    Text += CmosChangesText(Before, Chip.Contents());
    std::cout << Text;
  }
  if (!NotBased.empty()) {
    std::cerr << ErrorLines(NotBased);
  }
  return (!EndedByReset && EFI_ERROR(Status)) || !NotBased.empty() ? kExitFailure : kExitSuccess;
}

} // namespace

int RunModule(const RunOptions &Options) {
  const std::string Image = Options.Module.value_or(
      Options.Images.empty() ? std::string("the module") : Options.Images.front());
  return RunEmulatedIsolated(Options.Json, Image, [&] { return RunAndReport(Options); });
}

#else

int RunModule(const RunOptions &) {
  Fail("run: this quorvel was built without the emulator (QUORVEL_FIRMWARE=OFF)");
}

#endif

} // namespace quorvel::tool
