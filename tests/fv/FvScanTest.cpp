// Whole-image scans: volumes at 16-byte positions among other bytes, decoy signatures, volumes
// inside volumes, and images cut short.
#include "FvSamples.h"

#include <gtest/gtest.h>

namespace quorvel::fv {
namespace {

void Place(Bytes &Image, std::size_t At, const Bytes &Part) {
  if (Image.size() < At + Part.size()) {
    Image.resize(At + Part.size(), 0x5A);
  }
  std::copy(Part.begin(), Part.end(), Image.begin() + static_cast<std::ptrdiff_t>(At));
}

TEST(ScanImage, FindsEveryVolumeAmongOtherBytes) {
  const Bytes First = MakeVolume(test::SampleSpec({.Ffs3 = false, .ErasePolarity = true}));
  VolumeSpec SecondSpec = test::SampleSpec({.Ffs3 = true, .ErasePolarity = false});
  SecondSpec.BlockSize = 0x10;
  const Bytes Second = MakeVolume(SecondSpec);
  Bytes Image(0x30, 0x5A);
  Place(Image, 0x30, First);
  const std::size_t SecondAt = 0x30 + First.size() + 0x40;
  Place(Image, SecondAt, Second);
  Image.resize(Image.size() + 0x20, 0x00);

  const ImageScan Scan = ScanImage(Image);
  EXPECT_TRUE(Scan.Problems.empty());
  ASSERT_EQ(Scan.Volumes.size(), 2u);
  EXPECT_EQ(Scan.Volumes[0].Offset, 0x30u);
  EXPECT_FALSE(Scan.Volumes[0].Ffs3);
  EXPECT_EQ(Scan.Volumes[1].Offset, SecondAt);
  EXPECT_TRUE(Scan.Volumes[1].Ffs3);
  EXPECT_FALSE(Scan.Volumes[1].ErasePolarity);
  for (const VolumeInfo &V : Scan.Volumes) {
    EXPECT_TRUE(V.Problems.empty());
    const FileInfo *Peim = FindFile(V, test::kPeimName);
    ASSERT_NE(Peim, nullptr);
    EXPECT_EQ((Peim->Offset - V.Offset) % 8, 0u);
    EXPECT_EQ(Peim->UserInterfaceName, "QuorvelPei");
  }
  EXPECT_NE(FindFile(Scan.Volumes[1], test::kLargeName), nullptr);
}

TEST(ScanImage, ReportsDecoysAndCutVolumes) {
  const Bytes Volume = MakeVolume(test::SampleSpec({}));
  Bytes Image(0x100, 0x00);
  // A decoy: the signature at a 16-byte position, nothing else of a header.
  test::SetU32(Image, 0x40 + 40, kFvSignature);
  Place(Image, 0x100, Volume);
  // The same volume again, cut short.
  const std::size_t CutAt = 0x100 + Volume.size();
  Place(Image, CutAt, Bytes(Volume.begin(), Volume.begin() + 0x200));

  const ImageScan Scan = ScanImage(Image);
  ASSERT_EQ(Scan.Volumes.size(), 1u);
  EXPECT_EQ(Scan.Volumes[0].Offset, 0x100u);
  ASSERT_EQ(Scan.Problems.size(), 2u);
  EXPECT_EQ(Scan.Problems[0].Offset, 0x40u + 48);
  EXPECT_EQ(Scan.Problems[1].Offset, CutAt + 32);
  EXPECT_NE(Scan.Problems[1].What.find("runs past the end of the image"), std::string::npos);
}

// Signatures at positions that are not 16-byte aligned are not volumes of this scan; a volume
// stored as a file inside another is part of the outer volume's bytes and not listed on its own.
TEST(ScanImage, SkipsInnerVolumesAndUnalignedSignatures) {
  const Bytes Inner = MakeVolume(test::SampleSpec({}));
  VolumeSpec Outer;
  // A 12-byte section first puts the inner volume on a 16-byte position of the image.
  const FileSpec Holder = test::SectionFile(
      test::kNestedName,
      {MakeSection(kSectionRaw, Bytes(8, 0)), MakeSection(kSectionFirmwareVolumeImage, Inner)},
      kFileTypeFirmwareVolumeImage);
  Outer.Files = {MakeFileFor(Outer, Holder)};
  Bytes Image(8, 0xFF);
  Place(Image, 8, Inner); // 8 but not 16 aligned
  Image.resize(0x2000, 0xFF);
  const std::size_t OuterAt = Image.size();
  Place(Image, OuterAt, MakeVolume(Outer));

  const ImageScan Scan = ScanImage(Image);
  EXPECT_TRUE(Scan.Problems.empty());
  ASSERT_EQ(Scan.Volumes.size(), 1u);
  EXPECT_EQ(Scan.Volumes[0].Offset, OuterAt);
  const FileInfo *File = FindFile(Scan.Volumes[0], test::kNestedName);
  ASSERT_NE(File, nullptr);
  const SectionInfo *Fv = FindSection(*File, kSectionFirmwareVolumeImage);
  ASSERT_NE(Fv, nullptr);
  ASSERT_EQ(Fv->DataOffset % 16, 0u);
  // The inner volume is there to be parsed on its own.
  const auto InnerVolume = ParseVolume(Image, Fv->DataOffset);
  ASSERT_TRUE(InnerVolume);
  EXPECT_NE(FindFile(*InnerVolume, test::kPeimName), nullptr);
}

TEST(ScanImage, EmptyAndTinyImages) {
  EXPECT_TRUE(ScanImage({}).Volumes.empty());
  const Bytes Small(55, 0xFF);
  EXPECT_TRUE(ScanImage(Small).Volumes.empty());
  Problem Error;
  EXPECT_FALSE(ParseVolume(Small, 0, &Error));
  EXPECT_NE(Error.What.find("truncated"), std::string::npos);
  EXPECT_FALSE(ParseVolume(Small, 1000, &Error));
}

// A flash image whose last volume is cut off inside its header: the scan reports it.
TEST(ScanImage, AVolumeCutInsideItsHeaderIsReported) {
  const Bytes Volume = MakeVolume(test::SampleSpec({}));
  for (const std::size_t Kept : {std::size_t{44}, std::size_t{50}, std::size_t{55}}) {
    Bytes Image = Volume;
    Image.insert(Image.end(), Volume.begin(), Volume.begin() + static_cast<std::ptrdiff_t>(Kept));
    const ImageScan Scan = ScanImage(Image);
    EXPECT_EQ(Scan.Volumes.size(), 1u) << Kept;
    ASSERT_EQ(Scan.Problems.size(), 1u) << Kept;
    EXPECT_EQ(Scan.Problems[0].Offset, Volume.size()) << Kept;
    EXPECT_NE(Scan.Problems[0].What.find("truncated"), std::string::npos) << Kept;
  }
}

} // namespace
} // namespace quorvel::fv
