/*
 * Wraps a PE32+ image into a PEIM file whose run-in-place base falls on the alignment it needs,
 * places that file in a volume plan and checks the finished volume. MakePeimFile chooses padding
 * relative to the file's data, AddAlignedFile puts that data on the file's own alignment within
 * the volume, and RaiseVolumeAlignment makes the volume header claim at least as much.
 * CheckPlacement works the base out again from the parsed volume, through the same
 * BaseFromSectionData the packager uses.
 */
#include "image/PeimPackage.h"

#include "fv/QuorvelPeiFile.h"
#include "image/PeImage.h"
#include "image/TeImage.h"

#include <algorithm>
#include <cstring>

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

// The result is the index stored in the attribute bits, not the alignment: 32 gives 2 (128 bytes),
// 4096 gives 5. Zero, a value that is no power of two and anything above 65536 give no value,
// which also keeps a zero Alignment out of Modulo in MakePeimFile.
std::optional<std::uint8_t> DataAlignmentCode(std::uint32_t Alignment) {
  if (Alignment == 0 || (Alignment & (Alignment - 1)) != 0) {
    return std::nullopt;
  }
  for (std::uint8_t Code = 0; Code < std::size(kFileDataAlignments); Code++) {
    if (kFileDataAlignments[Code] >= Alignment) {
      return Code; // all powers of two, so a multiple of Alignment
    }
  }
  return std::nullopt;
}

// Distance from the section's data to RVA 0, signed because it is negative for a TE image with
// more than 40 bytes stripped: 376 stripped bytes give 40 - 376 = -336.
std::int64_t BaseFromSectionData(ExecutableForm Form, std::uint16_t StrippedSize) {
  return Form == ExecutableForm::Te ? static_cast<std::int64_t>(kTeHeaderSize) - StrippedSize : 0;
}

} // namespace

std::optional<PeimFile> MakePeimFile(std::span<const std::uint8_t> Pe, ExecutableForm Form,
                                     std::string *Error, std::uint32_t Alignment) {
  auto Fail = [&](const std::string &Why) -> std::optional<PeimFile> {
    if (Error != nullptr) {
      *Error = Why;
    }
    return std::nullopt;
  };
  std::string Why;
  const auto Image = ReadPeImage(Pe, &Why);
  if (!Image) {
    return Fail(Why);
  }
  // Remembered before Alignment is overwritten: only a default may be raised below, an alignment
  // the caller named stays as given.
  const bool DefaultAlignment = Alignment == 0;
  if (DefaultAlignment) {
    Alignment = Image->SectionAlignment;
  }
  fv::Bytes Body(Pe.begin(), Pe.end());
  std::int64_t BaseFromBody = 0;
  if (Form == ExecutableForm::Te) {
    auto Te = ConvertPeToTe(Pe, &Why);
    if (!Te) {
      return Fail("no TE form: " + Why);
    }
    Body = std::move(*Te);
    BaseFromBody = BaseFromSectionData(Form, static_cast<std::uint16_t>(Image->SectionTableOffset));
    // A TE header does not carry SectionAlignment: whoever places or rebases the image infers it
    // from the section RVAs, which may make it larger than the PE header's; ask for that.
    if (const auto View = ReadTeImage(Body, nullptr); DefaultAlignment && View) {
      Alignment = std::max(Alignment, View->Pe.SectionAlignment);
    }
  }
  const auto Code = DataAlignmentCode(Alignment);
  if (!Code) {
    return Fail("section alignment " + std::to_string(Alignment) +
                " is not a power of two a file's data alignment can meet");
  }

  const fv::Bytes Depex = fv::MakePeiDepexTrueSection();
  const fv::Bytes Executable =
      fv::MakeSection(Form == ExecutableForm::Te ? fv::kSectionTe : fv::kSectionPe32, Body);
  // Measured on the built section, so the sum below counts whatever header length MakeSection
  // wrote.
  const std::size_t SectionHeader = Executable.size() - Body.size();
  const std::size_t AfterDepex = AlignUp(Depex.size(), 4);
  // Sections sit on 4-byte boundaries, so the padding grows in steps of 4; the first step is
  // already a RAW section's bare 4-byte header.
  std::optional<std::size_t> Padding;
  // Tries each multiple of 4 up to 4 * Alignment, enough to meet every remainder such steps can
  // reach. With the executable section at 8, a 4-byte header, BaseFromBody -336 and Alignment 32,
  // P = 0 gives -324 (remainder 28) and P = 4 gives -320, a multiple. A base that is not itself on
  // a 4-byte step finds no padding and is refused.
  for (std::size_t P = 0; P < 4 + 4 * std::size_t{Alignment}; P += 4) {
    if (Modulo(static_cast<std::int64_t>(AfterDepex + P + SectionHeader) + BaseFromBody,
               Alignment) == 0) {
      Padding = P;
      break;
    }
  }
  if (!Padding) {
    return Fail("no padding puts the image base on a multiple of " + std::to_string(Alignment));
  }

  fv::FileSpec Peim;
  Peim.Name = fv::kQuorvelPeiFileGuid;
  Peim.Type = fv::kFileTypePeim;
  Peim.Sections.push_back(Depex);
  // Padding counts the RAW section's 4-byte header, so the body is 4 less; without the test a
  // padding of 0 would wrap to a huge size.
  if (*Padding != 0) {
    Peim.Sections.push_back(fv::MakeSection(fv::kSectionRaw, fv::Bytes(*Padding - 4, 0)));
  }
  Peim.Sections.push_back(Executable);
  Peim.Sections.push_back(fv::MakeUserInterfaceSection(fv::kQuorvelPeiUiName));

  PeimFile Out;
  Out.File = fv::MakeFile(Peim, true);
  // The attribute byte is under the header checksum, not under the data checksum.
  const std::uint8_t Old = Out.File[kFileAttributesOffset];
  Out.File[kFileAttributesOffset] =
      static_cast<std::uint8_t>((Old & ~kFileAttrDataAlignmentMask) | (*Code << 3));
  // The header bytes must keep their sum, so the checksum drops by what the attribute byte gained:
  // 0x40 becoming 0x50 lowers it by 0x10, modulo 256.
  Out.File[fv::kFileHeaderChecksumOffset] = static_cast<std::uint8_t>(
      Out.File[fv::kFileHeaderChecksumOffset] - (Out.File[kFileAttributesOffset] - Old));
  Out.Form = Form;
  Out.ExecutableSectionSize = Executable.size();
  Out.Padding = *Padding;
  Out.DataAlignment = kFileDataAlignments[*Code];
  return Out;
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
