// The descriptor is read as outside input: each field only after its bytes are known to lie in
// the image, each region compared with the image's size before it is used.
#include "fv/FlashLayout.h"

#include <cstdio>
#include <cstring>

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
constexpr std::uint32_t kErasedEntry = 0xFFFFFFFF;
// The descriptor's sections lie in its own 4 KiB region.
constexpr std::size_t kDescriptorSize = 0x1000;
// A descriptor that a header of an unknown kind pushed away is looked for this far in.
constexpr std::size_t kMisplacedSearch = 0x10000;

// A volume header at Offset whose length and 16-bit sum hold: it is not a descriptor, whatever
// its zero vector holds.
bool SoundVolumeHeader(Span Image, std::size_t Offset) {
  if (Image.size() - Offset < 56 || U32(Image, Offset + 40) != kFvSignature) {
    return false;
  }
  const std::size_t Length = Image[Offset + 48] | Image[Offset + 49] << 8;
  if (Length < 56 || Length % 2 != 0 || Length > Image.size() - Offset) {
    return false;
  }
  std::uint16_t Sum = 0;
  for (std::size_t I = 0; I < Length; I += 2) {
    Sum = static_cast<std::uint16_t>(Sum + (Image[Offset + I] | Image[Offset + I + 1] << 8));
  }
  return Sum == 0;
}

// Where a descriptor's region table lies and how many entries it holds, or why it has none the
// reader can trust.
struct RegionTable {
  std::size_t At = 0;
  std::size_t End = 0;
  bool Older = false; // FLREG0-4 only
  std::string Why;    // set when the map is not plausible
};

RegionTable LocateRegions(Span Image, std::size_t SignatureAt) {
  RegionTable Table;
  const std::size_t MapAt = SignatureAt + 4;
  if (Image.size() < MapAt + 8) {
    Table.Why = "flash descriptor cut off before its maps";
    return Table;
  }
  const std::uint32_t Map0 = U32(Image, MapAt);
  const std::uint32_t Map1 = U32(Image, MapAt + 4);
  const std::size_t RegionsAt = static_cast<std::size_t>((Map0 >> 16) & 0xFF) << 4;
  const std::size_t ComponentsAt = static_cast<std::size_t>(Map0 & 0xFF) << 4;
  if (RegionsAt == 0) {
    Table.Why = "flash descriptor: FLMAP0 gives no region section (FRBA 0)";
    return Table;
  }
  const std::size_t DescriptorEnd = std::min(Image.size(), SignatureAt + kDescriptorSize);
  if (RegionsAt < MapAt + 8 || RegionsAt + 8 > DescriptorEnd) {
    Table.Why = "flash descriptor: FLMAP0 puts the region section at " + Hex(RegionsAt) +
                ", outside the descriptor's first 4 KiB";
    return Table;
  }
  // FLCOMP's read clock: 20 MHz (0) marks the older layout of five regions.
  if (ComponentsAt != 0 && ComponentsAt + 4 <= DescriptorEnd) {
    Table.Older = ((U32(Image, ComponentsAt) >> 17) & 0x7) == 0;
  }
  // The region section ends where another section of the descriptor starts after it (the
  // components, the masters, the straps).
  std::size_t End = RegionsAt + 4 * (Table.Older ? kOlderFlashRegions : kMaxFlashRegions);
  for (const std::size_t Other : {ComponentsAt, static_cast<std::size_t>(Map1 & 0xFF) << 4,
                                  static_cast<std::size_t>((Map1 >> 16) & 0xFF) << 4}) {
    if (Other > RegionsAt && Other < End) {
      End = Other;
    }
  }
  Table.At = RegionsAt;
  Table.End = std::min(End, RegionsAt + (DescriptorEnd - RegionsAt) / 4 * 4);
  return Table;
}

void MarkUnknown(FlashLayout &Layout, std::size_t Offset, const std::string &Why) {
  Layout.Unknown = Problem{Offset, Why + ": the flash mapping is not known (--flash-base gives "
                                         "the address of the image's first byte)"};
}

// The descriptor whose signature is at SignatureAt (FLMAP0 follows it), mapped when its BIOS
// region lies in the image; else the mapping is unknown.
void ReadDescriptor(Span Image, std::size_t SignatureAt, const RegionTable &Table,
                    FlashLayout &Layout) {
  std::vector<FlashRegion> Regions;
  const FlashRegion *Bios = nullptr;
  std::optional<Problem> BiosOutside;
  std::vector<Problem> Outside;
  for (std::size_t At = Table.At; At + 4 <= Table.End; At += 4) {
    const unsigned Number = static_cast<unsigned>((At - Table.At) / 4);
    const std::uint32_t Entry = U32(Image, At);
    const std::size_t Base = Entry & kRegionFieldMask;
    const std::size_t Limit = (Entry >> 16) & kRegionFieldMask;
    if (Entry == kErasedEntry || Base > Limit) {
      continue; // unused
    }
    const std::size_t Begin = Base * kRegionUnit;
    const std::size_t End = (Limit + 1) * kRegionUnit;
    if (End > Image.size()) {
      Problem Past{At, "flash descriptor: " + RegionName(Number) + " region " + Hex(Begin) + "-" +
                           Hex(End - 1) + " runs past the image's end at " + Hex(Image.size())};
      if (Number == kRegionBios) {
        BiosOutside = std::move(Past);
      } else {
        Outside.push_back(std::move(Past));
      }
      continue;
    }
    Regions.push_back({Number, Begin, End - Begin});
  }
  for (const FlashRegion &Region : Regions) {
    if (Region.Number == kRegionBios) {
      Bios = &Region;
    }
  }
  if (Bios == nullptr) {
    if (BiosOutside) {
      MarkUnknown(Layout, BiosOutside->Offset, BiosOutside->What);
    } else {
      MarkUnknown(Layout, Table.At + 4,
                  "flash descriptor at " + Hex(SignatureAt) + ": no BIOS region" +
                      (Table.Older ? " among FLREG0-4 (read clock 20 MHz: the older layout)"
                                   : std::string()));
    }
    return;
  }
  // The BIOS region is here, so the image maps; it may be the first of two flash parts.
  for (Problem &Past : Outside) {
    Past.What += ": the image may be one of two flash parts (its BIOS region lies in it and "
                 "is mapped)";
    Layout.Problems.push_back(std::move(Past));
  }
  Layout.HasDescriptor = true;
  Layout.Mapping = FlashMapping::Descriptor;
  Layout.BiosOffset = Bios->Offset;
  Layout.BiosLength = Bios->Length;
  Layout.FlashBase = kFlashTop - (Bios->Offset + Bios->Length);
  Layout.Regions = std::move(Regions);
}

// A descriptor signature past 0x10 with a plausible map, before any volume: the image has bytes
// of an unknown kind in front of it. Its offset, or nothing.
std::optional<std::size_t> MisplacedDescriptor(Span Image) {
  const std::size_t End = std::min(Image.size(), kMisplacedSearch);
  for (std::size_t At = 0x14; At + 4 <= End; At += 4) {
    if (At >= 40 && U32(Image, At) == kFvSignature && (At - 40) % 16 == 0) {
      return std::nullopt; // a volume comes first: what follows is its content
    }
    if (U32(Image, At) == kFlashDescriptorSignature) {
      const RegionTable Table = LocateRegions(Image.subspan(At - 0x10), 0x10);
      if (Table.Why.empty()) {
        return At;
      }
    }
  }
  return std::nullopt;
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
  case FlashMapping::Unknown:
    return "unknown";
  case FlashMapping::Default:
    break;
  }
  return "default";
}

std::size_t FlashLayout::WindowOffset() const {
  if (Mapping == FlashMapping::Option || BiosLength <= kResetWindow) {
    return BiosOffset;
  }
  return BiosOffset + (BiosLength - kResetWindow);
}

std::optional<std::uint64_t> FlashLayout::AddressOf(std::size_t Offset) const {
  if (!Known() || !InBios(Offset) || Offset < WindowOffset()) {
    return std::nullopt;
  }
  return BiosAddress() + (Offset - BiosOffset);
}

std::string FlashLayout::UnmappedWhy(std::size_t Offset) const {
  if (AddressOf(Offset)) {
    return {};
  }
  if (!Known()) {
    return Unknown->What;
  }
  if (!InBios(Offset)) {
    return "offset " + Hex(Offset) + " lies outside the " +
           (HasDescriptor ? std::string("BIOS region") : std::string("image")) +
           ", which alone is mapped";
  }
  return "offset " + Hex(Offset) + " lies below the top 16 MiB of the " +
         std::to_string(BiosLength >> 20) + " MiB " +
         (HasDescriptor ? std::string("BIOS region") : std::string("image")) + " (from " +
         Hex(WindowOffset()) +
         "), the only part below 4 GiB at reset, so it has no address at reset (--flash-base "
         "says where the image lies)";
}

std::optional<std::size_t> FlashLayout::OffsetOf(std::uint64_t Address) const {
  if (!Known()) {
    return std::nullopt;
  }
  const std::size_t Window = WindowOffset();
  const std::uint64_t Begin = FlashBase + Window;
  if (Address < Begin || Address - Begin >= BiosOffset + BiosLength - Window) {
    return std::nullopt;
  }
  return Window + static_cast<std::size_t>(Address - Begin);
}

FlashLayout FlashLayout::WithFlashBase(std::uint64_t Base) const {
  FlashLayout Layout = *this;
  Layout.FlashBase = Base;
  Layout.Mapping = FlashMapping::Option;
  Layout.Unknown.reset();
  return Layout;
}

FlashLayout ReadFlashLayout(std::span<const std::uint8_t> Image) {
  FlashLayout Layout;
  Layout.BiosOffset = 0;
  Layout.BiosLength = Image.size();
  Layout.FlashBase = kFlashTop - std::min<std::uint64_t>(Image.size(), kFlashTop);
  bool Signature = false;
  for (const std::size_t At : {std::size_t{0x10}, std::size_t{0}}) {
    if (Image.size() < At + 4 || U32(Image, At) != kFlashDescriptorSignature) {
      continue;
    }
    // A sound volume at the image's start wins over the zero vector it holds.
    if (At == 0 && SoundVolumeHeader(Image, 0)) {
      break;
    }
    Signature = true;
    const RegionTable Table = LocateRegions(Image, At);
    if (Table.Why.empty()) {
      ReadDescriptor(Image, At, Table, Layout);
    } else {
      MarkUnknown(Layout, At + 4, Table.Why);
    }
    break;
  }
  if (!Signature) {
    if (const std::optional<std::size_t> At = MisplacedDescriptor(Image)) {
      MarkUnknown(Layout, *At,
                  "a flash descriptor signature at " + Hex(*At) + ": " + Hex(*At - 0x10) +
                      " bytes of no known header stand before the descriptor (its signature "
                      "belongs at 0x10)");
    }
  }
  if (Layout.Unknown) {
    Layout.Mapping = FlashMapping::Unknown;
  }
  return Layout;
}

std::string MappingText(const FlashLayout &Layout) {
  const char *Span = Layout.HasDescriptor ? "BIOS region" : "image";
  if (!Layout.Known()) {
    return "unknown (" + Layout.Unknown->What + "); volumes are looked for in the whole image, " +
           "which has no flash address";
  }
  std::string Text = MappingName(Layout.Mapping);
  Text += Layout.HasDescriptor ? ", BIOS region " + Hex(Layout.BiosOffset) + "-" +
                                     Hex(Layout.BiosOffset + Layout.BiosLength - 1)
                               : std::string(", the image");
  const std::size_t Window = Layout.WindowOffset();
  const std::uint64_t Begin = *Layout.AddressOf(Window);
  const std::uint64_t Last = Begin + (Layout.BiosOffset + Layout.BiosLength - Window) - 1;
  if (Window == Layout.BiosOffset) {
    return Text + " at flash " + Hex(Begin) + "-" + Hex(Last);
  }
  return Text + ": its top 16 MiB (from offset " + Hex(Window) + ") at flash " + Hex(Begin) + "-" +
         Hex(Last) + "; the " + std::to_string(Window - Layout.BiosOffset) + " bytes of the " +
         Span + " below it have no address at reset";
}

namespace {

struct CapsuleKind {
  EFI_GUID Guid;
  const char *Name;
  bool ImageOffsetField; // a 16-bit image offset after the 28 bytes
  bool Signed;
};

constexpr CapsuleKind kCapsuleKinds[] = {
    {{0x3B6686BD, 0x0D76, 0x4030, {0xB7, 0x0E, 0xB5, 0x51, 0x9E, 0x2F, 0xC5, 0xA0}},
     "EFI capsule",
     false,
     false},
    {{0x6DCBD5ED, 0xE82D, 0x4C44, {0xBD, 0xA1, 0x71, 0x94, 0x19, 0x9A, 0xD9, 0x2A}},
     "firmware management capsule",
     false,
     false},
    {{0x4A3CA68B, 0x7723, 0x48FB, {0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D}},
     "signed capsule",
     true,
     true},
    {{0x14EEBB90, 0x890A, 0x43DB, {0xAE, 0xD1, 0x5D, 0x3C, 0x45, 0x88, 0xA4, 0x18}},
     "unsigned capsule",
     true,
     false},
};

constexpr std::size_t kCapsuleFields = 28;

const CapsuleKind *KindOf(const EFI_GUID &Guid) {
  for (const CapsuleKind &Kind : kCapsuleKinds) {
    if (GuidEquals(Kind.Guid, Guid)) {
      return &Kind;
    }
  }
  return nullptr;
}

} // namespace

const char *CapsuleKindName(const CapsuleHeader &Capsule) {
  const CapsuleKind *Kind = KindOf(Capsule.Guid);
  return Kind ? Kind->Name : "capsule";
}

std::optional<CapsuleHeader> ReadCapsule(std::span<const std::uint8_t> File,
                                         std::vector<Problem> &Problems) {
  if (File.size() < kCapsuleFields) {
    return std::nullopt;
  }
  CapsuleHeader Capsule;
  std::memcpy(&Capsule.Guid, File.data(), sizeof Capsule.Guid);
  const CapsuleKind *Kind = KindOf(Capsule.Guid);
  if (Kind == nullptr) {
    return std::nullopt;
  }
  Capsule.HeaderSize = U32(File, 16);
  Capsule.Flags = U32(File, 20);
  Capsule.ImageSize = U32(File, 24);
  Capsule.Signed = Kind->Signed;
  const std::size_t Fields = kCapsuleFields + (Kind->ImageOffsetField ? 4 : 0);
  std::string Why;
  if (Capsule.HeaderSize < Fields || Capsule.HeaderSize > File.size()) {
    Why = "its HeaderSize " + Hex(Capsule.HeaderSize) + " is not between " + Hex(Fields) +
          " and the file's " + Hex(File.size()) + " bytes";
  } else if (Capsule.ImageSize > File.size()) {
    Why = "its CapsuleImageSize " + Hex(Capsule.ImageSize) + " runs past the file's " +
          Hex(File.size()) + " bytes";
  } else {
    Capsule.ImageOffset = Kind->ImageOffsetField
                              ? static_cast<std::size_t>(File[28] | File[29] << 8)
                              : Capsule.HeaderSize;
    if (Capsule.ImageOffset < Fields || Capsule.ImageOffset >= Capsule.ImageSize) {
      Why = "the image it holds would start at " + Hex(Capsule.ImageOffset) +
            ", outside the header's end and CapsuleImageSize " + Hex(Capsule.ImageSize);
    }
  }
  if (!Why.empty()) {
    Problems.push_back({16, std::string(Kind->Name) + " header: " + Why});
    return std::nullopt;
  }
  return Capsule;
}

} // namespace quorvel::fv
