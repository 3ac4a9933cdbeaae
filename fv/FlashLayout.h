// An image as the boot flash holds it: with a flash descriptor (signature 0x0FF0A55A at offset
// 0x10, or at 0 on the oldest parts) its regions, else one BIOS image; where volumes are looked
// for (the BIOS region, else the whole image); and the flash address of every byte of that span.
// The BIOS region ends at 4 GiB (without a descriptor, the image does), unless the user says
// otherwise. Every command takes this one layout, so all of them map an image the same way.
//
// The image is outside input: a descriptor whose regions do not fit the image is reported as a
// problem and the image is then read as if it had none.
#pragma once

#include "fv/FvFormat.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::fv {

// The boot flash's last byte is below 4 GiB. The build sets QUORVEL_FLASH_TOP (fv/CMakeLists.txt):
// the sanitizer build ends the flash at 1 GiB, as the emulator maps a flash at its own address and
// ASan's shadow memory holds those around 4 GiB.
inline constexpr std::uint64_t kFlashTop = QUORVEL_FLASH_TOP;
inline constexpr std::uint32_t kFlashDescriptorSignature = 0x0FF0A55A;
inline constexpr unsigned kRegionDescriptor = 0;
inline constexpr unsigned kRegionBios = 1;
inline constexpr unsigned kMaxFlashRegions = 16; // FLREG0-15

struct FlashRegion {
  unsigned Number = 0;    // FLREGn: 0 descriptor, 1 BIOS, 2 ME, 3 GbE, 4 platform data, 8 EC, ...
  std::size_t Offset = 0; // in the image
  std::size_t Length = 0;
};
// "descriptor", "BIOS", "ME", "GbE", "platform data", "EC", else "region N".
std::string RegionName(unsigned Number);

enum class FlashMapping {
  Default,    // no descriptor: the image ends at 4 GiB
  Descriptor, // the descriptor's BIOS region ends at 4 GiB
  Option,     // the address of the image's first byte was given (--flash-base)
};
const char *MappingName(FlashMapping Mapping); // "default", "descriptor", "--flash-base"

struct FlashLayout {
  bool HasDescriptor = false;
  std::vector<FlashRegion> Regions; // used regions in number order (empty without a descriptor)
  // The span volumes are looked for in, and the only one mapped: the BIOS region, else the image.
  std::size_t BiosOffset = 0;
  std::size_t BiosLength = 0;
  FlashMapping Mapping = FlashMapping::Default;
  // Flash address of image offset 0, so that offset X of the BIOS span lies at FlashBase + X.
  // Bytes outside the BIOS span are not mapped there (a region before it may make this value
  // wrap below 0: only offsets inside the span are meaningful).
  std::uint64_t FlashBase = 0;
  std::vector<Problem> Problems; // a descriptor that could not be used

  std::uint64_t BiosAddress() const { return FlashBase + BiosOffset; }
  bool InBios(std::size_t Offset) const {
    return Offset >= BiosOffset && Offset - BiosOffset < BiosLength;
  }
  // The flash address of an image offset in the BIOS span, else nothing.
  std::optional<std::uint64_t> AddressOf(std::size_t Offset) const;
  // The image offset of a flash address inside the mapped span, else nothing.
  std::optional<std::size_t> OffsetOf(std::uint64_t Address) const;
  // The same layout with image offset 0 at Base (the regions and the span are kept).
  FlashLayout WithFlashBase(std::uint64_t Base) const;
};

FlashLayout ReadFlashLayout(std::span<const std::uint8_t> Image);

// The one-line summary the commands print: "descriptor, BIOS region 0x..-0x.. at flash
// 0x..-0x.." or "default, the image at flash 0x..-0x..".
std::string MappingText(const FlashLayout &Layout);

} // namespace quorvel::fv
