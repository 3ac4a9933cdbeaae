// Encapsulations the reader opens, and the bounds it keeps while doing so: LZMA sections are
// decompressed only when they declare at most kMaxDecompressedSize and yield exactly what they
// declare, CRC32 sections have their CRC checked, anything else that needs processing stays
// opaque; decompressed contents are listed but never found by a section search in flash.
#include "FvSamples.h"
#include "tests/support/LzmaStream.h"

#include "fv/FvEditor.h"

#include <gtest/gtest.h>

namespace quorvel::fv {
namespace {

const EFI_GUID kUnknownProcessing = ParseGuid("0F0E0D0C-0B0A-4909-8807-060504030201");

Bytes Lzma(const Bytes &Data, std::uint64_t Declared) {
  return quorvel::test::LzmaAlone(Data, Declared);
}

// A GUID-defined section: the GUID, DataOffset, Attributes, Extra bytes, then Data.
Bytes Guided(const EFI_GUID &Guid, std::uint16_t Attributes, const Bytes &Extra,
             const Bytes &Data) {
  Bytes Body(20 + Extra.size());
  std::memcpy(Body.data(), &Guid, 16);
  test::SetU16(Body, 16, static_cast<std::uint16_t>(24 + Extra.size()));
  test::SetU16(Body, 18, Attributes);
  std::copy(Extra.begin(), Extra.end(), Body.begin() + 20);
  Body.insert(Body.end(), Data.begin(), Data.end());
  return MakeSection(kSectionGuidDefined, Body);
}

Bytes Crc(std::uint32_t Value) {
  Bytes B(4);
  test::SetU32(B, 0, Value);
  return B;
}

struct Case {
  const char *Name;
  Bytes Section;
  Opening Opened;
  const char *Problem; // part of the one problem's text, or null
  bool InnerFound;     // the inner RAW section is listed under it
};

TEST(Encapsulation, OpensWhatItCanAndBoundsWhatItDecompresses) {
  const Bytes Inner = MakeSection(kSectionRaw, Bytes(3000, 0x41));
  const Bytes Stream = Lzma(Inner, Inner.size());
  Bytes Damaged = Stream;
  for (std::size_t I = 20; I < Damaged.size(); ++I) {
    Damaged[I] ^= 0x5A;
  }
  std::uint32_t Value = 0xFFFFFFFFu;
  for (const std::uint8_t Byte : Inner) {
    Value ^= Byte;
    for (int K = 0; K < 8; ++K) {
      Value = (Value >> 1) ^ (0xEDB88320u & (0u - (Value & 1)));
    }
  }
  const std::uint32_t InnerCrc = ~Value;
  const Bytes Unsized = Lzma(Inner, ~std::uint64_t{0});
  Bytes TypeOne = {0, 0, 0, 0, 1};
  TypeOne.insert(TypeOne.end(), Inner.begin(), Inner.end());
  const Case Cases[] = {
      {"Lzma", Guided(kLzmaSectionGuid, 1, {}, Stream), Opening::Decompressed, nullptr, true},
      {"LzmaAboveTheLimit", Guided(kLzmaSectionGuid, 1, {}, Lzma(Inner, kMaxDecompressedSize + 1)),
       Opening::Opaque, "above the limit", false},
      {"LzmaDeclaresMoreThanItYields",
       Guided(kLzmaSectionGuid, 1, {}, Lzma(Inner, Inner.size() + 100)), Opening::Opaque,
       "bytes it declares", false},
      {"LzmaDamaged", Guided(kLzmaSectionGuid, 1, {}, Damaged), Opening::Opaque, "LZMA", false},
      // Declaring less than the stream holds: the stream runs past its size.
      {"LzmaRunsPastItsSize", Guided(kLzmaSectionGuid, 1, {}, Lzma(Inner, Inner.size() - 8)),
       Opening::Opaque, "runs past the 0xBB4 bytes it declares", false},
      // The size "unknown": decoded up to its end marker, within the same bounds.
      {"LzmaSizeUnknown", Guided(kLzmaSectionGuid, 1, {}, Lzma(Inner, ~std::uint64_t{0})),
       Opening::Decompressed, nullptr, true},
      {"LzmaSizeUnknownCutShort",
       Guided(kLzmaSectionGuid, 1, {}, Bytes(Unsized.begin(), Unsized.end() - 6)), Opening::Opaque,
       "without its end marker", false},
      {"Crc32", Guided(kCrc32SectionGuid, 2, Crc(InnerCrc), Inner), Opening::ReadThrough, nullptr,
       true},
      {"Crc32Wrong", Guided(kCrc32SectionGuid, 2, Crc(InnerCrc ^ 1), Inner), Opening::ReadThrough,
       "CRC32", true},
      {"UnknownProcessing", Guided(kUnknownProcessing, 1, {}, Inner), Opening::Opaque, nullptr,
       false},
      {"StandardCompression", MakeSection(kSectionCompression, TypeOne), Opening::Opaque, nullptr,
       false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    VolumeSpec V;
    V.Files = {MakeFileFor(V, test::SectionFile(test::kFreeformName, {C.Section}))};
    const auto Volume = ParseVolume(MakeVolume(V), 0);
    ASSERT_TRUE(Volume);
    const FileInfo &File = Volume->Files.at(0);
    ASSERT_EQ(File.Sections.size(), 1u);
    const SectionInfo &S = File.Sections[0];
    EXPECT_EQ(S.Opened, C.Opened) << S.Note;
    EXPECT_FALSE(S.Note.empty());
    if (C.Problem) {
      ASSERT_EQ(File.Problems.size(), 1u);
      EXPECT_NE(File.Problems[0].What.find(C.Problem), std::string::npos) << File.Problems[0].What;
    } else {
      EXPECT_TRUE(File.Problems.empty()) << File.Problems[0].What;
    }
    ASSERT_EQ(S.Children.size(), C.InnerFound ? 1u : 0u);
    if (C.InnerFound) {
      EXPECT_EQ(S.Children[0].Type, kSectionRaw);
      EXPECT_EQ(S.Children[0].Size, Inner.size());
      // Decompressed sections count from their own bytes and are not found in flash.
      EXPECT_EQ(S.Decompressed != nullptr, C.Opened == Opening::Decompressed);
      EXPECT_EQ(FindSection(File, kSectionRaw) != nullptr, C.Opened == Opening::ReadThrough);
    }
  }
}

// One image decompresses at most kMaxDecompressedSize plus twice its own size: sections past
// that budget stay closed, saying why, however small they are in the image.
TEST(Encapsulation, DecompressionStopsAtTheImagesBudget) {
  const Bytes Zeros = MakeSection(kSectionRaw, Bytes(30u << 20, 0));
  const Bytes Section = Guided(kLzmaSectionGuid, 1, {}, Lzma(Zeros, Zeros.size()));
  VolumeSpec V;
  V.Files = {MakeFileFor(V, test::SectionFile(test::kFreeformName, {Section, Section, Section}))};
  const Bytes Image = MakeVolume(V);
  ASSERT_LT(Image.size(), 1u << 20);
  const ImageScan Scan = ScanImage(Image);
  ASSERT_EQ(Scan.Volumes.size(), 1u);
  const FileInfo &File = Scan.Volumes[0].Files.at(0);
  ASSERT_EQ(File.Sections.size(), 3u);
  EXPECT_EQ(File.Sections[0].Opened, Opening::Decompressed);
  EXPECT_EQ(File.Sections[1].Opened, Opening::Decompressed);
  EXPECT_EQ(File.Sections[2].Opened, Opening::Opaque);
  ASSERT_EQ(File.Problems.size(), 1u);
  EXPECT_NE(File.Problems[0].What.find("decompression budget"), std::string::npos)
      << File.Problems[0].What;
}

// An edit that would take the image past that budget is refused saying what the edit lacks.
TEST(Encapsulation, AnEditPastTheImagesBudgetSaysSo) {
  const Bytes Zeros = MakeSection(kSectionRaw, Bytes(40u << 20, 0));
  const Bytes Section = Guided(kLzmaSectionGuid, 1, {}, Lzma(Zeros, Zeros.size()));
  VolumeSpec V;
  V.Size = 0x10000;
  V.Files = {MakeFileFor(V, test::SectionFile(test::kFreeformName, {Section}))};
  const Bytes Image = MakeVolume(V);
  const Bytes Input = MakeFile(test::SectionFile(test::kNestedName, {Section}), true);
  try {
    (void)InsertFile(Image, Input, {});
    ADD_FAILURE() << "accepted";
  } catch (const EditError &Error) {
    EXPECT_NE(std::string(Error.what()).find("more compressed data than the image may decompress"),
              std::string::npos)
        << Error.what();
  }
}

} // namespace
} // namespace quorvel::fv
