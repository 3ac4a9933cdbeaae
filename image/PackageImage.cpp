// quorvel_image_package: puts the firmware image into its FFS file and a sample volume.
//
//   quorvel_image_package IMAGE.efi OUT.ffs OUT.fv
//
// OUT.ffs is the PEIM file as it stands in a volume with erase polarity: a PEI_DEPEX section
// (TRUE, END), a RAW section that puts the image's data on a multiple of its SectionAlignment, the
// PE32 section with IMAGE, and a USER_INTERFACE section "QuorvelPei", named by the module's file
// GUID, with the data alignment its image needs. OUT.fv is an FFS2 volume holding that file, then
// the FID file and the PCD record file with the sample firmware's record data, so a recovery boot
// finds everything in it.
#include "base/Guids.h"
#include "fv/FvWriter.h"
#include "fv/QuorvelPeiFile.h"
#include "image/PeImage.h"
#include "sim/SampleFirmware.h"

#include <fstream>
#include <iostream>

namespace {

using quorvel::fv::Bytes;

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

} // namespace

int main(int argc, char **argv) {
  namespace fv = quorvel::fv;
  if (argc != 4) {
    std::cerr << "usage: quorvel_image_package IMAGE.efi OUT.ffs OUT.fv\n";
    return 2;
  }
  const auto Read = quorvel::image::ReadFileBytes(argv[1]);
  if (!Read || Read->empty()) {
    std::cerr << "quorvel_image_package: cannot read " << argv[1] << "\n";
    return 1;
  }

  const Bytes &Image = *Read;

  fv::VolumeSpec Volume;
  Volume.FileSystem = fv::kFfs2Guid;
  Volume.ErasePolarity = true;

  // Run in place, the image's data must lie on a multiple of its SectionAlignment: the file asks
  // for at least that data alignment, and a RAW section after the dependency puts the PE32
  // section's data on such a multiple within the file.
  std::string Why;
  const auto Pe = quorvel::image::ReadPeImage(Image, &Why);
  if (!Pe || Pe->SectionAlignment == 0) {
    std::cerr << "quorvel_image_package: " << argv[1] << ": " << (Pe ? "no SectionAlignment" : Why)
              << "\n";
    return 1;
  }
  fv::FileSpec Peim;
  Peim.Name = fv::kQuorvelPeiFileGuid;
  Peim.Type = fv::kFileTypePeim;
  Peim.DataAlignment = Pe->SectionAlignment;
  Peim.Sections.push_back(fv::MakePeiDepexTrueSection());
  const std::size_t Depex = (Peim.Sections[0].size() + 3) / 4 * 4;
  const std::size_t Align = Pe->SectionAlignment;
  // The PE32 section's data follows its 4-byte header; a RAW section holds at least its own.
  std::size_t Filler = (Align - (Depex + fv::kSectionHeaderSize) % Align) % Align;
  while (Filler != 0 && Filler < fv::kSectionHeaderSize) {
    Filler += Align;
  }
  if (Filler != 0) {
    Peim.Sections.push_back(
        fv::MakeSection(fv::kSectionRaw, Bytes(Filler - fv::kSectionHeaderSize, 0)));
  }
  Peim.Sections.push_back(fv::MakePe32Section(Image));
  Peim.Sections.push_back(fv::MakeUserInterfaceSection(fv::kQuorvelPeiUiName));
  const Bytes Ffs = fv::MakeFileFor(Volume, Peim);

  Volume.Files.push_back(Ffs);
  Volume.Files.push_back(
      FreeformFile(Volume, FidFileGuid, kSampleFidSubtypeGuid, quorvel::sim::SampleFidRecord()));
  Volume.Files.push_back(FreeformFile(Volume, PcdRecordFileGuid, kSamplePcdSubtypeGuid,
                                      quorvel::sim::SamplePcdRecordData()));
  const Bytes Fv = fv::MakeVolume(Volume);

  if (!WriteFile(argv[2], Ffs) || !WriteFile(argv[3], Fv)) {
    std::cerr << "quorvel_image_package: cannot write the outputs\n";
    return 1;
  }
  std::cout << "QuorvelPei.ffs: " << Ffs.size() << " bytes (PEIM " << fv::GuidToString(Peim.Name)
            << "); sample volume: " << Fv.size()
            << " bytes (QuorvelPei, FID file, PCD record file)\n";
  return 0;
}
