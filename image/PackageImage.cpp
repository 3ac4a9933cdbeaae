// quorvel_image_package: puts the firmware image into its FFS file and a sample volume.
//
//   quorvel_image_package [--pe32] IMAGE.efi OUT.ffs OUT.fv
//
// OUT.ffs is the PEIM file as it stands in a volume with erase polarity: a PEI_DEPEX section
// (TRUE, END), the executable section and a USER_INTERFACE section "QuorvelPei", named by the
// module's file GUID. The executable section is a TE section holding IMAGE converted to the TE
// form (image/TeImage.h), or with --pe32 a PE32 section holding IMAGE as it is. Either way the
// image can run in place: a RAW section before it puts the image's base on a multiple of its
// SectionAlignment counted from the file's data, and the file's data-alignment attribute asks for
// an alignment that is a multiple of it. OUT.fv is an FFS2 volume holding that file (behind a PAD
// file where its data would otherwise miss that alignment), then the FID file and the PCD record
// file with the sample firmware's record data, so a recovery boot finds everything in it.
#include "base/Guids.h"
#include "fv/FvWriter.h"
#include "fv/QuorvelPeiFile.h"
#include "image/PeImage.h"
#include "image/TeImage.h"
#include "sim/SampleFirmware.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

namespace {

namespace fv = quorvel::fv;
using fv::Bytes;

// Sub-type GUIDs of the sample volume's freeform sections; the module reads neither.
constexpr EFI_GUID kSampleFidSubtypeGuid = {
    0xB6A3F0C2, 0x5E1D, 0x4A87, {0x9F, 0x44, 0x2C, 0x7B, 0x13, 0xE0, 0x58, 0xA9}};
constexpr EFI_GUID kSamplePcdSubtypeGuid = {
    0x4D27E9B1, 0x0C6A, 0x4F35, {0xA1, 0x8E, 0x63, 0xD5, 0x9A, 0x02, 0xBF, 0x7C}};

bool WriteFile(const char *Path, const Bytes &Data) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
  return static_cast<bool>(Out);
}

Bytes FreeformFile(const quorvel::fv::VolumeSpec &Volume, const EFI_GUID &Name,
                   const EFI_GUID &Subtype, std::span<const std::uint8_t> Data) {
  quorvel::fv::FileSpec File;
  File.Name = Name;
  File.Type = quorvel::fv::kFileTypeFreeform;
  File.Sections.push_back(quorvel::fv::MakeFreeformSubtypeGuidSection(Subtype, Data));
  return quorvel::fv::MakeFileFor(Volume, File);
}

// The data alignments the FFS attribute's three bits name, n = 0..7 (FFS2, no DATA_ALIGNMENT_2).
constexpr std::uint32_t kDataAlignments[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
constexpr std::uint8_t kFileAttrDataAlignmentShift = 3;

// The sections of the PEIM file, with the image section where it can run in place.
struct PeimSections {
  std::vector<Bytes> Sections; // in file order
  std::uint8_t AlignmentCode = 0;
  std::uint32_t DataAlignment = 1;
  std::size_t ImageSectionSize = 0;
  std::size_t Padding = 0; // bytes of the RAW section before the image section, 0 for none
};

// Lays out DEPEX, [RAW], image section, UI so that the address the image runs at (the section
// data for PE32; 40 - StrippedSize past it for TE, which lies before the TE header since the
// stripped headers are not there) is a multiple of Alignment from the file's data, and picks the
// data-alignment attribute that keeps it so in any volume.
std::optional<PeimSections> LayOutPeim(std::uint8_t ImageType, const Bytes &Body,
                                       std::int64_t BaseFromBody, std::uint32_t Alignment,
                                       std::string *Error) {
  PeimSections Out;
  std::size_t Code = 0;
  while (Code < std::size(kDataAlignments) &&
         (kDataAlignments[Code] < Alignment || kDataAlignments[Code] % Alignment != 0)) {
    Code++;
  }
  if (Alignment == 0 || (Alignment & (Alignment - 1)) != 0 || Code == std::size(kDataAlignments)) {
    *Error = "section alignment " + std::to_string(Alignment) +
             " is not a power of two a file's data alignment can meet";
    return std::nullopt;
  }
  Out.AlignmentCode = static_cast<std::uint8_t>(Code);
  Out.DataAlignment = kDataAlignments[Code];

  const Bytes Depex = fv::MakePeiDepexTrueSection();
  const Bytes Image = fv::MakeSection(ImageType, Body);
  const std::size_t ImageHeader = Image.size() - Body.size();
  const std::size_t AfterDepex = (Depex.size() + 3) & ~std::size_t{3};
  // Sections sit on 4-byte boundaries, so the padding grows in steps of 4 (a RAW section is at
  // least its 4-byte header, which the first step already is).
  std::optional<std::size_t> Padding;
  for (std::size_t P = 0; P < 4 + 4 * std::size_t{Alignment}; P += 4) {
    const std::int64_t Base =
        static_cast<std::int64_t>(AfterDepex + P + ImageHeader) + BaseFromBody;
    if (Base % static_cast<std::int64_t>(Alignment) == 0) {
      Padding = P;
      break;
    }
  }
  if (!Padding) {
    *Error = "no padding puts the image base on a multiple of " + std::to_string(Alignment);
    return std::nullopt;
  }
  Out.Padding = *Padding;
  Out.Sections.push_back(Depex);
  if (*Padding != 0) {
    Out.Sections.push_back(fv::MakeSection(fv::kSectionRaw, Bytes(*Padding - 4, 0)));
  }
  Out.Sections.push_back(Image);
  Out.ImageSectionSize = Image.size();
  Out.Sections.push_back(fv::MakeUserInterfaceSection(fv::kQuorvelPeiUiName));
  return Out;
}

// Sets the data-alignment bits of a file built by MakeFile and mends its header checksum (the
// attribute byte is under it; the data checksum is not affected).
void SetDataAlignment(Bytes &File, std::uint8_t Code) {
  const std::uint8_t Bits = static_cast<std::uint8_t>(Code << kFileAttrDataAlignmentShift);
  const std::uint8_t Old = File[19];
  File[19] = static_cast<std::uint8_t>((Old & ~0x38) | Bits);
  File[fv::kFileHeaderChecksumOffset] =
      static_cast<std::uint8_t>(File[fv::kFileHeaderChecksumOffset] - (File[19] - Old));
}

// A PAD file that moves the next file's data from Offset (its header's place, 8-aligned) to a
// multiple of Alignment; empty when none is needed.
std::optional<Bytes> PadFileBefore(const fv::VolumeSpec &Volume, std::size_t Offset,
                                   std::uint32_t Alignment) {
  const std::size_t Data = Offset + fv::kFileHeaderSize;
  std::size_t Size = (Alignment - Data % Alignment) % Alignment;
  if (Size == 0) {
    return std::nullopt;
  }
  while (Size < fv::kFileHeaderSize || Size % 8 != 0) {
    Size += Alignment;
  }
  fv::FileSpec Pad;
  std::memset(&Pad.Name, 0xFF, sizeof Pad.Name);
  Pad.Type = fv::kFileTypePad;
  Pad.RawData = Bytes(Size - fv::kFileHeaderSize, Volume.ErasePolarity ? 0xFF : 0x00);
  return fv::MakeFileFor(Volume, Pad);
}

// Raises the alignment a volume header claims (attribute bits 16-20, 2^n) to cover a file's data
// alignment, and mends the header checksum: a volume must be at least as aligned as the files in
// it ask.
void RaiseVolumeAlignment(Bytes &Volume, std::uint32_t Alignment) {
  constexpr std::uint32_t kAlignmentMask = 0x001F0000;
  std::uint32_t Attributes = 0;
  for (int I = 0; I < 4; I++) {
    Attributes |= std::uint32_t{Volume[44 + I]} << (8 * I);
  }
  std::uint32_t Log2 = 0;
  while ((std::uint32_t{1} << Log2) < Alignment) {
    Log2++;
  }
  if (((Attributes & kAlignmentMask) >> 16) >= Log2) {
    return;
  }
  Attributes = (Attributes & ~kAlignmentMask) | (Log2 << 16);
  for (int I = 0; I < 4; I++) {
    Volume[44 + I] = static_cast<std::uint8_t>(Attributes >> (8 * I));
  }
  const std::size_t HeaderLength = Volume[48] | Volume[49] << 8;
  Volume[50] = Volume[51] = 0;
  std::uint16_t Sum = 0;
  for (std::size_t I = 0; I + 1 < HeaderLength; I += 2) {
    Sum = static_cast<std::uint16_t>(Sum + (Volume[I] | Volume[I + 1] << 8));
  }
  Volume[50] = static_cast<std::uint8_t>(-Sum);
  Volume[51] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(-Sum) >> 8);
}

} // namespace

int main(int argc, char **argv) {
  namespace image = quorvel::image;
  std::vector<std::string> Args(argv + 1, argv + argc);
  const bool Pe32 = !Args.empty() && Args.front() == "--pe32";
  if (Pe32) {
    Args.erase(Args.begin());
  }
  if (Args.size() != 3) {
    std::cerr << "usage: quorvel_image_package [--pe32] IMAGE.efi OUT.ffs OUT.fv\n";
    return 2;
  }
  const auto Read = image::ReadFileBytes(Args[0]);
  if (!Read || Read->empty()) {
    std::cerr << "quorvel_image_package: cannot read " << Args[0] << "\n";
    return 1;
  }
  std::string Error;
  const auto Pe = image::ReadPeImage(*Read, &Error);
  if (!Pe) {
    std::cerr << "quorvel_image_package: " << Args[0] << ": " << Error << "\n";
    return 1;
  }

  Bytes Body = *Read;
  std::int64_t BaseFromBody = 0;
  if (!Pe32) {
    auto Te = image::ConvertPeToTe(*Read, &Error);
    if (!Te) {
      std::cerr << "quorvel_image_package: " << Args[0] << ": no TE form: " << Error << "\n";
      return 1;
    }
    Body = std::move(*Te);
    BaseFromBody = static_cast<std::int64_t>(image::kTeHeaderSize) - Pe->SectionTableOffset;
  }
  const auto Layout = LayOutPeim(Pe32 ? fv::kSectionPe32 : fv::kSectionTe, Body, BaseFromBody,
                                 Pe->SectionAlignment, &Error);
  if (!Layout) {
    std::cerr << "quorvel_image_package: " << Args[0] << ": " << Error << "\n";
    return 1;
  }

  fv::VolumeSpec Volume;
  Volume.FileSystem = fv::kFfs2Guid;
  Volume.ErasePolarity = true;

  fv::FileSpec Peim;
  Peim.Name = fv::kQuorvelPeiFileGuid;
  Peim.Type = fv::kFileTypePeim;
  Peim.Sections = Layout->Sections;
  Bytes Ffs = fv::MakeFileFor(Volume, Peim);
  SetDataAlignment(Ffs, Layout->AlignmentCode);

  if (auto Pad = PadFileBefore(Volume, fv::kFvHeaderSize, Layout->DataAlignment)) {
    Volume.Files.push_back(std::move(*Pad));
  }
  Volume.Files.push_back(Ffs);
  Volume.Files.push_back(
      FreeformFile(Volume, FidFileGuid, kSampleFidSubtypeGuid, quorvel::sim::SampleFidRecord()));
  Volume.Files.push_back(FreeformFile(Volume, PcdRecordFileGuid, kSamplePcdSubtypeGuid,
                                      quorvel::sim::SamplePcdRecordData()));
  Bytes Fv = fv::MakeVolume(Volume);
  RaiseVolumeAlignment(Fv, Layout->DataAlignment);

  if (!WriteFile(Args[1].c_str(), Ffs) || !WriteFile(Args[2].c_str(), Fv)) {
    std::cerr << "quorvel_image_package: cannot write the outputs\n";
    return 1;
  }
  std::cout << "QuorvelPei.ffs: " << Ffs.size() << " bytes (PEIM " << fv::GuidToString(Peim.Name)
            << ", " << (Pe32 ? "PE32" : "TE") << " section " << Layout->ImageSectionSize
            << " bytes, data alignment " << Layout->DataAlignment
            << "); sample volume: " << Fv.size()
            << " bytes (QuorvelPei, FID file, PCD record file)\n";
  return 0;
}
