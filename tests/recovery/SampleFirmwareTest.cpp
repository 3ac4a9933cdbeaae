// The built-in sample firmware: its volumes and files, and a recovery boot of the module on it.
#include "sim/SampleFirmware.h"

#include "fv/QuorvelPeiFile.h"
#include "tests/recovery/RecoveryFixture.h"

#include <cctype>

namespace recoverytest {
namespace {

TEST(SampleFirmware, VolumesFilesAndDispatchOrder) {
  const sim::SampleFirmwareImage Firmware = sim::MakeSampleFirmware();
  // More volumes are allowed, but the checks below index volumes 0 to 2.
  ASSERT_GE(Firmware.Volumes.size(), 3u);
  sim::PeiFoundation Foundation;
  EXPECT_EQ(Foundation.AddImage(Firmware.Image), Firmware.Volumes.size());
  for (std::size_t I = 0; I < Firmware.Volumes.size(); I++) {
    EXPECT_EQ(Foundation.Volumes()[I].Size, Firmware.Volumes[I].Size);
    EXPECT_TRUE(Foundation.Volumes()[I].Info.Problems.empty()) << I;
  }

  const auto Has = [&](std::size_t Volume, const EFI_GUID &Name) {
    return fv::FindFile(Foundation.Volumes()[Volume].Info, Name) != nullptr;
  };
  // With the FID file only in volume 2, a recovery boot on the sample has to walk past two volumes
  // before it finds the record.
  EXPECT_FALSE(Has(0, FidFileGuid));
  EXPECT_FALSE(Has(1, FidFileGuid));
  ASSERT_TRUE(Has(2, FidFileGuid));
  const fv::FileInfo *Fid = fv::FindFile(Foundation.Volumes()[2].Info, FidFileGuid);
  EXPECT_EQ(Fid->Type, fv::kFileTypeFreeform);
  ASSERT_FALSE(Fid->Sections.empty());
  // The sub-type GUID section has to come first: the module does not parse sections for the record
  // but copies from byte 44, which is 24 bytes of file header, 4 of section header and 16 of GUID.
  EXPECT_EQ(Fid->Sections[0].Type, EFI_SECTION_FREEFORM_SUBTYPE_GUID);
  const auto *FidBytes =
      reinterpret_cast<const std::uint8_t *>(Foundation.Volumes()[2].Address + Fid->Offset);
  const auto Record = sim::SampleFidRecord();
  EXPECT_TRUE(std::equal(Record.begin(), Record.end(), FidBytes + 44));
  EXPECT_TRUE(std::all_of(Record.begin(), Record.end(),
                          [](std::uint8_t C) { return std::isprint(C) != 0; }));

  const fv::FileInfo *Pcd0 = fv::FindFile(Foundation.Volumes()[0].Info, PcdRecordFileGuid);
  const fv::FileInfo *Pcd1 = fv::FindFile(Foundation.Volumes()[1].Info, PcdRecordFileGuid);
  ASSERT_TRUE(Pcd0 && Pcd1);
  // Volume 0 has the PCD record file without the section, so the sample also makes the PCD search
  // move on to volume 1.
  EXPECT_EQ(fv::FindSection(*Pcd0, EFI_SECTION_FREEFORM_SUBTYPE_GUID), nullptr);
  EXPECT_NE(fv::FindSection(*Pcd1, EFI_SECTION_FREEFORM_SUBTYPE_GUID), nullptr);

  const auto Files = Foundation.DispatchableFiles();
  std::vector<std::string> Names;
  for (const sim::DispatchableFile &File : Files) {
    Names.push_back(File.UiName);
    EXPECT_NE(File.ImageAddress, 0u) << File.UiName;
  }
  // The checks below use positions in this list, 0 for PEICORE and 3 for QuorvelPei, so a new file
  // in the sample can shift them.
  EXPECT_EQ(Names, (std::vector<std::string>{"PEICORE", "PlatformPei", "CpuPei", "QuorvelPei",
                                             "MemoryInitPei", "RecoveryPei", "StatusCodePei"}));
  EXPECT_EQ(Files[0].Type, fv::kFileTypePeiCore);
  EXPECT_EQ(Files[3].Type, fv::kFileTypePeim);
  EXPECT_EQ(Files[3].Volume, 1u);
  EXPECT_EQ(std::memcmp(&Files[3].Name, &fv::kQuorvelPeiFileGuid, 16), 0);
}

TEST(SampleFirmware, CarriesTheGivenQuorvelPeiImage) {
  // A few bytes are enough, because the image is only stored and compared, never run.
  const std::vector<std::uint8_t> Image = {'M', 'Z', 0x90, 0x00, 0x03, 0x00};
  sim::PeiFoundation Foundation;
  Foundation.AddImage(sim::MakeSampleFirmware(Image).Image);
  for (const sim::DispatchableFile &File : Foundation.DispatchableFiles()) {
    if (File.UiName == "QuorvelPei") {
      // The size is settled first, so that the comparison cannot read past the stored image.
      ASSERT_EQ(File.ImageSize, Image.size());
      EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(File.ImageAddress), Image.data(),
                            Image.size()),
                0);
      // Leaving here means that the failure at the end is reached only when no file has this name.
      return;
    }
  }
  ADD_FAILURE() << "no QuorvelPei file";
}

TEST(SampleFirmware, RecoveryBootCapturesTheRecordAndTheLocation) {
  Boot B({});
  // The image is added after the fixture was built without volumes, so its three volumes get the
  // instances 0 to 2 that are expected below.
  ASSERT_EQ(B.Foundation.AddImage(sim::MakeSampleFirmware().Image), 3u);
  ASSERT_EQ(B.Enter(), EFI_SUCCESS);
  EXPECT_EQ(B.Recover(), EFI_SUCCESS);
  EXPECT_EQ(TakeMessages(),
            (std::vector<Said>{FidFound(B.FileIn(2, FidFileGuid), 2), PcdPublished()}));
  EXPECT_EQ(B.Flag(), 1);
  EXPECT_TRUE(B.RecordIs(sim::SampleFidRecord()));
  const auto Location = B.PcdLocation();
  ASSERT_TRUE(Location);
  EXPECT_EQ(*Location, B.SectionDataIn(1, PcdRecordFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID));
  const auto Data = sim::SamplePcdRecordData();
  // The published address is that of the sub-type GUID, so the PCD data starts 16 bytes later.
  EXPECT_EQ(
      std::memcmp(reinterpret_cast<const std::uint8_t *>(*Location) + 16, Data.data(), Data.size()),
      0);
}

} // namespace
} // namespace recoverytest
