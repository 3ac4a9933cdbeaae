#include "tools/FirmwareImages.h"

#include "tools/FvEdit.h"
#include "tools/ToolSupport.h"

#include "fv/FitTable.h"
#include "fv/FvFormat.h"
#include "image/Rebase.h"
#include "sim/BootScenario.h"
#include "sim/SampleFirmware.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <utility>

namespace quorvel::tool {

std::optional<std::string> BuiltFirmwareFile(const std::string &Name) {
#ifdef QUORVEL_BUILT_DIR
  std::error_code Error;
  const std::filesystem::path Program = std::filesystem::read_symlink("/proc/self/exe", Error);
  if (!Error) {
    const std::filesystem::path Installed = Program.parent_path().parent_path() / "firmware";
    // The error_code overload makes a failed lookup read as "not installed" instead of throwing,
    // and control goes on to the build directory.
    if (std::filesystem::is_regular_file(Installed / "QuorvelPei.efi", Error)) {
      return (Installed / Name).string();
    }
  }
  return std::string(QUORVEL_BUILT_DIR) + "/" + Name;
#else
  (void)Name;
  return std::nullopt;
#endif
}

std::span<const std::uint8_t> FlashImageOf(std::span<const std::uint8_t> File,
                                           std::optional<fv::CapsuleHeader> &Capsule,
                                           std::vector<fv::Problem> &Problems) {
  Capsule = fv::ReadCapsule(File, Problems);
  if (!Capsule) {
    return File;
  }
  return File.subspan(Capsule->ImageOffset, Capsule->ImageSize - Capsule->ImageOffset);
}

std::string CapsuleText(const fv::CapsuleHeader &Capsule) {
  return std::string(fv::CapsuleKindName(Capsule)) + " header {" + GuidText(Capsule.Guid) + "}, " +
         std::to_string(Capsule.HeaderSize) + " bytes, flags 0x" + Hex(Capsule.Flags, 8) +
         ", CapsuleImageSize " + std::to_string(Capsule.ImageSize) +
         ": the flash image inside it starts at file offset 0x" + Hex(Capsule.ImageOffset, 0) +
         " and every offset below is the image's";
}

nlohmann::ordered_json CapsuleJson(const std::optional<fv::CapsuleHeader> &Capsule) {
  if (!Capsule) {
    return nullptr;
  }
  return {{"guid", GuidText(Capsule->Guid)},    {"kind", fv::CapsuleKindName(*Capsule)},
          {"header_size", Capsule->HeaderSize}, {"flags", Capsule->Flags},
          {"image_size", Capsule->ImageSize},   {"image_offset", Capsule->ImageOffset},
          {"signed", Capsule->Signed}};
}

LoadedImage ScanImageFile(const std::string &Path) {
  LoadedImage Image;
  Image.Name = Path;
  std::vector<std::uint8_t> File = ReadInputFile(Path, kImageSizeLimit);
  std::vector<fv::Problem> CapsuleProblems;
  const std::span<const std::uint8_t> Inner = FlashImageOf(File, Image.Capsule, CapsuleProblems);
  // The image is the file's own bytes (an update file's with its header cut off), never a copy:
  // a 32 MiB image is held once.
  if (Image.Capsule) {
    const auto Start = static_cast<std::ptrdiff_t>(Inner.data() - File.data());
    const std::size_t Size = Inner.size();
    File.erase(File.begin(), File.begin() + Start);
    File.resize(Size);
  }
  Image.Bytes = std::move(File);
  Image.Scan = fv::ScanImage(Image.Bytes);
  Image.Scan.Problems.insert(Image.Scan.Problems.begin(), CapsuleProblems.begin(),
                             CapsuleProblems.end());
  return Image;
}

LoadedImage SampleImage() {
  LoadedImage Image;
  Image.Name = kSampleImageName;
  Image.Bytes = sim::MakeSampleFirmware().Image;
  Image.Scan = fv::ScanImage(Image.Bytes);
  return Image;
}

std::vector<fv::Problem> AllProblems(const LoadedImage &Image, bool Mapping) {
  std::vector<fv::Problem> Problems = Image.Scan.Problems;
  // A mapping that cannot be known is one until --flash-base gives it.
  if (Mapping && Image.Scan.Layout.Unknown) {
    Problems.push_back(*Image.Scan.Layout.Unknown);
  }
  for (const fv::VolumeInfo &Volume : Image.Scan.Volumes) {
    Problems.insert(Problems.end(), Volume.Problems.begin(), Volume.Problems.end());
  }
  std::stable_sort(Problems.begin(), Problems.end(),
                   [](const fv::Problem &A, const fv::Problem &B) { return A.Offset < B.Offset; });
  fv::SummariseProblems(Problems, "in the image");
  if (Image.Scan.Volumes.empty() && Image.Scan.Problems.empty()) {
    const fv::FlashLayout &Layout = Image.Scan.Layout;
    Problems.push_back(
        {Layout.BiosOffset,
         std::string("no firmware volume found (no usable \"_FVH\" header at any 16-byte "
                     "boundary of its ") +
             (Layout.HasDescriptor ? "BIOS region's " : "") + std::to_string(Layout.BiosLength) +
             " bytes)"});
  }
  return Problems;
}

namespace {

std::string ProblemLine(const LoadedImage &Image, const fv::Problem &Problem) {
  return Image.Name + ": offset 0x" + Hex(Problem.Offset, 0) + ": " + Problem.What;
}

} // namespace

std::vector<std::string> ImageProblems(const LoadedImage &Image) {
  std::vector<std::string> Lines;
  for (const fv::Problem &Problem : AllProblems(Image)) {
    Lines.push_back(ProblemLine(Image, Problem));
  }
  return Lines;
}

void RequireSoundImage(const LoadedImage &Image, bool Mapping) {
  const std::vector<fv::Problem> Problems = AllProblems(Image, Mapping);
  if (Problems.empty()) {
    return;
  }
  std::string Message;
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  for (const fv::Problem &Problem : Problems) {
    Message += (Message.empty() ? "" : "\n") + ProblemLine(Image, Problem);
    List.push_back({{"offset", Problem.Offset}, {"what", Problem.What}});
  }
  Fail(Message, {{"file", Image.Name}, {"offset", Problems.front().Offset}, {"problems", List}});
}

// Walks the top-level volumes of the images in the order given. The volume index runs on from one
// image to the next: with two volumes in the first image and three in the second, the second
// image's volumes are 2, 3 and 4.
std::vector<KnownFile> KnownFilesOf(const std::vector<LoadedImage> &Images) {
  std::vector<KnownFile> Files;
  bool PeiCore = false;
  std::size_t VolumeIndex = 0;
  for (const LoadedImage &Image : Images) {
    for (const fv::VolumeInfo &Volume : Image.Scan.Volumes) {
      for (const fv::FileInfo &File : Volume.Files) {
        if (!File.Live) {
          continue;
        }
        const bool IsPeiCore = File.Type == fv::kFileTypePeiCore;
        // Reached for live files only, so a PEI core that is no longer live does not keep the
        // default entry below from being added.
        PeiCore = PeiCore || IsPeiCore;
        // A PEI core goes by the name it is announced under, whatever its file calls it.
        Files.push_back(
            {File.Name,
             IsPeiCore ? sim::kPeiCoreAnnouncementName : File.UserInterfaceName.value_or(""),
             Image.Name, VolumeIndex, File.Offset});
      }
      // Counts volumes without live files too; skipping them would shift the index of each volume
      // after them.
      ++VolumeIndex;
    }
  }
  if (!PeiCore) {
    // The empty image name and the zero volume index and offset are fillers here, and the final
    // false tells this entry from a file at offset 0 of volume 0.
    Files.push_back({sim::kDefaultPeiCoreGuid, sim::kPeiCoreAnnouncementName, "", 0, 0, false});
  }
  return Files;
}

// A type without a name comes out as its number in two digits, so 0x42 reads "0x42" and is not
// lost from the report.
std::string FileTypeName(std::uint8_t Type) {
  switch (Type) {
  case fv::kFileTypeRaw:
    return "RAW";
  case fv::kFileTypeFreeform:
    return "FREEFORM";
  case fv::kFileTypeSecurityCore:
    return "SECURITY_CORE";
  case fv::kFileTypePeiCore:
    return "PEI_CORE";
  case fv::kFileTypeDxeCore:
    return "DXE_CORE";
  case fv::kFileTypePeim:
    return "PEIM";
  case fv::kFileTypeDriver:
    return "DRIVER";
  case fv::kFileTypeCombinedPeimDriver:
    return "COMBINED_PEIM_DRIVER";
  case fv::kFileTypeApplication:
    return "APPLICATION";
  case fv::kFileTypeFirmwareVolumeImage:
    return "FIRMWARE_VOLUME_IMAGE";
  case fv::kFileTypePad:
    return "PAD";
  default:
    return "0x" + Hex(Type, 2);
  }
}

// Section types are numbered apart from file types though some names, such as RAW, occur in both,
// so a value must go to the function for its own kind.
std::string SectionTypeName(std::uint8_t Type) {
  switch (Type) {
  case fv::kSectionCompression:
    return "COMPRESSION";
  case fv::kSectionGuidDefined:
    return "GUID_DEFINED";
  case fv::kSectionDisposable:
    return "DISPOSABLE";
  case fv::kSectionPe32:
    return "PE32";
  case fv::kSectionPic:
    return "PIC";
  case fv::kSectionTe:
    return "TE";
  case fv::kSectionDxeDepex:
    return "DXE_DEPEX";
  case fv::kSectionVersion:
    return "VERSION";
  case fv::kSectionUserInterface:
    return "USER_INTERFACE";
  case fv::kSectionCompatibility16:
    return "COMPATIBILITY16";
  case fv::kSectionFirmwareVolumeImage:
    return "FIRMWARE_VOLUME_IMAGE";
  case fv::kSectionFreeformSubtypeGuid:
    return "FREEFORM_SUBTYPE_GUID";
  case fv::kSectionRaw:
    return "RAW";
  case fv::kSectionPeiDepex:
    return "PEI_DEPEX";
  default:
    return "0x" + Hex(Type, 2);
  }
}

namespace {

// The state bits set (after undoing erase polarity), lowest first.
std::vector<std::string> StateBitNames(std::uint8_t Bits) {
  // Indexed by bit number, so the order of the names has to follow the bits from 0 up.
  static const char *const Names[] = {"HEADER_CONSTRUCTION", "HEADER_VALID", "DATA_VALID",
                                      "MARKED_FOR_UPDATE",   "DELETED",      "HEADER_INVALID"};
  std::vector<std::string> Set;
  for (int Bit = 0; Bit < 8; ++Bit) {
    if (Bits & (1u << Bit)) {
      // The table covers bits 0 to 5, and the test keeps bits 6 and 7 from reading past its end.
      // For example, 0x47 gives HEADER_CONSTRUCTION, HEADER_VALID, DATA_VALID and BIT6.
      Set.push_back(Bit < 6 ? Names[Bit] : "BIT" + std::to_string(Bit));
    }
  }
  return Set;
}

// The separator is added only once there is text before it, so an empty item at the front leaves
// no separator behind: "" and "A" give "A".
std::string Joined(const std::vector<std::string> &Items, const char *Separator) {
  std::string Text;
  for (const std::string &Item : Items) {
    Text += (Text.empty() ? "" : Separator) + Item;
  }
  return Text;
}

// Where a PE32 or TE section's image lies in flash and whether it is based there.
struct ImagePlacement {
  std::optional<std::uint64_t> DataAddress; // none where the layout maps nothing
  // Empty when the data could not be read as an image; Problem then holds the reason.
  // PlacementText and PlacementJson choose their form by this field.
  std::optional<image::InPlaceView> View;
  std::string Problem;
};

// Which phase runs a file's image, and so whether running in place applies to it.
enum class ImagePhase { Pei, Dxe, Other };

// The security core and combined PEIM/driver files count as PEI, so their images are checked for
// running in place as well. Types that are not listed, such as raw or pad files, end up as Other.
ImagePhase PhaseOf(std::uint8_t FileType) {
  switch (FileType) {
  case fv::kFileTypeSecurityCore:
  case fv::kFileTypePeiCore:
  case fv::kFileTypePeim:
  case fv::kFileTypeCombinedPeimDriver:
    return ImagePhase::Pei;
  case fv::kFileTypeDxeCore:
  case fv::kFileTypeDriver:
  case fv::kFileTypeApplication:
    return ImagePhase::Dxe;
  default:
    return ImagePhase::Other;
  }
}

// What a section's place says about running its image in place: the phase of its file, and
// whether it lies in the image at all (decompressed data does not).
struct SectionContext {
  // Held by reference, as is Layout: copies of the context are cheap and share both, but no
  // context may outlive them.
  const LoadedImage &Image;
  const fv::FlashLayout &Layout;
  // The default has no effect on a report, because VolumeLines and FileJson set the phase from the
  // file's type before they go into its sections.
  ImagePhase Phase = ImagePhase::Pei;
  bool InCompressed = false;
};

std::optional<ImagePlacement> PlacementOf(const SectionContext &Context,
                                          const fv::SectionInfo &Section) {
  if ((Section.Type != fv::kSectionPe32 && Section.Type != fv::kSectionTe) ||
      Context.Phase != ImagePhase::Pei || Context.InCompressed) {
    return std::nullopt;
  }
  const LoadedImage &Image = Context.Image;
  ImagePlacement Placement;
  const std::optional<std::uint64_t> Address = Context.Layout.AddressOf(Section.DataOffset);
  if (!Address) {
    Placement.Problem =
        "no flash address to run in place at: " + Context.Layout.UnmappedWhy(Section.DataOffset);
    return Placement;
  }
  Placement.DataAddress = *Address;
  const std::span<const std::uint8_t> Data =
      std::span(Image.Bytes)
          .subspan(Section.DataOffset, Section.Size - (Section.DataOffset - Section.Offset));
  try {
    Placement.View = image::ViewInPlace(Section.Type, Data, *Placement.DataAddress);
  } catch (const image::RebaseError &Error) {
    Placement.Problem = Error.what();
  }
  return Placement;
}

std::string PlacementText(const ImagePlacement &Placement) {
  if (!Placement.View) {
    return "image: " + Placement.Problem;
  }
  const image::InPlaceView &View = *Placement.View;
  return std::string(View.Te ? "TE" : "PE32") + " image base 0x" + Hex(View.ImageBase, 0) +
         ", data at flash address 0x" + Hex(*Placement.DataAddress, 0) +
         (View.Te ? " (runs based at 0x" + Hex(View.RunsAt, 0) + ")" : std::string()) + ": " +
         (View.Based() ? "runs in place" : "needs rebasing");
}

// Both branches write the same keys, so a reader of the JSON can count on them. An image that
// could not be read gets runs_in_place false and a problem; SectionsJson uses null there when the
// question does not apply.
nlohmann::ordered_json PlacementJson(const ImagePlacement &Placement) {
  nlohmann::ordered_json Json;
  Json["data_address"] = Wide(Placement.DataAddress);
  if (Placement.View) {
    Json["format"] = Placement.View->Te ? "TE" : "PE32";
    Json["image_base"] = Wide(Placement.View->ImageBase);
    Json["runs_at"] = Wide(Placement.View->RunsAt);
    Json["runs_in_place"] = Placement.View->Based();
    Json["status"] = Placement.View->Based() ? "runs in place" : "needs rebasing";
    Json["problem"] = nullptr;
  } else {
    Json["format"] = nullptr;
    Json["image_base"] = Wide(std::nullopt);
    Json["runs_at"] = Wide(std::nullopt);
    Json["runs_in_place"] = false;
    Json["status"] = "not an image that can run in place";
    Json["problem"] = Placement.Problem;
  }
  return Json;
}

// Asked after PlacementOf has given nothing, to tell an image that is not run in place from a
// section that holds no image. The two types here have to stay the same as those PlacementOf
// accepts.
bool HoldsImage(const fv::SectionInfo &Section) {
  return Section.Type == fv::kSectionPe32 || Section.Type == fv::kSectionTe;
}

// An image the PEI phase does not run from flash: who loads it instead.
std::string NotInPlaceText(const SectionContext &Context) {
  // Tested before the phase: a PEIM inside a compressed section still has the PEI phase, and would
  // otherwise be described as not a PEI-phase file.
  if (Context.InCompressed) {
    return "inside a compressed section: not run in place";
  }
  return Context.Phase == ImagePhase::Dxe ? "loaded by the DXE phase"
                                          : "not a PEI-phase file: not run in place";
}

// Two spaces per level. Depth must not be negative, as the cast would turn -1 into an enormous
// length.
std::string Indent(int Depth) {
  return std::string(2 * static_cast<std::size_t>(Depth), ' ');
}

const char *KindKey(fv::VolumeKind Kind) {
  switch (Kind) {
  case fv::VolumeKind::Ffs:
    return "ffs";
  case fv::VolumeKind::NonVolatileStore:
    return "nv_store";
  case fv::VolumeKind::OtherFileSystem:
    return "other";
  case fv::VolumeKind::Damaged:
    break;
  }
  return "damaged";
}

// Gives a null pointer for a section that was not opened, so the caller has to test it before
// making a string; SectionsJson writes it as JSON null.
const char *OpenedKey(fv::Opening Opened) {
  switch (Opened) {
  case fv::Opening::ReadThrough:
    return "read through";
  case fv::Opening::Decompressed:
    return "decompressed";
  case fv::Opening::Opaque:
    return "opaque";
  case fv::Opening::None:
    break;
  }
  return nullptr;
}

std::string FileLabel(const fv::FileInfo &File) {
  if (fv::GuidEquals(File.Name, fv::kVolumeTopFileGuid)) {
    return ", volume-top file (must end at the volume's last byte)";
  }
  if (File.IsPadWithData()) {
    return ", pad file with data (" + std::to_string(File.PadDataBytes) +
           " non-erased bytes, kept where they lie)";
  }
  return std::string();
}

// Where a FIT entry's address lies, in fv list's volume numbering.
std::string FitPlaceText(const fv::ImageScan &Scan, const fv::FitEntry &Entry) {
  if (!Entry.Offset) {
    return "outside the image's mapped span";
  }
  const fv::FitPlace Place = fv::PlaceOf(Scan, *Entry.Offset);
  std::string Text = "image offset 0x" + Hex(*Entry.Offset, 0) + ", ";
  if (!Place.Volume) {
    return Text + "outside every volume";
  }
  Text += "in volume " + std::to_string(*Place.Volume) + " at 0x" +
          Hex(Scan.Volumes[*Place.Volume].Offset, 0);
  if (Place.File == nullptr) {
    return Text + ", outside its files";
  }
  if (Place.File->Type == fv::kFileTypePad && Place.File->Live &&
      !fv::GuidEquals(Place.File->Name, fv::kVolumeTopFileGuid)) {
    return Text +
           (Place.File->IsPadWithData() ? ", pad file with data at 0x" : ", pad file at 0x") +
           Hex(Place.File->Offset, 0);
  }
  return Text + ", file {" + GuidText(Place.File->Name) + "} " + FileTypeName(Place.File->Type) +
         " at 0x" + Hex(Place.File->Offset, 0);
}

std::string FitText(const fv::FitTable &Fit, const fv::ImageScan &Scan,
                    const std::vector<std::size_t> &BootBlock) {
  std::string Text;
  if (Fit.HasTable()) {
    Text += "firmware interface table at image offset 0x" + Hex(*Fit.TableOffset, 0) +
            " (flash 0x" + Hex(Fit.Pointer, 0) + "), " + std::to_string(Fit.Entries.size()) +
            " entries, kept by every edit:\n";
    for (const fv::FitEntry &Entry : Fit.Entries) {
      Text += "  entry " + std::to_string(Entry.Index) + " " + fv::FitTypeName(Entry.Type);
      if (Entry.Index != 0) {
        Text += " at flash 0x" + Hex(Entry.Address, 0);
      }
      Text += ", " + std::to_string(Entry.Length) + " bytes, version 0x" + Hex(Entry.Version, 4);
      if (Entry.ChecksumValid) {
        Text += ", checksum 0x" + Hex(Entry.Checksum, 2);
      }
      Text += ": " +
              (Entry.Type == fv::kFitUnused ? std::string("unused") : FitPlaceText(Scan, Entry)) +
              "\n";
    }
  }
  for (const std::string &Note : Fit.Notes) {
    Text += "firmware interface table: " + Note + "\n";
  }
  if (Fit.VerifiedBoot()) {
    std::vector<std::string> Names;
    for (const std::size_t Index : BootBlock) {
      Names.push_back(std::to_string(Index));
    }
    Text += "verified boot: the FIT holds a key manifest and a boot policy manifest; the boot "
            "block (volume(s) " +
            (Names.empty() ? std::string("none found") : Joined(Names, ", ")) +
            ") is checked at reset, and an edit there is refused unless --force is given\n";
  }
  return Text;
}

nlohmann::ordered_json FitJson(const fv::FitTable &Fit, const fv::ImageScan &Scan,
                               const std::vector<std::size_t> &BootBlock) {
  if (!Fit.PointerFound) {
    return nullptr;
  }
  nlohmann::ordered_json Entries = nlohmann::ordered_json::array();
  for (const fv::FitEntry &Entry : Fit.Entries) {
    nlohmann::ordered_json In;
    if (Entry.Offset && Entry.Index != 0) {
      const fv::FitPlace Place = fv::PlaceOf(Scan, *Entry.Offset);
      In = {{"volume", Place.Volume ? nlohmann::ordered_json(*Place.Volume) : nullptr},
            {"file", Place.File ? nlohmann::ordered_json(GuidText(Place.File->Name)) : nullptr},
            {"file_type",
             Place.File ? nlohmann::ordered_json(FileTypeName(Place.File->Type)) : nullptr},
            {"file_offset", Place.File ? nlohmann::ordered_json(Place.File->Offset) : nullptr},
            {"pad_with_data", Place.File != nullptr && Place.File->IsPadWithData()}};
    }
    Entries.push_back(
        {{"index", Entry.Index},
         {"type", Entry.Type},
         {"type_name", fv::FitTypeName(Entry.Type)},
         {"address", Wide(Entry.Address)},
         {"offset", Entry.Offset ? nlohmann::ordered_json(*Entry.Offset) : nullptr},
         {"size", Entry.Length},
         {"size_field", Entry.SizeField},
         {"version", Entry.Version},
         {"checksum", Entry.ChecksumValid ? nlohmann::ordered_json(Entry.Checksum) : nullptr},
         {"in", In}});
  }
  return {{"pointer_offset", Fit.PointerOffset},
          {"pointer", Wide(Fit.Pointer)},
          {"address", Fit.HasTable() ? Wide(Fit.Pointer) : Wide(std::nullopt)},
          {"offset", Fit.HasTable() ? nlohmann::ordered_json(*Fit.TableOffset) : nullptr},
          {"entries", Entries},
          {"notes", Fit.Notes},
          {"verified_boot", Fit.VerifiedBoot()},
          {"verified_boot_volumes", BootBlock}};
}

bool InBootBlock(const std::vector<std::size_t> &BootBlock, std::size_t Index) {
  return std::find(BootBlock.begin(), BootBlock.end(), Index) != BootBlock.end();
}

// Declared ahead because SectionLines and VolumeLines call each other. The default for Flush can
// stand only here, not again at the definition, and nested volumes use it.
void VolumeLines(const fv::VolumeInfo &Volume, const std::string &Title, int Depth,
                 std::string &Text, const SectionContext &Context, bool Flush = false);

// Goes depth first: a section's own line, a line on its image if it has one, then its child
// sections and nested volumes one level deeper, all appended to the one Text.
void SectionLines(const std::vector<fv::SectionInfo> &Sections, int Depth, std::string &Text,
                  const SectionContext &Context) {
  for (const fv::SectionInfo &Section : Sections) {
    Text += Indent(Depth) + "section " + SectionTypeName(Section.Type) + " at 0x" +
            Hex(Section.Offset, 0) + ", " + std::to_string(Section.Size) + " bytes, data at 0x" +
            Hex(Section.DataOffset, 0);
    if (Section.Definition) {
      Text += ", GUID {" + GuidText(*Section.Definition) + "}, attributes 0x" +
              Hex(Section.GuidedAttributes, 4);
    }
    Text += (Section.Note.empty() ? std::string() : ": " + Section.Note) + "\n";
    if (const auto Placement = PlacementOf(Context, Section)) {
      Text += Indent(Depth + 1) + PlacementText(*Placement) + "\n";
    } else if (HoldsImage(Section)) {
      Text += Indent(Depth + 1) + "image " + NotInPlaceText(Context) + "\n";
    }
    // A copy, so that the next sibling does not inherit the flag. Once set it stays set further
    // down: a PE32 section in a read-through section that itself came out of a decompressed one
    // still counts as compressed.
    SectionContext Inner = Context;
    Inner.InCompressed = Context.InCompressed || Section.Opened == fv::Opening::Decompressed;
    if (Section.Opened == fv::Opening::Decompressed) {
      // Relies on the scan having filled Decompressed whenever Opened says Decompressed; the
      // optional is not tested here.
      Text += Indent(Depth + 1) + "inside the compressed section (offsets in its " +
              std::to_string(Section.Decompressed->size()) +
              " decompressed bytes; not seen by the PEI phase, never edited):\n";
    }
    SectionLines(Section.Children, Depth + 1, Text, Inner);
    for (const fv::VolumeInfo &Volume : Section.Volumes) {
      VolumeLines(Volume, "nested volume", Depth + 1, Text, Inner);
    }
  }
}

// With Flush, the text is written out after each file.
void VolumeLines(const fv::VolumeInfo &Volume, const std::string &Title, int Depth,
                 std::string &Text, const SectionContext &Context, bool Flush) {
  Text += Indent(Depth) + Title + " at 0x" + Hex(Volume.Offset, 0) + ", " +
          std::to_string(Volume.Length) + " bytes, " + fv::VolumeKindText(Volume);
  if (!Context.InCompressed && Context.Layout.Known() && !Context.Layout.AddressOf(Volume.Offset)) {
    Text += " (no flash address at reset: below the top 16 MiB)";
  }
  if (!Volume.IsFfs()) {
    Text += Volume.Kind == fv::VolumeKind::Damaged
                ? " (" + Volume.Problems.front().What + "): not read into, not edited\n"
                : ", file system {" + GuidText(Volume.FileSystem) + "}: left alone\n";
    return;
  }
  Text += std::string(", erase polarity ") + (Volume.ErasePolarity ? "1" : "0") +
          (Volume.Name ? ", name {" + GuidText(*Volume.Name) + "}" : std::string()) + ", " +
          std::to_string(Volume.Files.size()) + " file(s)\n";
  for (const fv::FileInfo &File : Volume.Files) {
    Text += Indent(Depth + 1) + "file {" + GuidText(File.Name) + "} " + FileTypeName(File.Type) +
            " at 0x" + Hex(File.Offset, 0) + ", " + std::to_string(File.Size) + " bytes, state 0x" +
            Hex(File.State, 2) + " (" + Joined(StateBitNames(File.StateBits), "|") + ")" +
            (File.Live ? "" : ", not live") +
            (File.UserInterfaceName ? ", name \"" + EchoText(*File.UserInterfaceName) + "\""
                                    : std::string()) +
            FileLabel(File) + "\n";
    SectionContext ForFile = Context;
    ForFile.Phase = PhaseOf(File.Type);
    SectionLines(File.Sections, Depth + 4, Text, ForFile);
    if (Flush) {
      std::cout << Text;
      Text.clear();
    }
  }
}

// Starts from an explicit array so that no problems gives [] rather than null.
nlohmann::ordered_json ProblemsJson(const std::vector<fv::Problem> &Problems) {
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  for (const fv::Problem &Problem : Problems) {
    List.push_back({{"offset", Problem.Offset}, {"what", Problem.What}});
  }
  return List;
}

// Declared ahead for the cycle in which SectionsJson calls VolumeJson, that calls FileJson, and
// that calls SectionsJson again.
nlohmann::ordered_json VolumeJson(const fv::VolumeInfo &Volume, const SectionContext &Context);

nlohmann::ordered_json SectionsJson(const std::vector<fv::SectionInfo> &Sections,
                                    const SectionContext &Context) {
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  for (const fv::SectionInfo &Section : Sections) {
    const auto Placement = PlacementOf(Context, Section);
    nlohmann::ordered_json ImageJson;
    if (Placement) {
      ImageJson = PlacementJson(*Placement);
    } else if (HoldsImage(Section)) {
      ImageJson = {{"data_address", Wide(std::nullopt)},
                   {"format", nullptr},
                   {"image_base", Wide(std::nullopt)},
                   {"runs_at", Wide(std::nullopt)},
                   {"runs_in_place", nullptr},
                   {"status", NotInPlaceText(Context)},
                   {"problem", nullptr}};
    }
    SectionContext Inner = Context;
    Inner.InCompressed = Context.InCompressed || Section.Opened == fv::Opening::Decompressed;
    nlohmann::ordered_json Volumes = nlohmann::ordered_json::array();
    for (const fv::VolumeInfo &Volume : Section.Volumes) {
      Volumes.push_back(VolumeJson(Volume, Inner));
    }
    const char *Opened = OpenedKey(Section.Opened);
    List.push_back(
        {{"type", SectionTypeName(Section.Type)},
         {"type_value", Section.Type},
         {"offset", Section.Offset},
         {"size", Section.Size},
         {"data_offset", Section.DataOffset},
         {"in_compressed", Context.InCompressed},
         {"definition", Section.Definition ? nlohmann::ordered_json(GuidText(*Section.Definition))
                                           : nlohmann::ordered_json()},
         {"attributes", Section.Definition ? nlohmann::ordered_json(Section.GuidedAttributes)
                                           : nlohmann::ordered_json()},
         {"opened", Opened ? nlohmann::ordered_json(Opened) : nlohmann::ordered_json()},
         {"note",
          Section.Note.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(Section.Note)},
         {"decompressed_size",
          Section.Decompressed ? Wide(Section.Decompressed->size()) : Wide(std::nullopt)},
         {"image", ImageJson},
         {"sections", SectionsJson(Section.Children, Inner)},
         {"volumes", Volumes}});
  }
  return List;
}

nlohmann::ordered_json FileJson(const fv::FileInfo &File, const SectionContext &Context) {
  SectionContext ForFile = Context;
  ForFile.Phase = PhaseOf(File.Type);
  return {{"guid", GuidText(File.Name)},
          {"type", FileTypeName(File.Type)},
          {"type_value", File.Type},
          {"offset", File.Offset},
          {"size", Wide(File.Size)},
          {"state", File.State},
          {"state_bits", StateBitNames(File.StateBits)},
          {"live", File.Live},
          {"header_checksum_ok", File.HeaderChecksumOk},
          {"data_checksum_ok", File.DataChecksumOk},
          {"name", File.UserInterfaceName ? nlohmann::ordered_json(*File.UserInterfaceName)
                                          : nlohmann::ordered_json()},
          {"volume_top", fv::GuidEquals(File.Name, fv::kVolumeTopFileGuid)},
          {"pad_with_data", File.IsPadWithData()},
          {"non_erased_bytes", File.Live && File.Type == fv::kFileTypePad
                                   ? nlohmann::ordered_json(File.PadDataBytes)
                                   : nlohmann::ordered_json()},
          {"sections", SectionsJson(File.Sections, ForFile)},
          {"problems", ProblemsJson(File.Problems)}};
}

// A volume's fields before its files.
nlohmann::ordered_json VolumeHeadJson(const fv::VolumeInfo &Volume, const SectionContext &Context) {
  return {{"offset", Volume.Offset},
          {"length", Wide(Volume.Length)},
          {"flash_address", Context.InCompressed ? Wide(std::nullopt)
                                                 : Wide(Context.Layout.AddressOf(Volume.Offset))},
          {"kind", KindKey(Volume.Kind)},
          {"kind_text", fv::VolumeKindText(Volume)},
          {"file_system", GuidText(Volume.FileSystem)},
          {"in_compressed", Context.InCompressed},
          {"header_length", Volume.HeaderLength},
          {"ffs3", Volume.Ffs3},
          {"erase_polarity", Volume.ErasePolarity},
          {"attributes", Volume.Attributes},
          {"name", Volume.Name ? nlohmann::ordered_json(GuidText(*Volume.Name))
                               : nlohmann::ordered_json()}};
}

// Builds the whole volume in memory and serves nested volumes only. PrintVolumeListJson writes
// "files" and "problems" after the same head by hand, so a key added here has to be added there
// too.
nlohmann::ordered_json VolumeJson(const fv::VolumeInfo &Volume, const SectionContext &Context) {
  nlohmann::ordered_json Json = VolumeHeadJson(Volume, Context);
  nlohmann::ordered_json Files = nlohmann::ordered_json::array();
  for (const fv::FileInfo &File : Volume.Files) {
    Files.push_back(FileJson(File, Context));
  }
  Json["files"] = Files;
  Json["problems"] = ProblemsJson(Volume.Problems);
  return Json;
}

} // namespace

void PrintVolumeListText(const LoadedImage &Image, const fv::FlashLayout &Layout) {
  std::string Text = Image.Name + ": " + std::to_string(Image.Bytes.size()) + " bytes" +
                     (Image.Capsule ? " of flash image in its capsule" : "") + ", " +
                     std::to_string(Image.Scan.Volumes.size()) + " volume(s)\n";
  if (Image.Capsule) {
    Text += "capsule: " + CapsuleText(*Image.Capsule) + "\n";
  }
  Text += "flash mapping: " + fv::MappingText(Layout) + "\n";
  for (const fv::FlashRegion &Region : Layout.Regions) {
    Text += "region " + std::to_string(Region.Number) + " " + fv::RegionName(Region.Number) +
            " at 0x" + Hex(Region.Offset, 0) + ", " + std::to_string(Region.Length) + " bytes" +
            (Region.Number == fv::kRegionBios ? ": volumes are looked for here" : "") + "\n";
  }
  const SectionContext Context{Image, Layout};
  const fv::FitTable Fit = fv::ReadFit(Image.Bytes, Layout);
  const std::vector<std::size_t> BootBlock = fv::VerifiedBootVolumes(Fit, Image.Scan);
  for (std::size_t Index = 0; Index < Image.Scan.Volumes.size(); ++Index) {
    VolumeLines(Image.Scan.Volumes[Index],
                "volume " + std::to_string(Index) +
                    (InBootBlock(BootBlock, Index) ? " (verified boot block)" : ""),
                0, Text, Context, true);
  }
  Text += FitText(Fit, Image.Scan, BootBlock);
  const std::vector<std::string> Problems = ImageProblems(Image);
  if (!Problems.empty()) {
    Text += "problems:\n";
    for (const std::string &Line : Problems) {
      Text += "  " + Line + "\n";
    }
  }
  std::cout << Text;
}

void PrintVolumeListJson(const LoadedImage &Image, const fv::FlashLayout &Layout,
                         const nlohmann::ordered_json &Extra) {
  const SectionContext Context{Image, Layout};
  JsonStream Json;
  Json.BeginObject();
  Json.Fields({{"file", Image.Name},
               {"size", Image.Bytes.size()},
               {"capsule", CapsuleJson(Image.Capsule)},
               {"flash_base", Layout.Known() ? Wide(Layout.FlashBase) : Wide(std::nullopt)},
               {"flash", MappingJson(Layout)}});
  const fv::FitTable Fit = fv::ReadFit(Image.Bytes, Layout);
  const std::vector<std::size_t> BootBlock = fv::VerifiedBootVolumes(Fit, Image.Scan);
  Json.Key("volumes");
  Json.BeginArray();
  for (std::size_t Index = 0; Index < Image.Scan.Volumes.size(); ++Index) {
    const fv::VolumeInfo &Volume = Image.Scan.Volumes[Index];
    Json.BeginObject();
    Json.Fields(VolumeHeadJson(Volume, Context));
    Json.Fields({{"verified_boot_block", InBootBlock(BootBlock, Index)}});
    Json.Key("files");
    Json.BeginArray();
    for (const fv::FileInfo &File : Volume.Files) {
      Json.Value(FileJson(File, Context));
    }
    Json.EndArray();
    Json.Key("problems");
    Json.Value(ProblemsJson(Volume.Problems));
    Json.EndObject();
  }
  Json.EndArray();
  Json.Fields({{"fit", FitJson(Fit, Image.Scan, BootBlock)}});
  // Every problem, as standard error lists them; each also stands with its volume or file.
  const std::vector<fv::Problem> Problems = AllProblems(Image);
  Json.Fields({{"problems", ProblemsJson(Problems)}, {"sound", Problems.empty()}});
  Json.Fields(Extra);
  Json.EndObject();
}

} // namespace quorvel::tool
