// Whole-image scans: volumes at 16-byte positions among other bytes, decoy signatures, volumes
// inside volumes, and images cut short.
#include "FvSamples.h"

#include "fv/FvEditor.h"

#include <gtest/gtest.h>

#include <cstring>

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
  EXPECT_EQ(Scan.Problems[0].Offset, 0x40u + 32);
  EXPECT_NE(Scan.Problems[0].What.find("cannot hold a volume header"), std::string::npos);
  EXPECT_EQ(Scan.Problems[1].Offset, CutAt + 32);
  EXPECT_NE(Scan.Problems[1].What.find("runs past the end of the image"), std::string::npos);
}

// A volume whose one file holds Inner, on a 16-byte position of the outer volume (a 12-byte
// section comes first).
Bytes VolumeHolding(const Bytes &Inner) {
  VolumeSpec Outer;
  const FileSpec Holder = test::SectionFile(
      test::kNestedName,
      {MakeSection(kSectionRaw, Bytes(8, 0)), MakeSection(kSectionFirmwareVolumeImage, Inner)},
      kFileTypeFirmwareVolumeImage);
  Outer.Files = {MakeFileFor(Outer, Holder)};
  return MakeVolume(Outer);
}

// Signatures at positions that are not 16-byte aligned are not volumes of this scan; a volume
// stored as a file inside another is part of the outer volume's bytes and not listed on its own.
TEST(ScanImage, SkipsInnerVolumesAndUnalignedSignatures) {
  const Bytes Inner = MakeVolume(test::SampleSpec({}));
  Bytes Image(8, 0xFF);
  Place(Image, 8, Inner); // 8 but not 16 aligned
  Image.resize(0x2000, 0xFF);
  const std::size_t OuterAt = Image.size();
  Place(Image, OuterAt, VolumeHolding(Inner));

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

// A volume that is not FFS is named by what it holds: the non-volatile data volume's body is a
// variable store or a fault-tolerant-write area, by the signature it starts with.
TEST(ScanImage, NamesWhatAVolumeThatIsNotFfsHolds) {
  struct Case {
    const char *Name;
    EFI_GUID FileSystem;
    const char *Signature; // the body's first 16 bytes, as a GUID, or null
    const char *Text;
  };
  const Case Cases[] = {
      {"VariableStore", kNvStorageFileSystemGuid, "DDCF3616-3275-4164-98B6-FE85707FFE7D",
       "non-volatile data (variable store), not FFS"},
      {"FaultTolerantWrite", kNvStorageFileSystemGuid, "9E58292B-7C68-497D-A0CE-6500FD9F1B95",
       "non-volatile data (fault-tolerant-write area), not FFS"},
      {"Other", test::kVolumeName, nullptr, "file system {11111111-2222-4333-8444-555566667777}"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    VolumeSpec Layout;
    Layout.FileSystem = C.FileSystem;
    Layout.Size = 0x1000;
    Bytes Volume = MakeVolume(Layout);
    if (C.Signature) {
      const EFI_GUID Signature = ParseGuid(C.Signature);
      std::memcpy(Volume.data() + 72, &Signature, sizeof Signature);
    }
    const ImageScan Scan = ScanImage(Volume);
    ASSERT_EQ(Scan.Volumes.size(), 1u);
    EXPECT_NE(VolumeKindText(Scan.Volumes[0]).find(C.Text), std::string::npos)
        << VolumeKindText(Scan.Volumes[0]);
  }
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

// A damaged volume stays one: numbered and reported, never read into, and the volume stored in
// one of its files is not taken for a volume of the image, so nothing edits inside it.
TEST(ScanImage, ADamagedVolumeHidesWhatIsInsideIt) {
  Bytes Image = MakeVolume(test::SampleSpec({}));
  const std::size_t OuterAt = Image.size();
  Place(Image, OuterAt, VolumeHolding(MakeVolume(test::SampleSpec({}))));
  Image[OuterAt + 44] ^= 0x01; // the outer header's checksum now fails

  const ImageScan Scan = ScanImage(Image);
  EXPECT_TRUE(Scan.Problems.empty());
  ASSERT_EQ(Scan.Volumes.size(), 2u);
  EXPECT_TRUE(Scan.Volumes[0].IsFfs());
  EXPECT_EQ(Scan.Volumes[1].Offset, OuterAt);
  EXPECT_EQ(Scan.Volumes[1].Kind, VolumeKind::Damaged);
  EXPECT_TRUE(Scan.Volumes[1].Files.empty());
  ASSERT_EQ(Scan.Volumes[1].Problems.size(), 1u);
  EXPECT_EQ(Scan.Volumes[1].Problems[0].Offset, OuterAt + 50);

  // Volume 1 is the damaged one: refused; the default goes to the sound volume 0.
  const Bytes Ffs = MakeFile(test::RawFile(test::kExtendedName, Bytes(40, 1)), true);
  PlaceOptions Into;
  Into.VolumeIndex = 1;
  try {
    (void)InsertFile(Image, Ffs, Into);
    ADD_FAILURE() << "the damaged volume was edited";
  } catch (const EditError &Error) {
    EXPECT_NE(std::string(Error.what()).find("damaged"), std::string::npos) << Error.what();
  }
  const EditResult Placed = InsertFile(Image, Ffs, {});
  EXPECT_EQ(Placed.VolumeIndex, 0u);
  EXPECT_TRUE(std::equal(Image.begin() + static_cast<std::ptrdiff_t>(OuterAt), Image.end(),
                         Placed.Image.begin() + static_cast<std::ptrdiff_t>(OuterAt)));
}

// Hostile images stay cheap and their reports short: 16-byte blocks that each pass as a volume
// header up to the block map (a header length of 0xFFF0 whose map never ends), and signatures
// whose lengths run past the image at every 16-byte position.
TEST(ScanImage, HostileHeadersAreReportedInBoundedSpace) {
  constexpr std::size_t kSize = 1u << 20;
  for (const std::uint64_t Length : {std::uint64_t{0xFFF0}, std::uint64_t{1} << 40}) {
    Bytes Image(kSize);
    for (std::size_t At = 0; At < kSize; At += 16) {
      test::SetU64(Image, At, Length); // FvLength at +32 and HeaderLength at +48 of each header
      test::SetU32(Image, At + 8, kFvSignature);
      test::SetU32(Image, At + 12, 0);
    }
    // Each 16-byte block sums to zero, so every 0xFFF0-byte header's checksum holds.
    std::uint16_t Sum = 0;
    for (std::size_t I = 0; I < 16; I += 2) {
      Sum = static_cast<std::uint16_t>(Sum + (Image[I] | Image[I + 1] << 8));
    }
    for (std::size_t At = 0; At < kSize; At += 16) {
      test::SetU16(Image, At + 12, static_cast<std::uint16_t>(-Sum));
    }
    const ImageScan Scan = ScanImage(Image);
    std::size_t Problems = Scan.Problems.size();
    for (const VolumeInfo &V : Scan.Volumes) {
      EXPECT_EQ(V.Kind, VolumeKind::Damaged);
      Problems += V.Problems.size();
    }
    // A damaged volume is skipped whole; a signature that heads none is one of at most
    // kMaxListedProblems problems and a summary.
    EXPECT_LE(Scan.Volumes.size(), kSize / 0xFFF0 + 1) << Length;
    EXPECT_LE(Problems, std::max(kSize / 0xFFF0 + 1, kMaxListedProblems + 1)) << Length;
    if (Length != 0xFFF0) {
      ASSERT_EQ(Scan.Problems.size(), kMaxListedProblems + 1);
      EXPECT_NE(Scan.Problems.back().What.find("more problems"), std::string::npos);
    }
  }
}

// Free space is erased to the volume's end: other bytes there are "data in free space" at their
// offset, and a file after erased space (no pad file before it) is listed all the same.
TEST(ScanImage, DataInFreeSpaceIsAProblemAndAFileThereIsListed) {
  struct Case {
    const char *Name;
    bool Polarity;
    bool WholeFile; // a sound file after the erased space, else one stray byte
  };
  for (const Case C : {Case{"StrayByte", true, false}, Case{"FileAfterErased", true, true},
                       Case{"FileAfterErasedZero", false, true}}) {
    VolumeSpec Layout;
    Layout.ErasePolarity = C.Polarity;
    Layout.Files = {MakeFileFor(Layout, test::RawFile(test::kRawName, Bytes(40, 3)))};
    Bytes Image = MakeVolume(Layout);
    const auto Before = ParseVolume(Image, 0);
    ASSERT_TRUE(Before && Before->Problems.empty()) << C.Name;
    std::size_t Data = 0x800 + 5; // the stray byte
    if (C.WholeFile) {
      Bytes Trailing = MakeFileFor(Layout, test::RawFile(test::kExtendedName, Bytes(100, 7)));
      Trailing[0] = C.Polarity ? 0xFF : 0x00; // a name that starts like erased space
      Trailing[16] = 0;
      std::uint8_t Sum = 0;
      for (std::size_t I = 0; I < 24; ++I) {
        Sum = static_cast<std::uint8_t>(Sum + (I == 17 || I == 23 ? 0 : Trailing[I]));
      }
      Trailing[16] = static_cast<std::uint8_t>(-Sum);
      Place(Image, 0x800, Trailing);
      Data = 0x801;
    } else {
      Image[Data] = 0x5A;
    }
    const ImageScan Scan = ScanImage(Image);
    ASSERT_EQ(Scan.Volumes.size(), 1u) << C.Name;
    const VolumeInfo &V = Scan.Volumes[0];
    ASSERT_EQ(V.Problems.size(), 1u) << C.Name;
    EXPECT_EQ(V.Problems[0].Offset, Data) << C.Name;
    EXPECT_NE(V.Problems[0].What.find("data in free space"), std::string::npos) << C.Name;
    ASSERT_EQ(V.Files.size(), C.WholeFile ? 2u : 1u) << C.Name;
    if (C.WholeFile) {
      EXPECT_EQ(V.Files[1].Offset, 0x800u) << C.Name;
      EXPECT_TRUE(V.Files[1].Live && V.Files[1].DataChecksumOk) << C.Name;
    }
  }
}

} // namespace
} // namespace quorvel::fv
