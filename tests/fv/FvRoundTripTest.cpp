// Writer -> reader: every kind of volume, file and section the writer builds is read back with
// its layout (alignment, offsets, states, checksums, erased gaps) and its contents.
#include "FvSamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <tuple>

namespace quorvel::fv {
namespace {

using test::GetU32;
using test::RawFile;
using test::SampleOptions;

// Size counts from Offset and takes in the header, so the data runs from DataOffset to Offset +
// Size: a section at 96 with size 6 and data at 100 yields 2 bytes. The offsets must count from
// the start of Image, which rules out sections inside decompressed contents. The result borrows
// Image, so the image must outlive it.
std::span<const std::uint8_t> DataOf(const Bytes &Image, const SectionInfo &S) {
  return std::span<const std::uint8_t>(Image).subspan(S.DataOffset,
                                                      S.Offset + S.Size - S.DataOffset);
}

// With both ends given, std::equal also compares the lengths, so a mere prefix does not match.
bool SameBytes(std::span<const std::uint8_t> A, std::span<const std::uint8_t> B) {
  return std::equal(A.begin(), A.end(), B.begin(), B.end());
}

// Lists one level only. Children are left out, so the tests can check the nesting level by level.
std::vector<std::uint8_t> TypesOf(const std::vector<SectionInfo> &Sections) {
  std::vector<std::uint8_t> Types;
  for (const SectionInfo &S : Sections) {
    Types.push_back(S.Type);
  }
  return Types;
}

// The three flags are Ffs3, ErasePolarity and ExtendedHeader, in that order. Options() fills
// SampleOptions by position and the name generator below reads the same indices; as all three are
// bool, a swapped pair would still compile.
class RoundTrip : public ::testing::TestWithParam<std::tuple<bool, bool, bool>> {
protected:
  SampleOptions Options() const {
    return {std::get<0>(GetParam()), std::get<1>(GetParam()), std::get<2>(GetParam())};
  }
};

TEST_P(RoundTrip, ReadsBackEveryFileAndSection) {
  const SampleOptions O = Options();
  const VolumeSpec Plan = test::SampleSpec(O);
  const Bytes Image = MakeVolume(Plan);
  const std::uint8_t Erased = O.ErasePolarity ? 0xFF : 0x00;
  ASSERT_EQ(Image.size() % Plan.BlockSize, 0u);

  const ImageScan Scan = ScanImage(Image);
  EXPECT_TRUE(Scan.Problems.empty());
  ASSERT_EQ(Scan.Volumes.size(), 1u);
  const VolumeInfo &V = Scan.Volumes[0];
  // Reports each problem with its offset and text, which a bare check for an empty list would
  // hide.
  for (const Problem &P : V.Problems) {
    ADD_FAILURE() << "problem at " << P.Offset << ": " << P.What;
  }
  EXPECT_EQ(V.Offset, 0u);
  EXPECT_EQ(V.Length, Image.size());
  // 56 fixed bytes plus two 8-byte block map entries, one for the blocks and one that ends the
  // map.
  EXPECT_EQ(V.HeaderLength, 72u);
  EXPECT_EQ(V.Ffs3, O.Ffs3);
  EXPECT_EQ(V.ErasePolarity, O.ErasePolarity);
  EXPECT_EQ((V.Attributes & kAttrErasePolarity) != 0, O.ErasePolarity);
  EXPECT_TRUE(V.Attributes & kAttrMemoryMapped);
  EXPECT_EQ(V.Name.has_value(), O.ExtendedHeader);
  if (V.Name) {
    EXPECT_EQ(GuidToString(*V.Name), GuidToString(test::kVolumeName));
  }
  // The extended header adds a 16-byte GUID and a 4-byte size: 72 + 20 = 92, rounded up to 96 so
  // that the first file starts on an 8-byte boundary.
  EXPECT_EQ(V.FilesOffset, O.ExtendedHeader ? 96u : 72u);

  // Files: on 8-byte boundaries, byte for byte as built, erased bytes in every gap and after.
  ASSERT_EQ(V.Files.size(), Plan.Files.size());
  // Where the next file must start, worked out from the sizes seen so far rather than from the
  // reader's next offset, so a skipped or shifted file shows up at once.
  std::size_t Expected = V.FilesOffset;
  for (std::size_t I = 0; I < V.Files.size(); ++I) {
    const FileInfo &F = V.Files[I];
    SCOPED_TRACE(GuidToString(F.Name));
    EXPECT_EQ(F.Offset, Expected);
    EXPECT_EQ(F.Offset % 8, 0u);
    EXPECT_EQ(F.Size, Plan.Files[I].size());
    EXPECT_TRUE(SameBytes(std::span(Image).subspan(F.Offset, F.Size), Plan.Files[I]));
    EXPECT_TRUE(F.Live);
    EXPECT_TRUE(F.HeaderChecksumOk);
    EXPECT_TRUE(F.DataChecksumOk);
    EXPECT_EQ(F.StateBits, kStateHeaderConstruction | kStateHeaderValid | kStateDataValid);
    // State is the byte as stored, StateBits the meaning after polarity is undone: 0x07 is kept as
    // 0xF8 when erased bits are ones.
    EXPECT_EQ(F.State, O.ErasePolarity ? 0xF8 : 0x07);
    EXPECT_TRUE(F.Problems.empty());
    // Compares addresses: the search must return the entry inside V.Files, and an earlier file of
    // the same name would make this fail.
    EXPECT_EQ(FindFile(V, F.Name), &F);
    const std::size_t End = F.Offset + F.Size;
    // Rounds up to 8: a file ending at 101 puts the next at 104 and leaves gap bytes 101 to 103.
    // The min below keeps the loop inside the image.
    Expected = (End + 7) / 8 * 8;
    for (std::size_t Gap = End; Gap < std::min(Expected, Image.size()); ++Gap) {
      EXPECT_EQ(Image[Gap], Erased) << "gap byte at " << Gap;
    }
  }
  // After the loop Expected is the first byte past the last file and its padding, so this covers
  // the free space up to the end of the volume.
  EXPECT_TRUE(std::all_of(Image.begin() + static_cast<std::ptrdiff_t>(Expected), Image.end(),
                          [Erased](std::uint8_t B) { return B == Erased; }));

  // PEIM: depex TRUE/END, the PE32 image, the UI name; the search yields the data past the header.
  const FileInfo *Peim = FindFile(V, test::kPeimName);
  ASSERT_NE(Peim, nullptr);
  EXPECT_EQ(Peim->Type, kFileTypePeim);
  EXPECT_EQ(Peim->HeaderSize, 24u);
  EXPECT_EQ(TypesOf(Peim->Sections),
            (std::vector<std::uint8_t>{kSectionPeiDepex, kSectionPe32, kSectionUserInterface}));
  for (const SectionInfo &S : Peim->Sections) {
    // Sections align to 4 bytes counted from the end of the file header, not from the start of the
    // image.
    EXPECT_EQ((S.Offset - (Peim->Offset + Peim->HeaderSize)) % 4, 0u);
    EXPECT_EQ(S.HeaderSize, 4u);
  }
  const SectionInfo *Depex = FindSection(*Peim, kSectionPeiDepex);
  ASSERT_NE(Depex, nullptr);
  EXPECT_EQ(Depex->DataOffset, Depex->Offset + 4);
  EXPECT_TRUE(SameBytes(DataOf(Image, *Depex), std::vector<std::uint8_t>{kDepexTrue, kDepexEnd}));
  const SectionInfo *Pe32 = FindSection(*Peim, kSectionPe32);
  ASSERT_NE(Pe32, nullptr);
  EXPECT_TRUE(SameBytes(DataOf(Image, *Pe32), test::MinimalPe32()));
  EXPECT_EQ(Peim->UserInterfaceName, "QuorvelPei");

  // Freeform sub-type GUID section: the GUID opens the data.
  const FileInfo *Freeform = FindFile(V, test::kFreeformName);
  ASSERT_NE(Freeform, nullptr);
  const SectionInfo *Sub = FindSection(*Freeform, kSectionFreeformSubtypeGuid);
  ASSERT_NE(Sub, nullptr);
  // Header, GUID and data make 57 bytes. The size is the exact one, without the padding that
  // brings a following section to a 4-byte boundary.
  ASSERT_EQ(Sub->Size, 4u + 16u + 37u);
  EXPECT_EQ(GetU32(Image, Sub->DataOffset), test::kSubType.Data1);
  EXPECT_TRUE(SameBytes(DataOf(Image, *Sub).subspan(16), test::Filler(37, 1)));
  EXPECT_FALSE(Freeform->UserInterfaceName);

  // RAW file: plain data, no sections, checksum byte 0xAA.
  const FileInfo *Raw = FindFile(V, test::kRawName);
  ASSERT_NE(Raw, nullptr);
  EXPECT_TRUE(Raw->Sections.empty());
  // With this attribute clear no checksum is computed over the data, and the field holds a fixed
  // value instead.
  EXPECT_EQ(Raw->Attributes & kFileAttrChecksum, 0);
  EXPECT_EQ(Image[Raw->Offset + kFileChecksumOffset], kFileChecksumNone);

  // Encapsulations: the plain GUID_DEFINED and the uncompressed COMPRESSION are read through in
  // order, the one that needs processing is not.
  const FileInfo *Nested = FindFile(V, test::kNestedName);
  ASSERT_NE(Nested, nullptr);
  ASSERT_EQ(TypesOf(Nested->Sections),
            (std::vector<std::uint8_t>{kSectionGuidDefined, kSectionGuidDefined}));
  const SectionInfo &Plain = Nested->Sections[0];
  EXPECT_EQ(TypesOf(Plain.Children), (std::vector<std::uint8_t>{kSectionCompression, kSectionRaw}));
  // The contents start after the 4-byte section header, the 16-byte GUID and two 16-bit fields,
  // DataOffset and Attributes.
  EXPECT_EQ(Plain.Children[0].Offset, Plain.Offset + 24);
  EXPECT_EQ(TypesOf(Plain.Children[0].Children),
            (std::vector<std::uint8_t>{kSectionUserInterface, kSectionRaw}));
  // 4 bytes of section header, 4 of uncompressed length and 1 of compression type. As 9 is no
  // multiple of 4, the inner sections align to the start of these contents, not to the file.
  EXPECT_EQ(Plain.Children[0].Children[0].Offset, Plain.Children[0].Offset + 9);
  EXPECT_TRUE(Nested->Sections[1].Children.empty());
  // The name sits two levels down, inside the COMPRESSION section, and still becomes the name of
  // the file.
  EXPECT_EQ(Nested->UserInterfaceName, test::kNestedUiNameUtf8);
  // RAW sections occur at two depths under Plain, so the contents tell which of them the search
  // meets first.
  const SectionInfo *FirstRaw = FindSection(*Nested, kSectionRaw);
  ASSERT_NE(FirstRaw, nullptr);
  EXPECT_TRUE(SameBytes(DataOf(Image, *FirstRaw), test::Filler(13, 3)));
  // An encapsulation can itself be the result of a search, not just what it holds.
  EXPECT_EQ(FindSection(*Nested, kSectionCompression), &Plain.Children[0]);
  EXPECT_EQ(FindSection(*Nested, kSectionPe32), nullptr);

  // The plan has these two files only for FFS3, the file system that takes large files.
  if (O.Ffs3) {
    const FileInfo *Extended = FindFile(V, test::kExtendedName);
    ASSERT_NE(Extended, nullptr);
    ASSERT_EQ(Extended->Sections.size(), 1u);
    EXPECT_EQ(Extended->Sections[0].HeaderSize, 8u);
    // 30 bytes would fit the 3-byte size, so this shows that the 8-byte header is also read on
    // small sections.
    EXPECT_EQ(Extended->Sections[0].Size, 8u + 22u);
    EXPECT_TRUE(SameBytes(DataOf(Image, Extended->Sections[0]), test::Filler(22, 6)));
    const FileInfo *Large = FindFile(V, test::kLargeName);
    ASSERT_NE(Large, nullptr);
    // The usual 24 bytes plus a 64-bit size.
    EXPECT_EQ(Large->HeaderSize, 32u);
    EXPECT_EQ(Large->Attributes & kFileAttrLargeFile, kFileAttrLargeFile);
    ASSERT_EQ(Large->Sections.size(), 1u);
    EXPECT_EQ(Large->Sections[0].Offset, Large->Offset + 32);
  }
}

// Combines to eight cases. Each flag changes the generated name, which keeps the names unique as
// GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Volumes, RoundTrip,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(),
                                            ::testing::Bool()),
                         [](const auto &Info) {
                           return std::string(std::get<0>(Info.param) ? "Ffs3" : "Ffs2") +
                                  (std::get<1>(Info.param) ? "Erased1" : "Erased0") +
                                  (std::get<2>(Info.param) ? "ExtHeader" : "");
                         });

// A section of 0xFFFFFF bytes or more takes the 8-byte header; the 3-byte size tops out at
// 0xFFFFFE. A file over 16 MiB needs the large header, which only FFS3 takes.
TEST(LargeContent, ExtendedSectionsAndLargeFilesAtTheirLimits) {
  // 0xFFFFFA data bytes and the 4-byte header give the largest size the short form can hold.
  const Bytes Fits = MakeSection(kSectionRaw, Bytes(0xFFFFFE - 4, 0x11));
  EXPECT_EQ(Fits.size(), 0xFFFFFEu);
  EXPECT_EQ(Fits[0] | Fits[1] << 8 | Fits[2] << 16, 0xFFFFFE);

  FileSpec Plan;
  Plan.Name = test::kLargeName;
  // One byte more would make the short form 0xFFFFFF, the value that marks an extended size. The
  // section therefore grows by four header bytes to 0x1000003, and its real size is in the 32 bits
  // at offset 4.
  Plan.Sections = {MakeSection(kSectionRaw, Bytes(0xFFFFFF - 4, 0x22))};
  const Bytes &Section = Plan.Sections[0];
  ASSERT_EQ(Section.size(), 0xFFFFFFu + 4u);
  EXPECT_EQ(Section[0] | Section[1] << 8 | Section[2] << 16, 0xFFFFFF);
  EXPECT_EQ(GetU32(Section, 4), Section.size());

  // The section and a 24-byte file header exceed the 3-byte file size, and Large is not yet set.
  EXPECT_THROW(MakeFile(Plan), std::invalid_argument);
  Plan.Large = true;
  VolumeSpec V;
  V.FileSystem = kFfs2Guid;
  V.Files = {MakeFileFor(V, Plan)};
  // The file itself was built without complaint; the volume refuses it. The same bytes are
  // accepted below once FileSystem is FFS3.
  EXPECT_THROW(MakeVolume(V), std::invalid_argument);
  V.FileSystem = kFfs3Guid;
  V.Files.push_back(MakeFileFor(V, RawFile(test::kRawName, Bytes{1, 2, 3})));
  const Bytes Image = MakeVolume(V);

  const auto Volume = ParseVolume(Image, 0);
  ASSERT_TRUE(Volume);
  EXPECT_TRUE(Volume->Problems.empty());
  const FileInfo *Large = FindFile(*Volume, test::kLargeName);
  ASSERT_NE(Large, nullptr);
  EXPECT_EQ(Large->HeaderSize, 32u);
  EXPECT_EQ(Large->Size, 32u + Section.size());
  ASSERT_EQ(Large->Sections.size(), 1u);
  EXPECT_EQ(Large->Sections[0].HeaderSize, 8u);
  EXPECT_EQ(Large->Sections[0].Size, Section.size());
  EXPECT_EQ(Large->Sections[0].DataOffset, Large->Offset + 32 + 8);
  // The file after it is found past the large one.
  ASSERT_NE(FindFile(*Volume, test::kRawName), nullptr);
  EXPECT_EQ(FindFile(*Volume, test::kRawName)->Offset, (Large->Offset + Large->Size + 7) / 8 * 8);
}

// One VolumeSpec is changed step by step. Each step first removes the cause of the previous
// refusal, so that a throw can come only from the fault named in its message.
TEST(Writer, RefusesWhatTheFormatCannotHold) {
  VolumeSpec V;
  V.Size = 0x1000;
  V.Files = {MakeFileFor(V, RawFile(test::kRawName, Bytes(0x1000, 0)))};
  EXPECT_THROW(MakeVolume(V), std::invalid_argument) << "files larger than the volume";
  V.Files.clear();
  V.Size = 0x1800;
  EXPECT_THROW(MakeVolume(V), std::invalid_argument) << "not a whole number of blocks";
  V.Size = 0;
  V.BlockSize = 0;
  EXPECT_THROW(MakeVolume(V), std::invalid_argument) << "no block size";
  V.BlockSize = 0x1000;
  // Raw bytes placed directly in the list, as MakeFileFor would always add a header of at least 24
  // bytes.
  V.Files = {Bytes(10, 0)};
  EXPECT_THROW(MakeVolume(V), std::invalid_argument) << "a file shorter than its header";

  // A volume exactly filled by its files: no free space, still whole.
  VolumeSpec Full;
  // 72 bytes of volume header, 24 of file header and 16 of data make 112, or 14 blocks of 8. The
  // end is also a multiple of 8, so not even padding follows the file.
  Full.BlockSize = 8;
  Full.Size = 72 + 24 + 16;
  Full.Files = {MakeFileFor(Full, RawFile(test::kRawName, Bytes(16, 0x5A)))};
  const Bytes Image = MakeVolume(Full);
  const auto Volume = ParseVolume(Image, 0);
  ASSERT_TRUE(Volume);
  EXPECT_TRUE(Volume->Problems.empty());
  EXPECT_NE(FindFile(*Volume, test::kRawName), nullptr);
}

TEST(Guids, RegistryTextAndMemoryLayout) {
  const EFI_GUID G = ParseGuid("{609F29FE-8FA7-4C77-A6F8-186F7E74E803}");
  // The first three fields are stored little-endian, the last eight bytes in the order they are
  // written.
  const std::uint8_t Stored[16] = {0xFE, 0x29, 0x9F, 0x60, 0xA7, 0x8F, 0x77, 0x4C,
                                   0xA6, 0xF8, 0x18, 0x6F, 0x7E, 0x74, 0xE8, 0x03};
  EXPECT_EQ(std::memcmp(&G, Stored, 16), 0);
  EXPECT_EQ(GuidToString(G), "609F29FE-8FA7-4C77-A6F8-186F7E74E803");
  EXPECT_EQ(GuidToString(ParseGuid("609f29fe-8fa7-4c77-a6f8-186f7e74e803")),
            "609F29FE-8FA7-4C77-A6F8-186F7E74E803");
  // Among these are one digit too few, one too many, a wrong separator, a non-hex digit, a brace
  // left open and the wrong kind of bracket.
  for (const char *Bad :
       {"", "609F29FE-8FA7-4C77-A6F8-186F7E74E80", "609F29FE-8FA7-4C77-A6F8-186F7E74E8033",
        "609F29FE+8FA7-4C77-A6F8-186F7E74E803", "609F29FE-8FA7-4C77-A6F8-186F7E74E80G",
        "{609F29FE-8FA7-4C77-A6F8-186F7E74E803", "(609F29FE-8FA7-4C77-A6F8-186F7E74E803)"}) {
    EXPECT_THROW(ParseGuid(Bad), std::invalid_argument) << Bad;
  }
}

// Under erase polarity the stored state is the complement; the highest set bit decides.
TEST(States, HighestBitDecidesUnderBothPolarities) {
  // State holds the logical bits, before any complement. A file marked for update still counts as
  // live, while one whose data was never marked valid does not.
  struct Case {
    std::uint8_t State;
    bool Live;
  } const Cases[] = {
      {kStateHeaderConstruction | kStateHeaderValid | kStateDataValid, true},
      {kStateHeaderConstruction | kStateHeaderValid | kStateDataValid | kStateMarkedForUpdate,
       true},
      {kStateHeaderConstruction | kStateHeaderValid, false},
      {kStateHeaderConstruction | kStateHeaderValid | kStateDataValid | kStateDeleted, false},
      {kStateHeaderConstruction | kStateHeaderValid | kStateDataValid | kStateMarkedForUpdate |
           kStateDeleted,
       false},
  };
  for (bool Polarity : {true, false}) {
    for (const Case &C : Cases) {
      // The cast makes the state print as a number; a std::uint8_t would print as a character.
      SCOPED_TRACE(testing::Message() << "state " << int(C.State) << " polarity " << Polarity);
      VolumeSpec V;
      // Must be set before MakeFileFor, which takes V because the bytes of a file already hold its
      // state in stored form.
      V.ErasePolarity = Polarity;
      FileSpec First = RawFile(test::kRawName, Bytes(5, 1));
      First.State = C.State;
      // The second file is live in every case and shows that the reader steps over a dead file to
      // reach the next.
      V.Files = {MakeFileFor(V, First), MakeFileFor(V, RawFile(test::kPeimName, Bytes(3, 2)))};
      const auto Volume = ParseVolume(MakeVolume(V), 0);
      ASSERT_TRUE(Volume);
      EXPECT_TRUE(Volume->Problems.empty());
      ASSERT_EQ(Volume->Files.size(), 2u);
      EXPECT_EQ(Volume->Files[0].StateBits, C.State);
      EXPECT_EQ(Volume->Files[0].Live, C.Live);
      // A dead file stays listed in Files and is no problem, but a search by name passes over it.
      EXPECT_EQ(FindFile(*Volume, test::kRawName) != nullptr, C.Live);
      EXPECT_NE(FindFile(*Volume, test::kPeimName), nullptr);
    }
  }
}

} // namespace
} // namespace quorvel::fv
