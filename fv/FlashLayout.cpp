// The descriptor is read as outside input: each field only after its bytes are known to lie in
// the image, each region compared with the image's size before it is used.
#include "fv/FlashLayout.h"

#include <cstdio>

namespace quorvel::fv {
namespace {

using Span = std::span<const std::uint8_t>;

// Reads four bytes, lowest first. The caller must already know that At + 3 lies inside B. The top
// byte is widened before its shift because a value of 0x80 or more would not fit a signed int.
std::uint32_t U32(Span B, std::size_t At) {
  return static_cast<std::uint32_t>(B[At] | B[At + 1] << 8 | B[At + 2] << 16 |
                                    static_cast<std::uint32_t>(B[At + 3]) << 24);
}

// 24 characters hold the longest result: the prefix, 16 digits and the terminating zero.
std::string Hex(std::uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

constexpr std::size_t kRegionUnit = 0x1000;
constexpr std::uint32_t kRegionFieldMask = 0x7FFF; // 15-bit base and limit

// The descriptor whose signature is at SignatureAt (FLMAP0 follows it), or a problem.
bool ReadDescriptor(Span Image, std::size_t SignatureAt, FlashLayout &Layout) {
  const std::size_t MapAt = SignatureAt + 4;
  if (Image.size() < MapAt + 8) {
    Layout.Problems.push_back({SignatureAt, "flash descriptor cut off before its maps"});
    return false;
  }
  // Nothing but Problems changes in Layout until every check below has passed, so a false return
  // leaves the caller free to fill in its fallback.
  const std::uint32_t Map0 = U32(Image, MapAt);
  const std::uint32_t Map1 = U32(Image, MapAt + 4);
  // The map stores the offset in 16-byte steps, counted from the image's start and not from the
  // signature: a field of 0x04 gives 0x40.
  const std::size_t RegionsAt = static_cast<std::size_t>((Map0 >> 16) & 0xFF) << 4;
  // The region section ends where another section of the descriptor starts after it (the
  // components, the masters, the straps), and holds at most FLREG0-15.
  std::size_t RegionsEnd = RegionsAt + 4 * kMaxFlashRegions;
  for (const std::uint32_t Other :
       {(Map0 & 0xFF) << 4, (Map1 & 0xFF) << 4, ((Map1 >> 16) & 0xFF) << 4}) {
    if (Other > RegionsAt && Other < RegionsEnd) {
      RegionsEnd = Other;
    }
  }
  // The size comparison comes before the subtraction, which would otherwise wrap. Eight bytes
  // cover the first two entries.
  if (RegionsAt == 0 || RegionsAt >= Image.size() || Image.size() - RegionsAt < 8) {
    Layout.Problems.push_back({MapAt, "flash descriptor: region section at " + Hex(RegionsAt) +
                                          " lies outside the image"});
    return false;
  }
  // Rounds down to whole entries: with regions at 0x40 in an image of 0x4E bytes, 14 bytes remain
  // and three entries are read.
  RegionsEnd = std::min(RegionsEnd, RegionsAt + (Image.size() - RegionsAt) / 4 * 4);
  std::vector<FlashRegion> Regions;
  for (std::size_t At = RegionsAt; At + 4 <= RegionsEnd; At += 4) {
    const unsigned Number = static_cast<unsigned>((At - RegionsAt) / 4);
    const std::uint32_t Entry = U32(Image, At);
    const std::size_t Base = Entry & kRegionFieldMask;
    const std::size_t Limit = (Entry >> 16) & kRegionFieldMask;
    if (Base > Limit) {
      continue; // unused
    }
    const std::size_t Begin = Base * kRegionUnit;
    // The limit names the last unit inside the region, hence the + 1: entry 0x0FFF0400 spans
    // 0x400000 up to, but not including, 0x1000000.
    const std::size_t End = (Limit + 1) * kRegionUnit;
    if (End > Image.size()) {
      Layout.Problems.push_back({At, "flash descriptor: " + RegionName(Number) + " region " +
                                         Hex(Begin) + "-" + Hex(End - 1) +
                                         " runs past the image's end at " + Hex(Image.size())});
      // One region past the end rejects the whole descriptor, even if it is not the BIOS region.
      return false;
    }
    Regions.push_back({Number, Begin, End - Begin});
  }
  const FlashRegion *Bios = nullptr;
  for (const FlashRegion &Region : Regions) {
    if (Region.Number == kRegionBios) {
      Bios = &Region;
    }
  }
  if (Bios == nullptr) {
    Layout.Problems.push_back(
        {RegionsAt + 4, "flash descriptor: no BIOS region, so no volume can be looked for"});
    return false;
  }
  Layout.HasDescriptor = true;
  Layout.Mapping = FlashMapping::Descriptor;
  Layout.BiosOffset = Bios->Offset;
  Layout.BiosLength = Bios->Length;
  // Puts the end of the BIOS region at kFlashTop; regions before it map below.
  Layout.FlashBase = kFlashTop - (Bios->Offset + Bios->Length);
  Layout.Regions = std::move(Regions);
  return true;
}

} // namespace

std::string RegionName(unsigned Number) {
  switch (Number) {
  case 0:
    return "descriptor";
  case 1:
    return "BIOS";
  case 2:
    return "ME";
  case 3:
    return "GbE";
  case 4:
    return "platform data";
  case 8:
    return "EC";
  default:
    return "region " + std::to_string(Number);
  }
}

const char *MappingName(FlashMapping Mapping) {
  switch (Mapping) {
  case FlashMapping::Descriptor:
    return "descriptor";
  case FlashMapping::Option:
    return "--flash-base";
  case FlashMapping::Default:
    // Shares the return after the switch, which also covers a value outside the enumeration.
    break;
  }
  return "default";
}

std::optional<std::uint64_t> FlashLayout::AddressOf(std::size_t Offset) const {
  if (!InBios(Offset)) {
    return std::nullopt;
  }
  return BiosAddress() + (Offset - BiosOffset);
}

std::optional<std::size_t> FlashLayout::OffsetOf(std::uint64_t Address) const {
  const std::uint64_t Begin = BiosAddress();
  // Testing the lower bound first keeps the subtraction from wrapping, and comparing the
  // difference avoids computing an end address.
  if (Address < Begin || Address - Begin >= BiosLength) {
    return std::nullopt;
  }
  return BiosOffset + static_cast<std::size_t>(Address - Begin);
}

// Works on a copy; the regions, BIOS extent and problems carry over unchanged.
FlashLayout FlashLayout::WithFlashBase(std::uint64_t Base) const {
  FlashLayout Layout = *this;
  Layout.FlashBase = Base;
  Layout.Mapping = FlashMapping::Option;
  return Layout;
}

FlashLayout ReadFlashLayout(std::span<const std::uint8_t> Image) {
  FlashLayout Layout;
  for (const std::size_t At : {std::size_t{0x10}, std::size_t{0}}) {
    if (Image.size() >= At + 4 && U32(Image, At) == kFlashDescriptorSignature) {
      if (ReadDescriptor(Image, At, Layout)) {
        return Layout;
      }
      // A signature that matched but failed to read ends the search. Its problem stays in Layout
      // beside the whole-image mapping set below.
      break;
    }
  }
  Layout.BiosOffset = 0;
  Layout.BiosLength = Image.size();
  // The image ends at kFlashTop; the clamp gives a larger image base 0 instead of a wrapped one.
  Layout.FlashBase = kFlashTop - std::min<std::uint64_t>(Image.size(), kFlashTop);
  return Layout;
}

std::string MappingText(const FlashLayout &Layout) {
  const std::uint64_t Begin = Layout.BiosAddress();
  const std::string Flash = "at flash " + Hex(Begin) + "-" + Hex(Begin + Layout.BiosLength - 1);
  // Tests HasDescriptor and not Mapping, so a descriptor layout given another base still shows its
  // BIOS region. Printed ends are inclusive.
  if (Layout.HasDescriptor) {
    return std::string(MappingName(Layout.Mapping)) + ", BIOS region " + Hex(Layout.BiosOffset) +
           "-" + Hex(Layout.BiosOffset + Layout.BiosLength - 1) + " " + Flash;
  }
  return std::string(MappingName(Layout.Mapping)) + ", the image " + Flash;
}

} // namespace quorvel::fv
