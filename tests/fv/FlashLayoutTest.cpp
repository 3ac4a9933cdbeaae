// The flash layout: a descriptor's regions and the BIOS region's mapping (its end at the flash
// top), the whole image without one, descriptors that cannot be used, and a scan that looks for
// volumes in the BIOS region only, however sound a volume elsewhere looks.
#include "FvSamples.h"

#include "fv/FlashLayout.h"
#include "fv/FvEditor.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quorvel::fv {
namespace {

constexpr std::size_t kSize = 0x40000;

// A descriptor image of kSize: the signature at SignatureAt, regions given as {number, begin,
// end}, the others unused (Unused: 0x7FFF as newer parts have, or 0xFFFFFFFF, erased), and
// FLCOMP (erased unless given: a read clock above 20 MHz, the newer layout).
Bytes Descriptor(std::size_t SignatureAt,
                 const std::vector<std::tuple<unsigned, std::size_t, std::size_t>> &Regions,
                 std::uint32_t Unused = 0x7FFF, std::uint32_t Flcomp = 0xFFFFFFFF,
                 std::size_t Size = kSize) {
  Bytes B(Size, 0xFF);
  const std::size_t Start = SignatureAt - (SignatureAt == 0 ? 0 : 0x10); // FRBA counts from it
  test::SetU32(B, SignatureAt, kFlashDescriptorSignature);
  test::SetU32(B, SignatureAt + 4, 0x00040003); // regions at 0x40, components at 0x30
  test::SetU32(B, SignatureAt + 8, 0x00100008); // masters at 0x80, straps at 0x100
  test::SetU32(B, Start + 0x30, Flcomp);
  for (unsigned N = 0; N < 16; ++N) {
    test::SetU32(B, Start + 0x40 + 4 * N, Unused);
  }
  for (const auto &[Number, Begin, End] : Regions) {
    test::SetU32(B, Start + 0x40 + 4 * Number,
                 static_cast<std::uint32_t>(Begin >> 12 | ((End - 1) >> 12) << 16));
  }
  return B;
}

constexpr std::uint32_t k20MHz = 0x00000004; // FLCOMP: read clock 0, one 512 KiB part

// A sound volume at offset 0 whose zero vector starts with the descriptor's signature.
Bytes VolumeWithSignatureAtZero() {
  Bytes B(kSize, 0xFF);
  const Bytes Volume = MakeVolume(test::SampleSpec({}));
  std::copy(Volume.begin(), Volume.end(), B.begin());
  test::SetU32(B, 0, kFlashDescriptorSignature);
  test::FixVolumeChecksum(B);
  return B;
}

TEST(FlashLayout, MapsTheBiosRegionEndAtTheFlashTop) {
  struct Case {
    const char *Name;
    Bytes Image;
    FlashMapping Mapping;
    std::size_t BiosOffset, BiosEnd;
    std::size_t Regions;
    const char *Problem; // of the descriptor, listed
    const char *Unknown; // why the mapping is not known
  };
  const Case Cases[] = {
      {"NoDescriptor", Bytes(kSize, 0xFF), FlashMapping::Default, 0, kSize, 0, nullptr, nullptr},
      {"BiosLast", Descriptor(0x10, {{0, 0, 0x1000}, {2, 0x1000, 0x10000}, {1, 0x10000, kSize}}),
       FlashMapping::Descriptor, 0x10000, kSize, 3, nullptr, nullptr},
      {"RegionAfterBios",
       Descriptor(0x10, {{0, 0, 0x1000}, {1, 0x10000, 0x30000}, {8, 0x30000, kSize}}),
       FlashMapping::Descriptor, 0x10000, 0x30000, 3, nullptr, nullptr},
      {"OldestPartsAtZero", Descriptor(0, {{0, 0, 0x1000}, {1, 0x20000, kSize}}),
       FlashMapping::Descriptor, 0x20000, kSize, 2, nullptr, nullptr},
      // The older layout: five entries, and the erased words after them are no regions.
      {"FiveRegionsErasedAfter",
       Descriptor(
           0x10, {{0, 0, 0x1000}, {2, 0x1000, 0x10000}, {1, 0x10000, 0x30000}, {4, 0x30000, kSize}},
           0xFFFFFFFF, k20MHz),
       FlashMapping::Descriptor, 0x10000, 0x30000, 4, nullptr, nullptr},
      {"NewerLayoutErasedEntries",
       Descriptor(0x10, {{0, 0, 0x1000}, {1, 0x10000, kSize}}, 0xFFFFFFFF),
       FlashMapping::Descriptor, 0x10000, kSize, 2, nullptr, nullptr},
      // With FLREG4 in the older layout's reach only, a region 8 entry is not read.
      {"OlderLayoutReadsNoFurther",
       Descriptor(0x10, {{0, 0, 0x1000}, {1, 0x10000, kSize}, {8, 0x1000, kSize + 0x1000}}, 0x7FFF,
                  k20MHz),
       FlashMapping::Descriptor, 0x10000, kSize, 2, nullptr, nullptr},
      {"OtherRegionPastTheImage",
       Descriptor(0x10, {{0, 0, 0x1000}, {1, 0x10000, kSize}, {2, kSize, 2 * kSize}}),
       FlashMapping::Descriptor, 0x10000, kSize, 2, "one of two flash parts", nullptr},
      {"BiosPastTheImage", Descriptor(0x10, {{0, 0, 0x1000}, {1, 0x10000, kSize + 0x1000}}),
       FlashMapping::Unknown, 0, kSize, 0, nullptr, "runs past the image's end"},
      {"NoBiosRegion", Descriptor(0x10, {{0, 0, 0x1000}, {2, 0x1000, kSize}}),
       FlashMapping::Unknown, 0, kSize, 0, nullptr, "no BIOS region"},
      // A sound volume at 0 whose zero vector starts 5A A5 F0 0F is a volume, not a descriptor.
      {"VolumeHeaderWins", VolumeWithSignatureAtZero(), FlashMapping::Default, 0, kSize, 0, nullptr,
       nullptr},
      {"NoRegionSection",
       [] {
         Bytes B = Descriptor(0x10, {{0, 0, 0x1000}, {1, 0x10000, kSize}});
         test::SetU32(B, 0x14, 0x00000003); // FRBA 0
         return B;
       }(),
       FlashMapping::Unknown, 0, kSize, 0, nullptr, "FLMAP0 gives no region section (FRBA 0)"},
      // Bytes of an unknown kind before the descriptor: counted, and not guessed past.
      {"DescriptorBehindAnUnknownHeader",
       [] {
         Bytes B(0x800, 0x11);
         const Bytes D = Descriptor(0x10, {{0, 0, 0x1000}, {1, 0x10000, kSize - 0x800}});
         B.insert(B.end(), D.begin(), D.end() - 0x800);
         return B;
       }(),
       FlashMapping::Unknown, 0, kSize, 0, nullptr, "0x800 bytes of no known header"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const FlashLayout L = ReadFlashLayout(C.Image);
    EXPECT_EQ(L.Mapping, C.Mapping);
    EXPECT_EQ(L.BiosOffset, C.BiosOffset);
    EXPECT_EQ(L.BiosLength, C.BiosEnd - C.BiosOffset);
    EXPECT_EQ(L.Regions.size(), C.Regions);
    ASSERT_EQ(L.Problems.size(), C.Problem ? 1u : 0u);
    if (C.Problem) {
      EXPECT_NE(L.Problems[0].What.find(C.Problem), std::string::npos) << L.Problems[0].What;
    }
    ASSERT_EQ(L.Unknown.has_value(), C.Unknown != nullptr);
    if (C.Unknown) {
      // Nothing has an address, and the text says why and what gives one.
      EXPECT_NE(L.Unknown->What.find(C.Unknown), std::string::npos) << L.Unknown->What;
      EXPECT_NE(MappingText(L).find("--flash-base"), std::string::npos) << MappingText(L);
      EXPECT_FALSE(L.AddressOf(C.BiosEnd - 1));
      EXPECT_FALSE(L.OffsetOf(kFlashTop - 16));
    } else {
      EXPECT_EQ(L.AddressOf(C.BiosEnd - 1), kFlashTop - 1);
      EXPECT_EQ(L.AddressOf(C.BiosOffset), kFlashTop - (C.BiosEnd - C.BiosOffset));
      EXPECT_EQ(L.OffsetOf(kFlashTop - 16), C.BiosEnd - 16);
    }
    if (C.BiosOffset > 0) {
      EXPECT_FALSE(L.AddressOf(C.BiosOffset - 1)); // not mapped with the BIOS region
    }
    if (C.BiosEnd < kSize) {
      EXPECT_FALSE(L.AddressOf(C.BiosEnd));
    }
    const FlashLayout Given = L.WithFlashBase(0x80000000);
    EXPECT_EQ(Given.Mapping, FlashMapping::Option);
    EXPECT_EQ(Given.AddressOf(C.BiosOffset), 0x80000000 + C.BiosOffset);
  }
  EXPECT_EQ(RegionName(1), "BIOS");
  EXPECT_EQ(RegionName(8), "EC");
  EXPECT_EQ(RegionName(5), "region 5");
}

// Only the top 16 MiB of a larger BIOS region lies below 4 GiB at reset: the bytes below it
// have no address, unless --flash-base maps the whole region.
TEST(FlashLayout, ABiosRegionAbove16MiBIsMappedInItsTop16MiBOnly) {
  constexpr std::size_t Size = 24u << 20;
  const FlashLayout L = ReadFlashLayout(
      Descriptor(0x10, {{0, 0, 0x1000}, {1, 0x1000, Size}}, 0x7FFF, 0xFFFFFFFF, Size));
  ASSERT_EQ(L.Mapping, FlashMapping::Descriptor);
  EXPECT_EQ(L.WindowOffset(), Size - kResetWindow);
  EXPECT_EQ(L.AddressOf(Size - kResetWindow), kFlashTop - kResetWindow);
  EXPECT_FALSE(L.AddressOf(Size - kResetWindow - 1));
  EXPECT_FALSE(L.AddressOf(0x1000));
  EXPECT_FALSE(L.OffsetOf(kFlashTop - kResetWindow - 1));
  EXPECT_EQ(L.OffsetOf(kFlashTop - kResetWindow), Size - kResetWindow);
  EXPECT_NE(L.UnmappedWhy(0x1000).find("below the top 16 MiB"), std::string::npos);
  EXPECT_NE(MappingText(L).find("have no address at reset"), std::string::npos) << MappingText(L);
  const FlashLayout Given = L.WithFlashBase(0x10000000);
  EXPECT_EQ(Given.AddressOf(0x1000), 0x10001000u);
}

// A capsule header of each known kind gives the image inside it; the two kinds with a 16-bit
// image offset take it from there. A header whose fields do not fit the file is a problem and
// no capsule.
TEST(FlashLayout, CapsuleHeadersGiveTheImageInside) {
  const auto Capsule = [](const char *Guid, std::uint32_t HeaderSize, std::uint32_t ImageSize,
                          std::uint16_t ImageOffset, std::size_t FileSize) {
    Bytes B(FileSize, 0xEE);
    const EFI_GUID Name = ParseGuid(Guid);
    std::memcpy(B.data(), &Name, sizeof Name);
    test::SetU32(B, 16, HeaderSize);
    test::SetU32(B, 20, 0x00050000);
    test::SetU32(B, 24, ImageSize);
    test::SetU16(B, 28, ImageOffset);
    return B;
  };
  constexpr const char *kEfi = "3B6686BD-0D76-4030-B70E-B5519E2FC5A0";
  constexpr const char *kFmp = "6DCBD5ED-E82D-4C44-BDA1-7194199AD92A";
  constexpr const char *kSigned = "4A3CA68B-7723-48FB-803D-578CC1FEC44D";
  constexpr const char *kUnsigned = "14EEBB90-890A-43DB-AED1-5D3C4588A418";
  struct Case {
    const char *Name;
    Bytes File;
    std::optional<std::size_t> ImageOffset; // none: no capsule
    bool Signed;
    const char *Problem;
  };
  const Case Cases[] = {
      {"Efi", Capsule(kEfi, 0x800, 0x2000, 0, 0x2000), 0x800, false, nullptr},
      {"Fmp", Capsule(kFmp, 0x20, 0x2000, 0, 0x2000), 0x20, false, nullptr},
      {"SignedOffset", Capsule(kSigned, 0x1000, 0x2000, 0x400, 0x2000), 0x400, true, nullptr},
      {"UnsignedOffset", Capsule(kUnsigned, 0x20, 0x1800, 0x80, 0x2000), 0x80, false, nullptr},
      {"NotACapsule", Capsule("11111111-2222-4333-8444-555566667777", 0x800, 0x2000, 0, 0x2000),
       std::nullopt, false, nullptr},
      {"HeaderPastTheFile", Capsule(kEfi, 0x3000, 0x2000, 0, 0x2000), std::nullopt, false,
       "HeaderSize 0x3000"},
      {"ImageSizePastTheFile", Capsule(kEfi, 0x800, 0x2001, 0, 0x2000), std::nullopt, false,
       "CapsuleImageSize 0x2001 runs past"},
      {"OffsetInsideTheFields", Capsule(kUnsigned, 0x20, 0x2000, 0x10, 0x2000), std::nullopt, false,
       "would start at 0x10"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<Problem> Problems;
    const std::optional<CapsuleHeader> Read = ReadCapsule(C.File, Problems);
    ASSERT_EQ(Read.has_value(), C.ImageOffset.has_value());
    if (Read) {
      EXPECT_EQ(Read->ImageOffset, *C.ImageOffset);
      EXPECT_EQ(Read->Signed, C.Signed);
      EXPECT_EQ(Read->Flags, 0x00050000u);
    }
    ASSERT_EQ(Problems.size(), C.Problem ? 1u : 0u);
    if (C.Problem) {
      EXPECT_NE(Problems[0].What.find(C.Problem), std::string::npos) << Problems[0].What;
    }
  }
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
