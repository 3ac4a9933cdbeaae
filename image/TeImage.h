// The TE image, the compact form PEI volumes carry: a 40-byte header in place of the DOS, PE,
// COFF and optional headers of a PE32+ image, then the PE section table and everything after it
// unchanged. A PE file offset F is at F - StrippedSize + 40 in the TE file; RVAs are the PE ones,
// so a TE image whose header lies at address T runs as the PE image based at
// T + 40 - StrippedSize, the value its ImageBase field holds.
#pragma once

#include "image/PeImage.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::image {

inline constexpr std::uint16_t kTeSignature = 0x5A56; // "VZ"
inline constexpr std::size_t kTeHeaderSize = 40;

struct TeImage {
  std::uint16_t Machine = 0;
  std::uint8_t NumberOfSections = 0;
  std::uint8_t Subsystem = 0;
  std::uint16_t StrippedSize = 0;
  std::uint32_t EntryRva = 0;
  std::uint32_t BaseOfCode = 0;
  std::uint64_t ImageBase = 0; // the base of the PE view (see above)
  DirectoryEntry BaseRelocation;
  DirectoryEntry Debug;

  // The image as the PE rules see it: directories 5 and 6 from the header, the section table
  // with each RawOffset moved to its place in the TE file, the relocations read from there.
  // SectionAlignment is not stored in a TE header: it is the largest power of two (at most
  // 4 KiB) that divides every section's RVA. SizeOfHeaders is the first section's RVA.
  PeImage Pe;

  // TE file offset of what lies at Rva when the image is laid out in the file as in memory.
  std::int64_t TeOffsetOfRva(std::uint32_t Rva) const {
    return static_cast<std::int64_t>(Rva) - StrippedSize + static_cast<std::int64_t>(kTeHeaderSize);
  }
  // The PE base the image runs at when its header lies at HeaderAddress.
  std::uint64_t PeBaseAt(std::uint64_t HeaderAddress) const {
    return HeaderAddress + kTeHeaderSize - StrippedSize;
  }
};

// True when Bytes start with the TE signature (nothing else is checked).
bool LooksLikeTeImage(std::span<const std::uint8_t> Bytes);

// Reads the header, the section table and the base relocations. The bytes are outside input:
// nothing outside them is read; structures that do not fit are listed in Pe.Problems; bytes that
// are not a TE image at all give no value and the reason in Error.
std::optional<TeImage> ReadTeImage(std::span<const std::uint8_t> Bytes, std::string *Error);

// Every way a TE image breaks the rules for a PEIM that runs in place from flash: the PE rules of
// CheckFirmwareImage on its PE view (the layout rule in TE terms: each section's bytes at
// TeOffsetOfRva of its RVA) and a base relocation whose eight bytes do not lie in a section's data
// (the stripped headers are not there to fix up).
// Empty when the image is fine.
std::vector<std::string> CheckFirmwareTeImage(const TeImage &Te,
                                              std::optional<std::uint32_t> EntryRva = {});

// The TE form of a PE32+ image. Refused, with the reason in Error: what is not a PE32+ image,
// one whose headers could not be stripped into 16 bits or whose section or subsystem numbers do
// not fit the TE header's bytes, and one that needs a directory a TE header cannot carry (only
// base relocations and debug data are kept).
std::optional<std::vector<std::uint8_t>> ConvertPeToTe(std::span<const std::uint8_t> Pe,
                                                       std::string *Error);

} // namespace quorvel::image
