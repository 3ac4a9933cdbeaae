// The editor on two-volume flash images the writer makes, in both polarities, FFS2 and FFS3, with
// and without an extended header: what it places is sound, aligned, converted and byte for byte
// the input's data; nothing outside the bytes it had to write changes; UEFIExtract agrees; and
// every refusal is one.
#include "FvSamples.h"

#include "fv/FvEditor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace quorvel::fv {
namespace {

namespace fs = std::filesystem;

const EFI_GUID kNewName = ParseGuid("0E1D2C3B-4A59-4687-9A5B-6C7D8E9FA0B1");
const EFI_GUID kOtherName = ParseGuid("1F2E3D4C-5B6A-4798-8B7C-6D5E4F3A2B1C");

struct Case {
  bool Ffs3 = false;
  bool ErasePolarity = true;
  bool ExtendedHeader = false;
};

std::string CaseName(const ::testing::TestParamInfo<Case> &Info) {
  return std::string(Info.param.Ffs3 ? "Ffs3" : "Ffs2") +
         (Info.param.ErasePolarity ? "Erased1" : "Erased0") +
         (Info.param.ExtendedHeader ? "ExtHeader" : "");
}

constexpr std::size_t kFirstVolumeSize = 0x2000;

// Volume 0: another volume that must stay as it is. Volume 1 (at 0x2000), the one edited: a PEIM,
// a RAW file, then free space.
Bytes MakeFlash(const Case &C, std::size_t Size = 0x4000) {
  VolumeSpec Other;
  Other.FileSystem = C.Ffs3 ? kFfs2Guid : kFfs3Guid;
  Other.ErasePolarity = true; // UEFIExtract takes only erased 0xFF bytes as free space
  Other.Size = kFirstVolumeSize;
  Other.Files = {MakeFileFor(Other, test::RawFile(test::kRawName, test::Filler(300, 9)))};

  VolumeSpec Edited;
  Edited.FileSystem = C.Ffs3 ? kFfs3Guid : kFfs2Guid;
  Edited.ErasePolarity = C.ErasePolarity;
  Edited.Size = Size;
  if (C.ExtendedHeader) {
    Edited.ExtendedHeaderName = test::kVolumeName;
  }
  Edited.Files = {MakeFileFor(Edited, test::SectionFile(test::kPeimName,
                                                        {MakePeiDepexTrueSection(),
                                                         MakePe32Section(test::MinimalPe32()),
                                                         MakeUserInterfaceSection(u"Existing")},
                                                        kFileTypePeim)),
                  MakeFileFor(Edited, test::RawFile(test::kFreeformName, test::Filler(500, 4)))};
  Bytes Flash = MakeVolume(Other);
  const Bytes Second = MakeVolume(Edited);
  Flash.insert(Flash.end(), Second.begin(), Second.end());
  return Flash;
}

// A PEIM asking for 128-byte data alignment, stored as the other polarity and, to be converted
// in FFS2, with a large-file header.
Bytes MakeInput(const Case &C, std::size_t Body = 700, const EFI_GUID &Name = kNewName) {
  FileSpec F =
      test::SectionFile(Name,
                        {MakePeiDepexTrueSection(), MakeSection(kSectionRaw, test::Filler(Body, 1)),
                         MakeUserInterfaceSection(u"Placed")},
                        kFileTypePeim);
  F.DataAlignment = 128;
  F.Large = true;
  return MakeFile(F, !C.ErasePolarity);
}

std::size_t HeaderSize(const Bytes &File) {
  return (File[19] & kFileAttrLargeFile) ? kLargeFileHeaderSize : kFileHeaderSize;
}

const VolumeInfo &Edited(const ImageScan &Scan) {
  return Scan.Volumes.at(1);
}
// The volume lives in the scan: a temporary scan would leave the reference dangling.
const VolumeInfo &Edited(const ImageScan &&) = delete;

// Every byte that differs lies in [Begin, End) or in the volume header.
void ExpectChangesWithin(const Bytes &Before, const Bytes &After, std::size_t Begin,
                         std::size_t End) {
  ASSERT_EQ(Before.size(), After.size());
  const ImageScan Scan = ScanImage(Before);
  const std::size_t Header = Edited(Scan).Offset;
  const std::size_t HeaderEnd = Header + Edited(Scan).HeaderLength;
  for (std::size_t I = 0; I < Before.size(); ++I) {
    if (Before[I] != After[I]) {
      ASSERT_TRUE((I >= Begin && I < End) || (I >= Header && I < HeaderEnd))
          << "byte 0x" << std::hex << I << " changed outside 0x" << Begin << "-0x" << End;
    }
  }
}

void ExpectSound(const Bytes &Image) {
  const ImageScan Scan = ScanImage(Image);
  ASSERT_EQ(Scan.Volumes.size(), 2u);
  EXPECT_TRUE(Scan.Problems.empty());
  for (const VolumeInfo &V : Scan.Volumes) {
    EXPECT_TRUE(V.Problems.empty()) << V.Problems.front().What;
  }
  EXPECT_EQ(Scan.Volumes[1].Offset, kFirstVolumeSize);
}

std::optional<fs::path> UefiExtract() {
  const char *Path = std::getenv("PATH");
  std::stringstream Dirs(Path ? Path : "");
  for (std::string Dir; std::getline(Dirs, Dir, ':');) {
    std::error_code Ec;
    if (!Dir.empty() && fs::is_regular_file(fs::path(Dir) / "UEFIExtract", Ec)) {
      return fs::path(Dir) / "UEFIExtract";
    }
  }
  return std::nullopt;
}

std::string ReadText(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// UEFIExtract's report and messages on Image, and the file it extracts by Name.
struct Extracted {
  std::string Text;
  Bytes File;
};
Extracted RunUefiExtract(const fs::path &Tool, const Bytes &Image, const EFI_GUID &Name) {
  char Template[] = "/tmp/fv-editor-XXXXXX";
  const fs::path Dir(mkdtemp(Template));
  std::ofstream(Dir / "flash.bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(Image.data()),
             static_cast<std::streamsize>(Image.size()));
  const std::string Run = "cd '" + Dir.string() + "' && '" + Tool.string() + "' flash.bin";
  EXPECT_EQ(std::system((Run + " report > report.txt 2>&1").c_str()), 0);
  std::system((Run + " " + GuidToString(Name) + " -o file -m file -t FF > file.txt 2>&1").c_str());
  Extracted Out;
  Out.Text = ReadText(Dir / "flash.bin.report.txt") + ReadText(Dir / "report.txt") +
             ReadText(Dir / "file.txt");
  const std::string File = ReadText(Dir / "file" / "file.ffs");
  Out.File.assign(File.begin(), File.end());
  std::error_code Ec;
  fs::remove_all(Dir, Ec);
  return Out;
}

std::string Lower(std::string Text) {
  for (char &C : Text) {
    C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  }
  return Text;
}

class Editor : public ::testing::TestWithParam<Case> {};

TEST_P(Editor, InsertConvertsAlignsAndTouchesOnlyWhatItWrites) {
  const Case C = GetParam();
  const Bytes Flash = MakeFlash(C);
  const Bytes Input = MakeInput(C);
  PlaceOptions Options;
  Options.VolumeIndex = 1;
  const EditResult R = InsertFile(Flash, Input, Options);
  ExpectSound(R.Image);
  const ImageScan Scan = ScanImage(R.Image);
  const VolumeInfo &V = Edited(Scan);
  const FileInfo *F = FindFile(V, kNewName);
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(F->Offset, *R.FileOffset);
  EXPECT_EQ(R.VolumeIndex, 1u);
  // Converted: the header its file system holds, the state for its polarity.
  EXPECT_EQ(F->HeaderSize, C.Ffs3 ? kLargeFileHeaderSize : kFileHeaderSize);
  EXPECT_EQ(F->StateBits, kStateHeaderConstruction | kStateHeaderValid | kStateDataValid);
  EXPECT_EQ((F->Offset + F->HeaderSize - V.Offset) % 128, 0u);
  // The data is the input's, byte for byte.
  const Bytes Data(R.Image.begin() + F->Offset + F->HeaderSize,
                   R.Image.begin() + F->Offset + F->Size);
  EXPECT_EQ(Data, Bytes(Input.begin() + HeaderSize(Input), Input.end()));
  // A pad file fills the gap its alignment left, and is the only other new thing.
  std::size_t Begin = F->Offset;
  for (const PadPlaced &Pad : R.Pads) {
    Begin = std::min(Begin, Pad.Offset);
  }
  ExpectChangesWithin(Flash, R.Image, Begin, F->Offset + F->Size);
  EXPECT_EQ(V.Files.size(), 3 + R.Pads.size());

  // Taken out again, it leaves free space: the image as it was, bar the pad.
  const EditResult Back = RemoveFile(R.Image, kNewName);
  ExpectSound(Back.Image);
  EXPECT_FALSE(Back.RemovedToPad);
  ExpectChangesWithin(Flash, Back.Image, Begin, F->Offset);

  // UEFIExtract reads the converted file (it takes only 0xFF as free space).
  if (const auto Tool = UefiExtract(); Tool && C.ErasePolarity) {
    const Extracted X = RunUefiExtract(*Tool, R.Image, kNewName);
    EXPECT_EQ(Lower(X.Text).find("invalid"), std::string::npos) << X.Text;
    EXPECT_EQ(Lower(X.Text).find("alignment"), std::string::npos) << X.Text;
    EXPECT_EQ(X.File, Bytes(R.Image.begin() + F->Offset, R.Image.begin() + F->Offset + F->Size));
  }
}

TEST_P(Editor, RemoveLeavesAPadWhereFilesFollowAndReplaceReusesTheSpace) {
  const Case C = GetParam();
  const Bytes Flash = MakeFlash(C);
  const ImageScan Before = ScanImage(Flash);
  const FileInfo &Peim = Edited(Before).Files[0];
  const FileInfo &Raw = Edited(Before).Files[1];

  const EditResult Removed = RemoveFile(Flash, test::kPeimName);
  ExpectSound(Removed.Image);
  EXPECT_TRUE(Removed.RemovedToPad);
  ExpectChangesWithin(Flash, Removed.Image, Peim.Offset, Peim.Offset + Peim.Size);
  const ImageScan RemovedScan = ScanImage(Removed.Image);
  const VolumeInfo &AfterRemove = Edited(RemovedScan);
  EXPECT_EQ(AfterRemove.Files[0].Type, kFileTypePad);
  EXPECT_EQ(AfterRemove.Files[0].Size, Peim.Size);
  EXPECT_EQ(AfterRemove.Files[1].Offset, Raw.Offset); // nothing moved

  PlaceOptions Options;
  // Smaller than the PEIM it replaces: in its place, a pad after it up to the next file.
  FileSpec Small = test::RawFile(kOtherName, test::Filler(40, 3));
  const EditResult InPlace =
      ReplaceFile(Flash, test::kPeimName, MakeFile(Small, C.ErasePolarity), Options);
  ExpectSound(InPlace.Image);
  EXPECT_EQ(*InPlace.FileOffset, Peim.Offset);
  ASSERT_EQ(InPlace.Pads.size(), 1u);
  EXPECT_EQ(InPlace.Pads[0].Offset + InPlace.Pads[0].Size, Raw.Offset);
  ExpectChangesWithin(Flash, InPlace.Image, Peim.Offset, Raw.Offset);

  // Larger than any space it frees: it goes after the last file and the old one becomes a pad.
  FileSpec Large = test::RawFile(kOtherName, test::Filler(Peim.Size + 64, 5));
  const EditResult Moved =
      ReplaceFile(Flash, test::kPeimName, MakeFile(Large, C.ErasePolarity), Options);
  ExpectSound(Moved.Image);
  EXPECT_GT(*Moved.FileOffset, Raw.Offset);
  EXPECT_TRUE(Moved.RemovedToPad);
  const ImageScan MovedScan = ScanImage(Moved.Image);
  const VolumeInfo &AfterMove = Edited(MovedScan);
  EXPECT_EQ(AfterMove.Files[0].Type, kFileTypePad);
  EXPECT_EQ(AfterMove.Files[1].Offset, Raw.Offset);

  // Before the RAW file, a new file takes the pad remove left; after it, the free space.
  Options.Before = test::kFreeformName;
  const EditResult IntoPad = InsertFile(Removed.Image, MakeFile(Small, C.ErasePolarity), Options);
  ExpectSound(IntoPad.Image);
  EXPECT_EQ(*IntoPad.FileOffset, Peim.Offset);
  Options.Before.reset();
  Options.After = test::kFreeformName;
  const EditResult AfterRaw = InsertFile(Removed.Image, MakeFile(Small, C.ErasePolarity), Options);
  ExpectSound(AfterRaw.Image);
  EXPECT_GT(*AfterRaw.FileOffset, Raw.Offset);
}

INSTANTIATE_TEST_SUITE_P(Volumes, Editor,
                         ::testing::Values(Case{false, true, false}, Case{false, false, true},
                                           Case{true, true, true}, Case{true, false, false}),
                         CaseName);

TEST(EditorRefuses, EachWithItsReason) {
  const Case C{false, true, false};
  const Bytes Flash = MakeFlash(C);
  const Bytes Input = MakeInput(C);
  Bytes Broken = Flash;
  const ImageScan Scan = ScanImage(Flash);
  const VolumeInfo &V = Edited(Scan);
  const std::size_t Raw = V.Files[1].Offset;
  Broken[Raw + 40] ^= 1; // under the RAW file's data checksum

  const std::size_t RawEnd = Raw + V.Files[1].Size;
  const std::size_t Free = Flash.size() - (V.Offset + (RawEnd - V.Offset + 7) / 8 * 8);
  Bytes BadHeader = Input;
  BadHeader[18] ^= 1;
  Bytes Trailing = Input;
  Trailing.resize(Trailing.size() + 8, 0x11);
  const Bytes Huge = MakeFile(test::RawFile(kNewName, test::Filler(Free, 1)), true);
  FileSpec Beyond = test::RawFile(kNewName, Bytes(kMaxSmallFileSize, 0));
  Beyond.Large = true;
  const Bytes TooLargeForFfs2 = MakeFile(Beyond, true);

  PlaceOptions Options;
  auto With = [&](std::function<void(PlaceOptions &)> Change) {
    PlaceOptions O = Options;
    Change(O);
    return O;
  };
  struct Refusal {
    const char *Name;
    std::function<EditResult()> Edit;
    std::string Says;
  };
  const Refusal Refusals[] = {
      {"no such volume",
       [&] { return InsertFile(Flash, Input, With([](auto &O) { O.VolumeIndex = 2; })); },
       "no volume 2: the image holds 2"},
      {"no volume of that name",
       [&] { return InsertFile(Flash, Input, With([](auto &O) { O.VolumeName = kOtherName; })); },
       "no volume named"},
      {"a volume with problems",
       [&] { return InsertFile(Broken, Input, With([](auto &O) { O.VolumeIndex = 1; })); },
       "file data checksum fails; it is not edited"},
      {"not enough free space",
       [&] { return InsertFile(Flash, Huge, With([](auto &O) { O.VolumeIndex = 1; })); },
       "the largest free space holds " + std::to_string(Free) + " bytes, 24 bytes are missing"},
      {"a file that needs the large header, into FFS2",
       [&] { return InsertFile(Flash, TooLargeForFfs2, With([](auto &O) { O.VolumeIndex = 1; })); },
       "needs a large-file header, which only an FFS3 volume holds"},
      {"a GUID already present",
       [&] {
         return InsertFile(Flash, MakeFile(test::RawFile(test::kRawName, {1}), true), Options);
       },
       "already in volume 0"},
      {"an FFS with a bad header checksum", [&] { return InsertFile(Flash, BadHeader, Options); },
       "is not sound: file header checksum fails"},
      {"an FFS with bytes after its file", [&] { return InsertFile(Flash, Trailing, Options); },
       "8 bytes after the file its header describes: not one file"},
      {"an FFS cut short",
       [&] { return InsertFile(Flash, std::span(Input).first(Input.size() - 1), Options); },
       "the FFS file's header gives a size of"},
      {"no file to go after",
       [&] { return InsertFile(Flash, Input, With([](auto &O) { O.After = kOtherName; })); },
       "no file {1F2E3D4C"},
      {"no file to remove", [&] { return RemoveFile(Flash, kOtherName); }, "no file {1F2E3D4C"},
      {"no file to replace", [&] { return ReplaceFile(Flash, kOtherName, Input, Options); },
       "no file {1F2E3D4C"},
  };
  for (const Refusal &R : Refusals) {
    SCOPED_TRACE(R.Name);
    try {
      R.Edit();
      ADD_FAILURE() << "accepted";
    } catch (const EditError &Error) {
      EXPECT_NE(std::string(Error.what()).find(R.Says), std::string::npos) << Error.what();
    }
  }
}

} // namespace
} // namespace quorvel::fv
