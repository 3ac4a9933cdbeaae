// An image as the boot flash holds it: with a flash descriptor (signature 0x0FF0A55A at offset
// 0x10, or at 0 on the oldest parts) its regions, else one BIOS image; where volumes are looked
// for (the BIOS region, else the whole image); and the flash address of every byte of that span.
// The default mapping: the descriptor's BIOS region ends at 4 GiB, an image without a
// descriptor ends there; of either only the top 16 MiB lies below 4 GiB at reset, so bytes
// below that window have no reset-time address. --flash-base (WithFlashBase) maps the whole
// span from the given address instead.
//
// The image is outside input. A descriptor is read only with a plausible map (its region and
// component sections inside its first 4 KiB) and never over a sound volume header at offset 0.
// The region table holds FLREG0-4 when the read clock (FLCOMP bits 19:17) is 20 MHz, the older
// layout, else up to FLREG15 bounded by the next section; 0xFFFFFFFF or a base above its limit
// is an unused entry. When the mapping cannot be known (a descriptor without a usable BIOS
// region, a descriptor signature elsewhere than at 0 or 0x10), Mapping is Unknown, Unknown says
// why, no byte has a flash address, and volumes are looked for in the whole image.
//
// An update file may carry a capsule header in front of the flash image: ReadCapsule finds it,
// and the commands read, edit and run the image inside, keeping the header as it is.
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
inline constexpr unsigned kMaxFlashRegions = 16;  // FLREG0-15
inline constexpr unsigned kOlderFlashRegions = 5; // FLREG0-4, read clock 20 MHz
// The part of the BIOS region decoded below 4 GiB at reset: its top 16 MiB.
inline constexpr std::size_t kResetWindow = 16u << 20;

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
  Unknown,    // the image says nothing that can be trusted: --flash-base must say
};
// "default", "descriptor", "--flash-base", "unknown"
const char *MappingName(FlashMapping Mapping);

struct FlashLayout {
  bool HasDescriptor = false;
  std::vector<FlashRegion> Regions; // used regions in the image, in number order
  // The span volumes are looked for in, and the only one mapped: the BIOS region, else the image.
  std::size_t BiosOffset = 0;
  std::size_t BiosLength = 0;
  FlashMapping Mapping = FlashMapping::Default;
  // Flash address of image offset 0, so that offset X of the BIOS span lies at FlashBase + X.
  // Bytes outside the BIOS span are not mapped there (a region before it may make this value
  // wrap below 0: only offsets inside the span are meaningful). Of an Unknown mapping, the
  // address the image would have if it ended at 4 GiB, which nothing may take for its own.
  std::uint64_t FlashBase = 0;
  std::optional<Problem> Unknown; // why the mapping is Unknown (and where), else nothing
  std::vector<Problem> Problems;  // a descriptor that could not be used, or only in part

  std::uint64_t BiosAddress() const { return FlashBase + BiosOffset; }
  bool InBios(std::size_t Offset) const {
    return Offset >= BiosOffset && Offset - BiosOffset < BiosLength;
  }
  bool Known() const { return Mapping != FlashMapping::Unknown; }
  // The first offset with a reset-time flash address: the BIOS span's start, or the start of
  // its top 16 MiB when it is larger (and no --flash-base was given).
  std::size_t WindowOffset() const;
  // The flash address of an image offset in the mapped part of the BIOS span, else nothing.
  std::optional<std::uint64_t> AddressOf(std::size_t Offset) const;
  // Why an offset of the BIOS span has no flash address (empty when it has one).
  std::string UnmappedWhy(std::size_t Offset) const;
  // The image offset of a flash address inside the mapped span, else nothing.
  std::optional<std::size_t> OffsetOf(std::uint64_t Address) const;
  // The same layout with image offset 0 at Base (the regions and the span are kept).
  FlashLayout WithFlashBase(std::uint64_t Base) const;
};

FlashLayout ReadFlashLayout(std::span<const std::uint8_t> Image);

// The one-line summary the commands print: "descriptor, BIOS region 0x..-0x.. at flash
// 0x..-0x..", "default, the image at flash 0x..-0x.." or "unknown (why): ...".
std::string MappingText(const FlashLayout &Layout);

// EFI_CAPSULE_HEADER in front of a flash image: CapsuleGuid, HeaderSize, Flags,
// CapsuleImageSize (header included); two header kinds add a 16-bit image offset after those
// 28 bytes. The image lies at ImageOffset up to ImageSize.
struct CapsuleHeader {
  EFI_GUID Guid{};
  std::uint32_t HeaderSize = 0;
  std::uint32_t Flags = 0;
  std::uint32_t ImageSize = 0;
  std::size_t ImageOffset = 0;
  bool Signed = false; // the header kind that carries a signature over the capsule
};
// "EFI capsule", "firmware management capsule", "signed capsule", "unsigned capsule".
const char *CapsuleKindName(const CapsuleHeader &Capsule);

// A capsule header at the file's start with one of the known GUIDs. Its fields are checked
// against the file (the image must lie inside it and hold something): a header that does not
// hold is a problem (and no capsule): a listing reads the file as it is, an edit refuses it.
std::optional<CapsuleHeader> ReadCapsule(std::span<const std::uint8_t> File,
                                         std::vector<Problem> &Problems);

} // namespace quorvel::fv
