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

// A volume whose length is not a multiple of 8 (one block of that length), its last file a pad
// or a deleted file that ends at the volume's end; after it filler bytes up to the next 16-byte
// boundary and, unless Alone, another volume there. The fill of the space a new file takes once
// ran up to the next multiple of 8, past the volume.
constexpr std::size_t kOddLength = 0x1FFD;
constexpr std::uint8_t kFiller = 0x5A;

Bytes OddLengthFlash(bool DeletedTail, bool Alone) {
  // The writer makes whole blocks of a multiple of 8: one block of 0x2000, cut down after.
  VolumeSpec V;
  V.BlockSize = 0x2000;
  V.Size = 0x2000;
  const Bytes Raw = MakeFileFor(V, test::RawFile(test::kRawName, test::Filler(300, 9)));
  V.Files = {Raw};
  const std::size_t TailAt =
      ScanImage(MakeVolume(V)).Volumes.at(0).FilesOffset + (Raw.size() + 7) / 8 * 8;
  if (DeletedTail) {
    FileSpec Gone = test::RawFile(kOtherName, test::Filler(kOddLength - TailAt - 24, 3));
    Gone.State |= kStateDeleted;
    V.Files.push_back(MakeFileFor(V, Gone));
  } else {
    V.Files.push_back(MakePadFile(kOddLength - TailAt, V.ErasePolarity));
  }
  Bytes Flash = MakeVolume(V);
  test::SetU64(Flash, 32, kOddLength);                    // FvLength
  test::SetU32(Flash, kFvBlockMapOffset + 4, kOddLength); // the one block's length
  test::FixVolumeChecksum(Flash);
  std::fill(Flash.begin() + kOddLength, Flash.end(), kFiller);
  if (!Alone) {
    VolumeSpec Next;
    Next.Files = {MakeFileFor(Next, test::RawFile(test::kFreeformName, test::Filler(40, 1)))};
    const Bytes Second = MakeVolume(Next);
    Flash.insert(Flash.end(), Second.begin(), Second.end());
  }
  return Flash;
}

TEST(EditorOddLengthVolume, NeverWritesPastTheVolumesEnd) {
  struct Edit {
    const char *Name;
    std::size_t Body; // of the RAW file placed
    bool Replace;     // in the place of the volume's RAW file, else inserted
    bool Fits;
  };
  // The tail starts at 0x48 + 328 = 0x190: 0x1E6D bytes up to the volume's end.
  constexpr std::size_t kTail = kOddLength - 0x190;
  const Edit Edits[] = {
      {"a small file into the tail", 100, false, true},
      {"a file that fills the tail exactly", kTail - 24, false, true},
      {"a file 2 bytes larger than the tail", kTail - 24 + 2, false, false},
      {"a replacement larger than the old file", 400, true, true},
  };
  for (const bool DeletedTail : {false, true}) {
    for (const bool Alone : {false, true}) {
      const Bytes Flash = OddLengthFlash(DeletedTail, Alone);
      ASSERT_EQ(ScanImage(Flash).Volumes.size(), Alone ? 1u : 2u);
      ASSERT_TRUE(ScanImage(Flash).Volumes[0].Problems.empty());
      for (const Edit &E : Edits) {
        SCOPED_TRACE(std::string(E.Name) + (DeletedTail ? ", deleted tail" : ", pad tail") +
                     (Alone ? ", last in the image" : ", a volume after it"));
        const Bytes File = MakeFile(test::RawFile(kNewName, test::Filler(E.Body, 7)), true);
        std::optional<EditResult> R;
        try {
          R = E.Replace ? ReplaceFile(Flash, test::kRawName, File, {})
                        : InsertFile(Flash, File, {});
        } catch (const EditError &Error) {
          EXPECT_FALSE(E.Fits) << Error.what();
          EXPECT_NE(std::string(Error.what()).find("not enough free space"), std::string::npos)
              << Error.what();
          continue;
        } catch (const std::logic_error &Error) {
          ADD_FAILURE() << "internal error: " << Error.what();
          continue;
        }
        ASSERT_TRUE(E.Fits) << "placed at 0x" << std::hex << *R->FileOffset;
        EXPECT_TRUE(
            std::equal(Flash.begin() + kOddLength, Flash.end(), R->Image.begin() + kOddLength))
            << "a byte after the volume changed";
        const ImageScan Scan = ScanImage(R->Image);
        ASSERT_EQ(Scan.Volumes.size(), Alone ? 1u : 2u);
        EXPECT_TRUE(Scan.Volumes[0].Problems.empty());
        EXPECT_NE(FindFile(Scan.Volumes[0], kNewName), nullptr);
      }
    }
  }
}

// A PEI volume as builders lay it out: a PEIM, a pad file, and the volume-top file of Top bytes
// ending at the volume's last byte.
constexpr std::size_t kTopSize = 64;

Bytes TopFile(std::size_t Size, const EFI_GUID &Name = kVolumeTopFileGuid) {
  return MakeFile(test::RawFile(Name, test::Filler(Size - kFileHeaderSize, 6)), true);
}

Bytes FlashWithTopFile() {
  VolumeSpec V;
  V.Size = 0x2000;
  const Bytes Peim = MakeFileFor(V, test::RawFile(test::kPeimName, test::Filler(300, 2)));
  const std::size_t PadAt = 0x48 + (Peim.size() + 7) / 8 * 8;
  V.Files = {Peim, MakePadFile(V.Size - kTopSize - PadAt, true), TopFile(kTopSize)};
  return MakeVolume(V);
}

TEST(EditorVolumeTopFile, StaysAtTheVolumesEnd) {
  const Bytes Flash = FlashWithTopFile();
  const std::size_t End = Flash.size();
  ASSERT_EQ(ScanImage(Flash).Volumes.at(0).Files.back().Offset, End - kTopSize);
  const Bytes Small = MakeFile(test::RawFile(kNewName, test::Filler(100, 3)), true);
  auto TopAt = [](const Bytes &Image) {
    const ImageScan Scan = ScanImage(Image);
    const FileInfo *Top = FindFile(Scan.Volumes.at(0), kVolumeTopFileGuid);
    return Top ? std::optional(std::pair(Top->Offset, Top->Size)) : std::nullopt;
  };
  PlaceOptions AfterTop;
  AfterTop.After = kVolumeTopFileGuid;
  PlaceOptions Force;
  Force.Force = true;
  // A volume-top file whose type is pad is the volume-top file all the same: never free space,
  // found by its name (before, an insert erased it and remove/replace answered "no file").
  VolumeSpec PadTypedSpec;
  PadTypedSpec.Size = 0x10000;
  FileSpec PadTypedTop = test::RawFile(kVolumeTopFileGuid, test::Filler(kTopSize - 24, 6));
  PadTypedTop.Type = kFileTypePad;
  PadTypedTop.DataChecksum = false;
  PadTypedSpec.Files = {MakePadFile(0x10000 - kTopSize - 0x48, true),
                        MakeFileFor(PadTypedSpec, PadTypedTop)};
  const Bytes PadTyped = MakeVolume(PadTypedSpec);
  struct Case {
    const char *Name;
    std::function<EditResult()> Edit;
    std::string Refused;                     // empty: done
    std::optional<std::size_t> TopSize = {}; // the volume-top file left, ending at the end
  };
  const Case Cases[] = {
      {"a file goes into the pad before it", [&] { return InsertFile(Flash, Small, {}); }, "",
       kTopSize},
      {"never after it", [&] { return InsertFile(Flash, Small, AfterTop); },
       "not enough free space after {1BA0062E"},
      {"a second one", [&] { return InsertFile(Flash, TopFile(kTopSize), {}); },
       "already holds the volume-top file {1BA0062E-C779-4582-8566-336AE8F78F09}"},
      {"replaced by a larger one",
       [&] { return ReplaceFile(Flash, kVolumeTopFileGuid, TopFile(kTopSize + 40), {}); }, "",
       kTopSize + 40},
      {"replaced by a smaller one",
       [&] { return ReplaceFile(Flash, kVolumeTopFileGuid, TopFile(kTopSize - 16), {}); }, "",
       kTopSize - 16},
      {"replaced by one that cannot end on the volume's last byte",
       [&] { return ReplaceFile(Flash, kVolumeTopFileGuid, TopFile(kTopSize + 4), {}); },
       "not on an 8-byte boundary"},
      {"replaced by one larger than the space",
       [&] { return ReplaceFile(Flash, kVolumeTopFileGuid, TopFile(0x2000), {}); },
       "the free space at the volume's end holds"},
      {"replaced by another file",
       [&] { return ReplaceFile(Flash, kVolumeTopFileGuid, TopFile(kTopSize, kNewName), {}); },
       "would leave the volume without it (--force does so)"},
      {"replaced by another file, forced",
       [&] { return ReplaceFile(Flash, kVolumeTopFileGuid, TopFile(kTopSize, kNewName), Force); },
       ""},
      {"removed", [&] { return RemoveFile(Flash, kVolumeTopFileGuid); },
       "it holds the reset vector and is not removed (--force removes it)"},
      {"removed, forced", [&] { return RemoveFile(Flash, kVolumeTopFileGuid, true); }, ""},
      {"of type pad: a file goes before it", [&] { return InsertFile(PadTyped, Small, {}); }, "",
       kTopSize},
      {"of type pad: removed", [&] { return RemoveFile(PadTyped, kVolumeTopFileGuid); },
       "it holds the reset vector and is not removed (--force removes it)"},
      {"of type pad: replaced",
       [&] { return ReplaceFile(PadTyped, kVolumeTopFileGuid, TopFile(kTopSize), {}); }, "",
       kTopSize},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    try {
      const EditResult R = C.Edit();
      EXPECT_TRUE(C.Refused.empty()) << "accepted";
      const ImageScan Scan = ScanImage(R.Image);
      EXPECT_TRUE(Scan.Volumes.at(0).Problems.empty());
      const auto Top = TopAt(R.Image);
      ASSERT_EQ(Top.has_value(), C.TopSize.has_value());
      if (Top) {
        EXPECT_EQ(Top->first + Top->second, R.Image.size()) << "it ends at the volume's last byte";
        EXPECT_EQ(Top->second, *C.TopSize);
        EXPECT_EQ(Scan.Volumes.at(0).Files.back().Offset, Top->first);
        // A pad file, never erased space, before it.
        const auto &Files = Scan.Volumes.at(0).Files;
        EXPECT_EQ(Files[Files.size() - 2].Type, kFileTypePad);
      }
      if (std::string(C.Name) == "replaced by another file, forced") {
        EXPECT_EQ(*R.FileOffset + R.FileSize, End);
      }
    } catch (const EditError &Error) {
      EXPECT_FALSE(C.Refused.empty()) << Error.what();
      EXPECT_NE(std::string(Error.what()).find(C.Refused), std::string::npos) << Error.what();
    }
  }

  // Into a volume without one, it goes to the volume's end, a pad file before it.
  const Bytes Plain = MakeFlash({false, true, false});
  PlaceOptions Second;
  Second.VolumeIndex = 1;
  const EditResult Placed = InsertFile(Plain, TopFile(kTopSize), Second);
  EXPECT_EQ(*Placed.FileOffset + kTopSize, Plain.size());
  ASSERT_EQ(Placed.Pads.size(), 1u);
  EXPECT_EQ(Placed.Pads[0].Offset + Placed.Pads[0].Size, *Placed.FileOffset);
  ExpectSound(Placed.Image);
}

// A pad file whose body holds data (a vendor block at its end, another in its middle) keeps
// every one of those bytes where it lies, whichever file is edited: only its erased runs take a
// file, and a neighbour's space never reaches into it (before, an insert or the replace of the
// file before it wrote an erased pad over the data).
TEST(EditorPadWithData, KeepsEveryNonErasedByte) {
  VolumeSpec V;
  V.Size = 0x4000;
  const Bytes A = MakeFileFor(V, test::RawFile(test::kRawName, test::Filler(100, 2)));
  Bytes Pad = MakePadFile(0x2000, true);
  std::fill(Pad.begin() + 0x800, Pad.begin() + 0x840, 0x5A);
  std::fill(Pad.end() - 0x100, Pad.end(), 0xA5);
  const Bytes B = MakeFileFor(V, test::RawFile(test::kPeimName, test::Filler(60, 4)));
  V.Files = {A, Pad, B};
  const Bytes Flash = MakeVolume(V);
  const VolumeInfo Before = ScanImage(Flash).Volumes.at(0);
  ASSERT_TRUE(Before.Files.at(1).IsPadWithData());
  const std::size_t PadAt = Before.Files[1].Offset;
  const std::size_t AAt = Before.Files[0].Offset;
  const std::size_t AEnd = PadAt; // with its alignment gap
  EXPECT_EQ(Before.Files[1].PadDataBytes, 0x140u);

  const Bytes Small = MakeFile(test::RawFile(kNewName, test::Filler(300, 3)), true);
  const Bytes LargerA = MakeFile(test::RawFile(test::kRawName, test::Filler(400, 5)), true);
  PlaceOptions AfterA;
  AfterA.After = test::kRawName;
  PlaceOptions BeforeB;
  BeforeB.Before = test::kPeimName;
  // The pad's erased runs: from its header to the middle block, and between the blocks.
  const std::pair<std::size_t, std::size_t> First{PadAt, PadAt + 0x800};
  const std::pair<std::size_t, std::size_t> Between{PadAt + 0x840, PadAt + 0x2000 - 0x100};
  struct Case {
    const char *Name;
    std::function<EditResult()> Edit;
    bool Owns; // the edit takes A out: its bytes may change
    std::optional<std::pair<std::size_t, std::size_t>> Run = {}; // where the file must go
  };
  const Case Cases[] = {
      {"insert into the run before the middle block",
       [&] { return InsertFile(Flash, Small, AfterA); }, false, First},
      {"insert into the run between the blocks", [&] { return InsertFile(Flash, Small, BeforeB); },
       false, Between},
      {"replace the file before it by a larger one",
       [&] { return ReplaceFile(Flash, test::kRawName, LargerA, {}); }, true},
      {"remove the file before it", [&] { return RemoveFile(Flash, test::kRawName); }, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const EditResult R = C.Edit();
    const ImageScan Scan = ScanImage(R.Image);
    ASSERT_TRUE(Scan.Volumes.at(0).Problems.empty()) << Scan.Volumes[0].Problems[0].What;
    if (C.Run) {
      EXPECT_GE(*R.FileOffset, C.Run->first);
      EXPECT_LE(*R.FileOffset + R.FileSize, C.Run->second);
    }
    for (std::size_t I = 0; I < Flash.size(); ++I) {
      if (R.Image[I] != Flash[I]) {
        const bool Free = Flash[I] == 0xFF || (I >= PadAt && I < PadAt + kFileHeaderSize) ||
                          (C.Owns && I >= AAt && I < AEnd);
        ASSERT_TRUE(Free) << "byte 0x" << std::hex << I << " changed";
      }
    }
    // The data stands in pad files that say they hold it.
    std::size_t Data = 0;
    for (const FileInfo &F : Scan.Volumes[0].Files) {
      Data += F.IsPadWithData() ? F.PadDataBytes : 0;
    }
    EXPECT_EQ(Data, 0x140u);
  }
}

// Bytes after the last file that are not erased belong to someone: the volume is not edited, and
// the refusal says why instead of "not enough free space".
TEST(EditorRefuses, DataInFreeSpace) {
  Bytes Flash = MakeFlash({false, true, false});
  Flash[Flash.size() - 100] = 0x12;
  PlaceOptions Second;
  Second.VolumeIndex = 1;
  try {
    InsertFile(Flash, MakeFile(test::RawFile(kNewName, test::Filler(40, 3)), true), Second);
    ADD_FAILURE() << "accepted";
  } catch (const EditError &Error) {
    EXPECT_NE(std::string(Error.what()).find("data in free space"), std::string::npos)
        << Error.what();
  }
}

// The last file's alignment gap may hold a byte of its own, unread while the file stands: taken
// out, the file leaves free space up to the next file boundary, or that byte would be data in
// free space (found by the editor fuzzer).
TEST(EditorRemove, TheLastFileTakesItsAlignmentGapWithIt) {
  Bytes Flash = MakeFlash({false, true, false});
  const ImageScan Before = ScanImage(Flash);
  const FileInfo &Last = Edited(Before).Files.back();
  ASSERT_NE(Last.Size % 8, 0u);
  const std::size_t Gap = Last.Offset + Last.Size;
  Flash[Gap] = 0x24;
  const EditResult R = RemoveFile(Flash, Last.Name);
  ExpectSound(R.Image);
  ASSERT_EQ(R.Written.size(), 1u);
  EXPECT_EQ(R.Written[0].Offset, Last.Offset);
  EXPECT_GT(R.Written[0].Offset + R.Written[0].Size, Gap);
}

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
