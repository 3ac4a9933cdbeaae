// Placing a PE32+ firmware image in memory the way a PEI Foundation would before running it in
// place: headers and sections at their RVAs from a base of our choosing, the DIR64 base
// relocations applied for that base. The file is outside input: every offset, size and
// relocation target is checked against the file and the image, and anything that cannot be
// placed exactly is refused with the reason.
#pragma once

#include "image/PeImage.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::emu {

class LoadError : public std::runtime_error {
public:
  explicit LoadError(const std::string &What, std::optional<std::uint64_t> At = std::nullopt)
      : std::runtime_error(What), Offset(At) {}
  // Where in the file read what is wrong lies (in the flash image for a run in place), when one
  // place is to blame.
  std::optional<std::uint64_t> Offset;
};

inline constexpr std::uint64_t kPageSize = 0x1000;
inline constexpr std::uint32_t kMaxImageSize = 16u << 20; // far above any PEIM

std::string HexText(std::uint64_t Value); // "0x1A2B"

inline std::uint64_t RoundUpToPage(std::uint64_t Value) {
  return (Value + kPageSize - 1) & ~(kPageSize - 1);
}

struct PlacedSection {
  std::string Name;
  std::uint32_t Rva = 0;
  std::uint32_t Size = 0; // in memory (the larger of virtual and raw size)
  std::uint32_t Characteristics = 0;
  bool Writable() const { return (Characteristics & image::kScnMemWrite) != 0; }
  bool Executable() const { return (Characteristics & image::kScnMemExecute) != 0; }
};

struct ImageLayout {
  std::uint64_t Base = 0;
  std::uint64_t MappedSize = 0; // SizeOfImage rounded up to whole pages
  std::uint32_t EntryRva = 0;
  std::uint64_t EntryAddress() const { return Base + EntryRva; }
  std::vector<PlacedSection> Sections;
  std::size_t RelocationsApplied = 0;
  image::PeImage Pe; // the headers as read

  // "name+0xOFF" for an address inside a section, "headers+0xOFF" before the first, "" outside.
  std::string Describe(std::uint64_t Address) const;
  bool Contains(std::uint64_t Address) const {
    return Address >= Base && Address - Base < MappedSize;
  }
};

// The layout File would have at Base, without placing anything; throws LoadError when the file
// is not an x86-64 PE32+ image that can be placed (no entry point in code, a section outside
// SizeOfImage or the file, an image above kMaxImageSize, ...).
ImageLayout PlanImage(std::span<const std::uint8_t> File, std::uint64_t Base);

// Places File into Memory (which must be Layout.MappedSize bytes and stands for Layout.Base):
// zero fill, headers, section data, then the base relocations. Throws LoadError for a relocation
// that is not DIR64 (or padding); PlanImage has refused one outside a section's data.
void PlaceImage(std::span<const std::uint8_t> File, ImageLayout &Layout,
                std::span<std::uint8_t> Memory);

} // namespace quorvel::emu
