// An independent parser, UEFIExtract, reads the packaged sample volume. It exits with 0 even when
// a checksum is wrong, so these tests read what it prints and writes.
#include "fv/Depex.h"
#include "fv/FlashLayout.h"
#include "fv/FvReader.h"
#include "fv/QuorvelPeiFile.h"
#include "image/PeImage.h"
#include "image/PeimPackage.h"
#include "image/Rebase.h"
#include "image/StackUsage.h"
#include "image/TeImage.h"
#include "tests/image/ImageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorvel::image {
namespace {

namespace fs = std::filesystem;
using test::kImageDir;

constexpr const char *kFileGuid = "863C0404-45CB-428A-85F2-FC550C8BD732";

std::string Lower(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return Text;
}

std::string ReadText(const fs::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  std::stringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> Result;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) {
    Result.push_back(Line);
  }
  return Result;
}

// Each test works on its own copy of the volume in a fresh directory: UEFIExtract writes its
// report and dumps beside the file it reads.
class UefiExtract : public ::testing::Test {
protected:
  void SetUp() override {
    std::string Template = (fs::temp_directory_path() / "quorvel-uefiextract-XXXXXX").string();
    ASSERT_NE(mkdtemp(Template.data()), nullptr);
    Dir = Template;
    Volume = Dir / "QuorvelPeiSample.fv";
    fs::copy_file(kImageDir / "QuorvelPeiSample.fv", Volume);
  }
  void TearDown() override {
    std::error_code Ignored;
    fs::remove_all(Dir, Ignored);
  }

  ProgramResult Extract(std::vector<std::string> Arguments) {
    Arguments.insert(Arguments.begin(), {QUORVEL_UEFIEXTRACT, Volume.string()});
    return RunProgram(Arguments, true);
  }
  // Dumps of the QuorvelPei file in one mode ("body", "file", "info") for one section type
  // ("10" PE32, "FF" any) into Dir/Name.
  ProgramResult ExtractFile(const std::string &Mode, const std::string &Type,
                            const std::string &Name) {
    return Extract({kFileGuid, "-o", (Dir / Name).string(), "-m", Mode, "-t", Type});
  }

  fs::path Dir;
  fs::path Volume;
};

TEST_F(UefiExtract, ReportListsThePeimWithItsSections) {
  const ProgramResult Result = Extract({"report"});
  ASSERT_EQ(Result.ExitCode, 0) << Result.Output;
  EXPECT_EQ(Lower(Result.Output).find("invalid"), std::string::npos) << Result.Output;
  // The volume claims the alignment the file's data asks for.
  EXPECT_EQ(Lower(Result.Output).find("alignment"), std::string::npos) << Result.Output;

  const std::string Report = ReadText(Dir / "QuorvelPeiSample.fv.report.txt");
  ASSERT_FALSE(Report.empty());
  EXPECT_EQ(Lower(Report).find("invalid"), std::string::npos) << Report;
  const auto Rows = Lines(Report);
  const auto File = std::find_if(Rows.begin(), Rows.end(), [](const std::string &Row) {
    return Row.find(kFileGuid) != std::string::npos;
  });
  ASSERT_NE(File, Rows.end()) << Report;
  EXPECT_EQ(File->rfind(" File ", 0), 0u) << *File;
  EXPECT_NE(File->find("| PEI module "), std::string::npos) << *File;
  EXPECT_NE(File->find("| QuorvelPei"), std::string::npos) << *File;
  // Its sections, a RAW section allowed where it pads the TE image to its alignment.
  std::vector<std::string> Sections;
  for (auto Row = File + 1; Row != Rows.end() && Row->rfind(" Section ", 0) == 0; ++Row) {
    const auto Name = Row->find("| ") + 2;
    Sections.push_back(Row->substr(Name, Row->find(" |", Name) - Name));
    while (!Sections.back().empty() && Sections.back().back() == ' ') {
      Sections.back().pop_back();
    }
  }
  if (Sections.size() == 4 && Sections[1] == "Raw") {
    Sections.erase(Sections.begin() + 1);
  }
  EXPECT_EQ(Sections, (std::vector<std::string>{"PEI dependency", "TE image", "UI"}));
  // The FID and PCD record files stand beside it.
  EXPECT_NE(Report.find("3FD1D3A2-99F7-420B-BC69-8BB1D492A332"), std::string::npos);
  EXPECT_NE(Report.find("D45F6C15-A525-4F32-9191-676FA086918B"), std::string::npos);
}

// The sample volume's TE image: QuorvelPei.efi converted to the TE form, rebased to run where it
// lies in the volume as a flash ending at 4 GiB. TeRange: where it lies in the file.
std::vector<std::uint8_t> TeFormOfTheImage(std::pair<std::size_t, std::size_t> *TeRange = nullptr) {
  const auto Pe = ReadFileBytes((kImageDir / "QuorvelPei.efi").string());
  EXPECT_TRUE(Pe.has_value());
  std::string Error;
  auto Te = ConvertPeToTe(Pe.value_or(std::vector<std::uint8_t>{}), &Error);
  EXPECT_TRUE(Te.has_value()) << Error;
  const auto Sample = ReadFileBytes((kImageDir / "QuorvelPeiSample.fv").string()).value();
  const fv::ImageScan Scan = fv::ScanImage(Sample);
  const fv::FileInfo *File = fv::FindFile(Scan.Volumes.at(0), fv::kQuorvelPeiFileGuid);
  const fv::SectionInfo *Section = File ? fv::FindSection(*File, fv::kSectionTe) : nullptr;
  EXPECT_NE(Section, nullptr);
  if (!Te || Section == nullptr) {
    return {};
  }
  RebaseInPlace(kSectionTypeTe, *Te, *fv::ReadFlashLayout(Sample).AddressOf(Section->DataOffset));
  if (TeRange != nullptr) {
    *TeRange = {Section->DataOffset - File->Offset, Te->size()};
  }
  return *Te;
}

TEST_F(UefiExtract, TeBodyIsTheConvertedImageAndTheFileIsTheFfs) {
  const ProgramResult Body = ExtractFile("body", "12", "te");
  ASSERT_EQ(Body.ExitCode, 0) << Body.Output; // bit 0 clear: the GUID was found
  EXPECT_EQ(Lower(Body.Output).find("invalid"), std::string::npos) << Body.Output;
  const auto Extracted = ReadFileBytes((Dir / "te" / "body.bin").string());
  ASSERT_TRUE(Extracted.has_value());
  EXPECT_EQ(*Extracted, TeFormOfTheImage());
  // No PE32 section beside it: the TE form is the only executable one.
  ExtractFile("body", "10", "pe32");
  EXPECT_FALSE(fs::exists(Dir / "pe32" / "body.bin"));

  // The file is QuorvelPei.ffs with that image in its TE section and the data checksum to match.
  const ProgramResult File = ExtractFile("file", "FF", "file");
  ASSERT_EQ(File.ExitCode, 0) << File.Output;
  std::pair<std::size_t, std::size_t> TeRange;
  const std::vector<std::uint8_t> Rebased = TeFormOfTheImage(&TeRange);
  auto Expected = ReadFileBytes((kImageDir / "QuorvelPei.ffs").string()).value();
  ASSERT_LE(TeRange.first + TeRange.second, Expected.size());
  std::copy(Rebased.begin(), Rebased.end(), Expected.begin() + TeRange.first);
  const auto Dumped = ReadFileBytes((Dir / "file" / "file.ffs").string()).value();
  ASSERT_EQ(Dumped.size(), Expected.size());
  Expected[fv::kFileChecksumOffset] = Dumped[fv::kFileChecksumOffset]; // checked by Info below
  EXPECT_EQ(Dumped, Expected);
}

TEST_F(UefiExtract, InfoShowsValidChecksumsAndAnAlwaysTrueDependency) {
  const ProgramResult Result = ExtractFile("info", "FF", "info");
  ASSERT_EQ(Result.ExitCode, 0) << Result.Output;
  std::string Info;
  for (const auto &Entry : fs::directory_iterator(Dir / "info")) {
    Info += ReadText(Entry.path()) + "\n";
  }
  for (const char *Part :
       {"File GUID: 863C0404-45CB-428A-85F2-FC550C8BD732", "Subtype: PEI module", "Type: 06h",
        "Text: QuorvelPei", "Parsed expression:\nTRUE\nEND", "Subtype: TE image", "Type: 12h",
        "Signature: 5A56h", "Machine type: x86-64", "Subsystem: 0Bh"}) {
    EXPECT_NE(Info.find(Part), std::string::npos) << Part << "\n" << Info;
  }
  EXPECT_NE(Info.find("Header checksum: "), std::string::npos);
  for (const std::string &Row : Lines(Info)) {
    if (Row.find("checksum: ") != std::string::npos) {
      EXPECT_NE(Row.find(", valid"), std::string::npos) << Row;
    }
  }
  EXPECT_EQ(Lower(Info + Result.Output).find("invalid"), std::string::npos);
}

// The file as the packager lays it out for larger alignments (a RAW section before the
// executable one, a PAD file before the file, the volume claiming the alignment), in both forms:
// UEFIExtract finds nothing wrong and extracts the executable body.
TEST_F(UefiExtract, AcceptsThePeimLaidOutForLargerAlignments) {
  const auto Pe = ReadFileBytes((kImageDir / "QuorvelPei.efi").string()).value();
  for (const ExecutableForm Form : {ExecutableForm::Te, ExecutableForm::Pe32}) {
    for (const std::uint32_t Alignment : {128u, 4096u}) {
      const bool IsTe = Form == ExecutableForm::Te;
      SCOPED_TRACE(::testing::Message() << (IsTe ? "TE" : "PE32") << ", alignment " << Alignment);
      std::string Error;
      const auto Peim = MakePeimFile(Pe, Form, &Error, Alignment);
      ASSERT_TRUE(Peim.has_value()) << Error;
      ASSERT_NE(Peim->Padding, 0u);
      fv::VolumeSpec Plan;
      AddAlignedFile(Plan, Peim->File, Peim->DataAlignment);
      ASSERT_EQ(Plan.Files.size(), 2u); // behind a PAD file
      fv::Bytes Bytes = fv::MakeVolume(Plan);
      RaiseVolumeAlignment(Bytes, Peim->DataAlignment);
      std::ofstream(Volume, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char *>(Bytes.data()),
                 static_cast<std::streamsize>(Bytes.size()));

      const ProgramResult Report = Extract({"report"});
      EXPECT_EQ(Lower(Report.Output).find("invalid"), std::string::npos) << Report.Output;
      EXPECT_EQ(Lower(Report.Output).find("alignment"), std::string::npos) << Report.Output;
      const std::string Name = std::string(IsTe ? "te" : "pe32") + std::to_string(Alignment);
      const ProgramResult Body = ExtractFile("body", IsTe ? "12" : "10", Name);
      ASSERT_EQ(Body.ExitCode, 0) << Body.Output;
      EXPECT_EQ(Lower(Body.Output).find("invalid"), std::string::npos) << Body.Output;
      EXPECT_EQ(ReadFileBytes((Dir / Name / "body.bin").string()),
                IsTe ? ConvertPeToTe(Pe, nullptr) : std::optional(Pe));
    }
  }
}

// Every kind of file `ffs pack` makes (each file type, both executable forms, a dependency
// expression, names, versions, a large file in an FFS3 volume) reads back in UEFIExtract with
// nothing invalid, its sections as packaged.
TEST_F(UefiExtract, ReadsEveryKindOfPackagedFile) {
  const auto Pe = ReadFileBytes((kImageDir / "QuorvelPei.efi").string()).value();
  const EFI_GUID Name = fv::ParseGuid("5C0DE5C0-0000-4000-8000-00000000F00D");
  std::vector<std::uint8_t> Depex{fv::kDepexPush};
  Depex.resize(17, 0x5A);
  Depex.insert(Depex.end(), {fv::kDepexTrue, fv::kDepexAnd, fv::kDepexNot, fv::kDepexEnd});
  struct Case {
    const char *What;
    std::uint8_t Type;
    ExecutableForm Form;
    bool WithDepex;
    std::size_t DataSize; // freeform and raw: the data's size (0: the PE image)
    std::vector<std::string> Sections;
  };
  const Case Cases[] = {
      {"PEIM, TE",
       fv::kFileTypePeim,
       ExecutableForm::Te,
       true,
       0,
       {"PEI dependency", "TE image", "UI", "Version"}},
      {"PEIM, PE32",
       fv::kFileTypePeim,
       ExecutableForm::Pe32,
       false,
       0,
       {"PEI dependency", "PE32 image", "UI", "Version"}},
      {"combined",
       fv::kFileTypeCombinedPeimDriver,
       ExecutableForm::Pe32,
       true,
       0,
       {"PEI dependency", "PE32 image", "UI", "Version"}},
      {"driver",
       fv::kFileTypeDriver,
       ExecutableForm::Pe32,
       true,
       0,
       {"DXE dependency", "PE32 image", "UI", "Version"}},
      {"SEC",
       fv::kFileTypeSecurityCore,
       ExecutableForm::Te,
       false,
       0,
       {"TE image", "UI", "Version"}},
      {"PEI core",
       fv::kFileTypePeiCore,
       ExecutableForm::Pe32,
       false,
       0,
       {"PE32 image", "UI", "Version"}},
      {"freeform",
       fv::kFileTypeFreeform,
       ExecutableForm::Pe32,
       false,
       1000,
       {"Raw", "UI", "Version"}},
      {"raw", fv::kFileTypeRaw, ExecutableForm::Pe32, false, 1000, {}},
      {"large freeform",
       fv::kFileTypeFreeform,
       ExecutableForm::Pe32,
       false,
       17u << 20,
       {"Raw", "UI", "Version"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    ModulePackage Package;
    Package.Name = Name;
    Package.Type = C.Type;
    Package.Form = C.Form;
    if (C.WithDepex) {
      Package.Depex = Depex;
    }
    if (C.Type != fv::kFileTypeRaw) {
      Package.UiName = u"Packaged";
      Package.Version = u"1.2.3";
    }
    std::vector<std::uint8_t> Data = Pe;
    if (C.DataSize != 0) {
      Data.assign(C.DataSize, 0x3C);
    }
    std::string Error;
    const auto File = PackageModule(Data, Package, &Error);
    ASSERT_TRUE(File.has_value()) << Error;
    EXPECT_EQ(File->Large, C.DataSize > (16u << 20));
    fv::VolumeSpec Plan;
    Plan.FileSystem = File->Large ? fv::kFfs3Guid : fv::kFfs2Guid;
    AddAlignedFile(Plan, File->File, File->DataAlignment);
    fv::Bytes Bytes = fv::MakeVolume(Plan);
    RaiseVolumeAlignment(Bytes, File->DataAlignment);
    std::ofstream(Volume, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(Bytes.data()),
               static_cast<std::streamsize>(Bytes.size()));
    fs::remove(Dir / "QuorvelPeiSample.fv.report.txt");
    const ProgramResult Result = Extract({"report"});
    ASSERT_EQ(Result.ExitCode, 0) << Result.Output;
    EXPECT_EQ(Lower(Result.Output).find("invalid"), std::string::npos) << Result.Output;
    const std::string Report = ReadText(Dir / "QuorvelPeiSample.fv.report.txt");
    EXPECT_EQ(Lower(Report).find("invalid"), std::string::npos) << Report;
    const auto Rows = Lines(Report);
    const auto Row = std::find_if(Rows.begin(), Rows.end(), [](const std::string &Line) {
      return Line.find("5C0DE5C0-0000-4000-8000-00000000F00D") != std::string::npos;
    });
    ASSERT_NE(Row, Rows.end()) << Report;
    std::vector<std::string> Sections;
    for (auto Next = Row + 1; Next != Rows.end() && Next->rfind(" Section ", 0) == 0; ++Next) {
      const auto At = Next->find("| ") + 2;
      Sections.push_back(Next->substr(At, Next->find(" |", At) - At));
      while (!Sections.back().empty() && Sections.back().back() == ' ') {
        Sections.back().pop_back();
      }
    }
    if (File->Padding != 0) {
      ASSERT_GE(Sections.size(), 2u);
      const std::size_t Pad = C.WithDepex || C.Type == fv::kFileTypePeim ? 1 : 0;
      EXPECT_EQ(Sections[Pad], "Raw");
      Sections.erase(Sections.begin() + static_cast<std::ptrdiff_t>(Pad));
    }
    EXPECT_EQ(Sections, C.Sections) << Report;
  }
}

// The scan for "invalid" is what catches a bad volume, since the exit code does not.
TEST_F(UefiExtract, ReportsACorruptedImageAsInvalid) {
  auto Bytes = ReadFileBytes(Volume.string()).value();
  const auto Image = TeFormOfTheImage();
  const auto At = std::search(Bytes.begin(), Bytes.end(), Image.begin(), Image.end());
  ASSERT_NE(At, Bytes.end());
  At[0x40] ^= 0x01; // inside the image, under the file's data checksum
  std::ofstream(Volume, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(Bytes.data()),
             static_cast<std::streamsize>(Bytes.size()));

  const ProgramResult Result = Extract({"report"});
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_NE(Lower(Result.Output).find("invalid data checksum"), std::string::npos) << Result.Output;
}

} // namespace
} // namespace quorvel::image
