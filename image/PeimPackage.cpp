#include "image/PeimPackage.h"

#include "fv/QuorvelPeiFile.h"
#include "image/PeImage.h"
#include "image/TeImage.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quorvel::image {
namespace {

constexpr std::size_t kFileAttributesOffset = 19;
constexpr std::uint8_t kFileAttrDataAlignmentMask = 0x38;
constexpr std::size_t kVolumeAttributesOffset = 44;
constexpr std::size_t kVolumeHeaderLengthOffset = 48;
constexpr std::size_t kVolumeChecksumOffset = 50;
constexpr std::uint32_t kVolumeAlignmentMask = 0x001F0000;

std::size_t AlignUp(std::size_t Value, std::size_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

// A TE image's base can be negative and % keeps the sign of its left operand, so the remainder is
// brought into 0..Alignment-1: -24 with alignment 32 gives 8. Alignment must not be 0.
std::int64_t Modulo(std::int64_t Value, std::uint32_t Alignment) {
  const auto A = static_cast<std::int64_t>(Alignment);
  return ((Value % A) + A) % A;
}

// Distance from the section's data to RVA 0, signed because it is negative for a TE image with
// more than 40 bytes stripped: 376 stripped bytes give 40 - 376 = -336.
std::int64_t BaseFromSectionData(ExecutableForm Form, std::uint16_t StrippedSize) {
  return Form == ExecutableForm::Te ? static_cast<std::int64_t>(kTeHeaderSize) - StrippedSize : 0;
}

} // namespace

std::optional<PeimFile> PackageModule(std::span<const std::uint8_t> Module,
                                      const ModulePackage &Package, std::string *Error) {
  auto Fail = [&](const std::string &Why) -> std::optional<PeimFile> {
    if (Error != nullptr) {
      *Error = Why;
    }
    return std::nullopt;
  };
  fv::ModuleFileSpec Request;
  Request.Name = Package.Name;
  Request.Type = Package.Type;
  const bool Raw = Package.Type == fv::kFileTypeRaw;
  const bool Freeform = Package.Type == fv::kFileTypeFreeform;
  const bool PeiDepex =
      Package.Type == fv::kFileTypePeim || Package.Type == fv::kFileTypeCombinedPeimDriver;
  const bool DxeDepex = Package.Type == fv::kFileTypeDriver;
  if (Package.Depex && !PeiDepex && !DxeDepex) {
    return Fail("a file of this type has no dependency expression (only a PEIM, a combined "
                "PEIM/driver and a driver have one)");
  }
  if (Raw && (Package.UiName || Package.Version)) {
    return Fail("a RAW file holds its data alone: no name or version section");
  }
  std::vector<fv::Bytes> Names;
  if (Package.UiName) {
    Names.push_back(fv::MakeUserInterfaceSection(*Package.UiName));
  }
  if (Package.Version) {
    Names.push_back(fv::MakeVersionSection(0, *Package.Version));
  }
  std::uint32_t Alignment = Package.Alignment == 0 ? 1 : Package.Alignment;
  PeimFile Out;
  if (Raw) {
    Request.RawData = fv::Bytes(Module.begin(), Module.end());
  } else if (Freeform) {
    Request.Trailing.push_back(fv::MakeSection(fv::kSectionRaw, Module));
    Request.Trailing.insert(Request.Trailing.end(), Names.begin(), Names.end());
  } else {
    std::string Why;
    ExecutableForm Form = Package.Form;
    std::uint32_t ImageAlignment = 0;
    if (LooksLikeTeImage(Module)) {
      const auto Te = ReadTeImage(Module, &Why);
      if (!Te) {
        return Fail(Why);
      }
      Form = ExecutableForm::Te;
      Request.Executable.assign(Module.begin(), Module.end());
      Request.BaseFromData = BaseFromSectionData(Form, Te->StrippedSize);
      ImageAlignment = Te->Pe.SectionAlignment;
    } else {
      const auto Image = ReadPeImage(Module, &Why);
      if (!Image) {
        return Fail(Why);
      }
      ImageAlignment = Image->SectionAlignment;
      if (Form == ExecutableForm::Te) {
        auto Te = ConvertPeToTe(Module, &Why);
        if (!Te) {
          return Fail("no TE form: " + Why);
        }
        Request.Executable = std::move(*Te);
        Request.BaseFromData =
            BaseFromSectionData(Form, static_cast<std::uint16_t>(Image->SectionTableOffset));
        // A TE header does not carry SectionAlignment: whoever places or rebases the image infers
        // it from the section RVAs, which may make it larger than the PE header's; ask for that.
        if (const auto View = ReadTeImage(Request.Executable, nullptr); View) {
          ImageAlignment = std::max(ImageAlignment, View->Pe.SectionAlignment);
        }
      } else {
        Request.Executable.assign(Module.begin(), Module.end());
      }
    }
    if (Package.Alignment == 0) {
      Alignment = ImageAlignment;
    }
    Request.ExecutableType = Form == ExecutableForm::Te ? fv::kSectionTe : fv::kSectionPe32;
    Out.Form = Form;
    if (PeiDepex || DxeDepex) {
      const std::uint8_t True[] = {fv::kDepexTrue, fv::kDepexEnd};
      const std::span<const std::uint8_t> Code =
          Package.Depex ? std::span<const std::uint8_t>(*Package.Depex) : std::span(True);
      if (Package.Depex || PeiDepex) {
        Request.Leading.push_back(
            fv::MakeSection(PeiDepex ? fv::kSectionPeiDepex : fv::kSectionDxeDepex, Code));
      }
    }
    Request.Trailing = Names;
  }
  // Past 64 KiB only the FFS3 table (DATA_ALIGNMENT_2) names an alignment, which an FFS2 volume
  // does not read.
  if (Alignment == 0 || (Alignment & (Alignment - 1)) != 0 || Alignment > (64u << 10)) {
    return Fail("section alignment " + std::to_string(Alignment) +
                " is not a power of two a file's data alignment can meet");
  }
  Request.Alignment = Alignment;
  try {
    fv::ModuleFile File = fv::MakeModuleFile(Request);
    Out.File = std::move(File.File);
    Out.ExecutableSectionSize = File.ExecutableSectionSize;
    Out.Padding = File.Padding;
    Out.DataAlignment = static_cast<std::uint32_t>(File.DataAlignment);
    Out.Large = File.Large;
  } catch (const std::invalid_argument &Why) {
    return Fail(Why.what());
  }
  return Out;
}

std::optional<PeimFile> MakePeimFile(std::span<const std::uint8_t> Pe, ExecutableForm Form,
                                     std::string *Error, std::uint32_t Alignment) {
  std::string Why;
  if (!ReadPeImage(Pe, &Why)) {
    if (Error != nullptr) {
      *Error = Why;
    }
    return std::nullopt;
  }
  ModulePackage Package;
  Package.Name = fv::kQuorvelPeiFileGuid;
  Package.Type = fv::kFileTypePeim;
  Package.Form = Form;
  Package.Alignment = Alignment;
  Package.UiName = fv::kQuorvelPeiUiName;
  return PackageModule(Pe, Package, Error);
}

void AddAlignedFile(fv::VolumeSpec &Volume, fv::Bytes File, std::uint32_t DataAlignment) {
  // Replays where the writer will put the files already planned, each start rounded up to 8, to
  // learn where the next one begins. It has to agree with the writer's own layout or the padding
  // comes out wrong.
  std::size_t At = Volume.ExtendedHeaderName
                       ? AlignUp(fv::kFvHeaderSize + fv::kFvExtHeaderMinSize, 8)
                       : fv::kFvHeaderSize;
  for (const fv::Bytes &Before : Volume.Files) {
    At = AlignUp(At, 8) + Before.size();
  }
  At = AlignUp(At, 8);
  const std::size_t HeaderSize = (File[kFileAttributesOffset] & fv::kFileAttrLargeFile)
                                     ? fv::kLargeFileHeaderSize
                                     : fv::kFileHeaderSize;
  // The data, not the file's header, has to be aligned. If it would land at 120 with alignment
  // 128, Pad is 8, too small for a PAD file's header, so the loop below makes it 136.
  // DataAlignment must not be 0.
  std::size_t Pad = (DataAlignment - (At + HeaderSize) % DataAlignment) % DataAlignment;
  if (Pad != 0) {
    // A PAD file is at least its header and keeps the next file on an 8-byte boundary.
    while (Pad < fv::kFileHeaderSize || Pad % 8 != 0) {
      Pad += DataAlignment;
    }
    fv::FileSpec PadFile;
    std::memset(&PadFile.Name, 0xFF, sizeof PadFile.Name);
    PadFile.Type = fv::kFileTypePad;
    PadFile.RawData = fv::Bytes(Pad - fv::kFileHeaderSize, Volume.ErasePolarity ? 0xFF : 0x00);
    Volume.Files.push_back(fv::MakeFileFor(Volume, PadFile));
  }
  Volume.Files.push_back(std::move(File));
}

void RaiseVolumeAlignment(fv::Bytes &Volume, std::uint32_t Alignment) {
  std::uint32_t Attributes = 0;
  for (int I = 0; I < 4; I++) {
    Attributes |= std::uint32_t{Volume[kVolumeAttributesOffset + I]} << (8 * I);
  }
  std::uint32_t Log2 = 0;
  // Rounds up to a power of two, so 128 gives 7. The 64-bit shift lets the loop end for alignments
  // above 2^31 too.
  while ((std::uint64_t{1} << Log2) < Alignment) {
    Log2++;
  }
  // A volume that already claims enough keeps its header and checksum byte for byte.
  if (((Attributes & kVolumeAlignmentMask) >> 16) >= Log2) {
    return;
  }
  Attributes = (Attributes & ~kVolumeAlignmentMask) | (Log2 << 16);
  for (int I = 0; I < 4; I++) {
    Volume[kVolumeAttributesOffset + I] = static_cast<std::uint8_t>(Attributes >> (8 * I));
  }
  const std::size_t HeaderLength =
      Volume[kVolumeHeaderLengthOffset] | Volume[kVolumeHeaderLengthOffset + 1] << 8;
  // The checksum field has to be zero while summing; storing the negated sum then makes all 16-bit
  // words of the header add up to 0.
  Volume[kVolumeChecksumOffset] = Volume[kVolumeChecksumOffset + 1] = 0;
  std::uint16_t Sum = 0;
  for (std::size_t I = 0; I + 1 < HeaderLength; I += 2) {
    Sum = static_cast<std::uint16_t>(Sum + (Volume[I] | Volume[I + 1] << 8));
  }
  const auto Checksum = static_cast<std::uint16_t>(-Sum);
  Volume[kVolumeChecksumOffset] = static_cast<std::uint8_t>(Checksum);
  Volume[kVolumeChecksumOffset + 1] = static_cast<std::uint8_t>(Checksum >> 8);
}

std::vector<std::string> CheckPlacement(std::span<const std::uint8_t> VolumeBytes,
                                        const fv::VolumeInfo &Volume, const fv::FileInfo &File,
                                        std::uint32_t SectionAlignment,
                                        ExecutablePlacement *Placement) {
  std::vector<std::string> Faults;
  const fv::SectionInfo *Te = fv::FindSection(File, fv::kSectionTe);
  const fv::SectionInfo *Pe32 = fv::FindSection(File, fv::kSectionPe32);
  if ((Te == nullptr) == (Pe32 == nullptr)) {
    Faults.push_back("the file must carry exactly one executable section (TE or PE32)");
    return Faults;
  }
  ExecutablePlacement P;
  P.Section = Te != nullptr ? Te : Pe32;
  P.Form = Te != nullptr ? ExecutableForm::Te : ExecutableForm::Pe32;
  std::uint16_t Stripped = 0;
  if (Te != nullptr) {
    const auto Body = VolumeBytes.subspan(Te->DataOffset, Te->Offset + Te->Size - Te->DataOffset);
    std::string Error;
    const auto Image = ReadTeImage(Body, &Error);
    if (!Image) {
      Faults.push_back("the TE section: " + Error);
      return Faults;
    }
    Stripped = Image->StrippedSize;
  }
  // Section and file offsets count from the start of VolumeBytes, so the volume's own offset is
  // taken off to get positions within the volume.
  P.ImageBase = static_cast<std::int64_t>(P.Section->DataOffset - Volume.Offset) +
                BaseFromSectionData(P.Form, Stripped);
  P.FileData = File.Offset + File.HeaderSize - Volume.Offset;
  P.DataAlignment = kFileDataAlignments[(File.Attributes & kFileAttrDataAlignmentMask) >> 3];
  P.VolumeAlignment = std::uint64_t{1} << ((Volume.Attributes & kVolumeAlignmentMask) >> 16);
  // Filled in before the alignment checks, so a caller gets the placement along with their faults,
  // but not after the two early returns above.
  if (Placement != nullptr) {
    *Placement = P;
  }

  // The four checks form a chain: the base is aligned within the volume, the file's alignment is a
  // multiple of the image's, the file's data sits on it, and the volume claims no less. A
  // SectionAlignment of 0 is reported as a fault instead of being divided by.
  const std::string A = std::to_string(SectionAlignment);
  if (SectionAlignment == 0 || Modulo(P.ImageBase, SectionAlignment) != 0) {
    Faults.push_back("the image base lies at volume offset " + std::to_string(P.ImageBase) +
                     ", not a multiple of the image's SectionAlignment " + A);
  }
  if (SectionAlignment == 0 || P.DataAlignment % SectionAlignment != 0) {
    Faults.push_back("the file's data alignment " + std::to_string(P.DataAlignment) +
                     " is not a multiple of the image's SectionAlignment " + A);
  }
  if (P.FileData % P.DataAlignment != 0) {
    Faults.push_back("the file's data lies at volume offset " + std::to_string(P.FileData) +
                     ", not a multiple of its data alignment " + std::to_string(P.DataAlignment));
  }
  if (P.VolumeAlignment < P.DataAlignment) {
    Faults.push_back("the volume claims alignment " + std::to_string(P.VolumeAlignment) +
                     ", less than the file's data alignment " + std::to_string(P.DataAlignment));
  }
  return Faults;
}

} // namespace quorvel::image
