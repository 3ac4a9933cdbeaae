// Reads PI-format firmware volumes from bytes: the volume header (signature, checksum, FFS2/FFS3,
// erase polarity, extended header), FFS files (8-byte alignment, header checksums, state bits,
// large files) and sections (4-byte alignment, extended sizes, encapsulations, the volume a
// firmware-volume-image section holds). Encapsulations are read through when they need no
// processing, CRC32 ones with their CRC checked, LZMA ones decompressed (bounded: see
// kMaxDecompressedSize); any other stays opaque, and says so. Images are outside input: every
// problem is reported with its byte offset, and nothing is ever read outside the bytes given.
#pragma once

#include "fv/FlashLayout.h"
#include "fv/FvFormat.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::fv {

// Every offset below counts from the start of the bytes passed in, not from the volume.

// Encapsulations nest at most this deep; deeper ones are reported and not read through.
inline constexpr std::size_t kMaxEncapsulationDepth = 16;

// An LZMA section may declare at most this many bytes, and one scan decompresses at most
// kMaxDecompressedSize plus twice the bytes it reads in all; past that, sections stay closed.
inline constexpr std::size_t kMaxDecompressedSize = 64u << 20;

inline constexpr EFI_GUID kLzmaSectionGuid = {
    0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};
inline constexpr EFI_GUID kCrc32SectionGuid = {
    0xFC1BCDB0, 0x7D31, 0x49AA, {0x93, 0x6A, 0xA4, 0x60, 0x0D, 0x9D, 0xD0, 0x83}};

// How the reader got at an encapsulation's contents.
enum class Opening {
  None,         // not an encapsulation
  ReadThrough,  // the sections follow as they are (no processing, CRC32, not compressed)
  Decompressed, // LZMA: Children count their offsets in Decompressed, not in the image
  Opaque,       // processing this reader does not do (Note says which), or a damaged one
};

struct VolumeInfo;

struct SectionInfo {
  std::size_t Offset = 0;     // of the section header
  std::size_t HeaderSize = 0; // 4, or 8 with an extended size
  std::size_t Size = 0;       // header included
  std::uint8_t Type = 0;
  std::size_t DataOffset = 0; // just past the common header (what a section search yields)
  // GUID_DEFINED: SectionDefinitionGuid and Attributes.
  std::optional<EFI_GUID> Definition;
  std::uint16_t GuidedAttributes = 0;
  Opening Opened = Opening::None;
  std::string Note; // how it was opened ("LZMA", "CRC32 0x... checked"), or why not
  // The sections inside an encapsulation that could be opened.
  std::vector<SectionInfo> Children;
  // Of a decompressed section: the bytes its Children (and their volumes) count offsets in.
  std::shared_ptr<const std::vector<std::uint8_t>> Decompressed;
  // Of a FIRMWARE_VOLUME_IMAGE section: the volume its data holds (none when it holds none, with
  // a problem), in the same bytes as the section.
  std::vector<VolumeInfo> Volumes;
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
  // Of a live pad file: the bytes of its body that are not erased. A pad file with data keeps
  // them where they lie (boards keep manifests, tables and vendor blocks there).
  std::size_t PadDataBytes = 0;
  // Parsed only for live files with sound headers whose type holds sections (not RAW or PAD).
  std::vector<SectionInfo> Sections;
  std::optional<std::string> UserInterfaceName; // from the first USER_INTERFACE section, UTF-8
  std::vector<Problem> Problems;                // this file's own (checksums, sections)

  bool IsPadWithData() const {
    return Live && Type == kFileTypePad && PadDataBytes != 0 &&
           !GuidEquals(Name, kVolumeTopFileGuid);
  }
};

// What a volume header holds. Only FFS2/FFS3 volumes have files; the others are listed and left
// alone, as the PEI core dispatches nothing from them either.
enum class VolumeKind {
  Ffs,              // FFS2 or FFS3: files follow
  NonVolatileStore, // the non-volatile data volume (variables, fault-tolerant-write area)
  OtherFileSystem,  // a file system this reader does not know
  Damaged,          // a header that does not hold (checksum, block map, extended header)
};

inline constexpr EFI_GUID kNvStorageFileSystemGuid = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
// The signature a fault-tolerant-write working block starts with (in place of a variable-store
// header).
inline constexpr EFI_GUID kFaultTolerantWriteSignature = {
    0x9E58292B, 0x7C68, 0x497D, {0xA0, 0xCE, 0x65, 0x00, 0xFD, 0x9F, 0x1B, 0x95}};

struct VolumeInfo {
  std::size_t Offset = 0; // of the volume header
  std::size_t Length = 0; // FvLength
  std::size_t HeaderLength = 0;
  std::size_t FilesOffset = 0; // first file, after the (extended) header, 8-aligned
  VolumeKind Kind = VolumeKind::Ffs;
  EFI_GUID FileSystem{};
  bool Ffs3 = false;
  bool ErasePolarity = false;
  std::uint32_t Attributes = 0;
  std::optional<EFI_GUID> Name; // from the extended header
  // Of the non-volatile data volume: its body is a fault-tolerant-write area, not a variable store.
  bool FaultTolerantWrite = false;
  std::vector<FileInfo> Files; // FFS volumes only
  // Every problem met while walking the files, in byte order: files skipped or not reachable,
  // checksums, sections (those of a listed file also stand in its FileInfo::Problems), data in
  // free space; of a damaged volume, why its header does not hold. Past kMaxListedProblems the
  // rest are summed up in one last problem.
  std::vector<Problem> Problems;

  bool IsFfs() const { return Kind == VolumeKind::Ffs; }
};
// "FFS2", "FFS3", "non-volatile data (variable store)" or "(fault-tolerant-write area)",
// "file system {GUID}, not FFS", "damaged".
std::string VolumeKindText(const VolumeInfo &Volume);

inline constexpr std::size_t kMaxListedProblems = 64;
// Past kMaxListedProblems, the rest become one problem saying how many there are and where
// (Where: "in the volume at 0x..."), so hostile input cannot flood a report.
void SummariseProblems(std::vector<Problem> &Problems, const std::string &Where);

// Parses the volume whose header starts at Offset. A header that is unusable (no signature,
// bad checksum, a length that runs past the bytes, a block map that does not end at the header's
// end, an extended header out of bounds) gives no volume and the reason in Error. A volume whose
// file system is not FFS2/FFS3 is returned without files (see Kind). Files follow on 8-byte
// boundaries counted from Offset; erased bytes up to the volume's end end the list. An extended
// header that leaves the files no room inside the volume damages it; a second live volume-top
// file, or one that is not the volume's last file, is a problem of the volume.
std::optional<VolumeInfo> ParseVolume(std::span<const std::uint8_t> Bytes, std::size_t Offset,
                                      Problem *Error = nullptr);

// Finds every volume in an image (one volume or a whole flash image): its flash layout first,
// then, in the BIOS span only (the BIOS region, else the whole image), volume headers at 16-byte
// positions. A header whose lengths fit is a volume, kept in Volumes whatever its state (a
// damaged one as VolumeKind::Damaged), and its bytes are skipped: what lies inside a volume is
// never taken for a volume of the image. A signature whose lengths do not fit is a problem; past
// kMaxListedProblems of them the rest are summed up in one. Every byte is walked a bounded
// number of times, so the scan is linear in the image.
struct ImageScan {
  FlashLayout Layout;
  std::vector<VolumeInfo> Volumes;
  std::vector<Problem> Problems; // the layout's, and signatures that head no volume
};
ImageScan ScanImage(std::span<const std::uint8_t> Bytes);

// Moves every offset of a volume as read (its own, its files', sections' and problems', those of
// the volumes nested in its sections) by Delta, as if it had been read from other bytes (each
// offset becomes Offset + Delta). Offsets inside decompressed data count in that data and stay.
void ShiftOffsets(VolumeInfo &Volume, std::int64_t Delta);

// UTF-16 text (little-endian, up to its first zero unit) as UTF-8; a lone surrogate becomes
// U+FFFD. What a USER_INTERFACE or VERSION section holds.
std::string DecodeUtf16(std::span<const std::uint8_t> Text);

// One FFS file alone, as `ffs pack` writes it: read as it would be in an FFS3 volume (large files
// allowed) whose erase polarity the state byte's unused top bit tells. Bytes after the file's end
// are a problem; so is a file shorter than its header.
struct LoneFile {
  std::optional<FileInfo> File;
  bool ErasePolarity = true;
  std::vector<Problem> Problems; // the file's own among them
};
LoneFile ReadFfsFile(std::span<const std::uint8_t> Bytes);

// The first live file with this name in a volume whose header and data checksums hold, or null.
const FileInfo *FindFile(const VolumeInfo &Volume, const EFI_GUID &Name);
// The first section of this type in a file, or null. The search is in byte order and enters each
// encapsulation read through that asks for no processing before going on to the section after
// it; it never enters decompressed data (not in the image, so not what a section search in
// flash yields).
const SectionInfo *FindSection(const FileInfo &File, std::uint8_t Type);

} // namespace quorvel::fv
