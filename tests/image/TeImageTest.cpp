// The TE form of the firmware image: the converter keeps every byte the image runs from at the
// place the TE rules put it, the reader reads it back, and both refuse what they cannot carry.
#include "image/TeImage.h"
#include "image/PeImage.h"
#include "tests/image/ImageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace quorvel::image {
namespace {

using test::LoosePe;

void Put32(std::vector<std::uint8_t> &Bytes, std::size_t Offset, std::uint32_t Value) {
  for (int I = 0; I < 4; I++) {
    Bytes[Offset + I] = static_cast<std::uint8_t>(Value >> (8 * I));
  }
}

TEST(TeImage, ConversionKeepsEverySectionAtItsTeOffsetAndReadsBack) {
  const auto PeBytes = LoosePe();
  const auto Pe = ReadPeImage(PeBytes, nullptr);
  ASSERT_TRUE(Pe.has_value());
  std::string Error;
  const auto TeBytes = ConvertPeToTe(PeBytes, &Error);
  ASSERT_TRUE(TeBytes.has_value()) << Error;
  EXPECT_EQ(TeBytes->size(), PeBytes.size() - Pe->SectionTableOffset + kTeHeaderSize);

  const auto Te = ReadTeImage(*TeBytes, &Error);
  ASSERT_TRUE(Te.has_value()) << Error;
  EXPECT_TRUE(Te->Pe.Problems.empty()) << ::testing::PrintToString(Te->Pe.Problems);
  EXPECT_EQ(Te->Machine, Pe->Machine);
  EXPECT_EQ(Te->Subsystem, Pe->Subsystem);
  EXPECT_EQ(Te->StrippedSize, Pe->SectionTableOffset);
  EXPECT_EQ(Te->EntryRva, Pe->EntryRva);
  EXPECT_EQ(Te->BaseOfCode, Pe->BaseOfCode);
  EXPECT_EQ(Te->ImageBase, Pe->ImageBase);
  EXPECT_EQ(Te->BaseRelocation.Rva, Pe->Directories[kDirBaseReloc].Rva);
  EXPECT_EQ(Te->BaseRelocation.Size, Pe->Directories[kDirBaseReloc].Size);
  // Inferred from the RVAs, so at least what the PE header declares.
  EXPECT_EQ(Te->Pe.SectionAlignment % Pe->SectionAlignment, 0u);
  EXPECT_EQ(Te->PeBaseAt(0x1000), 0x1000 + kTeHeaderSize - Pe->SectionTableOffset);

  ASSERT_EQ(Te->Pe.Sections.size(), Pe->Sections.size());
  for (std::size_t I = 0; I < Pe->Sections.size(); I++) {
    const Section &P = Pe->Sections[I];
    const Section &T = Te->Pe.Sections[I];
    SCOPED_TRACE(P.Name);
    EXPECT_EQ(T.Name, P.Name);
    EXPECT_EQ(T.VirtualAddress, P.VirtualAddress);
    EXPECT_EQ(T.RawOffset, P.RawOffset - Pe->SectionTableOffset + kTeHeaderSize);
    EXPECT_EQ(Te->TeOffsetOfRva(P.VirtualAddress), static_cast<std::int64_t>(T.RawOffset));
    ASSERT_EQ(T.RawSize, P.RawSize);
    EXPECT_TRUE(std::equal(PeBytes.begin() + P.RawOffset, PeBytes.begin() + P.RawOffset + P.RawSize,
                           TeBytes->begin() + T.RawOffset));
  }

  // The relocations are read from the TE file's own bytes, entry for entry.
  ASSERT_EQ(Te->Pe.Relocations.size(), Pe->Relocations.size());
  ASSERT_FALSE(Pe->Relocations.empty());
  for (std::size_t I = 0; I < Pe->Relocations.size(); I++) {
    EXPECT_EQ(Te->Pe.Relocations[I].Rva, Pe->Relocations[I].Rva);
    EXPECT_EQ(Te->Pe.Relocations[I].Type, Pe->Relocations[I].Type);
  }
  EXPECT_TRUE(CheckFirmwareImage(*Pe).empty());
}

TEST(TeImage, RelocationRvasPointIntoTheImage) {
  const auto Pe = ReadPeImage(LoosePe(), nullptr);
  ASSERT_TRUE(Pe.has_value());
  ASSERT_EQ(Pe->Relocations.size(), Pe->RelocationTypes.size());
  for (const Relocation &R : Pe->Relocations) {
    if (R.Type == kRelocDir64) {
      EXPECT_LE(R.Rva + 8u, Pe->SizeOfImage);
    }
  }
}

TEST(TeImage, ReaderRefusesWhatIsNoTeImageAndListsSectionsOutsideTheFile) {
  const auto TeBytes = ConvertPeToTe(LoosePe(), nullptr);
  ASSERT_TRUE(TeBytes.has_value());
  struct Case {
    const char *What;
    void (*Apply)(std::vector<std::uint8_t> &);
    const char *Error;
  };
  const Case Cases[] = {
      {"cut inside the header", [](auto &B) { B.resize(39); }, "no TE header"},
      {"another signature", [](auto &B) { B[0] = 'M'; }, "no TE header"},
      {"strips less than its header", [](auto &B) { B[6] = 39, B[7] = 0; },
       "fewer than its own 40"},
      {"section table cut off", [](auto &B) { B.resize(kTeHeaderSize + 50); }, "section table"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    auto Broken = *TeBytes;
    C.Apply(Broken);
    std::string Error;
    EXPECT_FALSE(ReadTeImage(Broken, &Error).has_value());
    EXPECT_NE(Error.find(C.Error), std::string::npos) << Error;
  }

  // The last section's data moved past the end: read, with the problem named.
  auto Moved = *TeBytes;
  const std::size_t Last = kTeHeaderSize + (Moved[4] - 1u) * 40;
  Put32(Moved, Last + 20, 0x00F00000);
  const auto Te = ReadTeImage(Moved, nullptr);
  ASSERT_TRUE(Te.has_value());
  // The last section is .reloc, so the relocations cannot be read either.
  ASSERT_FALSE(Te->Pe.Problems.empty());
  EXPECT_NE(Te->Pe.Problems[0].find("lies outside the TE file"), std::string::npos);
  EXPECT_TRUE(Te->Pe.Relocations.empty());
}

TEST(TeImage, ConverterRefusesWhatATeHeaderCannotCarry) {
  auto PeBytes = LoosePe();
  std::string Error;
  EXPECT_FALSE(ConvertPeToTe(std::vector<std::uint8_t>(64, 0), &Error).has_value());
  EXPECT_EQ(Error, "no MZ header");

  // An import directory: a TE header has no place for it.
  const std::size_t Optional = PeBytes[0x3C] + (PeBytes[0x3D] << 8) + 4 + 20;
  Put32(PeBytes, Optional + 112 + 8 * kDirImport, 0x40);
  Put32(PeBytes, Optional + 112 + 8 * kDirImport + 4, 0x14);
  EXPECT_FALSE(ConvertPeToTe(PeBytes, &Error).has_value());
  EXPECT_NE(Error.find("data directory 1"), std::string::npos) << Error;
}

// The gate's rules on the TE form: the converted image passes, and each breach is named.
TEST(TeImage, FirmwareRulesHoldForTheConvertedImageAndCatchEachBreach) {
  const auto PeBytes = LoosePe();
  const auto Pe = ReadPeImage(PeBytes, nullptr);
  ASSERT_TRUE(Pe.has_value());
  const auto TeBytes = ConvertPeToTe(PeBytes, nullptr);
  ASSERT_TRUE(TeBytes.has_value());
  const auto Good = ReadTeImage(*TeBytes, nullptr);
  ASSERT_TRUE(Good.has_value());
  EXPECT_EQ(CheckFirmwareTeImage(*Good, Pe->EntryRva), std::vector<std::string>{});

  const std::size_t Reloc = Good->Pe.Sections.back().RawOffset; // .reloc is the last section
  ASSERT_EQ(Good->Pe.Sections.back().Name, ".reloc");
  struct Case {
    const char *What;
    void (*Apply)(std::vector<std::uint8_t> &, std::size_t Reloc);
    const char *Reported;
  };
  const Case Cases[] = {
      // The first entry moved to RVA 0x10: the fix-up would land in the stripped headers.
      {"a relocation into the stripped headers",
       [](auto &B, std::size_t R) {
         Put32(B, R, 0);
         B[R + 8] = 0x10, B[R + 9] = 0xA0; // DIR64 at page offset 0x10
       },
       "a base relocation at RVA 0x10 fixes up bytes outside every section's data"},
      {"a writable section", [](auto &B, std::size_t) { B[kTeHeaderSize + 39] |= 0x80; },
       "is writable"},
      {"a section whose bytes moved in the TE file",
       [](auto &B, std::size_t) { Put32(B, kTeHeaderSize + 40 + 20, 0x300); },
       "not laid out in the file as in memory"},
      {"another subsystem", [](auto &B, std::size_t) { B[5] = 10; }, "subsystem is 10"},
      {"another entry point", [](auto &B, std::size_t) { B[8] ^= 1; }, "is not _ModuleEntryPoint"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    auto Broken = *TeBytes;
    C.Apply(Broken, Reloc);
    const auto Te = ReadTeImage(Broken, nullptr);
    ASSERT_TRUE(Te.has_value());
    const auto Faults = CheckFirmwareTeImage(*Te, Pe->EntryRva);
    EXPECT_TRUE(std::any_of(Faults.begin(), Faults.end(), [&](const std::string &F) {
      return F.find(C.Reported) != std::string::npos;
    })) << ::testing::PrintToString(Faults);
  }
}

} // namespace
} // namespace quorvel::image
