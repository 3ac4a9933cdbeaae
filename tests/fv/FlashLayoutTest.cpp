// The flash layout: a descriptor's regions and the BIOS region's mapping (its end at the flash
// top), the whole image without one, descriptors that cannot be used, and a scan that looks for
// volumes in the BIOS region only, however sound a volume elsewhere looks.
#include "FvSamples.h"

#include "fv/FlashLayout.h"
#include "fv/FvEditor.h"

#include <gtest/gtest.h>

namespace quorvel::fv {
namespace {

constexpr std::size_t kSize = 0x40000;

// A descriptor image of kSize: the signature at SignatureAt, regions given as {number, begin,
// end}, the others unused.
Bytes Descriptor(std::size_t SignatureAt,
                 const std::vector<std::tuple<unsigned, std::size_t, std::size_t>> &Regions) {
  Bytes B(kSize, 0xFF);
  test::SetU32(B, SignatureAt, kFlashDescriptorSignature);
  test::SetU32(B, SignatureAt + 4, 0x00040003); // regions at 0x40, components at 0x30
  test::SetU32(B, SignatureAt + 8, 0x00100008); // masters at 0x80, straps at 0x100
  for (unsigned N = 0; N < 16; ++N) {
    test::SetU32(B, 0x40 + 4 * N, 0x7FFF);
  }
  for (const auto &[Number, Begin, End] : Regions) {
    test::SetU32(B, 0x40 + 4 * Number,
                 static_cast<std::uint32_t>(Begin >> 12 | ((End - 1) >> 12) << 16));
  }
  return B;
}

TEST(FlashLayout, MapsTheBiosRegionEndAtTheFlashTop) {
  struct Case {
    const char *Name;
    Bytes Image;
    FlashMapping Mapping;
    std::size_t BiosOffset, BiosEnd;
    std::size_t Regions;
    const char *Problem;
  };
  const Case Cases[] = {
      {"NoDescriptor", Bytes(kSize, 0xFF), FlashMapping::Default, 0, kSize, 0, nullptr},
      {"BiosLast", Descriptor(0x10, {{0, 0, 0x1000}, {2, 0x1000, 0x10000}, {1, 0x10000, kSize}}),
       FlashMapping::Descriptor, 0x10000, kSize, 3, nullptr},
      {"RegionAfterBios",
       Descriptor(0x10, {{0, 0, 0x1000}, {1, 0x10000, 0x30000}, {8, 0x30000, kSize}}),
       FlashMapping::Descriptor, 0x10000, 0x30000, 3, nullptr},
      {"OldestPartsAtZero", Descriptor(0, {{0, 0, 0x1000}, {1, 0x20000, kSize}}),
       FlashMapping::Descriptor, 0x20000, kSize, 2, nullptr},
      {"RegionPastTheImage", Descriptor(0x10, {{0, 0, 0x1000}, {1, 0x10000, kSize + 0x1000}}),
       FlashMapping::Default, 0, kSize, 0, "runs past the image's end"},
      {"NoBiosRegion", Descriptor(0x10, {{0, 0, 0x1000}, {2, 0x1000, kSize}}),
       FlashMapping::Default, 0, kSize, 0, "no BIOS region"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const FlashLayout L = ReadFlashLayout(C.Image);
    EXPECT_EQ(L.Mapping, C.Mapping);
    EXPECT_EQ(L.BiosOffset, C.BiosOffset);
    EXPECT_EQ(L.BiosLength, C.BiosEnd - C.BiosOffset);
    EXPECT_EQ(L.Regions.size(), C.Regions);
    EXPECT_EQ(L.AddressOf(C.BiosEnd - 1), kFlashTop - 1);
    EXPECT_EQ(L.AddressOf(C.BiosOffset), kFlashTop - (C.BiosEnd - C.BiosOffset));
    EXPECT_EQ(L.OffsetOf(kFlashTop - 16), C.BiosEnd - 16);
    if (C.BiosOffset > 0) {
      EXPECT_FALSE(L.AddressOf(C.BiosOffset - 1)); // not mapped with the BIOS region
    }
    if (C.BiosEnd < kSize) {
      EXPECT_FALSE(L.AddressOf(C.BiosEnd));
    }
    ASSERT_EQ(L.Problems.size(), C.Problem ? 1u : 0u);
    if (C.Problem) {
      EXPECT_NE(L.Problems[0].What.find(C.Problem), std::string::npos) << L.Problems[0].What;
    }
    const FlashLayout Given = L.WithFlashBase(0x80000000);
    EXPECT_EQ(Given.Mapping, FlashMapping::Option);
    EXPECT_EQ(Given.AddressOf(C.BiosOffset), 0x80000000 + C.BiosOffset);
  }
  EXPECT_EQ(RegionName(1), "BIOS");
  EXPECT_EQ(RegionName(8), "EC");
  EXPECT_EQ(RegionName(5), "region 5");
}

// A sound volume in the ME region is the engine's bytes, not a volume of the image; the one in
// the BIOS region is found, edited, and mapped where the descriptor puts it.
TEST(FlashLayout, VolumesAreLookedForInTheBiosRegionOnly) {
  Bytes Image = Descriptor(0x10, {{0, 0, 0x1000}, {2, 0x1000, 0x10000}, {1, 0x10000, 0x30000}});
  const Bytes Volume = MakeVolume(test::SampleSpec({}));
  std::copy(Volume.begin(), Volume.end(), Image.begin() + 0x2000);
  std::copy(Volume.begin(), Volume.end(), Image.begin() + 0x10000);
  const ImageScan Scan = ScanImage(Image);
  EXPECT_TRUE(Scan.Problems.empty());
  ASSERT_EQ(Scan.Volumes.size(), 1u);
  EXPECT_EQ(Scan.Volumes[0].Offset, 0x10000u);

  const EditResult Placed =
      InsertFile(Image, MakeFile(test::RawFile(test::kExtendedName, Bytes(40, 1)), true), {});
  EXPECT_EQ(Placed.VolumeOffset, 0x10000u);
  EXPECT_EQ(Placed.Layout.Mapping, FlashMapping::Descriptor);
  EXPECT_EQ(Placed.FlashBase + *Placed.FileOffset, kFlashTop - 0x30000 + *Placed.FileOffset);
}

// A volume whose block map does not add up to its length is not edited.
TEST(FlashLayout, AVolumeWhoseBlockMapDoesNotAddUpIsNotEdited) {
  Bytes Image = MakeVolume(test::SampleSpec({}));
  test::SetU32(Image, 56, test::GetU32(Image, 56) + 1);
  test::FixVolumeChecksum(Image);
  try {
    (void)InsertFile(Image, MakeFile(test::RawFile(test::kExtendedName, Bytes(40, 1)), true), {});
    ADD_FAILURE() << "edited";
  } catch (const EditError &Error) {
    EXPECT_NE(std::string(Error.what()).find("block map adds up to"), std::string::npos)
        << Error.what();
  }
}

} // namespace
} // namespace quorvel::fv
