// Reads PI-format firmware volumes from bytes: the volume header (signature, checksum, FFS2/FFS3,
// erase polarity, extended header), FFS files (8-byte alignment, header checksums, state bits,
// large files) and sections (4-byte alignment, extended sizes, encapsulating sections that need no
// processing). Images are outside input: every problem is reported with its byte offset, and
// nothing is ever read outside the bytes given.
#pragma once

#include "fv/FvFormat.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::fv {

// Every offset below counts from the start of the bytes passed in, not from the volume.
struct Problem {
  std::size_t Offset = 0; // from the start of the bytes passed in
  std::string What;
};

// Encapsulations nest at most this deep; deeper ones are reported and not read through.
inline constexpr std::size_t kMaxEncapsulationDepth = 16;

struct SectionInfo {
  std::size_t Offset = 0;     // of the section header
  std::size_t HeaderSize = 0; // 4, or 8 with an extended size
  std::size_t Size = 0;       // header included
  std::uint8_t Type = 0;
  std::size_t DataOffset = 0; // just past the common header (what a section search yields)
  // Of a GUID_DEFINED section without PROCESSING_REQUIRED or an uncompressed COMPRESSION
  // section: the sections inside, read through.
  std::vector<SectionInfo> Children;
};

struct FileInfo {
  std::size_t Offset = 0;     // of the file header
  std::size_t HeaderSize = 0; // 24, or 32 for a large file
  std::size_t Size = 0;       // header included
  EFI_GUID Name{};
  std::uint8_t Type = 0;
  std::uint8_t Attributes = 0;
  std::uint8_t State = 0;     // as stored
  std::uint8_t StateBits = 0; // after undoing erase polarity
  bool Live = false;          // the highest set state bit is DATA_VALID or MARKED_FOR_UPDATE
  bool HeaderChecksumOk = false;
  bool DataChecksumOk = false;
  // Parsed only for live files with sound headers whose type holds sections (not RAW or PAD).
  std::vector<SectionInfo> Sections;
  std::optional<std::string> UserInterfaceName; // from the first USER_INTERFACE section, UTF-8
  std::vector<Problem> Problems;                // this file's own (checksums, sections)
};

struct VolumeInfo {
  std::size_t Offset = 0; // of the volume header
  std::size_t Length = 0; // FvLength
  std::size_t HeaderLength = 0;
  std::size_t FilesOffset = 0; // first file, after the (extended) header, 8-aligned
  EFI_GUID FileSystem{};
  bool Ffs3 = false;
  bool ErasePolarity = false;
  std::uint32_t Attributes = 0;
  std::optional<EFI_GUID> Name; // from the extended header
  std::vector<FileInfo> Files;
  // Every problem met while walking the files, in byte order: files skipped or not reachable,
  // checksums, sections (those of a listed file also stand in its FileInfo::Problems).
  std::vector<Problem> Problems;
};

// Parses the volume whose header starts at Offset. A header that is unusable (no signature,
// bad checksum, a length that runs past the bytes, an unknown file system, an extended header
// out of bounds) gives no volume and the reason in Error. Files follow on 8-byte boundaries
// counted from Offset; a file header of erased bytes ends the list.
std::optional<VolumeInfo> ParseVolume(std::span<const std::uint8_t> Bytes, std::size_t Offset,
                                      Problem *Error = nullptr);

// Finds every volume in an image (one volume or a whole flash image), at 16-byte-aligned
// positions whose signature and header checksum hold; a found volume's bytes are skipped.
struct ImageScan {
  std::vector<VolumeInfo> Volumes;
  std::vector<Problem> Problems; // headers with the signature that could not be used
};
ImageScan ScanImage(std::span<const std::uint8_t> Bytes);

// The first live file with this name in a volume whose header and data checksums hold, or null.
const FileInfo *FindFile(const VolumeInfo &Volume, const EFI_GUID &Name);
// The first section of this type in a file, or null. The search is in byte order and enters each
// encapsulation read through before going on to the section after it.
const SectionInfo *FindSection(const FileInfo &File, std::uint8_t Type);

} // namespace quorvel::fv
