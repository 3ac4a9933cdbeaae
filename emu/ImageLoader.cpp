/*
 * Turns a PE32+ file into a memory image in two steps. PlanImage parses the file, refuses with
 * LoadError what cannot be placed, and returns an ImageLayout without touching image memory.
 * PlaceImage then takes that layout with the same file bytes, fills a buffer of exactly MappedSize
 * bytes and adjusts it for the chosen base. It relies on the bounds PlanImage established, so the
 * order matters. Describe uses the finished layout to turn an address into readable text for
 * messages.
 */
#include "emu/ImageLoader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quorvel::emu {
namespace {

std::string Hex(std::uint64_t Value) {
  return HexText(Value);
}

// Both in 64 bits, so no 32-bit sum can wrap.
bool Within(std::uint64_t Offset, std::uint64_t Length, std::uint64_t Limit) {
  // The subtraction is reached only when Offset <= Limit, so it cannot wrap. With Offset 0x10,
  // Length 0x10 and Limit 0x18, 0x10 exceeds the remaining 8 and the range is refused.
  return Offset <= Limit && Length <= Limit - Offset;
}

} // namespace

std::string HexText(std::uint64_t Value) {
  // The longest result is 0x, 16 digits and the terminator, 19 bytes in all.
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

std::string ImageLayout::Describe(std::uint64_t Address) const {
  if (!Contains(Address)) {
    return "";
  }
  const std::uint64_t Rva = Address - Base;
  for (const PlacedSection &S : Sections) {
    if (Rva >= S.Rva && Rva - S.Rva < S.Size) {
      return S.Name + "+" + Hex(Rva - S.Rva);
    }
  }
  return "image+" + Hex(Rva);
}

ImageLayout PlanImage(std::span<const std::uint8_t> File, std::uint64_t Base) {
  std::string Error;
  auto Pe = image::ReadPeImage(File, &Error);
  if (!Pe) {
    throw LoadError("not a loadable image: " + Error);
  }
  // The reader can return an image and still list problems with it; one is enough to refuse, and
  // the first is reported.
  if (!Pe->Problems.empty()) {
    throw LoadError("malformed image: " + Pe->Problems.front());
  }
  if (const std::string Problem = image::MachineProblem(Pe->Machine); !Problem.empty()) {
    throw LoadError("the image is " + Problem, Pe->MachineAt);
  }
  if (Pe->SizeOfImage == 0 || Pe->SizeOfImage > kMaxImageSize) {
    throw LoadError("SizeOfImage " + Hex(Pe->SizeOfImage) + " is out of range", Pe->SizeOfImageAt);
  }
  if (Base % kPageSize != 0) {
    throw LoadError("load address " + Hex(Base) + " is not page-aligned");
  }
  if (!Within(0, Pe->SizeOfHeaders, std::min<std::uint64_t>(File.size(), Pe->SizeOfImage))) {
    throw LoadError("SizeOfHeaders " + Hex(Pe->SizeOfHeaders) + " runs past the file or image",
                    Pe->SizeOfHeadersAt);
  }
  ImageLayout Layout;
  Layout.Base = Base;
  Layout.MappedSize = RoundUpToPage(Pe->SizeOfImage);
  Layout.EntryRva = Pe->EntryRva;
  bool EntryInCode = false;
  for (std::size_t I = 0; I < Pe->Sections.size(); ++I) {
    const image::Section &S = Pe->Sections[I];
    const std::uint64_t Header = Pe->SectionTableOffset + 40 * I;
    if (S.Characteristics & image::kScnLinkRemove) {
      continue;
    }
    // The larger size covers whatever PlaceImage copies, so checking this extent here also bounds
    // that write.
    const std::uint32_t Size = std::max(S.VirtualSize, S.RawSize);
    if (!Within(S.VirtualAddress, Size, Pe->SizeOfImage)) {
      throw LoadError("section " + S.Name + " at RVA " + Hex(S.VirtualAddress) +
                          " runs past SizeOfImage",
                      Header);
    }
    if (S.VirtualAddress < Pe->SizeOfHeaders && Size != 0) {
      throw LoadError("section " + S.Name + " overlaps the headers", Header);
    }
    for (const PlacedSection &Other : Layout.Sections) {
      // These 32-bit sums cannot wrap: both sections already passed the SizeOfImage check, and
      // that is at most 16 MiB. Sections that merely touch, one ending at 0x2000 and the next
      // starting there, are accepted.
      if (Size != 0 && Other.Size != 0 && S.VirtualAddress < Other.Rva + Other.Size &&
          Other.Rva < S.VirtualAddress + Size) {
        throw LoadError("sections " + Other.Name + " and " + S.Name + " overlap", Header);
      }
    }
    PlacedSection P{S.Name, S.VirtualAddress, Size, S.Characteristics};
    if (P.Executable() && Pe->EntryRva >= P.Rva && Pe->EntryRva - P.Rva < P.Size) {
      EntryInCode = true;
    }
    Layout.Sections.push_back(P);
  }
  if (!EntryInCode) {
    throw LoadError("the entry point RVA " + Hex(Pe->EntryRva) + " is not in a code section",
                    Pe->EntryRvaAt);
  }
  if (const std::string Problem = image::ImportProblem(*Pe, File); !Problem.empty()) {
    throw LoadError(Problem, Pe->DirectoriesAt + 8 * image::kDirImport);
  }
  // Moved last, because the checks above still read Pe.
  Layout.Pe = std::move(*Pe);
  return Layout;
}

void PlaceImage(std::span<const std::uint8_t> File, ImageLayout &Layout,
                std::span<std::uint8_t> Memory) {
  const image::PeImage &Pe = Layout.Pe;
  if (Memory.size() != Layout.MappedSize) {
    throw LoadError("image memory does not match the layout");
  }
  // Must precede the copies: the part of a section beyond its raw data is never written again and
  // has to read as zero.
  std::fill(Memory.begin(), Memory.end(), std::uint8_t{0});
  std::memcpy(Memory.data(), File.data(), Pe.SizeOfHeaders);
  for (const image::Section &S : Pe.Sections) {
    // The same skip as in PlanImage, which did not bounds-check these sections; copying one could
    // write outside Memory.
    if (S.Characteristics & image::kScnLinkRemove) {
      continue;
    }
    // Raw data beyond the virtual size is file padding; a virtual size of 0 means the raw size.
    const std::uint32_t Copy = S.VirtualSize == 0 ? S.RawSize : std::min(S.VirtualSize, S.RawSize);
    if (!Within(S.RawOffset, Copy, File.size())) {
      throw LoadError("section " + S.Name + " runs past the end of the file");
    }
    std::memcpy(Memory.data() + S.VirtualAddress, File.data() + S.RawOffset, Copy);
  }

  // The fix-ups as the reader took them from the file: PlanImage refused any it names as a
  // problem (FixupInSection), so each DIR64 target lies in a section inside SizeOfImage. Read
  // before any is applied, so a fix-up inside the relocation blocks cannot change the others.
  Layout.RelocationsApplied = 0;
  // Unsigned wrap-around makes a base below ImageBase work too: with ImageBase 0x400000 and Base
  // 0x1000, a stored 0x401234 becomes 0x2234.
  const std::uint64_t Delta = Layout.Base - Pe.ImageBase;
  for (const image::Relocation &R : Pe.Relocations) {
    if (R.Type == image::kRelocAbsolute) {
      continue;
    }
    if (R.Type != image::kRelocDir64) {
      throw LoadError("base relocation of type " + std::to_string(R.Type) + " at RVA " +
                      Hex(R.Rva) + " (only DIR64 is supported)");
    }
    if (!Within(R.Rva, 8, Memory.size())) {
      throw LoadError("DIR64 relocation target RVA " + Hex(R.Rva) + " lies outside the image");
    }
    std::uint64_t Word = 0;
    // Copied through a local because a target RVA need not be 8-byte aligned.
    std::memcpy(&Word, Memory.data() + R.Rva, 8);
    Word += Delta;
    std::memcpy(Memory.data() + R.Rva, &Word, 8);
    Layout.RelocationsApplied++;
  }
}

} // namespace quorvel::emu
