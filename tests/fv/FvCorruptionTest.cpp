// The reader on damaged volumes: each case breaks one thing in a sound volume (mending the
// checksums around it where the damage should get past them) and names the one problem the
// reader must report, where, and which files stay reachable.
#include "FvSamples.h"

#include "fv/FvEditor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace quorvel::fv {
namespace {

using test::FixFileDataChecksum;
using test::FixFileHeaderChecksum;
using test::FixVolumeChecksum;
using test::GetU32;
using test::RawFile;
using test::SectionFile;
using test::SetU16;
using test::SetU24;
using test::SetU32;
using test::SetU64;

const EFI_GUID kA = test::kPeimName;
const EFI_GUID kB = test::kFreeformName;
const EFI_GUID kC = test::kRawName;

// Where the parts of the pristine volume stand.
struct Layout {
  std::size_t A = 0, ASize = 0, ARaw = 0, AGuided = 0, AInnerRaw = 0;
  std::size_t B = 0, BSize = 0, C = 0, End = 0;
};

// FFS2, erase polarity, extended header. A: freeform with RAW, GUID_DEFINED{RAW}, UI;
// B: freeform with RAW; C: RAW file.
Bytes Pristine() {
  VolumeSpec V;
  V.ExtendedHeaderName = test::kVolumeName;
  const std::vector<Bytes> Inner = {MakeSection(kSectionRaw, test::Filler(4, 9))};
  const FileSpec A = SectionFile(kA, {MakeSection(kSectionRaw, test::Filler(16, 1)),
                                      MakeGuidDefinedSection(test::kPlainGuided, 0, Inner),
                                      MakeUserInterfaceSection(u"A")});
  const FileSpec B = SectionFile(kB, {MakeSection(kSectionRaw, test::Filler(8, 2))});
  const FileSpec C = RawFile(kC, test::Filler(12, 3));
  V.Files = {MakeFileFor(V, A), MakeFileFor(V, B), MakeFileFor(V, C)};
  return MakeVolume(V);
}

Layout LayoutOf(const Bytes &Image) {
  const auto V = ParseVolume(Image, 0);
  EXPECT_TRUE(V && V->Problems.empty() && V->Files.size() == 3);
  Layout L;
  const FileInfo &A = V->Files[0];
  L.A = A.Offset;
  L.ASize = A.Size;
  L.ARaw = A.Sections.at(0).Offset;
  L.AGuided = A.Sections.at(1).Offset;
  L.AInnerRaw = A.Sections.at(1).Children.at(0).Offset;
  L.B = V->Files[1].Offset;
  L.BSize = V->Files[1].Size;
  L.C = V->Files[2].Offset;
  L.End = V->Length;
  return L;
}

void ResealA(Bytes &B, const Layout &L) {
  FixFileDataChecksum(B, L.A, 24, L.ASize);
}

// What a whole-image scan makes of the damaged header.
enum Header {
  Usable,   // the volume header holds: its files are read
  Damaged,  // a volume of known extent, listed as damaged with the problem, never read into
  NoVolume, // no volume at all; a signature still there is a problem of the scan
};

struct Corruption {
  const char *Name;
  std::function<void(Bytes &, const Layout &)> Mutate;
  Header Kind;
  std::function<std::size_t(const Layout &)> Where; // the problem's offset
  const char *Text;                                 // part of the problem's text
  bool AFound, BFound, CFound;
};

const Corruption kCorruptions[] = {
    {"BadSignature", [](Bytes &B, const Layout &) { B[40] ^= 1; }, NoVolume,
     [](const Layout &) { return std::size_t{40}; }, "signature", false, false, false},
    {"BadVolumeChecksum", [](Bytes &B, const Layout &) { B[44] ^= 1; }, Damaged,
     [](const Layout &) { return std::size_t{50}; }, "checksum", false, false, false},
    {"LengthPastEnd",
     [](Bytes &B, const Layout &L) {
       SetU64(B, 32, L.End + 8);
       FixVolumeChecksum(B);
     },
     NoVolume, [](const Layout &) { return std::size_t{32}; }, "runs past the end", false, false,
     false},
    {"ImageShorterThanHeader", [](Bytes &B, const Layout &) { B.resize(64); }, NoVolume,
     [](const Layout &) { return std::size_t{32}; }, "runs past the end", false, false, false},
    // Another kind of volume: listed, no problem, no files.
    {"UnknownFileSystem",
     [](Bytes &B, const Layout &) {
       B[16] ^= 0x40;
       FixVolumeChecksum(B);
     },
     Usable, nullptr, nullptr, false, false, false},
    {"ExtendedHeaderOutside",
     [](Bytes &B, const Layout &L) {
       SetU16(B, 52, static_cast<std::uint16_t>(L.End - 8));
       FixVolumeChecksum(B);
     },
     Damaged, [](const Layout &) { return std::size_t{52}; }, "outside the volume", false, false,
     false},
    {"BlockMapUnterminated",
     [](Bytes &B, const Layout &) {
       SetU32(B, 64, 1);
       FixVolumeChecksum(B);
     },
     Damaged, [](const Layout &) { return std::size_t{64}; }, "block map", false, false, false},
    // Blocks that do not add up to the volume's length: a problem, the files still read.
    {"BlockMapShort",
     [](Bytes &B, const Layout &L) {
       SetU32(B, 56, 1);
       SetU32(B, 60, static_cast<std::uint32_t>(L.End - 8));
       FixVolumeChecksum(B);
     },
     Usable, [](const Layout &) { return std::size_t{56}; }, "block map adds up to", true, true,
     true},
    {"TruncatedFileHeader",
     [](Bytes &B, const Layout &L) {
       SetU64(B, 32, L.C + 16);
       SetU32(B, 56, 1);
       SetU32(B, 60, static_cast<std::uint32_t>(L.C + 16));
       FixVolumeChecksum(B);
     },
     Usable, [](const Layout &L) { return L.C; }, "truncated file header", true, true, false},
    {"FileSizePastVolumeEnd",
     [](Bytes &B, const Layout &L) {
       SetU24(B, L.B + 20, static_cast<std::uint32_t>(L.End - L.B + 8));
       FixFileHeaderChecksum(B, L.B);
     },
     Usable, [](const Layout &L) { return L.B + 20; }, "runs past the volume end", true, false,
     false},
    {"FileSmallerThanHeader",
     [](Bytes &B, const Layout &L) {
       SetU24(B, L.B + 20, 8);
       FixFileHeaderChecksum(B, L.B);
     },
     Usable, [](const Layout &L) { return L.B + 20; }, "smaller than its 24-byte header", true,
     false, false},
    {"BadFileHeaderChecksum", [](Bytes &B, const Layout &L) { B[L.B + 18] ^= 1; }, Usable,
     [](const Layout &L) { return L.B + 16; }, "header checksum fails", true, false, true},
    {"DeletedFile",
     [](Bytes &B, const Layout &L) { B[L.B + 23] = static_cast<std::uint8_t>(~0x17); }, Usable,
     nullptr, nullptr, true, false, true},
    {"UnknownFileState", [](Bytes &B, const Layout &L) { B[L.B + 23] = 0xBF; }, Usable,
     [](const Layout &L) { return L.B + 23; }, "no known state", true, false, false},
    {"LargeFileInFfs2",
     [](Bytes &B, const Layout &L) {
       B[L.B + 19] |= kFileAttrLargeFile;
       FixFileHeaderChecksum(B, L.B);
     },
     Usable, [](const Layout &L) { return L.B + 19; }, "FFS2", true, false, true},
    {"BadDataChecksum", [](Bytes &B, const Layout &L) { B[L.B + 30] ^= 1; }, Usable,
     [](const Layout &L) { return L.B + 17; }, "data checksum fails", true, false, true},
    {"SectionSizePastFileEnd",
     [](Bytes &B, const Layout &L) {
       SetU24(B, L.ARaw, static_cast<std::uint32_t>(L.ASize));
       ResealA(B, L);
     },
     Usable, [](const Layout &L) { return L.ARaw; }, "runs past the end of its file", true, true,
     true},
    {"ZeroSizeSection",
     [](Bytes &B, const Layout &L) {
       SetU24(B, L.ARaw, 0);
       ResealA(B, L);
     },
     Usable, [](const Layout &L) { return L.ARaw; }, "smaller than its 4-byte header", true, true,
     true},
    {"ExtendedSectionSizeTooSmall",
     [](Bytes &B, const Layout &L) {
       SetU24(B, L.ARaw, kSectionSizeExtended);
       SetU32(B, L.ARaw + 4, 7);
       ResealA(B, L);
     },
     Usable, [](const Layout &L) { return L.ARaw; }, "smaller than its 8-byte header", true, true,
     true},
    {"GuidedDataOffsetOutside",
     [](Bytes &B, const Layout &L) {
       SetU16(B, L.AGuided + 4 + 16, 0xFFF0);
       ResealA(B, L);
     },
     Usable, [](const Layout &L) { return L.AGuided + 4 + 16; }, "data offset", true, true, true},
    {"InnerSectionPastEncapsulation",
     [](Bytes &B, const Layout &L) {
       SetU24(B, L.AInnerRaw, 64);
       ResealA(B, L);
     },
     Usable, [](const Layout &L) { return L.AInnerRaw; }, "runs past the end of its encapsulation",
     true, true, true},
};

class Corrupted : public ::testing::TestWithParam<Corruption> {};

TEST_P(Corrupted, ReportsOneProblemAndKeepsTheRest) {
  const Corruption &C = GetParam();
  Bytes Image = Pristine();
  const Layout L = LayoutOf(Image);
  C.Mutate(Image, L);

  Problem Error;
  const auto V = ParseVolume(Image, 0, &Error);
  ASSERT_EQ(V.has_value(), C.Kind == Usable) << Error.What;
  const ImageScan Scan = ScanImage(Image);
  if (C.Kind != Usable) {
    EXPECT_EQ(Error.Offset, C.Where(L)) << Error.What;
    EXPECT_NE(Error.What.find(C.Text), std::string::npos) << Error.What;
    // A whole-image scan reports the same header: a damaged volume as one, a signature heading
    // no volume as a problem of its own.
    if (C.Kind == Damaged) {
      ASSERT_EQ(Scan.Volumes.size(), 1u);
      EXPECT_EQ(Scan.Volumes[0].Kind, VolumeKind::Damaged);
      EXPECT_EQ(Scan.Volumes[0].Length, L.End);
      EXPECT_TRUE(Scan.Volumes[0].Files.empty());
      ASSERT_EQ(Scan.Volumes[0].Problems.size(), 1u);
      EXPECT_EQ(Scan.Volumes[0].Problems[0].Offset, Error.Offset);
      EXPECT_TRUE(Scan.Problems.empty());
    } else if (Image.size() >= 56 && GetU32(Image, 40) == kFvSignature) {
      EXPECT_TRUE(Scan.Volumes.empty());
      ASSERT_EQ(Scan.Problems.size(), 1u);
      EXPECT_EQ(Scan.Problems[0].Offset, Error.Offset);
    } else {
      EXPECT_TRUE(Scan.Volumes.empty());
      EXPECT_TRUE(Scan.Problems.empty());
    }
    return;
  }
  ASSERT_EQ(Scan.Volumes.size(), 1u);
  EXPECT_EQ(Scan.Volumes[0].Problems.size(), V->Problems.size());
  if (C.Text) {
    ASSERT_EQ(V->Problems.size(), 1u) << V->Problems[0].What;
    EXPECT_EQ(V->Problems[0].Offset, C.Where(L)) << V->Problems[0].What;
    EXPECT_NE(V->Problems[0].What.find(C.Text), std::string::npos) << V->Problems[0].What;
  } else {
    EXPECT_TRUE(V->Problems.empty());
  }
  EXPECT_EQ(FindFile(*V, kA) != nullptr, C.AFound);
  EXPECT_EQ(FindFile(*V, kB) != nullptr, C.BFound);
  EXPECT_EQ(FindFile(*V, kC) != nullptr, C.CFound);
}

INSTANTIATE_TEST_SUITE_P(Cases, Corrupted, ::testing::ValuesIn(kCorruptions),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Volumes whose header or volume-top files do not hold: each is reported where it lies, and an
// edit of that volume is refused with the same words (before, the first was read past its end
// and the others were edited as "no free space").
TEST(HostileVolumes, EachIsReportedAndTheEditorRefusalSaysIt) {
  // FvLength 0x1004 and an extended header of 0xFBC bytes at 0x48: the files would start at
  // 0x1008, past the volume's end.
  Bytes NoRoom(0x2000, 0xFF);
  std::fill(NoRoom.begin(), NoRoom.begin() + 0x48, 0);
  std::memcpy(&NoRoom[16], &kFfs2Guid, 16);
  SetU64(NoRoom, 32, 0x1004);
  SetU32(NoRoom, 40, kFvSignature);
  SetU32(NoRoom, 44, 0x0004FEFF);
  SetU16(NoRoom, 48, 0x48);
  SetU16(NoRoom, 52, 0x48);
  NoRoom[55] = 2;
  SetU32(NoRoom, 56, 1);
  SetU32(NoRoom, 60, 0x1004);
  SetU64(NoRoom, 64, 0);
  std::memcpy(&NoRoom[0x48], &test::kVolumeName, 16);
  SetU32(NoRoom, 0x58, 0xFBC);
  FixVolumeChecksum(NoRoom);

  const FileSpec Top = RawFile(kVolumeTopFileGuid, test::Filler(40, 6));
  auto WithFiles = [](const std::vector<FileSpec> &Files) {
    VolumeSpec V;
    V.Size = 0x2000;
    for (const FileSpec &F : Files) {
      V.Files.push_back(MakeFileFor(V, F));
    }
    return MakeVolume(V);
  };
  const FileSpec A = RawFile(kA, test::Filler(100, 1));
  const Bytes TwoTops = WithFiles({A, Top, Top});
  const Bytes TopFirst = WithFiles({Top, A});

  struct Case {
    const char *Name;
    Bytes Image;
    bool Damaged;
    std::size_t Where;   // the problem's offset
    std::string Problem; // part of its text
    std::string Refusal; // part of the editor's refusal
  };
  const std::size_t Second = 0x108; // after A (124 bytes) and the first one (64)
  const Case Cases[] = {
      {"extended header leaves no room for files", NoRoom, true, 0x58,
       "leaves no room for files: they would start at 0x1008, past the volume's end at 0x1004",
       "leaves no room for files"},
      {"two volume-top files", TwoTops, false, Second,
       "a second volume-top file {1BA0062E-C779-4582-8566-336AE8F78F09} at 0x108 (the first at "
       "0xC8)",
       "the volume-top file at 0xC8 is not the volume's last file"},
      {"volume-top file not last", TopFirst, false, 0x48,
       "the volume-top file at 0x48 is not the volume's last file: a file at 0x88 follows it",
       "the volume-top file at 0x48 is not the volume's last file"},
  };
  const Bytes Input = MakeFile(RawFile(kC, test::Filler(40, 5)), true);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const ImageScan Scan = ScanImage(C.Image);
    ASSERT_EQ(Scan.Volumes.size(), 1u);
    const VolumeInfo &V = Scan.Volumes[0];
    EXPECT_EQ(V.Kind == VolumeKind::Damaged, C.Damaged);
    const auto Found = std::find_if(V.Problems.begin(), V.Problems.end(), [&](const Problem &P) {
      return P.What.find(C.Problem) != std::string::npos;
    });
    if (Found == V.Problems.end()) {
      ADD_FAILURE() << "not reported; " << V.Problems.size() << " problem(s)";
    } else {
      EXPECT_EQ(Found->Offset, C.Where);
    }
    PlaceOptions First;
    First.VolumeIndex = 0;
    try {
      InsertFile(C.Image, Input, First);
      ADD_FAILURE() << "accepted";
    } catch (const EditError &Error) {
      EXPECT_NE(std::string(Error.what()).find(C.Refusal), std::string::npos) << Error.what();
    }
  }
}

// A section walk that stops keeps what came before it and reports the problem on the file.
TEST(CorruptedSections, WalkStopsAtTheBadSectionAndKeepsTheEarlierOnes) {
  Bytes Image = Pristine();
  const Layout L = LayoutOf(Image);
  SetU24(Image, L.AGuided, 0); // second section of A
  ResealA(Image, L);
  const auto V = ParseVolume(Image, 0);
  ASSERT_TRUE(V);
  const FileInfo *A = FindFile(*V, kA);
  ASSERT_NE(A, nullptr);
  ASSERT_EQ(A->Sections.size(), 1u);
  EXPECT_EQ(A->Sections[0].Offset, L.ARaw);
  ASSERT_EQ(A->Problems.size(), 1u);
  EXPECT_EQ(A->Problems[0].Offset, L.AGuided);
  EXPECT_EQ(FindSection(*A, kSectionUserInterface), nullptr);
  EXPECT_FALSE(A->UserInterfaceName);
}

// Encapsulations are read through to a fixed depth; deeper ones are reported, not followed.
TEST(CorruptedSections, NestingIsBounded) {
  for (std::size_t Depth : {kMaxEncapsulationDepth, kMaxEncapsulationDepth + 1}) {
    SCOPED_TRACE(Depth);
    Bytes Section = MakeUserInterfaceSection(u"deep");
    for (std::size_t I = 0; I < Depth; ++I) {
      const std::vector<Bytes> Inner = {Section};
      Section = I % 2 ? MakeCompressionSectionUncompressed(Inner)
                      : MakeGuidDefinedSection(test::kPlainGuided, 0, Inner);
    }
    VolumeSpec Plan;
    Plan.Files = {MakeFileFor(Plan, SectionFile(kA, {Section}))};
    const auto V = ParseVolume(MakeVolume(Plan), 0);
    ASSERT_TRUE(V);
    const FileInfo *F = FindFile(*V, kA);
    ASSERT_NE(F, nullptr);
    if (Depth == kMaxEncapsulationDepth) {
      EXPECT_TRUE(V->Problems.empty());
      EXPECT_EQ(F->UserInterfaceName, "deep");
    } else {
      ASSERT_EQ(V->Problems.size(), 1u);
      EXPECT_NE(V->Problems[0].What.find("nested"), std::string::npos);
      EXPECT_FALSE(F->UserInterfaceName);
    }
  }
}

// An uncompressed COMPRESSION section whose length field disagrees with its contents is not
// read through: the contents' extent would be a guess.
TEST(CorruptedSections, CompressionLengthMustMatch) {
  const std::vector<Bytes> Inner = {MakeUserInterfaceSection(u"x")};
  Bytes Section = MakeCompressionSectionUncompressed(Inner);
  SetU32(Section, 4, static_cast<std::uint32_t>(Section.size())); // too long by 9
  VolumeSpec Plan;
  Plan.Files = {MakeFileFor(Plan, SectionFile(kA, {Section}))};
  const auto V = ParseVolume(MakeVolume(Plan), 0);
  ASSERT_TRUE(V);
  ASSERT_EQ(V->Problems.size(), 1u);
  EXPECT_NE(V->Problems[0].What.find("uncompressed length"), std::string::npos);
  ASSERT_NE(FindFile(*V, kA), nullptr);
  EXPECT_TRUE(FindFile(*V, kA)->Sections.at(0).Children.empty());
}

// A header under construction or given up cannot be trusted for its size: the walk steps over
// the header alone and goes on from the next 8-byte boundary.
TEST(CorruptedFiles, UnfinishedHeaderIsSteppedOver) {
  for (std::uint8_t State : {std::uint8_t{kStateHeaderConstruction},
                             std::uint8_t{kStateHeaderConstruction | kStateHeaderValid |
                                          kStateDataValid | kStateHeaderInvalid}}) {
    VolumeSpec Plan;
    FileSpec Unfinished = RawFile(kA, Bytes{});
    Unfinished.State = State;
    Plan.Files = {MakeFileFor(Plan, Unfinished), MakeFileFor(Plan, RawFile(kC, Bytes(3, 1)))};
    const auto V = ParseVolume(MakeVolume(Plan), 0);
    ASSERT_TRUE(V);
    EXPECT_TRUE(V->Problems.empty());
    ASSERT_EQ(V->Files.size(), 2u);
    EXPECT_FALSE(V->Files[0].Live);
    EXPECT_EQ(FindFile(*V, kA), nullptr);
    EXPECT_NE(FindFile(*V, kC), nullptr);
  }
}

} // namespace
} // namespace quorvel::fv
