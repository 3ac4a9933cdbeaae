// Sample volumes for the fv tests: one file of each kind the writer builds, and the little-endian
// patch helpers the corruption cases use to break one field and mend the checksums around it.
#pragma once

#include "fv/FvReader.h"
#include "fv/FvWriter.h"

#include <cstring>

namespace quorvel::fv::test {

inline const EFI_GUID kPeimName = ParseGuid("863C0404-45CB-428A-85F2-FC550C8BD732");
inline const EFI_GUID kFreeformName = ParseGuid("D45F6C15-A525-4F32-9191-676FA086918B");
inline const EFI_GUID kSubType = ParseGuid("0B3E51A2-6C4D-4E8F-9A0B-1C2D3E4F5061");
inline const EFI_GUID kRawName = ParseGuid("3FD1D3A2-99F7-420B-BC69-8BB1D492A332");
inline const EFI_GUID kNestedName = ParseGuid("6A2B9C1D-3E4F-4A5B-8C7D-9E0F1A2B3C4D");
inline const EFI_GUID kPlainGuided = ParseGuid("5E1A7B2C-0F3D-4B6A-9C8E-1D2F3A4B5C6E");
inline const EFI_GUID kOpaqueGuided = ParseGuid("5E1A7B2C-0F3D-4B6A-9C8E-1D2F3A4B5C6D");
inline const EFI_GUID kExtendedName = ParseGuid("71C2D3E4-F5A6-4B7C-8D9E-0F1A2B3C4D5E");
inline const EFI_GUID kLargeName = ParseGuid("82D3E4F5-A6B7-4C8D-9EAF-1A2B3C4D5E6F");
inline const EFI_GUID kVolumeName = ParseGuid("11111111-2222-4333-8444-555566667777");

inline constexpr char16_t kNestedUiName[] = u"Ne\u00fcst \u2713 \U0001F600";
inline constexpr char kNestedUiNameUtf8[] = "Ne\xc3\xbcst \xe2\x9c\x93 \xf0\x9f\x98\x80";

// A PE32+ header with no sections: enough for an image parser to accept the PE32 section.
inline Bytes MinimalPe32() {
  Bytes B(0x40 + 4 + 20 + 240, 0);
  B[0] = 'M';
  B[1] = 'Z';
  B[0x3C] = 0x40; // e_lfanew
  B[0x40] = 'P';
  B[0x41] = 'E';
  const std::size_t Coff = 0x44;
  B[Coff] = 0x64; // machine 0x8664
  B[Coff + 1] = 0x86;
  B[Coff + 16] = 240;  // SizeOfOptionalHeader
  B[Coff + 18] = 0x22; // executable, large-address aware
  const std::size_t Optional = Coff + 20;
  B[Optional] = 0x0B; // PE32+
  B[Optional + 1] = 0x02;
  B[Optional + 32] = 0x20; // SectionAlignment
  B[Optional + 36] = 0x20; // FileAlignment
  B[Optional + 68] = 11;   // EFI boot service driver
  B[Optional + 108] = 16;  // NumberOfRvaAndSizes
  return B;
}

inline Bytes Filler(std::size_t Size, std::uint8_t Seed) {
  Bytes B(Size);
  for (std::size_t I = 0; I < Size; ++I) {
    B[I] = static_cast<std::uint8_t>(Seed + I * 7);
  }
  return B;
}

// FileSpec by field: designated initializers would leave members out, which -Wextra refuses.
inline FileSpec RawFile(const EFI_GUID &Name, Bytes Data) {
  FileSpec F;
  F.Name = Name;
  F.Type = kFileTypeRaw;
  F.RawData = std::move(Data);
  return F;
}
inline FileSpec SectionFile(const EFI_GUID &Name, std::vector<Bytes> Sections,
                            std::uint8_t Type = kFileTypeFreeform) {
  FileSpec F;
  F.Name = Name;
  F.Type = Type;
  F.Sections = std::move(Sections);
  return F;
}

struct SampleOptions {
  bool Ffs3 = false;
  bool ErasePolarity = true;
  bool ExtendedHeader = true;
};

// PEIM (depex, PE32, UI); freeform with a sub-type GUID section; RAW file without a data
// checksum and of odd length; freeform with GUID_DEFINED > COMPRESSION > (UI, RAW) beside an
// opaque GUID_DEFINED; and in FFS3 a file with a forced extended section and a large file.
inline VolumeSpec SampleSpec(const SampleOptions &O) {
  VolumeSpec V;
  V.FileSystem = O.Ffs3 ? kFfs3Guid : kFfs2Guid;
  V.ErasePolarity = O.ErasePolarity;
  if (O.ExtendedHeader) {
    V.ExtendedHeaderName = kVolumeName;
  }

  FileSpec Peim;
  Peim.Name = kPeimName;
  Peim.Type = kFileTypePeim;
  Peim.Sections = {MakePeiDepexTrueSection(), MakePe32Section(MinimalPe32()),
                   MakeUserInterfaceSection(u"QuorvelPei")};

  FileSpec Freeform;
  Freeform.Name = kFreeformName;
  Freeform.Sections = {MakeFreeformSubtypeGuidSection(kSubType, Filler(37, 1))};

  FileSpec Raw;
  Raw.Name = kRawName;
  Raw.Type = kFileTypeRaw;
  Raw.RawData = Filler(181, 2);
  Raw.DataChecksum = false;

  FileSpec Nested;
  Nested.Name = kNestedName;
  const std::vector<Bytes> Innermost = {MakeUserInterfaceSection(kNestedUiName),
                                        MakeSection(kSectionRaw, Filler(13, 3))};
  const std::vector<Bytes> Inner = {MakeCompressionSectionUncompressed(Innermost),
                                    MakeSection(kSectionRaw, Filler(6, 4))};
  const std::vector<Bytes> Opaque = {MakeSection(kSectionRaw, Filler(5, 5))};
  Nested.Sections = {
      MakeGuidDefinedSection(kPlainGuided, kGuidedSectionAuthStatusValid, Inner),
      MakeGuidDefinedSection(kOpaqueGuided, kGuidedSectionProcessingRequired, Opaque)};

  V.Files = {MakeFileFor(V, Peim), MakeFileFor(V, Freeform), MakeFileFor(V, Raw),
             MakeFileFor(V, Nested)};
  if (O.Ffs3) {
    FileSpec Extended;
    Extended.Name = kExtendedName;
    Extended.Sections = {MakeSection(kSectionRaw, Filler(22, 6), /*ForceExtended=*/true)};
    FileSpec Large;
    Large.Name = kLargeName;
    Large.Large = true;
    Large.Sections = {MakeSection(kSectionRaw, Filler(40, 7))};
    V.Files.push_back(MakeFileFor(V, Extended));
    V.Files.push_back(MakeFileFor(V, Large));
  }
  return V;
}

inline std::uint32_t GetU32(const Bytes &B, std::size_t At) {
  return static_cast<std::uint32_t>(B[At] | B[At + 1] << 8 | B[At + 2] << 16) |
         static_cast<std::uint32_t>(B[At + 3]) << 24;
}
inline void SetU16(Bytes &B, std::size_t At, std::uint16_t V) {
  B[At] = static_cast<std::uint8_t>(V);
  B[At + 1] = static_cast<std::uint8_t>(V >> 8);
}
inline void SetU24(Bytes &B, std::size_t At, std::uint32_t V) {
  SetU16(B, At, static_cast<std::uint16_t>(V));
  B[At + 2] = static_cast<std::uint8_t>(V >> 16);
}
inline void SetU32(Bytes &B, std::size_t At, std::uint32_t V) {
  SetU16(B, At, static_cast<std::uint16_t>(V));
  SetU16(B, At + 2, static_cast<std::uint16_t>(V >> 16));
}
inline void SetU64(Bytes &B, std::size_t At, std::uint64_t V) {
  SetU32(B, At, static_cast<std::uint32_t>(V));
  SetU32(B, At + 4, static_cast<std::uint32_t>(V >> 32));
}

// Re-seals the volume header at Volume after a field was changed.
inline void FixVolumeChecksum(Bytes &B, std::size_t Volume = 0) {
  const std::size_t Length = static_cast<std::size_t>(B[Volume + 48] | B[Volume + 49] << 8);
  SetU16(B, Volume + 50, 0);
  std::uint16_t Sum = 0;
  for (std::size_t I = 0; I < Length; I += 2) {
    Sum = static_cast<std::uint16_t>(Sum + (B[Volume + I] | B[Volume + I + 1] << 8));
  }
  SetU16(B, Volume + 50, static_cast<std::uint16_t>(-Sum));
}

// Re-seals a small file's header checksum (State and file checksum taken as zero).
inline void FixFileHeaderChecksum(Bytes &B, std::size_t File, std::size_t HeaderSize = 24) {
  std::uint8_t Sum = 0;
  for (std::size_t I = 0; I < HeaderSize; ++I) {
    if (I != kFileHeaderChecksumOffset && I != kFileChecksumOffset && I != kFileStateOffset) {
      Sum = static_cast<std::uint8_t>(Sum + B[File + I]);
    }
  }
  B[File + kFileHeaderChecksumOffset] = static_cast<std::uint8_t>(-Sum);
}

inline void FixFileDataChecksum(Bytes &B, std::size_t File, std::size_t HeaderSize,
                                std::size_t Size) {
  std::uint8_t Sum = 0;
  for (std::size_t I = HeaderSize; I < Size; ++I) {
    Sum = static_cast<std::uint8_t>(Sum + B[File + I]);
  }
  B[File + kFileChecksumOffset] = static_cast<std::uint8_t>(-Sum);
}

} // namespace quorvel::fv::test
