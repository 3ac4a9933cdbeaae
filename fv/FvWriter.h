// Builds PI-format firmware volumes, FFS files and sections as bytes, with correct checksums,
// alignment and states. Used by tests, the sample firmware and the module's packaging.
#pragma once

#include "fv/FvFormat.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::fv {

using Bytes = std::vector<std::uint8_t>;

// Builders throw std::invalid_argument for what the format cannot hold (a section over 4 GiB, a
// file over 16 MiB without the large header, files that do not fit the volume, ...).

// A section: common header (extended 8-byte form when the section needs 0xFFFFFF bytes or more,
// or when forced), then the body. Sections are aligned by the file builder, not here.
Bytes MakeSection(std::uint8_t Type, std::span<const std::uint8_t> Body,
                  bool ForceExtended = false);
Bytes MakeFreeformSubtypeGuidSection(const EFI_GUID &SubType, std::span<const std::uint8_t> Data);
Bytes MakeUserInterfaceSection(std::u16string_view Name); // UTF-16, zero-terminated
Bytes MakePeiDepexTrueSection();                          // TRUE, END
// EFI_VERSION_SECTION: the build number, then the version text in UTF-16, zero-terminated.
Bytes MakeVersionSection(std::uint16_t BuildNumber, std::u16string_view Version);
Bytes MakePe32Section(std::span<const std::uint8_t> Image);
// Encapsulation that needs no processing: the inner sections stand as they are, each on a 4-byte
// boundary counted from the start of the encapsulated data.
Bytes MakeGuidDefinedSection(const EFI_GUID &Definition, std::uint16_t Attributes,
                             std::span<const Bytes> Inner);
Bytes MakeCompressionSectionUncompressed(std::span<const Bytes> Inner);

struct FileSpec {
  EFI_GUID Name{};
  std::uint8_t Type = kFileTypeFreeform;
  std::vector<Bytes> Sections;  // each placed on a 4-byte boundary of the file's data
  std::optional<Bytes> RawData; // instead of Sections: the data exactly as given
  bool DataChecksum = true;     // attribute CHECKSUM with a real data checksum, else 0xAA
  bool Large = false;           // FFS3 large-file header (Size 0, 64-bit ExtendedSize)
  // The State byte as the highest set bit names it; stored inverted under erase polarity.
  std::uint8_t State = kStateHeaderConstruction | kStateHeaderValid | kStateDataValid;
  // Where the file's data must sit (1, 16, 128, 512, 1 KiB, 4 KiB, 32 KiB, 64 KiB; up to 16 MiB
  // in FFS3): stored as the DATA_ALIGNMENT attribute bits.
  std::size_t DataAlignment = 1;
};

// The data alignment in bytes that a file header's attributes ask for (DATA_ALIGNMENT bits, with
// DATA_ALIGNMENT_2 the FFS3 table of 128 KiB to 16 MiB).
std::size_t FileDataAlignment(std::uint8_t Attributes);
// The attribute bits for the smallest listed alignment of at least Alignment bytes; throws
// std::invalid_argument above 16 MiB.
std::uint8_t DataAlignmentAttributes(std::size_t Alignment);

// Pad files (type PAD, named all 0xFF, no data checksum, data erased) fill gaps between files.
inline constexpr EFI_GUID kPadFileName = {
    0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
// Size is the whole pad, header included (at least 24; above 16 MiB a large-file pad for FFS3).
Bytes MakePadFile(std::size_t Size, bool ErasePolarity);

// The file's bytes, header checksum and data checksum computed. ErasePolarity inverts the state
// bits as a volume with ERASE_POLARITY stores them.
Bytes MakeFile(const FileSpec &Plan, bool ErasePolarity = true);

struct VolumeSpec {
  EFI_GUID FileSystem = kFfs2Guid;
  bool ErasePolarity = true;
  std::uint32_t BlockSize = 0x1000;
  std::size_t Size = 0; // whole volume; 0 rounds the contents up to whole blocks
  std::optional<EFI_GUID> ExtendedHeaderName; // adds an extended header with this FvName
  std::vector<Bytes> Files; // each placed on an 8-byte boundary from the volume's start
};

// Header with one block-map entry (Size / BlockSize blocks), standard attributes plus erase
// polarity as asked, then the files as given (a file's data alignment is the caller's to meet,
// with pad files: MakePadFile); gaps and free space hold the erased value (0xFF under erase
// polarity, else 0x00). Throws std::invalid_argument when the files do not fit the requested
// size, Size is not a whole number of blocks, or a large file is put in an FFS2 volume.
Bytes MakeVolume(const VolumeSpec &Plan);

// Convenience: a file built with MakeFile and the volume's erase polarity.
Bytes MakeFileFor(const VolumeSpec &Volume, const FileSpec &Plan);

// Name GUID helpers for tests and tools.
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" with or without braces; throws std::invalid_argument.
EFI_GUID ParseGuid(std::string_view RegistryForm);
std::string GuidToString(const EFI_GUID &Guid); // upper case, no braces

} // namespace quorvel::fv
