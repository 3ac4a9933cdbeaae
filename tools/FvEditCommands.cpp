// `fv insert`, `fv remove`, `fv replace`: the editor of fv/ on a flash image file, the image in a
// placed file's PE32 or TE section rebased to run where it lies, the output saved whole or not
// at all.
#include "tools/FvEdit.h"

#include "tools/FirmwareImages.h"
#include "tools/ToolSupport.h"

#include "image/Rebase.h"
#include "sim/SafeFile.h"

#include <cstring>
#include <iostream>
#include <regex>

namespace quorvel::tool {
namespace {

// 64 MiB, or 67,108,864 bytes: the bound RunFvEdit gives ReadInputFile for the FFS argument. The
// flash image is read under its own bound, kImageSizeLimit.
constexpr std::size_t kFfsSizeLimit = 64u << 20;

const char *CommandName(FvEditKind Kind) {
  switch (Kind) {
  case FvEditKind::Insert:
    return "insert";
  case FvEditKind::Remove:
    return "remove";
  case FvEditKind::Replace:
    return "replace";
  }
  // The three enumerators return above; this gives a value cast from outside them a defined
  // result.
  return "edit";
}

EFI_GUID GuidOption(const std::string &Option, const std::string &Text) {
  const std::optional<EFI_GUID> Guid = ParseRegistryGuid(Text, true);
  if (!Guid) {
    // Fail must not return, since the line after this block dereferences Guid without another
    // test.
    Fail(Option + " \"" + Text + "\": not a GUID in registry form");
  }
  return *Guid;
}

std::string SectionName(std::uint8_t Type) {
  // A type other than TE is called PE32, so callers pass only the type of an image section.
  // EditText and EditJson share the two spellings.
  return Type == image::kSectionTypeTe ? "TE" : "PE32";
}

// Whether Bytes start with what could be an FFS file header: its 8-bit sum, without the data
// checksum and the state, is zero. Text or any other file fails this before its "size" is read.
bool HasFileHeader(std::span<const std::uint8_t> Bytes) {
  // This test also keeps the read of byte 19 in bounds, an FFS header being 24 bytes long.
  if (Bytes.size() < fv::kFileHeaderSize) {
    return true; // the editor says how short it is
  }
  const bool Large = (Bytes[19] & fv::kFileAttrLargeFile) != 0; // Attributes
  // A file that claims the large header but is too short to hold one is summed over the plain
  // header only, so the loop never reads past Bytes.
  const std::size_t Size = Large && Bytes.size() >= fv::kLargeFileHeaderSize
                               ? fv::kLargeFileHeaderSize
                               : fv::kFileHeaderSize;
  std::uint8_t Sum = 0;
  for (std::size_t Index = 0; Index < Size; ++Index) {
    if (Index != fv::kFileChecksumOffset && Index != fv::kFileStateOffset) {
      // The cast keeps the sum modulo 256, as the addition itself is done in int: 0xF0 + 0x10 is
      // 0x100, which becomes 0.
      Sum = static_cast<std::uint8_t>(Sum + Bytes[Index]);
    }
  }
  return Sum == 0;
}

// " (flash address 0x...)", or why the offset has none.
std::string FlashAddressNote(const fv::FlashLayout &Layout, std::size_t Offset) {
  const std::optional<std::uint64_t> Address = Layout.AddressOf(Offset);
  return Address ? " (flash address 0x" + Hex(*Address, 0) + ")" : " (no flash address)";
}

// Reads the name from the edited image, where a file header begins with its GUID, so it works for
// an insert too, which gets no GUID argument. Result.FileOffset must be set; both callers test it
// first. The bytes are copied because the offset need not suit the alignment of EFI_GUID.
EFI_GUID PlacedName(const fv::EditResult &Result) {
  EFI_GUID Name{};
  std::memcpy(&Name, Result.Image.data() + *Result.FileOffset, sizeof Name);
  return Name;
}

} // namespace

std::optional<std::uint64_t> FlashBaseOption(const std::optional<std::string> &Text,
                                             std::size_t ImageSize) {
  if (!Text) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> Base = ParseNumber(*Text);
  // The boot flash lies below 4 GiB: an image mapped past it is no flash a board reads.
  constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
  if (!Base || (*Text)[0] == '-' || ImageSize > k4GiB || *Base > k4GiB - ImageSize) {
    Fail("--flash-base \"" + *Text + "\": expected the address of the image's first byte, so " +
         "that the image's " + std::to_string(ImageSize) +
         " bytes end at or below 4 GiB (at most 0x" +
         Hex(ImageSize > k4GiB ? 0 : k4GiB - ImageSize, 0) + ")");
  }
  return *Base;
}

fv::FlashLayout LayoutOption(const std::optional<std::string> &Text, const fv::ImageScan &Scan,
                             std::size_t ImageSize) {
  const std::optional<std::uint64_t> Base = FlashBaseOption(Text, ImageSize);
  // The scan is const and keeps its own layout; the caller must use the returned one for addresses
  // to follow --flash-base.
  return Base ? Scan.Layout.WithFlashBase(*Base) : Scan.Layout;
}

std::string MappingLine(const fv::FlashLayout &Layout) {
  return "flash mapping: " + fv::MappingText(Layout) + "\n";
}

nlohmann::ordered_json MappingJson(const fv::FlashLayout &Layout) {
  nlohmann::ordered_json Regions = nlohmann::ordered_json::array();
  for (const fv::FlashRegion &Region : Layout.Regions) {
    Regions.push_back({{"number", Region.Number},
                       {"name", fv::RegionName(Region.Number)},
                       {"offset", Region.Offset},
                       {"length", Region.Length}});
  }
  const bool Windowed = Layout.Known() && Layout.WindowOffset() != Layout.BiosOffset;
  return {{"mapping", fv::MappingName(Layout.Mapping)},
          {"unknown", Layout.Unknown ? nlohmann::ordered_json(Layout.Unknown->What)
                                     : nlohmann::ordered_json()},
          {"descriptor", Layout.HasDescriptor},
          {"regions", Regions},
          {"bios_offset", Layout.BiosOffset},
          {"bios_length", Layout.BiosLength},
          {"bios_address", Layout.Known() ? Wide(Layout.BiosAddress()) : Wide(std::nullopt)},
          // The first offset with an address at reset (only the top 16 MiB of a larger BIOS
          // region lies below 4 GiB then).
          {"reset_window_offset", Layout.Known() ? nlohmann::ordered_json(Layout.WindowOffset())
                                                 : nlohmann::ordered_json()},
          {"reset_window_address", Windowed         ? Wide(Layout.AddressOf(Layout.WindowOffset()))
                                   : Layout.Known() ? Wide(Layout.BiosAddress())
                                                    : Wide(std::nullopt)}};
}

fv::PlaceOptions PlaceOptionsFrom(const FvEditOptions &Options, std::size_t ImageSize) {
  fv::PlaceOptions Place;
  if (Options.Volume) {
    // The GUID form is tried first and the number second, so exactly one of VolumeName and
    // VolumeIndex gets set. Without --volume both stay as PlaceOptions leaves them, and the choice
    // falls to the editor.
    if (const auto Guid = ParseRegistryGuid(*Options.Volume, true)) {
      Place.VolumeName = *Guid;
    } else if (const auto Index = ParseNumber(*Options.Volume);
               Index && (*Options.Volume)[0] != '-') {
      Place.VolumeIndex = static_cast<std::size_t>(*Index);
    } else {
      Fail("--volume \"" + *Options.Volume +
           "\": expected a volume number (0 is the first) or a volume name GUID");
    }
  }
  if (Options.After) {
    Place.After = GuidOption("--after", *Options.After);
  }
  if (Options.Before) {
    Place.Before = GuidOption("--before", *Options.Before);
  }
  Place.FlashBase = FlashBaseOption(Options.FlashBase, ImageSize);
  Place.Force = Options.Force;
  // With --no-rebase the callback stays unset, and EditText reports the image as not rebased.
  if (!Options.NoRebase) {
    Place.Rebase = image::InPlaceRebaser(" (--no-rebase places it as it is)");
  }
  return Place;
}

fv::EditResult EditImage(FvEditKind Kind, const std::string &ImageName,
                         std::span<const std::uint8_t> Image, const std::string &Guid,
                         const std::string &FfsName, std::span<const std::uint8_t> Ffs,
                         const fv::PlaceOptions &Place) {
  if (Kind != FvEditKind::Remove) {
    if (!HasFileHeader(Ffs)) {
      FailIn(FfsName, "not an FFS file: its first " + std::to_string(fv::kFileHeaderSize) +
                          " bytes are no file header (the header checksum does not add up)");
    }
    try {
      (void)fv::ReadInputFile(Ffs);
    } catch (const fv::EditError &Error) {
      FailIn(FfsName, Error.what());
    }
  }
  try {
    switch (Kind) {
    case FvEditKind::Insert:
      return fv::InsertFile(Image, Ffs, Place);
    case FvEditKind::Remove:
      return fv::RemoveFile(Image, GuidOption("GUID", Guid), Place.Force, Place.FlashBase);
    case FvEditKind::Replace:
      return fv::ReplaceFile(Image, GuidOption("GUID", Guid), Ffs, Place);
    }
  } catch (const fv::EditError &Error) {
    // The error object carries the image offset the refusal names first, as FailAt's do.
    const std::string What = Error.what();
    static const std::regex Named(R"((?:offset|at) 0x([0-9A-F]+))");
    std::smatch Match;
    if (std::regex_search(What, Match, Named)) {
      throw InputError(ImageName + ": " + What,
                       {{"file", ImageName},
                        {"offset", static_cast<std::size_t>(std::stoull(Match[1], nullptr, 16))}});
    }
    FailIn(ImageName, What);
  }
  Fail("unknown edit");
}

std::string EditText(FvEditKind Kind, const fv::EditResult &Result, const std::string &Guid,
                     const std::string &WarningLabel) {
  std::string Text = MappingLine(Result.Layout);
  const std::string Volume =
      "volume " + std::to_string(Result.VolumeIndex) + " at 0x" + Hex(Result.VolumeOffset, 0);
  if (Result.RemovedOffset) {
    Text += std::string(Kind == FvEditKind::Replace ? "replaced" : "removed") + " {" + Guid +
            "} of " + std::to_string(Result.RemovedSize) + " bytes at 0x" +
            Hex(*Result.RemovedOffset, 0) + " in " + Volume;
    if (!Result.FileOffset || Result.RemovedToPad) {
      Text += Result.RemovedToPad ? ": a pad file of its size now stands there"
                                  : ": its bytes are free space again";
    }
    Text += "\n";
  }
  if (Result.FileOffset) {
    Text += "placed {" + GuidText(PlacedName(Result)) + "} of " + std::to_string(Result.FileSize) +
            " bytes at 0x" + Hex(*Result.FileOffset, 0) + " in " + Volume +
            FlashAddressNote(Result.Layout, *Result.FileOffset) + "\n";
    for (const fv::PadPlaced &Pad : Result.Pads) {
      Text += "  pad file of " + std::to_string(Pad.Size) + " bytes at 0x" + Hex(Pad.Offset, 0) +
              (Pad.KeepsData ? " (part of a pad file with data: its header written, its data "
                               "kept where it lies)"
                             : "") +
              "\n";
    }
    if (Result.VolumeAlignmentRaised) {
      Text += "  the volume's alignment raised from " +
              std::to_string(Result.VolumeAlignmentRaised->first) + " to " +
              std::to_string(Result.VolumeAlignmentRaised->second) +
              " bytes for the file's data alignment\n";
    }
    if (Result.ImageSectionType) {
      Text += "  " + SectionName(*Result.ImageSectionType) + " data at 0x" +
              Hex(Result.ImageDataOffset, 0) +
              (Result.Layout.AddressOf(Result.ImageDataOffset)
                   ? ", flash address 0x" + Hex(Result.ImageDataAddress, 0)
                   : ", no flash address");
      if (Result.Rebase) {
        Text += ": rebased from 0x" + Hex(Result.Rebase->OldBase, 0) + " to 0x" +
                Hex(Result.Rebase->NewBase, 0) + " (" +
                Counted(Result.Rebase->Fixups, "DIR64 fix-up") + ")";
      } else {
        Text += ": not rebased (--no-rebase)";
      }
      Text += "\n";
    }
  }
  for (const fv::WrittenRange &Range : Result.Written) {
    Text += "  wrote " + std::to_string(Range.Size) + " bytes at 0x" + Hex(Range.Offset, 0) + ": " +
            Range.What + "\n";
  }
  for (const std::string &Warning : Result.Warnings) {
    Text += "warning (" + WarningLabel + "): " + Warning + "\n";
  }
  return Text;
}

nlohmann::ordered_json EditJson(FvEditKind Kind, const fv::EditResult &Result,
                                const std::string &Guid) {
  nlohmann::ordered_json Json;
  Json["command"] = CommandName(Kind);
  Json["flash_base"] = Result.Layout.Known() ? Wide(Result.FlashBase) : Wide(std::nullopt);
  Json["flash"] = MappingJson(Result.Layout);
  Json["volume"] = {{"index", Result.VolumeIndex}, {"offset", Result.VolumeOffset}};
  if (Result.FileOffset) {
    nlohmann::ordered_json Pads = nlohmann::ordered_json::array();
    for (const fv::PadPlaced &Pad : Result.Pads) {
      Pads.push_back(
          {{"offset", Pad.Offset}, {"size", Wide(Pad.Size)}, {"keeps_data", Pad.KeepsData}});
    }
    Json["file"] = {{"guid", GuidText(PlacedName(Result))},
                    {"offset", *Result.FileOffset},
                    {"size", Wide(Result.FileSize)},
                    {"address", Wide(Result.Layout.AddressOf(*Result.FileOffset))}};
    Json["pads"] = Pads;
    Json["volume"]["alignment_raised_to"] =
        Result.VolumeAlignmentRaised ? nlohmann::ordered_json(Result.VolumeAlignmentRaised->second)
                                     : nlohmann::ordered_json();
  } else {
    Json["file"] = nullptr;
    Json["pads"] = nlohmann::ordered_json::array();
  }
  if (Result.ImageSectionType) {
    Json["image"] = {{"type", SectionName(*Result.ImageSectionType)},
                     {"data_offset", Result.ImageDataOffset},
                     {"data_address", Wide(Result.Layout.AddressOf(Result.ImageDataOffset))}};
    Json["image"]["rebase"] =
        Result.Rebase ? nlohmann::ordered_json{{"old_base", Wide(Result.Rebase->OldBase)},
                                               {"new_base", Wide(Result.Rebase->NewBase)},
                                               {"fixups", Result.Rebase->Fixups}}
                      : nlohmann::ordered_json();
  } else {
    Json["image"] = nullptr;
  }
  if (Result.RemovedOffset) {
    Json["removed"] = {{"guid", Guid},
                       {"offset", *Result.RemovedOffset},
                       {"size", Wide(Result.RemovedSize)},
                       {"left", Result.RemovedToPad ? "pad file"
                                : Result.FileOffset ? "replaced"
                                                    : "free space"}};
  } else {
    Json["removed"] = nullptr;
  }
  nlohmann::ordered_json Written = nlohmann::ordered_json::array();
  for (const fv::WrittenRange &Range : Result.Written) {
    Written.push_back({{"offset", Range.Offset}, {"size", Range.Size}, {"what", Range.What}});
  }
  Json["written"] = Written;
  Json["warnings"] = Result.Warnings;
  return Json;
}

int RunFvEdit(const FvEditOptions &Options) {
  if (Options.After && Options.Before) {
    Fail("--after and --before cannot both be given");
  }
  // IMAGE is never changed, whatever name OUT reaches it by (a link, a hard link, another path).
  auto RefuseOutIsImage = [&] {
    if (sim::SameFile(Options.Image, Options.Out)) {
      Fail("--out " + Options.Out + ": names the same file as IMAGE " + Options.Image +
           ", which is never changed; nothing was written (give another output file)");
    }
  };
  RefuseOutIsImage();
  // Runs that write the same OUT follow each other.
  std::optional<sim::FileUpdateLock> Lock;
  try {
    Lock.emplace(Options.Out);
  } catch (const sim::FileError &Error) {
    Fail(Error.what());
  }
  const std::vector<std::uint8_t> File = ReadInputFile(Options.Image, kImageSizeLimit);
  // An update file's capsule header stays as it is: the image inside it is what is edited.
  std::optional<fv::CapsuleHeader> Capsule;
  std::vector<fv::Problem> CapsuleProblems;
  const std::span<const std::uint8_t> Image = FlashImageOf(File, Capsule, CapsuleProblems);
  std::vector<std::uint8_t> Ffs;
  if (Options.Kind != FvEditKind::Remove) {
    Ffs = ReadInputFile(Options.Ffs, kFfsSizeLimit);
  }
  std::string Guid;
  if (Options.Kind != FvEditKind::Insert) {
    Guid = GuidText(GuidOption("GUID", Options.Guid));
  }
  const fv::PlaceOptions Place = PlaceOptionsFrom(Options, Image.size());
  // A capsule header that does not hold leaves no image whose mapping could be trusted.
  if (!CapsuleProblems.empty()) {
    FailAt(Options.Image, CapsuleProblems.front().Offset,
           CapsuleProblems.front().What + "; nothing was written");
  }
  const fv::EditResult Result =
      EditImage(Options.Kind, Options.Image, Image, Guid, Options.Ffs, Ffs, Place);
  RefuseOutIsImage();
  std::vector<std::uint8_t> Out = Result.Image;
  if (Capsule) {
    if (Result.Image.size() != Image.size()) {
      throw std::logic_error("an edit changed the size of the image inside a capsule");
    }
    Out = File;
    std::copy(Result.Image.begin(), Result.Image.end(),
              Out.begin() + static_cast<std::ptrdiff_t>(Capsule->ImageOffset));
  }
  WriteFileReplacing(Options.Out, Out);
  const std::string CapsuleNote =
      Capsule ? std::string("the ") + fv::CapsuleKindName(*Capsule) + " header (" +
                    std::to_string(Capsule->ImageOffset) + " bytes before the image) is kept " +
                    "byte for byte, CapsuleImageSize still " + std::to_string(Capsule->ImageSize) +
                    (Capsule->Signed ? "; the capsule's signature no longer matches the edited "
                                       "image: sign the update file again before it is used"
                                     : "; a signature over the capsule, if it has one, no longer "
                                       "matches the edited image")
              : std::string();
  if (Options.Json) {
    nlohmann::ordered_json Json = EditJson(Options.Kind, Result, Guid);
    Json["image_file"] = Options.Image;
    Json["out"] = Options.Out;
    Json["size"] = Out.size();
    Json["capsule"] = CapsuleJson(Capsule);
    if (Capsule) {
      Json["warnings"].push_back(CapsuleNote); // after the editor's own
    }
    PrintJson(Json);
  } else {
    std::cout << (Capsule ? "capsule: " + CapsuleText(*Capsule) + "\n" : std::string())
              << EditText(Options.Kind, Result, Guid) << "wrote " << Options.Out << " ("
              << Out.size() << " bytes, the volume's length unchanged)\n";
    if (Capsule) {
      std::cerr << ErrorLines("warning: " + CapsuleNote);
    }
  }
  return kExitSuccess;
}

} // namespace quorvel::tool
