// quorvel_image_package: puts the firmware image into its FFS file and a sample volume.
//
//   quorvel_image_package [--pe32] IMAGE.efi OUT.ffs OUT.fv
//
// OUT.ffs is the PEIM file as it stands in a volume with erase polarity: a PEI_DEPEX section
// (TRUE, END), the executable section and a USER_INTERFACE section "QuorvelPei", named by the
// module's file GUID. The executable section is a TE section holding IMAGE converted to the TE
// form (image/TeImage.h), or with --pe32 a PE32 section holding IMAGE as it is. Either way the
// image can run in place: a RAW section before it, where needed, puts the image base on a multiple
// of its SectionAlignment counted from the file's data, and the file's data-alignment attribute
// asks for an alignment that is a multiple of it. OUT.fv is an FFS2 volume holding that file
// (behind a PAD file where its data would otherwise miss that alignment), then the FID file and the
// PCD record file with the sample firmware's record data, so a recovery boot finds everything in
// it. OUT.fv is a flash image of its own, ending at 4 GiB: the file in it is rebased to run where
// it lies there, as `quorvel fv replace` would rebase it (OUT.ffs keeps base 0).
#include "base/Guids.h"
#include "fv/FvWriter.h"
#include "fv/QuorvelPeiFile.h"
#include "image/PeImage.h"
#include "image/PeimPackage.h"
#include "image/Rebase.h"
#include "sim/SampleFirmware.h"

#include <fstream>
#include <iostream>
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
  const auto Peim = image::MakePeimFile(
      *Read, Pe32 ? image::ExecutableForm::Pe32 : image::ExecutableForm::Te, &Error);
  if (!Peim) {
    std::cerr << "quorvel_image_package: " << Args[0] << ": " << Error << "\n";
    return 1;
  }

  fv::VolumeSpec Volume;
  Volume.FileSystem = fv::kFfs2Guid;
  Volume.ErasePolarity = true;
  image::AddAlignedFile(Volume, Peim->File, Peim->DataAlignment);
  Volume.Files.push_back(
      FreeformFile(Volume, FidFileGuid, kSampleFidSubtypeGuid, quorvel::sim::SampleFidRecord()));
  Volume.Files.push_back(FreeformFile(Volume, PcdRecordFileGuid, kSamplePcdSubtypeGuid,
                                      quorvel::sim::SamplePcdRecordData()));
  Bytes Fv = fv::MakeVolume(Volume);
  image::RaiseVolumeAlignment(Fv, Peim->DataAlignment);
  fv::RebaseNote Rebased;
  try {
    fv::PlaceOptions Place;
    Place.Rebase = image::InPlaceRebaser();
    const fv::EditResult Edit = fv::ReplaceFile(Fv, fv::kQuorvelPeiFileGuid, Peim->File, Place);
    if (!Edit.Rebase || Edit.FileOffset != Edit.RemovedOffset) {
      std::cerr << "quorvel_image_package: the sample volume's QuorvelPei file was not rebased "
                   "in its place\n";
      return 1;
    }
    Rebased = *Edit.Rebase;
    Fv = Edit.Image;
  } catch (const fv::EditError &Error) {
    std::cerr << "quorvel_image_package: rebasing the sample volume's QuorvelPei file: "
              << Error.what() << "\n";
    return 1;
  }

  if (!WriteFile(Args[1].c_str(), Peim->File) || !WriteFile(Args[2].c_str(), Fv)) {
    std::cerr << "quorvel_image_package: cannot write the outputs\n";
    return 1;
  }
  std::cout << "QuorvelPei.ffs: " << Peim->File.size() << " bytes (PEIM "
            << fv::GuidToString(fv::kQuorvelPeiFileGuid) << ", " << (Pe32 ? "PE32" : "TE")
            << " section " << Peim->ExecutableSectionSize << " bytes, data alignment "
            << Peim->DataAlignment << "); sample volume: " << Fv.size()
            << " bytes (QuorvelPei rebased to 0x" << std::hex << std::uppercase << Rebased.NewBase
            << std::dec << " for a flash ending at 4 GiB, FID file, PCD record file)\n";
  return 0;
}
