// The PEIM file puts its executable image where it can run in place, at any section alignment
// and behind files of any size, and the gate's placement check catches each way it could not.
#include "image/PeimPackage.h"
#include "fv/QuorvelPeiFile.h"
#include "image/PeImage.h"
#include "image/TeImage.h"
#include "tests/image/ImageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel::image {
namespace {

using test::LoosePe;

struct Packaged {
  fv::Bytes Volume;
  PeimFile Peim;
};

enum class Placing { AsThePackagerDoes, Appended, VolumeAlignmentKept };

// A volume with a RAW file of Before bytes of data ahead of the PEIM (to move it about), then
// the PEIM placed as the packager places it (or simply appended, or placed but in a volume whose
// alignment is left as built), then a RAW file after it.
Packaged Package(ExecutableForm Form, std::uint32_t Alignment, std::size_t Before,
                 Placing How = Placing::AsThePackagerDoes) {
  std::string Error;
  const auto Peim = MakePeimFile(LoosePe(), Form, &Error, Alignment);
  EXPECT_TRUE(Peim.has_value()) << Error;
  fv::VolumeSpec Plan;
  fv::FileSpec Raw;
  Raw.Type = fv::kFileTypeRaw;
  Raw.Name = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  Raw.RawData = fv::Bytes(Before, 0x5A);
  Plan.Files.push_back(fv::MakeFileFor(Plan, Raw));
  if (How != Placing::Appended) {
    AddAlignedFile(Plan, Peim->File, Peim->DataAlignment);
  } else {
    Plan.Files.push_back(Peim->File);
  }
  Raw.Name.Data1 = 0x44444444;
  Plan.Files.push_back(fv::MakeFileFor(Plan, Raw));
  fv::Bytes Volume = fv::MakeVolume(Plan);
  if (How == Placing::AsThePackagerDoes) {
    RaiseVolumeAlignment(Volume, Peim->DataAlignment);
  }
  return {Volume, *Peim};
}

TEST(PeimPackage, ImageBaseSitsOnItsAlignmentInEveryPlacement) {
  const auto Pe = LoosePe();
  const auto Loose = ReadPeImage(Pe, nullptr);
  ASSERT_TRUE(Loose.has_value());
  const auto Te = ConvertPeToTe(Pe, nullptr);
  ASSERT_TRUE(Te.has_value());
  for (const ExecutableForm Form : {ExecutableForm::Te, ExecutableForm::Pe32}) {
    for (const std::uint32_t Alignment : {16u, 32u, 128u, 4096u}) {
      for (const std::size_t Before : {std::size_t{0}, std::size_t{13}, std::size_t{200}}) {
        SCOPED_TRACE(::testing::Message()
                     << (Form == ExecutableForm::Te ? "TE" : "PE32") << ", alignment " << Alignment
                     << ", " << Before << " bytes before");
        const Packaged P = Package(Form, Alignment, Before);
        EXPECT_EQ(P.Peim.DataAlignment % Alignment, 0u);
        fv::Problem Error;
        const auto Volume = fv::ParseVolume(P.Volume, 0, &Error);
        ASSERT_TRUE(Volume.has_value()) << Error.What;
        EXPECT_TRUE(Volume->Problems.empty()) << Volume->Problems.front().What;
        const fv::FileInfo *File = fv::FindFile(*Volume, fv::kQuorvelPeiFileGuid);
        ASSERT_NE(File, nullptr);
        EXPECT_TRUE(File->HeaderChecksumOk && File->DataChecksumOk);
        EXPECT_TRUE(std::equal(P.Peim.File.begin(), P.Peim.File.end(),
                               P.Volume.begin() + static_cast<std::ptrdiff_t>(File->Offset)));

        // The image base from first principles: the section data, less the stripped headers
        // and plus the TE header for TE.
        const fv::SectionInfo *Exec =
            fv::FindSection(*File, Form == ExecutableForm::Te ? fv::kSectionTe : fv::kSectionPe32);
        ASSERT_NE(Exec, nullptr);
        const auto Body = std::span(P.Volume).subspan(Exec->DataOffset,
                                                      Exec->Offset + Exec->Size - Exec->DataOffset);
        const auto &Expected = Form == ExecutableForm::Te ? *Te : Pe;
        EXPECT_TRUE(std::equal(Body.begin(), Body.end(), Expected.begin(), Expected.end()));
        const std::int64_t Base =
            static_cast<std::int64_t>(Exec->DataOffset) +
            (Form == ExecutableForm::Te
                 ? static_cast<std::int64_t>(kTeHeaderSize) - Loose->SectionTableOffset
                 : 0);
        EXPECT_EQ((Base % Alignment + Alignment) % Alignment, 0) << Base;
        EXPECT_EQ((File->Offset + File->HeaderSize) % P.Peim.DataAlignment, 0u);

        ExecutablePlacement Placement;
        EXPECT_EQ(CheckPlacement(P.Volume, *Volume, *File, Alignment, &Placement),
                  std::vector<std::string>{});
        EXPECT_EQ(Placement.ImageBase, Base);
      }
    }
  }
}

TEST(PeimPackage, PlacementCheckCatchesEachMisplacement) {
  struct Case {
    const char *What;
    std::uint32_t BuiltFor; // alignment the file was laid out for
    std::uint32_t Required; // the image's SectionAlignment the check asks for
    Placing How;
    std::uint8_t Attributes; // 0xFF: as built; else the data-alignment bits replaced
    const char *Reported;
  };
  const Case Cases[] = {
      {"image laid out for a smaller alignment", 16, 128, Placing::AsThePackagerDoes, 0xFF,
       "not a multiple of the image's SectionAlignment 128"},
      {"file appended without padding", 128, 128, Placing::Appended, 0xFF,
       "not a multiple of its data"},
      {"data alignment attribute cleared", 128, 128, Placing::AsThePackagerDoes, 0,
       "data alignment 1 is not a multiple"},
      {"volume claims less than the file asks", 4096, 4096, Placing::VolumeAlignmentKept, 0xFF,
       "the volume claims alignment 16, less than the file's data alignment 4096"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Packaged P = Package(ExecutableForm::Te, C.BuiltFor, 13, C.How);
    fv::Problem Error;
    auto Volume = fv::ParseVolume(P.Volume, 0, &Error);
    ASSERT_TRUE(Volume.has_value()) << Error.What;
    fv::FileInfo File = *fv::FindFile(*Volume, fv::kQuorvelPeiFileGuid);
    if (C.Attributes != 0xFF) {
      File.Attributes = static_cast<std::uint8_t>((File.Attributes & ~0x38) | C.Attributes);
    }
    const auto Faults = CheckPlacement(P.Volume, *Volume, File, C.Required);
    EXPECT_TRUE(std::any_of(Faults.begin(), Faults.end(), [&](const std::string &F) {
      return F.find(C.Reported) != std::string::npos;
    })) << ::testing::PrintToString(Faults);
  }

  // Neither or both executable forms: nothing to place.
  Packaged P = Package(ExecutableForm::Te, 16, 0);
  auto Volume = fv::ParseVolume(P.Volume, 0, nullptr);
  ASSERT_TRUE(Volume.has_value());
  fv::FileInfo File = *fv::FindFile(*Volume, fv::kQuorvelPeiFileGuid);
  File.Sections.erase(std::remove_if(File.Sections.begin(), File.Sections.end(),
                                     [](auto &S) { return S.Type == fv::kSectionTe; }),
                      File.Sections.end());
  EXPECT_EQ(
      CheckPlacement(P.Volume, *Volume, File, 16),
      std::vector<std::string>{"the file must carry exactly one executable section (TE or PE32)"});
}

TEST(PeimPackage, RefusesAnAlignmentNoAttributeCanMeet) {
  for (const std::uint32_t Alignment : {3u, 48u, 0x20000u}) {
    std::string Error;
    EXPECT_FALSE(MakePeimFile(LoosePe(), ExecutableForm::Te, &Error, Alignment).has_value());
    EXPECT_NE(Error.find("is not a power of two a file's data alignment can meet"),
              std::string::npos)
        << Alignment << ": " << Error;
  }
  std::string Error;
  EXPECT_FALSE(
      MakePeimFile(std::vector<std::uint8_t>(64, 0), ExecutableForm::Te, &Error).has_value());
  EXPECT_EQ(Error, "no MZ header");
}

} // namespace
} // namespace quorvel::image
