// `boot`: one simulated PEI phase on the images (or the built-in sample), and what the module
// left behind: its HOBs, the CMOS progress area, its messages and the port accesses.
#include "tools/Commands.h"

#include "tools/CmosView.h"
#include "tools/EmulatedEntry.h"
#include "tools/FirmwareImages.h"
#include "tools/FvEdit.h"
#include "tools/ToolSupport.h"

#include "base/Guids.h"
#include "fv/QuorvelPeiFile.h"
#include "recovery/QuorvelPei.h"
#include "sim/BootScenario.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>

namespace quorvel::tool {

// Picks how the module's entry point is run. The caller owns the returned runner, and BootOptions
// keeps just a raw pointer to it, so it has to stay alive for as long as the scenario does.
// InPlace is used for the Emulated method alone and may be null; HostBuild ignores it.
std::unique_ptr<sim::ModuleRunner> MakeModuleRunner(const BootCommandOptions &Options,
                                                    const InPlaceTarget *InPlace) {
  switch (Options.Entry) {
  case EntryMethod::HostBuild:
    return std::make_unique<sim::HostModuleRunner>();
  case EntryMethod::Emulated:
    return MakeEmulatedRunner(Options, InPlace);
  }
  // Reached when Entry holds a value outside the two enumerators. The switch has no default case,
  // so a compiler can warn when a new enumerator is left unhandled.
  return nullptr;
}

namespace {

// Where the Foundation will find QuorvelPei: the first live file of that name in volume order.
struct ModuleFile {
  // Index into the image list given to FindModuleFile. Volume and File below point into that
  // image's Scan, so a rescan of the image or a change to the list leaves them dangling.
  std::size_t Image = 0;
  const fv::VolumeInfo *Volume = nullptr;
  const fv::FileInfo *File = nullptr;
};

// Walks the images in command-line order and their volumes in scan order, and stops at the first
// hit, so a second copy in a later volume is ignored. An empty result is what BootAndReport turns
// into its "no QuorvelPei file" failure.
std::optional<ModuleFile> FindModuleFile(const std::vector<LoadedImage> &Images) {
  for (std::size_t I = 0; I < Images.size(); ++I) {
    for (const fv::VolumeInfo &Volume : Images[I].Scan.Volumes) {
      if (const fv::FileInfo *File = fv::FindFile(Volume, fv::kQuorvelPeiFileGuid)) {
        return ModuleFile{I, &Volume, File};
      }
    }
  }
  return std::nullopt;
}

// --insert-module: the FFS placed into the first image as fv insert places it, in memory.
fv::EditResult InsertModule(const BootCommandOptions &Options, LoadedImage &Image) {
  std::string Path = Options.InsertModule.value_or("");
  if (Path.empty()) {
    const std::optional<std::string> Built = BuiltFirmwareFile("QuorvelPei.ffs");
    if (!Built) {
      Fail("--insert-module: name the FFS file (this quorvel was built without the firmware)");
    }
    Path = *Built;
  }
  const std::vector<std::uint8_t> Ffs = ReadInputFile(Path, kImageSizeLimit);
  FvEditOptions Edit;
  Edit.FlashBase = Options.FlashBase;
  // In memory only: a verified boot block is edited all the same, and the report's warning says
  // that the board would reject it.
  Edit.Force = true;
  // The image is read again once edited: what was read of it (decompressed contents included)
  // goes first, so it is never held twice over.
  Image.Scan.Volumes = {};
  const fv::EditResult Result = EditImage(FvEditKind::Insert, Image.Name, Image.Bytes, "", Path,
                                          Ffs, PlaceOptionsFrom(Edit, Image.Bytes.size()));
  Image.Name += " with " + Path + " inserted";
  Image.Bytes = Result.Image;
  Image.Scan = fv::ScanImage(Image.Bytes);
  Image.Scan.Layout = Result.Layout;
  return Result;
}

// Where a volume of the booted flash came from.
struct VolumeOrigin {
  // Borrowed pointers into the image list, which must stay unchanged while the origins are in use.
  const LoadedImage *Image = nullptr;
  const fv::VolumeInfo *Volume = nullptr;
  // The volume's number in its image as fv list gives it (all kinds counted), which differs from
  // the Foundation's instance number (FFS volumes only, all images) when other volumes stand
  // before it.
  std::size_t Number = 0;
};

// The images as the Foundation takes them, each with the volumes already read from it. The
// Foundation numbers their FFS volumes in this order but for the boot firmware volume, which it
// numbers first (Origins follows it). The image holding the module that runs in place (Mapped) is
// used where the board maps it: the Foundation's handles into it are flash addresses.
std::vector<sim::ImageVolumes> ImageParts(const std::vector<LoadedImage> &Images,
                                          std::optional<std::size_t> Mapped,
                                          std::vector<VolumeOrigin> &Origins) {
  std::vector<sim::ImageVolumes> Parts;
  for (std::size_t Index = 0; Index < Images.size(); ++Index) {
    const LoadedImage &Image = Images[Index];
    Parts.push_back({Image.Bytes, Image.Scan.Volumes,
                     Mapped == Index ? std::optional(Image.Scan.Layout.FlashBase) : std::nullopt});
    for (std::size_t Number = 0; Number < Image.Scan.Volumes.size(); ++Number) {
      if (Image.Scan.Volumes[Number].IsFfs()) {
        Origins.push_back({&Image, &Image.Scan.Volumes[Number], Number});
      }
    }
  }
  // The Foundation numbers the boot firmware volume first, the others in this order.
  std::vector<const fv::VolumeInfo *> Volumes;
  for (const VolumeOrigin &Origin : Origins) {
    Volumes.push_back(Origin.Volume);
  }
  if (const std::optional<std::size_t> Boot = sim::BootVolumeOf(Volumes)) {
    std::rotate(Origins.begin(), Origins.begin() + static_cast<std::ptrdiff_t>(*Boot),
                Origins.begin() + static_cast<std::ptrdiff_t>(*Boot) + 1);
  }
  return Parts;
}

// "volume N of IMAGE in fv list's numbering": the Foundation's instance numbers differ.
std::string ImageVolumeText(const VolumeOrigin &Origin) {
  return "volume " + std::to_string(Origin.Number) + " of " + Origin.Image->Name +
         " in fv list's numbering";
}

// " (flash address 0x...)" of an image offset its image maps to flash, else nothing.
std::string FlashAddressText(const LoadedImage &Image, std::size_t Offset) {
  const std::optional<std::uint64_t> Address = Image.Scan.Layout.AddressOf(Offset);
  return Address ? " (flash address 0x" + Hex(*Address, 0) + ")" : std::string();
}

// JSON counterpart of FlashAddressText: the optional address goes to Wide as it is, so an offset
// outside the mapping is still passed on as "no address" instead of as a number.
nlohmann::ordered_json FlashAddressJson(const LoadedImage &Image, std::size_t Offset) {
  return Wide(Image.Scan.Layout.AddressOf(Offset));
}

// Where a HOB stands in the HOB list: its address changes from run to run, its offset from the
// start of the list (the PHIT) does not.
std::uint64_t HobOffset(sim::PeiFoundation &Foundation, std::uint64_t Address) {
  // With the PHIT at 0x7000 and a HOB at 0x7038 the result is 0x38. Address must lie in this
  // Foundation's list; a lower address would wrap around, as the subtraction is unsigned.
  return Address - reinterpret_cast<std::uintptr_t>(Foundation.Phit());
}

// A copy of the HOB's contents, so the report does not have to go back to the HOB. FidRecord stays
// empty and RecoveryNotified zero when the header's length does not reach past the flag's offset.
struct RecoveryHobView {
  std::uint64_t Address = 0;
  std::uint64_t Offset = 0; // in the HOB list
  std::uint16_t Length = 0;
  std::uint8_t RecoveryNotified = 0;
  std::vector<std::uint8_t> FidRecord;
};

// Reads the HOB straight from the memory of this process, so the Foundation must still exist. If
// several HOBs carry the GUID, the first one found is reported; with none, the result is empty and
// the report says so.
std::optional<RecoveryHobView> ReadRecoveryHob(sim::PeiFoundation &Foundation) {
  const std::vector<std::uint64_t> Hobs = Foundation.FindGuidHobs(BrisaQuorvelHobGuid);
  if (Hobs.empty()) {
    return std::nullopt;
  }
  const auto *Hob = reinterpret_cast<const std::uint8_t *>(static_cast<std::uintptr_t>(Hobs[0]));
  RecoveryHobView View;
  View.Address = Hobs[0];
  View.Offset = HobOffset(Foundation, Hobs[0]);
  // A PI HOB header starts with a 16-bit type followed by the 16-bit length, hence offset 2.
  // Copying with memcpy avoids any assumption about the alignment of the bytes.
  std::memcpy(&View.Length, Hob + 2, 2);
  // The Foundation made this HOB at the length the module asked for (or longer); read no further
  // than its header says.
  if (View.Length > BRISA_QUORVEL_HOB_FLAG_OFFSET) {
    View.RecoveryNotified = Hob[BRISA_QUORVEL_HOB_FLAG_OFFSET];
    View.FidRecord.assign(Hob + BRISA_QUORVEL_HOB_RECORD_OFFSET,
                          Hob + BRISA_QUORVEL_HOB_RECORD_OFFSET + FID_RECORD_SIZE);
  }
  return View;
}

// Filled in stages, and each later part may be missing: first the HOB's own place, then the
// address it records, then the volume around that address, and last the origin and the file.
// VolumeOffset means something only when Volume is set.
struct PcdLocationView {
  std::uint64_t HobAddress = 0;
  std::uint64_t HobOffset = 0; // in the HOB list
  std::uint64_t Address = 0;
  // An optional and not a plain number because instance 0 is a valid volume.
  std::optional<std::size_t> Volume; // Foundation instance holding the address
  std::size_t VolumeOffset = 0;
  // Null when no volume holds the address, or when the Foundation's volumes cannot be matched one
  // to one with the joined images.
  const VolumeOrigin *Origin = nullptr;
  const fv::FileInfo *File = nullptr;
};

// Resolves the recorded address backwards, from the flash in memory to a volume, a file and the
// image it came from. The result is empty only if there is no such HOB; an address that lies
// nowhere still gives a view, with Volume unset.
std::optional<PcdLocationView> ReadPcdLocation(sim::PeiFoundation &Foundation,
                                               const std::vector<VolumeOrigin> &Origins) {
  const std::vector<std::uint64_t> Hobs = Foundation.FindGuidHobs(PcdRecordFileGuid);
  if (Hobs.empty()) {
    return std::nullopt;
  }
  const auto *Hob = reinterpret_cast<const std::uint8_t *>(static_cast<std::uintptr_t>(Hobs[0]));
  std::uint16_t Length = 0;
  std::memcpy(&Length, Hob + 2, 2);
  PcdLocationView View;
  View.HobAddress = Hobs[0];
  View.HobOffset = HobOffset(Foundation, Hobs[0]);
  // The address is 8 bytes after the 8-byte header and the 16-byte GUID, so it ends at 8 + 16 + 8
  // = 32. A shorter HOB is reported with its own place alone, and its address stays 0.
  if (Length < 32) {
    return View;
  }
  std::memcpy(&View.Address, Hob + 24, 8);
  const std::vector<sim::LoadedVolume> &Volumes = Foundation.Volumes();
  for (std::size_t Index = 0; Index < Volumes.size(); ++Index) {
    // The first test keeps the unsigned subtraction in the second from wrapping. For a volume at
    // 0x1000 of size 0x200, address 0x1150 gives offset 0x150, while 0x1200 is just past the end
    // and does not match.
    if (View.Address >= Volumes[Index].Address &&
        View.Address - Volumes[Index].Address < Volumes[Index].Size) {
      View.Volume = Index;
      View.VolumeOffset = static_cast<std::size_t>(View.Address - Volumes[Index].Address);
      for (const fv::FileInfo &File : Volumes[Index].Info.Files) {
        // File offsets count from the start of the volume, so they compare directly with
        // VolumeOffset. If it falls between files, in free space or in the volume header, File
        // stays null.
        if (View.VolumeOffset >= File.Offset && View.VolumeOffset - File.Offset < File.Size) {
          View.File = &File;
        }
      }
      // Instance numbers can index Origins only if the Foundation took exactly the FFS volumes
      // that JoinImages recorded. Equal counts are the test for that; otherwise no origin is
      // given, since a wrong one would mislead.
      if (Volumes.size() == Origins.size()) {
        View.Origin = &Origins[Index];
      }
    }
  }
  return View;
}

// Tells whether the announced PEI core has a file behind it. Files that are not live do not count,
// in line with ModulesNamed.
bool HoldsPeiCore(const std::vector<LoadedImage> &Images) {
  for (const LoadedImage &Image : Images) {
    for (const fv::VolumeInfo &Volume : Image.Scan.Volumes) {
      for (const fv::FileInfo &File : Volume.Files) {
        if (File.Live && File.Type == fv::kFileTypePeiCore) {
          return true;
        }
      }
    }
  }
  return false;
}

std::string EntryName(const sim::AnnouncedEntry &Entry) {
  // The name comes from the image: shown with control bytes escaped.
  return EchoText(Entry.Name) + " {" + GuidText(Entry.Guid) + "}";
}

// An announced PEI core with no PEI-core file behind it carries the simulated Foundation's GUID.
constexpr const char *kNoPeiCoreNote =
    "no PEI-core file in the images: the GUID is the one the simulated Foundation announces for "
    "the PEI core when there is none";

// Source is "foundation" just for a PEI core announced while the images hold no such file, because
// its GUID then comes from the simulation and not from firmware. PeiCoreFile must be the
// HoldsPeiCore result for the same images that were booted.
nlohmann::ordered_json EntryJson(const sim::AnnouncedEntry &Entry, bool PeiCoreFile) {
  return {{"name", Entry.Name},
          {"guid", GuidText(Entry.Guid)},
          {"pei_core", Entry.PeiCore},
          {"source", Entry.PeiCore && !PeiCoreFile ? "foundation" : "image"}};
}

// The modules a --stop-at name picks (case ignored), one per GUID, as the boot announces them.
std::vector<std::pair<std::string, EFI_GUID>> ModulesNamed(const std::vector<LoadedImage> &Images,
                                                           const std::string &Wanted) {
  // Compares without regard to case. The lengths are checked first because std::equal gets no end
  // for B, and the casts are needed because tolower is undefined for negative char values.
  const auto Same = [](std::string_view A, std::string_view B) {
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
             return std::tolower(static_cast<unsigned char>(X)) ==
                    std::tolower(static_cast<unsigned char>(Y));
           });
  };
  std::vector<std::pair<std::string, EFI_GUID>> Found;
  const auto Add = [&](const std::string &Name, const EFI_GUID &Guid) {
    if (!Same(Name, Wanted)) {
      return;
    }
    // Two files with the same GUID count as one module, so the same PEIM present in two volumes
    // does not make a name ambiguous.
    for (const auto &Known : Found) {
      if (std::memcmp(&Known.second, &Guid, sizeof Guid) == 0) {
        return;
      }
    }
    Found.emplace_back(Name, Guid);
  };
  // Without a PEI-core file the Foundation still announces a core under its default GUID, so that
  // entry has to be matchable too.
  if (!HoldsPeiCore(Images)) {
    Add(sim::kPeiCoreAnnouncementName, sim::kDefaultPeiCoreGuid);
  }
  for (const LoadedImage &Image : Images) {
    for (const fv::VolumeInfo &Volume : Image.Scan.Volumes) {
      for (const fv::FileInfo &File : Volume.Files) {
        if (!File.Live) {
          continue;
        }
        if (File.Type == fv::kFileTypePeiCore) {
          // The core is matched under its fixed announcement name, whatever user-interface name
          // its file has.
          Add(sim::kPeiCoreAnnouncementName, File.Name);
        } else if (File.Type == fv::kFileTypePeim || File.Type == fv::kFileTypeCombinedPeimDriver) {
          // A PEIM without a user-interface section goes by the text of its GUID.
          Add(File.UserInterfaceName.value_or(GuidText(File.Name)), File.Name);
        }
      }
    }
  }
  return Found;
}

// The module's FID file is in no volume the Foundation holds: what a notification's Not Found
// then means, naming the file and the volumes searched.
std::optional<std::string> MissingFidFile(sim::PeiFoundation &Foundation,
                                          const std::vector<VolumeOrigin> &Origins,
                                          nlohmann::ordered_json &Json) {
  const std::vector<sim::LoadedVolume> &Volumes = Foundation.Volumes();
  for (const sim::LoadedVolume &Volume : Volumes) {
    for (const fv::FileInfo &File : Volume.Info.Files) {
      if (File.Live && std::memcmp(&File.Name, &FidFileGuid, sizeof FidFileGuid) == 0) {
        return std::nullopt;
      }
    }
  }
  std::string Where;
  nlohmann::ordered_json Searched = nlohmann::ordered_json::array();
  // A flash of many thousands of volumes would make this one note the bulk of the report: the
  // first ones are named, the rest counted.
  const std::size_t Named = std::min(Volumes.size(), fv::kMaxListedProblems);
  for (std::size_t Index = 0; Index < Named; ++Index) {
    Where += (Index ? ", its volume " : "its volume ") + std::to_string(Index);
    nlohmann::ordered_json Volume = {{"volume", Index}};
    if (Volumes.size() == Origins.size()) {
      Where += " (" + ImageVolumeText(Origins[Index]) + ", at 0x" +
               Hex(Origins[Index].Volume->Offset, 0) +
               FlashAddressText(*Origins[Index].Image, Origins[Index].Volume->Offset) + ")";
      Volume["image"] = Origins[Index].Image->Name;
      Volume["image_volume"] = Origins[Index].Number;
      Volume["image_offset"] = Origins[Index].Volume->Offset;
      Volume["flash_address"] =
          FlashAddressJson(*Origins[Index].Image, Origins[Index].Volume->Offset);
    }
    Searched.push_back(Volume);
  }
  if (Named < Volumes.size()) {
    Where += ", and " + std::to_string(Volumes.size() - Named) + " more (its volumes " +
             std::to_string(Named) + " to " + std::to_string(Volumes.size() - 1) + ")";
  }
  Json = {{"file", "FID"},
          {"guid", GuidText(FidFileGuid)},
          {"volumes_searched", Searched},
          {"volumes_searched_total", Volumes.size()}};
  return "the FID file {" + GuidText(FidFileGuid) + "} is in none of the " +
         std::to_string(Volumes.size()) + " volumes the Foundation searched: " + Where;
}

// The first failure the boot reported: QuorvelPei's entry, the recovery PPI, a notification.
EFI_STATUS BootStatus(const sim::BootResult &Result) {
  // The order of the three checks decides which failure is reported when several occurred.
  // EFI_ERROR tests the top bit, so warnings are passed over like success, and a boot in which
  // nothing ran gives EFI_SUCCESS; callers must look at that case themselves.
  for (const EFI_STATUS Status : Result.ModuleStatus) {
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (Result.RecoveryPpiStatus && EFI_ERROR(*Result.RecoveryPpiStatus)) {
    return *Result.RecoveryPpiStatus;
  }
  for (const sim::NotifyRecord &Notify : Result.Notifications) {
    if (EFI_ERROR(Notify.Status)) {
      return Notify.Status;
    }
  }
  return EFI_SUCCESS;
}

std::string StatusWithValue(EFI_STATUS Status) {
  return StatusText(Status) + " (0x" + Hex(Status, 0) + ")";
}

// Each level is printed only if the one before it was resolved, so an address outside all volumes
// ends the text early.
std::string PcdLocationText(const PcdLocationView &View) {
  std::string Text = "PCD record location HOB at 0x" + Hex(View.HobAddress, 0) + " (offset 0x" +
                     Hex(View.HobOffset, 0) + " in the HOB list): address 0x" +
                     Hex(View.Address, 0) + "\n";
  if (!View.Volume) {
    return Text + "  not inside any volume of the Foundation\n";
  }
  Text += "  in the Foundation's volume " + std::to_string(*View.Volume) + " at offset 0x" +
          Hex(View.VolumeOffset, 0);
  if (View.Origin) {
    // Turns the offset within the volume into one within the image: a volume at 0x20000 and an
    // offset of 0x150 give 0x20150. The flash address is then looked up for that sum, not for the
    // volume's start.
    const std::size_t Offset = View.Origin->Volume->Offset + View.VolumeOffset;
    Text += ", which is " + ImageVolumeText(*View.Origin) + ", at image offset 0x" +
            Hex(Offset, 0) + FlashAddressText(*View.Origin->Image, Offset);
  }
  Text += "\n";
  if (View.File) {
    Text += "  in file {" + GuidText(View.File->Name) + "}" +
            (View.File->UserInterfaceName ? " \"" + EchoText(*View.File->UserInterfaceName) + "\""
                                          : "") +
            " at volume offset 0x" + Hex(View.File->Offset, 0) + ", 0x" +
            Hex(View.VolumeOffset - View.File->Offset, 0) + " bytes into the file\n";
  }
  return Text;
}

// Writes the same keys whatever was resolved, with null for the parts that were not, so a script
// can read them without testing for their presence.
nlohmann::ordered_json PcdLocationJson(const PcdLocationView &View) {
  nlohmann::ordered_json Json = {{"hob_address", Wide(View.HobAddress)},
                                 {"hob_offset", View.HobOffset},
                                 {"address", Wide(View.Address)}};
  Json["volume"] = View.Volume ? nlohmann::ordered_json(*View.Volume) : nlohmann::ordered_json();
  Json["volume_offset"] =
      View.Volume ? nlohmann::ordered_json(View.VolumeOffset) : nlohmann::ordered_json();
  Json["image"] =
      View.Origin ? nlohmann::ordered_json(View.Origin->Image->Name) : nlohmann::ordered_json();
  Json["image_volume"] =
      View.Origin ? nlohmann::ordered_json(View.Origin->Number) : nlohmann::ordered_json();
  Json["image_offset"] =
      View.Origin ? nlohmann::ordered_json(View.Origin->Volume->Offset + View.VolumeOffset)
                  : nlohmann::ordered_json();
  Json["flash_address"] =
      View.Origin
          ? FlashAddressJson(*View.Origin->Image, View.Origin->Volume->Offset + View.VolumeOffset)
          : Wide(std::nullopt);
  if (View.File) {
    Json["file"] = {{"guid", GuidText(View.File->Name)},
                    {"name", View.File->UserInterfaceName
                                 ? nlohmann::ordered_json(*View.File->UserInterfaceName)
                                 : nlohmann::ordered_json()},
                    {"volume_offset", View.File->Offset},
                    {"offset_in_file", View.VolumeOffset - View.File->Offset}};
  } else {
    Json["file"] = nullptr;
  }
  return Json;
}

// Writes 16 bytes a row, led by the row's offset. Twenty bytes give rows 0000 and 0010.
std::string HexDump(const std::vector<std::uint8_t> &Bytes, const char *Indent) {
  std::string Text;
  for (std::size_t Row = 0; Row < Bytes.size(); Row += 16) {
    const std::size_t End = std::min(Bytes.size(), Row + 16);
    std::string Hexes;
    for (std::size_t Index = Row; Index < Row + 16; ++Index) {
      // A missing byte in the last row is replaced by three blanks, the width of two digits and a
      // space, so the text column stays aligned.
      Hexes += Index < End ? Hex(Bytes[Index], 2) + " " : "   ";
    }
    Text += Indent + Hex(Row, 4) + "  " + Hexes + " " +
            PrintableText(std::span(Bytes).subspan(Row, End - Row)) + "\n";
  }
  return Text;
}

} // namespace

namespace {

int BootAndReport(const BootCommandOptions &Given) {
  // --boot-mode recovery is a recovery boot, as --recovery is.
  BootCommandOptions Options = Given;
  const std::uint32_t BootMode = BootModeOption(Given.BootMode, Given.Recovery);
  Options.Recovery = BootMode == BOOT_IN_RECOVERY_MODE;
  std::vector<LoadedImage> Images;
  if (Options.Images.empty()) {
    Images.push_back(SampleImage());
  }
  for (const std::string &Path : Options.Images) {
    Images.push_back(ScanImageFile(Path));
  }
  for (LoadedImage &Image : Images) {
    // --flash-base first: it gives the mapping an image may not say itself.
    Image.Scan.Layout = LayoutOption(Options.FlashBase, Image.Scan, Image.Bytes.size());
    RequireSoundImage(Image);
  }
  std::optional<fv::EditResult> Inserted;
  if (Options.InsertModule) {
    Inserted = InsertModule(Options, Images.front());
  }
  // The module the images hold, run where it lies under --emulate (the built-in sample holds
  // only a placeholder, so without --image the build's QuorvelPei.efi runs loose, as --efi).
  const std::optional<ModuleFile> Module = FindModuleFile(Images);
  std::optional<InPlaceTarget> InPlace;
  std::size_t InPlaceImage = 0;
  if (Options.Entry == EntryMethod::Emulated && !Options.EmulatedImage &&
      (!Options.Images.empty() || Inserted)) {
    if (Module) {
      InPlace = InPlaceTargetOf(Images[Module->Image], *Module->File, "the QuorvelPei file");
      InPlaceImage = Module->Image;
    } else if (auto Platform = PlatformModuleInPlace(Images)) {
      // No QuorvelPei: the platform's own modules are still dispatched in place.
      InPlaceImage = Platform->first;
      InPlace = std::move(Platform->second);
    }
  }
  const std::optional<sim::RtcDateTime> Clock = ClockOption(Options.Time);
  if (Options.Cmos) {
    CheckCmosFileIfPresent(*Options.Cmos);
  }
  if (Options.StopAt && !ParseRegistryGuid(*Options.StopAt, true)) {
    // The boot would stop at the first of them without a word.
    const auto Named = ModulesNamed(Images, *Options.StopAt);
    if (Named.size() > 1) {
      std::string List;
      for (const auto &[Name, Guid] : Named) {
        List += "\n  " + Name + " {" + GuidText(Guid) + "}";
      }
      Fail("--stop-at \"" + EchoText(*Options.StopAt) +
           "\" is ambiguous: " + std::to_string(Named.size()) +
           " modules have this name (case ignored); give one's "
           "GUID instead:" +
           List);
    }
  }

  std::vector<VolumeOrigin> Origins;
  sim::BootOptions Boot;
  Boot.Recovery = Options.Recovery;
  Boot.BootMode = BootMode;
  Boot.Clock = Clock;
  Boot.StopAt = Options.StopAt;
  Boot.Parts = ImageParts(Images, InPlace ? std::optional(InPlaceImage) : std::nullopt, Origins);
  if (Options.Cmos) {
    Boot.CmosImage = *Options.Cmos;
  }
  const std::unique_ptr<sim::ModuleRunner> Runner =
      MakeModuleRunner(Options, InPlace ? &*InPlace : nullptr);
  Boot.Runner = Runner.get();

  sim::BootScenario Scenario(Boot);
  const sim::BootResult *Ran = nullptr;
  try {
    Ran = &Scenario.Run();
  } catch (const std::invalid_argument &Error) {
    if (Options.StopAt) {
      Fail("--stop-at \"" + EchoText(*Options.StopAt) +
           "\": no module of the boot has this name or GUID (PEICORE, a PEIM's user-interface "
           "name, or a file GUID in registry form)");
    }
    Fail(std::string("boot: ") + Error.what());
  } catch (const std::runtime_error &Error) {
    Fail(Error.what()); // the CMOS image could not be loaded or saved
  }
  const sim::BootResult &Result = *Ran;
  sim::PeiFoundation &Foundation = Scenario.Foundation();

  const EFI_STATUS Status = BootStatus(Result);
  const std::optional<RecoveryHobView> RecoveryHob = ReadRecoveryHob(Foundation);
  const std::optional<PcdLocationView> PcdLocation = ReadPcdLocation(Foundation, Origins);
  const std::vector<KnownFile> Files = KnownFilesOf(Images);
  const ProgressView Progress = DecodeProgress(Result.Cmos, &Files);
  const bool Entered = !Result.ModuleStatus.empty();
  const EntryReport HowEntered = DescribeEntry(Options, *Runner, InPlace ? &*InPlace : nullptr);
  // Nothing the module records was produced: that must not pass for a successful boot.
  const bool NoModule = !Module;
  const std::string NoModuleMessage =
      "boot: the images hold no QuorvelPei file {" + GuidText(fv::kQuorvelPeiFileGuid) +
      "}, so QuorvelPei was not entered and left nothing behind; put it in with `quorvel fv "
      "insert IMAGE " +
      BuiltFirmwareFile("QuorvelPei.ffs").value_or("QuorvelPei.ffs") +
      " --out OUT` and boot OUT, or boot with --insert-module";
  if (NoModule) {
    std::cerr << ErrorLines(NoModuleMessage);
  }
  // A module that ran where it is not based fails the boot, however far it got; when its status
  // does not already say it failed, the report's status and standard error say why.
  const std::string NotBasedMessage =
      HowEntered.Failure.empty() || EFI_ERROR(Status) ? "" : "boot: " + HowEntered.Failure;
  if (!NotBasedMessage.empty()) {
    std::cerr << ErrorLines(NotBasedMessage);
  }
  const int Exit =
      EFI_ERROR(Status) || NoModule || !HowEntered.Failure.empty() ? kExitFailure : kExitSuccess;
  const bool PeiCoreFile = HoldsPeiCore(Images);
  // Why each notification failed, where the report can tell.
  std::vector<std::optional<std::string>> NotifyNotes;
  std::vector<nlohmann::ordered_json> NotifyNotesJson;
  for (const sim::NotifyRecord &Notify : Result.Notifications) {
    nlohmann::ordered_json Json;
    NotifyNotes.push_back(Notify.Status == EFI_NOT_FOUND ? MissingFidFile(Foundation, Origins, Json)
                                                         : std::nullopt);
    NotifyNotesJson.push_back(Json);
  }

  if (Options.Json) {
    nlohmann::ordered_json Report;
    nlohmann::ordered_json Names = nlohmann::ordered_json::array();
    for (const LoadedImage &Image : Images) {
      Names.push_back(Image.Name);
    }
    Report["images"] = Names;
    nlohmann::ordered_json Flash = nlohmann::ordered_json::array();
    for (const LoadedImage &Image : Images) {
      nlohmann::ordered_json Mapping = MappingJson(Image.Scan.Layout);
      Mapping["image"] = Image.Name;
      Mapping["capsule"] = CapsuleJson(Image.Capsule);
      Flash.push_back(Mapping);
    }
    Report["flash"] = Flash;
    Report["recovery"] = Options.Recovery;
    const std::string ModeName = sim::BootModeText(BootMode);
    Report["boot_mode"] = {
        {"value", BootMode},
        {"name", ModeName.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(ModeName)}};
    Report["clock"] = ClockTimeText(*Clock);
    Report["status"] = Wide(Status);
    Report["status_text"] = StatusText(Status);
    Report["quorvel_pei_entered"] = Entered;
    Report["entry"] = HowEntered.Json;
    Report["module_status"] = WideList(Result.ModuleStatus);
    Report["recovery_ppi_status"] = Wide(Result.RecoveryPpiStatus);
    nlohmann::ordered_json Notifications = nlohmann::ordered_json::array();
    for (std::size_t Index = 0; Index < Result.Notifications.size(); ++Index) {
      const sim::NotifyRecord &Notify = Result.Notifications[Index];
      Notifications.push_back({{"guid", GuidText(Notify.Guid)},
                               {"status", Wide(Notify.Status)},
                               {"not_found", NotifyNotesJson[Index]}});
    }
    Report["notifications"] = Notifications;
    nlohmann::ordered_json Announced = nlohmann::ordered_json::array();
    for (const sim::AnnouncedEntry &Entry : Result.Announced) {
      Announced.push_back(EntryJson(Entry, PeiCoreFile));
    }
    Report["announced"] = Announced;
    // In place every PEIM of the image is dispatched: what each did, in dispatch order.
    nlohmann::ordered_json Modules = nlohmann::ordered_json::array();
    for (const sim::DispatchedModule &Dispatched : Result.Modules) {
      Modules.push_back(
          {{"name", Dispatched.Entry.Name},
           {"guid", GuidText(Dispatched.Entry.Guid)},
           {"file_handle", Wide(Dispatched.FileAddress)},
           {"entered", Dispatched.Entered},
           {"status",
            Dispatched.Entered && !Dispatched.Reset ? Wide(Dispatched.Status) : Wide(std::nullopt)},
           {"status_text", !Dispatched.Entered ? nlohmann::ordered_json()
                           : Dispatched.Reset
                               ? nlohmann::ordered_json("reset requested")
                               : nlohmann::ordered_json(StatusText(Dispatched.Status))},
           {"reset", Dispatched.Reset ? ResetJson(*Dispatched.Reset) : nlohmann::ordered_json()},
           {"instructions", Wide(Dispatched.Instructions)},
           {"skipped", Dispatched.Skipped.empty() ? nlohmann::ordered_json()
                                                  : nlohmann::ordered_json(Dispatched.Skipped)},
           {"fault", Dispatched.Fault.empty() ? nlohmann::ordered_json()
                                              : nlohmann::ordered_json(Dispatched.Fault)},
           {"service_calls", Dispatched.ServiceCalls},
           {"status_codes", StatusCodesJson(Dispatched.StatusCodes)}});
    }
    Report["modules"] = Modules;
    // The reset a dispatched module asked for: the dispatch ended there, as a board's would.
    nlohmann::ordered_json ResetReport;
    if (Result.Reset) {
      ResetReport = ResetJson(*Result.Reset);
      for (const sim::DispatchedModule &Dispatched : Result.Modules) {
        if (Dispatched.Reset) {
          ResetReport["module"] = Dispatched.Entry.Name;
          ResetReport["guid"] = GuidText(Dispatched.Entry.Guid);
        }
      }
    }
    Report["reset"] = ResetReport;
    Report["stopped_at"] =
        Result.StoppedAt ? EntryJson(*Result.StoppedAt, PeiCoreFile) : nlohmann::ordered_json();
    if (RecoveryHob) {
      Report["recovery_hob"] = {{"address", Wide(RecoveryHob->Address)},
                                {"offset", RecoveryHob->Offset},
                                {"length", RecoveryHob->Length},
                                {"recovery_notified", RecoveryHob->RecoveryNotified},
                                {"fid_record", HexBytes(RecoveryHob->FidRecord)},
                                {"fid_text", PrintableText(RecoveryHob->FidRecord)}};
    } else {
      Report["recovery_hob"] = nullptr;
    }
    Report["pcd_location"] = PcdLocation ? PcdLocationJson(*PcdLocation) : nlohmann::ordered_json();
    Report["cmos"] = ProgressJson(Progress, true);
    if (Options.Messages) {
      nlohmann::ordered_json Messages = nlohmann::ordered_json::array();
      for (const sim::LoggedMessage &Message : Result.Messages) {
        Messages.push_back({{"level", Message.ErrorLevel}, {"text", Latin1ToUtf8(Message.Text)}});
      }
      Report["messages"] = Messages;
    }
    if (Options.Trace) {
      Report["ports"] = PortTraceJson(Result.PortTrace);
    }
    Report["inserted"] =
        Inserted ? EditJson(FvEditKind::Insert, *Inserted, "") : nlohmann::ordered_json();
    // The report stands, but a script must see that the boot did not happen as asked.
    Report["error"] = NoModule                   ? ErrorJson(NoModuleMessage, {}, kExitFailure)
                      : !NotBasedMessage.empty() ? ErrorJson(NotBasedMessage, {}, kExitFailure)
                                                 : nlohmann::ordered_json();
    PrintJson(Report);
    return Exit;
  }

  std::string Text = std::string("Simulated ") + (Options.Recovery ? "recovery" : "normal") +
                     " boot " +
                     (BootMode != BOOT_WITH_FULL_CONFIGURATION && !Options.Recovery
                          ? "in boot mode " + BootModeLabel(BootMode) + " "
                          : "") +
                     "of ";
  for (std::size_t Index = 0; Index < Images.size(); ++Index) {
    Text += (Index ? ", " : "") + Images[Index].Name;
  }
  std::size_t Volumes = 0;
  for (const LoadedImage &Image : Images) {
    Volumes += Image.Scan.Volumes.size();
  }
  const std::size_t Ffs = Foundation.Volumes().size();
  Text += " (" + std::to_string(Volumes) + (Volumes == 1 ? " volume" : " volumes") +
          (Ffs != Volumes ? "; the Foundation holds the " + std::to_string(Ffs) + " FFS ones"
                          : std::string()) +
          "), clock " + ClockTimeText(*Clock) + "\n";
  for (const LoadedImage &Image : Images) {
    if (Image.Capsule) {
      Text += "Capsule of " + Image.Name + ": " + CapsuleText(*Image.Capsule) + "\n";
    }
    Text += "Flash mapping of " + Image.Name + ": " + fv::MappingText(Image.Scan.Layout) + "\n";
  }
  if (Inserted) {
    Text +=
        "Inserted in memory (the image file is unchanged): " +
        EditText(FvEditKind::Insert, *Inserted, "", "inserted in memory only, as --force would");
  }
  Text += "Announced:";
  for (const sim::AnnouncedEntry &Entry : Result.Announced) {
    Text += "\n  " + EntryName(Entry);
    if (Entry.PeiCore && !PeiCoreFile) {
      Text += std::string("  (") + kNoPeiCoreNote + ")";
    }
  }
  Text += "\n";
  if (!Result.Modules.empty()) {
    Text += "Dispatched in place (" + Counted(Result.Modules.size(), "PEIM") + "):";
    for (const sim::DispatchedModule &Dispatched : Result.Modules) {
      Text += "\n  " + EntryName(Dispatched.Entry) + ": ";
      if (!Dispatched.Entered) {
        Text += Dispatched.Skipped.rfind("not dispatched", 0) == 0
                    ? Dispatched.Skipped
                    : "skipped: " + Dispatched.Skipped;
        continue;
      }
      // Its entry's alone: QuorvelPei's notification callbacks run later and are counted on its
      // "runs as" line.
      Text += (Dispatched.Reset ? ResetText(*Dispatched.Reset) : StatusText(Dispatched.Status)) +
              ", " +
              (Dispatched.Instructions ? Counted(*Dispatched.Instructions, "instruction") + ", "
                                       : std::string()) +
              Counted(Dispatched.ServiceCalls, "service call") + " and " +
              Counted(Dispatched.StatusCodes.size(), "status code") + " in its entry";
      for (const sim::StatusCodeRecord &Code : Dispatched.StatusCodes) {
        Text += "\n    status code type 0x" + Hex(Code.Type, 8) + " value 0x" + Hex(Code.Value, 8) +
                " instance " + std::to_string(Code.Instance);
      }
      if (!Dispatched.Fault.empty()) {
        Text += "\n    " + Dispatched.Fault;
      }
    }
    Text += "\n";
  }
  if (Result.StoppedAt) {
    Text += "Stopped right after the entry of " + EntryName(*Result.StoppedAt) +
            ", as a hang there would\n";
  }
  for (const sim::DispatchedModule &Dispatched : Result.Modules) {
    if (Dispatched.Reset) {
      Text += "The dispatch ended at " + EntryName(Dispatched.Entry) + ": " +
              ResetText(*Dispatched.Reset) + "; a board resets here, so nothing after it ran\n";
    }
  }
  if (Entered) {
    for (const EFI_STATUS ModuleStatus : Result.ModuleStatus) {
      Text += "QuorvelPei entry: " + StatusWithValue(ModuleStatus) + "\n";
    }
    Text += HowEntered.Text;
  } else {
    // How it would have run says nothing of a module that never ran; without one, where the
    // platform's modules ran does.
    Text += InPlace && !InPlace->QuorvelPei ? HowEntered.Text : "QuorvelPei was not entered\n";
  }
  if (Result.RecoveryPpiStatus) {
    Text += "Recovery-mode PPI installed: " + StatusWithValue(*Result.RecoveryPpiStatus) + "\n";
  }
  for (std::size_t Index = 0; Index < Result.Notifications.size(); ++Index) {
    const sim::NotifyRecord &Notify = Result.Notifications[Index];
    Text += "Notification for {" + GuidText(Notify.Guid) + "}: " + StatusWithValue(Notify.Status) +
            "\n";
    if (NotifyNotes[Index]) {
      Text += "  " + *NotifyNotes[Index] + "\n";
    }
  }
  if (Result.StoppedAt && !Entered) {
    Text += "Boot status: none reported: the boot stopped at " + EntryName(*Result.StoppedAt) +
            " before QuorvelPei was entered\n\n";
  } else if (NoModule) {
    Text += "Boot status: none reported: the images hold no QuorvelPei\n\n";
  } else if (Result.Reset && !Entered) {
    Text += "Boot status: none reported: a module asked for a reset before QuorvelPei was "
            "entered\n\n";
  } else {
    Text += "Boot status: " +
            (NotBasedMessage.empty()
                 ? StatusWithValue(Status)
                 : "failed: " + HowEntered.Failure + " (status " + StatusWithValue(Status) + ")") +
            "\n\n";
  }
  if (RecoveryHob) {
    Text += "BrisaQuorvelHob at 0x" + Hex(RecoveryHob->Address, 0) + " (offset 0x" +
            Hex(RecoveryHob->Offset, 0) + " in the HOB list), HobLength " +
            std::to_string(RecoveryHob->Length) + "\n";
    Text += "  RecoveryNotified: " + std::to_string(RecoveryHob->RecoveryNotified) + "\n";
    Text += "  FidRecord (" + std::to_string(RecoveryHob->FidRecord.size()) + " bytes):\n" +
            HexDump(RecoveryHob->FidRecord, "    ");
  } else {
    Text += "BrisaQuorvelHob: none\n";
  }
  Text += PcdLocation ? PcdLocationText(*PcdLocation) : "PCD record location HOB: none\n";
  Text += "\nCMOS after the boot:\n" + ProgressText(Progress, true, Options.Explain);
  if (Options.Messages) {
    Text += "\nMessages (" + std::to_string(Result.Messages.size()) + "):\n";
    for (const sim::LoggedMessage &Message : Result.Messages) {
      Text += "  [0x" + Hex(Message.ErrorLevel, 8) + "] " + QuotedText(Message.Text) + "\n";
    }
  }
  if (Options.Trace) {
    Text += "\nPort accesses (" + std::to_string(Result.PortTrace.size()) + "):\n" +
            PortTraceText(Result.PortTrace, "  ");
  }
  std::cout << Text;
  return Exit;
}

} // namespace

// Runs the boot and passes on its exit code. The host build runs directly in this process; the
// emulated one gets the same function as a callback, so both give the same report.
int RunBoot(const BootCommandOptions &Options) {
  // The emulator may abort its whole process on code it cannot translate: run it in a child.
  if (Options.Entry == EntryMethod::Emulated) {
    return RunEmulatedIsolated(Options.Json,
                               Options.EmulatedImage.value_or(
                                   BuiltFirmwareFile("QuorvelPei.efi").value_or("QuorvelPei.efi")),
                               [&] { return BootAndReport(Options); });
  }
  return BootAndReport(Options);
}

} // namespace quorvel::tool
