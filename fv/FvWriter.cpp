// Builds volumes, files and sections as bytes. Every size field is checked against what its
// header can hold before it is written, so a builder never produces a structure a reader would
// misread.
#include "fv/FvWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace quorvel::fv {
namespace {

// Little-endian, like the other Put helpers. They overwrite bytes in place and never grow Out, so
// the caller must have sized it to cover At and the whole field.
void PutU16(Bytes &Out, std::size_t At, std::uint16_t Value) {
  Out[At] = static_cast<std::uint8_t>(Value);
  Out[At + 1] = static_cast<std::uint8_t>(Value >> 8);
}

// Bits above the 24th are dropped silently. BuildSection and MakeFile therefore switch to an
// extended size or throw before a larger size can get here.
void PutU24(Bytes &Out, std::size_t At, std::uint32_t Value) {
  Out[At] = static_cast<std::uint8_t>(Value);
  Out[At + 1] = static_cast<std::uint8_t>(Value >> 8);
  Out[At + 2] = static_cast<std::uint8_t>(Value >> 16);
}

void PutU32(Bytes &Out, std::size_t At, std::uint32_t Value) {
  PutU16(Out, At, static_cast<std::uint16_t>(Value));
  PutU16(Out, At + 2, static_cast<std::uint16_t>(Value >> 16));
}

void PutU64(Bytes &Out, std::size_t At, std::uint64_t Value) {
  PutU32(Out, At, static_cast<std::uint32_t>(Value));
  PutU32(Out, At + 4, static_cast<std::uint32_t>(Value >> 32));
}

// The first three fields are stored little-endian and Data4 as plain bytes, so a Data1 of
// 0xEE4E5898 becomes 98 58 4E EE.
void PutGuid(Bytes &Out, std::size_t At, const EFI_GUID &Guid) {
  PutU32(Out, At, Guid.Data1);
  PutU16(Out, At + 4, Guid.Data2);
  PutU16(Out, At + 6, Guid.Data3);
  std::memcpy(Out.data() + At + 8, Guid.Data4, 8);
}

void Append(Bytes &Out, std::span<const std::uint8_t> Data) {
  Out.insert(Out.end(), Data.begin(), Data.end());
}

// Division rather than masking, so Alignment may be any non-zero value; MakeVolume passes a block
// size that need not be a power of two. AlignUp(13, 4) is 16, and AlignUp(16, 4) stays 16.
std::size_t AlignUp(std::size_t Value, std::size_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

// Sum modulo 256, 0 for empty data. Storing its negation makes the covered bytes plus the checksum
// add up to zero.
std::uint8_t Sum8(std::span<const std::uint8_t> Data) {
  std::uint8_t Sum = 0;
  for (std::uint8_t Byte : Data) {
    Sum = static_cast<std::uint8_t>(Sum + Byte);
  }
  return Sum;
}

bool GuidEqual(const EFI_GUID &A, const EFI_GUID &B) {
  return std::memcmp(&A, &B, 16) == 0;
}

// Sections one after another, each starting on a 4-byte boundary counted from the stream's start;
// the gaps are zero.
Bytes SectionStream(std::span<const Bytes> Sections) {
  Bytes Stream;
  for (const Bytes &Section : Sections) {
    // Padding goes in before a section, never after the last one, so the stream ends with its last
    // section's final byte. After a 5-byte section the next starts at 8.
    Stream.resize(AlignUp(Stream.size(), 4), 0);
    Append(Stream, Section);
  }
  return Stream;
}

// A section whose body starts with fields that depend on the header size (GUID_DEFINED's
// DataOffset): Fields is called with the header size chosen.
template <typename FieldsFn>
Bytes BuildSection(std::uint8_t Type, std::size_t FieldsSize, FieldsFn Fields,
                   std::span<const std::uint8_t> Tail, bool ForceExtended) {
  const std::size_t BodySize = FieldsSize + Tail.size();
  // The first test catches a sum that wrapped around. The second leaves room for the larger
  // header, so the casts to 32 bits below cannot truncate.
  if (BodySize < FieldsSize ||
      BodySize > std::numeric_limits<std::uint32_t>::max() - kExtendedSectionHeaderSize) {
    throw std::invalid_argument("section too large for a 32-bit size");
  }
  // A total equal to kSectionSizeExtended must also take the long header, because that value in
  // the 24-bit field is the marker for an extended size. With the marker at 0xFFFFFF, a body of
  // 0xFFFFFB bytes plus a 4-byte header already reaches it.
  const bool Extended = ForceExtended || kSectionHeaderSize + BodySize >= kSectionSizeExtended;
  const std::size_t HeaderSize = Extended ? kExtendedSectionHeaderSize : kSectionHeaderSize;
  const std::size_t Size = HeaderSize + BodySize;
  Bytes Out(HeaderSize + FieldsSize, 0);
  Out.reserve(Size);
  PutU24(Out, 0, Extended ? kSectionSizeExtended : static_cast<std::uint32_t>(Size));
  Out[3] = Type;
  if (Extended) {
    PutU32(Out, 4, static_cast<std::uint32_t>(Size));
  }
  // Out ends after the fields at this point, so Fields may write only from HeaderSize up to
  // HeaderSize + FieldsSize; Tail is appended afterwards.
  Fields(Out, HeaderSize);
  Append(Out, Tail);
  return Out;
}

} // namespace

Bytes MakeSection(std::uint8_t Type, std::span<const std::uint8_t> Body, bool ForceExtended) {
  return BuildSection(
      Type, 0, [](Bytes &, std::size_t) {}, Body, ForceExtended);
}

Bytes MakeFreeformSubtypeGuidSection(const EFI_GUID &SubType, std::span<const std::uint8_t> Data) {
  return BuildSection(
      kSectionFreeformSubtypeGuid, 16,
      [&](Bytes &Out, std::size_t HeaderSize) { PutGuid(Out, HeaderSize, SubType); }, Data, false);
}

namespace {

// Text as UTF-16 code units, zero-terminated, appended to Body.
void AppendUtf16(Bytes &Body, std::u16string_view Text) {
  Body.reserve(Body.size() + (Text.size() + 1) * 2);
  for (char16_t Unit : Text) {
    Body.push_back(static_cast<std::uint8_t>(Unit));
    Body.push_back(static_cast<std::uint8_t>(Unit >> 8));
  }
  Body.push_back(0);
  Body.push_back(0);
}

} // namespace

Bytes MakeUserInterfaceSection(std::u16string_view Name) {
  Bytes Body;
  AppendUtf16(Body, Name);
  return MakeSection(kSectionUserInterface, Body);
}

Bytes MakePeiDepexTrueSection() {
  const std::uint8_t Expression[] = {kDepexTrue, kDepexEnd};
  return MakeSection(kSectionPeiDepex, Expression);
}

Bytes MakeVersionSection(std::uint16_t BuildNumber, std::u16string_view Version) {
  Bytes Body{static_cast<std::uint8_t>(BuildNumber), static_cast<std::uint8_t>(BuildNumber >> 8)};
  AppendUtf16(Body, Version);
  return MakeSection(kSectionVersion, Body);
}

Bytes MakePe32Section(std::span<const std::uint8_t> Image) {
  return MakeSection(kSectionPe32, Image);
}

// Inner is laid out as a section stream and stored as it is, whatever Definition and Attributes
// say about processing.
Bytes MakeGuidDefinedSection(const EFI_GUID &Definition, std::uint16_t Attributes,
                             std::span<const Bytes> Inner) {
  const Bytes Stream = SectionStream(Inner);
  return BuildSection(
      kSectionGuidDefined, kGuidDefinedFieldsSize,
      [&](Bytes &Out, std::size_t HeaderSize) {
        PutGuid(Out, HeaderSize, Definition);
        // DataOffset counts from the start of the section, so it depends on the header chosen:
        // with 20 bytes of fields it is 24 after a 4-byte header and 28 after an 8-byte one.
        PutU16(Out, HeaderSize + 16,
               static_cast<std::uint16_t>(HeaderSize + kGuidDefinedFieldsSize));
        PutU16(Out, HeaderSize + 18, Attributes);
      },
      Stream, false);
}

Bytes MakeCompressionSectionUncompressed(std::span<const Bytes> Inner) {
  const Bytes Stream = SectionStream(Inner);
  return BuildSection(
      kSectionCompression, kCompressionFieldsSize,
      [&](Bytes &Out, std::size_t HeaderSize) {
        // The uncompressed length covers the stream alone, not these fields. BuildSection has
        // checked the size before it calls this, so the cast keeps the whole value.
        PutU32(Out, HeaderSize, static_cast<std::uint32_t>(Stream.size()));
        Out[HeaderSize + 4] = kCompressionTypeNone;
      },
      Stream, false);
}

// Decodes the alignment from the attribute byte: three bits pick the entry, and
// kFileAttrDataAlignment2 switches from the table to 128 KiB shifted left by the index. Index 3
// means 512 bytes without that bit and 1 MiB with it.
std::size_t FileDataAlignment(std::uint8_t Attributes) {
  static constexpr std::size_t Table[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  const std::size_t Index = (Attributes & kFileAttrDataAlignmentMask) >> 3;
  if (Attributes & kFileAttrDataAlignment2) {
    return std::size_t{128} * 1024 << Index;
  }
  return Table[Index];
}

// Finds the smallest encodable alignment that is at least the one asked for by trying the
// encodings in ascending order. A request for 8 gives index 1 (16 bytes), and one for 65537 moves
// on to the second range and gives 128 KiB.
std::uint8_t DataAlignmentAttributes(std::size_t Alignment) {
  for (std::uint8_t Index = 0; Index < 8; ++Index) {
    if (FileDataAlignment(static_cast<std::uint8_t>(Index << 3)) >= Alignment) {
      return static_cast<std::uint8_t>(Index << 3);
    }
  }
  for (std::uint8_t Index = 0; Index < 8; ++Index) {
    const auto Bits = static_cast<std::uint8_t>(Index << 3 | kFileAttrDataAlignment2);
    if (FileDataAlignment(Bits) >= Alignment) {
      return Bits;
    }
  }
  throw std::invalid_argument("a data alignment above 16 MiB has no attribute");
}

// Size is the whole file, header included. A size that needs the large header yields a file that
// MakeVolume accepts only in an FFS3 volume.
Bytes MakePadFile(std::size_t Size, bool ErasePolarity) {
  FileSpec Pad;
  Pad.Name = kPadFileName;
  Pad.Type = kFileTypePad;
  Pad.DataChecksum = false;
  Pad.Large = Size > kMaxSmallFileSize;
  const std::size_t HeaderSize = Pad.Large ? kLargeFileHeaderSize : kFileHeaderSize;
  // Checked before the subtraction below, which would wrap around to a huge length.
  if (Size < HeaderSize) {
    throw std::invalid_argument("a pad file is shorter than its header");
  }
  Pad.RawData = Bytes(Size - HeaderSize, ErasePolarity ? 0xFF : 0x00);
  return MakeFile(Pad, ErasePolarity);
}

// ErasePolarity must be that of the volume the file goes into, as it decides how State is stored;
// MakeFileFor takes it from the volume's plan.
Bytes MakeFile(const FileSpec &Plan, bool ErasePolarity) {
  // RawData wins over Sections whenever it is set, even if it is empty.
  const Bytes Data = Plan.RawData ? *Plan.RawData : SectionStream(Plan.Sections);
  const std::size_t HeaderSize = Plan.Large ? kLargeFileHeaderSize : kFileHeaderSize;
  const std::size_t Size = HeaderSize + Data.size();
  // Unlike BuildSection, this does not switch to the larger header by itself; the caller has to
  // set Large.
  if (!Plan.Large && Size > kMaxSmallFileSize) {
    throw std::invalid_argument("file too large for a 24-byte header: use a large file");
  }

  // Holds only the header until the data is appended at the end, so the header checksum below
  // covers exactly the header, including the 64-bit size of a large file.
  Bytes Out(HeaderSize, 0);
  Out.reserve(Size);
  PutGuid(Out, 0, Plan.Name);
  Out[18] = Plan.Type;
  Out[19] = static_cast<std::uint8_t>((Plan.Large ? kFileAttrLargeFile : 0) |
                                      (Plan.DataChecksum ? kFileAttrChecksum : 0) |
                                      DataAlignmentAttributes(Plan.DataAlignment));
  if (Plan.Large) {
    PutU64(Out, 24, Size); // the 24-bit Size stays 0
  } else {
    PutU24(Out, 20, static_cast<std::uint32_t>(Size));
  }
  // The header checksum is taken with State and the file checksum as zero, which they are now.
  Out[kFileHeaderChecksumOffset] = static_cast<std::uint8_t>(-Sum8(Out));
  // Covers the data only. Without DataChecksum the field gets a fixed value instead of a sum.
  Out[kFileChecksumOffset] =
      Plan.DataChecksum ? static_cast<std::uint8_t>(-Sum8(Data)) : kFileChecksumNone;
  // Written after the header checksum, which counts State as zero. With erase polarity set, erased
  // bits read as 1, so a state of 0x07 is stored as 0xF8.
  Out[kFileStateOffset] = ErasePolarity ? static_cast<std::uint8_t>(~Plan.State) : Plan.State;
  Append(Out, Data);
  return Out;
}

Bytes MakeFileFor(const VolumeSpec &Volume, const FileSpec &Plan) {
  return MakeFile(Plan, Volume.ErasePolarity);
}

// Works in two passes: the first measures where the files end and settles the size, the second
// copies them in. Both must align files the same way, or the copies could run past the buffer.
// Files keep the order of Plan.Files.
Bytes MakeVolume(const VolumeSpec &Plan) {
  const bool Ffs3 = GuidEqual(Plan.FileSystem, kFfs3Guid);
  if (Plan.BlockSize == 0 || Plan.BlockSize % 8 != 0) {
    throw std::invalid_argument("block size must be a non-zero multiple of 8");
  }
  const std::uint8_t Erased = Plan.ErasePolarity ? 0xFF : 0x00;

  std::size_t FilesOffset = kFvHeaderSize;
  if (Plan.ExtendedHeaderName) {
    FilesOffset = AlignUp(kFvHeaderSize + kFvExtHeaderMinSize, 8);
  }
  std::size_t End = FilesOffset;
  for (const Bytes &File : Plan.Files) {
    // Must come before the read of File[19], the attributes byte.
    if (File.size() < kFileHeaderSize) {
      throw std::invalid_argument("a file is shorter than its header");
    }
    if ((File[19] & kFileAttrLargeFile) && !Ffs3) {
      throw std::invalid_argument("a large file needs an FFS3 volume");
    }
    // Each file starts on an 8-byte boundary: from 72, a 30-byte file ends at 102 and the next
    // starts at 104.
    End = AlignUp(End, 8) + File.size();
  }

  std::size_t Size = Plan.Size;
  // Zero asks for the smallest whole number of blocks: with 4096-byte blocks, files ending at 5000
  // give 8192. Since End starts past the headers, a volume without files still gets a block.
  if (Size == 0) {
    Size = AlignUp(End, Plan.BlockSize);
  } else if (Size % Plan.BlockSize != 0) {
    throw std::invalid_argument("volume size is not a whole number of blocks");
  } else if (End > Size) {
    throw std::invalid_argument("the files do not fit the volume");
  }
  const std::size_t Blocks = Size / Plan.BlockSize;
  if (Blocks > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("too many blocks for the block map");
  }

  // Everything not overwritten later stays erased, both the gaps between files and the free space
  // after them, which a reader takes as the end of the file list.
  Bytes Out(Size, Erased);
  // Clears the erased value from the header, so fields not set below, and the checksum field while
  // it is being summed, are zero.
  std::fill(Out.begin(), Out.begin() + kFvHeaderSize, 0);
  PutGuid(Out, 16, Plan.FileSystem);
  PutU64(Out, 32, Size);
  PutU32(Out, kFvHeaderSignatureOffset, kFvSignature);
  const std::uint32_t Attributes = kAttrReadEnabledCap | kAttrReadStatus | kAttrWriteEnabledCap |
                                   kAttrWriteStatus | kAttrLockCap | kAttrStickyWrite |
                                   kAttrMemoryMapped | kAttrReadLockCap | kAttrReadLockStatus |
                                   kAttrWriteLockCap | kAttrWriteLockStatus | kAttrAlignment16 |
                                   (Plan.ErasePolarity ? kAttrErasePolarity : 0);
  PutU32(Out, 44, Attributes);
  PutU16(Out, 48, static_cast<std::uint16_t>(kFvHeaderSize));
  Out[55] = kFvRevision;
  // One block map entry describes the whole volume as Blocks blocks of equal size.
  PutU32(Out, kFvBlockMapOffset, static_cast<std::uint32_t>(Blocks));
  PutU32(Out, kFvBlockMapOffset + 4, Plan.BlockSize);
  // The terminating 0,0 pair is already zero.
  if (Plan.ExtendedHeaderName) {
    // The extended header's offset from the volume start; it stays 0 when there is none. It lies
    // in the summed header, so it must be set before the checksum, while the extended header
    // itself is not summed.
    PutU16(Out, 52, static_cast<std::uint16_t>(kFvHeaderSize));
    PutGuid(Out, kFvHeaderSize, *Plan.ExtendedHeaderName);
    PutU32(Out, kFvHeaderSize + 16, static_cast<std::uint32_t>(kFvExtHeaderMinSize));
  }
  // Adds the header as little-endian 16-bit words, modulo 65536. The negated sum brings the total
  // to zero: a sum of 0x1234 stores 0xEDCC.
  std::uint16_t Sum = 0;
  for (std::size_t I = 0; I < kFvHeaderSize; I += 2) {
    Sum = static_cast<std::uint16_t>(Sum + (Out[I] | Out[I + 1] << 8));
  }
  PutU16(Out, 50, static_cast<std::uint16_t>(-Sum));

  std::size_t At = FilesOffset;
  for (const Bytes &File : Plan.Files) {
    At = AlignUp(At, 8);
    std::memcpy(Out.data() + At, File.data(), File.size());
    At += File.size();
  }
  return Out;
}

// Accepts upper or lower case digits, with or without surrounding braces; anything else throws
// std::invalid_argument.
EFI_GUID ParseGuid(std::string_view Text) {
  if (Text.size() == 38 && Text.front() == '{' && Text.back() == '}') {
    Text = Text.substr(1, 36);
  }
  auto Fail = [] { throw std::invalid_argument("not a GUID in registry form"); };
  if (Text.size() != 36) {
    Fail();
  }
  std::uint8_t Raw[16] = {};
  std::size_t Nibbles = 0;
  for (std::size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    // With dashes required at these four places, the other 32 characters must be digits and fill
    // Raw exactly.
    if (I == 8 || I == 13 || I == 18 || I == 23) {
      if (C != '-') {
        Fail();
      }
      continue;
    }
    int Value = -1;
    if (C >= '0' && C <= '9') {
      Value = C - '0';
    } else if (C >= 'a' && C <= 'f') {
      Value = C - 'a' + 10;
    } else if (C >= 'A' && C <= 'F') {
      Value = C - 'A' + 10;
    } else {
      Fail();
    }
    // The first digit of a pair moves to the high half when the second arrives: 'E' then '4' gives
    // 0x0E, then 0xE4.
    Raw[Nibbles / 2] = static_cast<std::uint8_t>(Raw[Nibbles / 2] << 4 | Value);
    ++Nibbles;
  }
  // Raw holds the digits in text order, big-endian per field.
  EFI_GUID Guid{};
  Guid.Data1 = static_cast<std::uint32_t>(Raw[0]) << 24 | static_cast<std::uint32_t>(Raw[1]) << 16 |
               static_cast<std::uint32_t>(Raw[2]) << 8 | Raw[3];
  Guid.Data2 = static_cast<std::uint16_t>(Raw[4] << 8 | Raw[5]);
  Guid.Data3 = static_cast<std::uint16_t>(Raw[6] << 8 | Raw[7]);
  std::memcpy(Guid.Data4, Raw + 8, 8);
  return Guid;
}

std::string GuidToString(const EFI_GUID &Guid) {
  // Room for 36 characters and the terminator. The result is upper case without braces, a form
  // ParseGuid reads back.
  char Text[37];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(Guid.Data1), Guid.Data2, Guid.Data3, Guid.Data4[0],
                Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

} // namespace quorvel::fv
