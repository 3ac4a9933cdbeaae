/*
 * Converts between the firmware's TE form and a PE view, so that PE code can work on both. Reading
 * parses the 40-byte header, then fills a PeImage whose section offsets are moved to their places
 * in the TE file. Checking moves those offsets back and hands the view to the PE rules. Writing
 * goes the other way: it refuses what the small header cannot hold, then puts a new header before
 * the unchanged bytes from the section table on. The reader and the writer must agree on each
 * field's offset.
 */
#include "image/TeImage.h"
#include "image/ImageBytes.h"

#include <algorithm>

namespace quorvel::image {
namespace {

using detail::Hex;
using detail::kSectionHeaderSize;
using detail::Reader;

constexpr std::uint32_t kMaxInferredAlignment = 0x1000;

// Writes the low byte first, so 0x5A56 at offset 0 becomes 56 5A. Nothing is bounds-checked: the
// caller must have sized Bytes to at least Offset + Width, and Width may be at most 8, the bytes
// of Value.
void PutLe(std::vector<std::uint8_t> &Bytes, std::size_t Offset, std::uint64_t Value,
           std::size_t Width) {
  for (std::size_t I = 0; I < Width; I++) {
    Bytes[Offset + I] = static_cast<std::uint8_t>(Value >> (8 * I));
  }
}

// Halves the candidate until it divides each RVA in turn; an earlier RVA stays divisible by any
// smaller power of two. RVAs 0x1000 and 0x1240 give 0x40. Without sections the result is the 4 KiB
// cap.
std::uint32_t InferSectionAlignment(const std::vector<Section> &Sections) {
  std::uint32_t Alignment = kMaxInferredAlignment;
  for (const Section &S : Sections) {
    while (Alignment > 1 && S.VirtualAddress % Alignment != 0) {
      Alignment /= 2;
    }
  }
  return Alignment;
}

} // namespace

bool LooksLikeTeImage(std::span<const std::uint8_t> Bytes) {
  return Bytes.size() >= 2 && Bytes[0] == (kTeSignature & 0xFF) && Bytes[1] == (kTeSignature >> 8);
}

std::optional<TeImage> ReadTeImage(std::span<const std::uint8_t> Bytes, std::string *Error) {
  const Reader In(Bytes);
  auto Fail = [&](const std::string &Why) -> std::optional<TeImage> {
    if (Error != nullptr) {
      *Error = Why;
    }
    return std::nullopt;
  };
  // Has is tested first, so a short file is never read for its signature. Once this passes, the
  // fixed header offsets below, including the direct Bytes[4] and Bytes[5], are in range.
  if (!In.Has(0, kTeHeaderSize) || In.U16(0) != kTeSignature) {
    return Fail("no TE header");
  }
  TeImage Te;
  Te.Machine = In.U16(2);
  Te.NumberOfSections = Bytes[4];
  Te.Subsystem = Bytes[5];
  Te.StrippedSize = In.U16(6);
  Te.EntryRva = In.U32(8);
  Te.BaseOfCode = In.U32(12);
  Te.ImageBase = In.U64(16);
  Te.BaseRelocation = {In.U32(24), In.U32(28)};
  Te.Debug = {In.U32(32), In.U32(36)};
  // Keeps Delta below at zero or less, so a moved offset never exceeds the 32-bit PE offset it
  // came from.
  if (Te.StrippedSize < kTeHeaderSize) {
    return Fail("the TE header strips " + std::to_string(Te.StrippedSize) +
                " bytes, fewer than its own 40");
  }
  if (!In.Has(kTeHeaderSize, Te.NumberOfSections * kSectionHeaderSize)) {
    return Fail("the section table runs past the end of the file");
  }

  PeImage &Pe = Te.Pe;
  Pe.FileSize = Bytes.size();
  Pe.Machine = Te.Machine;
  Pe.Magic = kPe32PlusMagic;
  Pe.Subsystem = Te.Subsystem;
  Pe.EntryRva = Te.EntryRva;
  Pe.MachineAt = 2;
  Pe.EntryRvaAt = 8;
  Pe.BaseOfCode = Te.BaseOfCode;
  Pe.ImageBase = Te.ImageBase;
  Pe.SectionTableOffset = static_cast<std::uint32_t>(kTeHeaderSize);
  // Sixteen empty slots make the fixed directory indices valid; the ones a TE header does not
  // carry stay at size 0.
  Pe.Directories.assign(16, DirectoryEntry{});
  Pe.Directories[kDirBaseReloc] = Te.BaseRelocation;
  Pe.Directories[kDirDebug] = Te.Debug;
  // With 392 bytes stripped Delta is -352, so PE offset 1024 is found at 672.
  const std::int64_t Delta = static_cast<std::int64_t>(kTeHeaderSize) - Te.StrippedSize;
  std::uint64_t End = 0;
  for (std::size_t I = 0; I < Te.NumberOfSections; I++) {
    Section S = detail::ReadSectionHeader(In, kTeHeaderSize + I * kSectionHeaderSize);
    const std::uint32_t PeOffset = S.RawOffset;
    const std::int64_t TeOffset = static_cast<std::int64_t>(PeOffset) + Delta;
    // The sign is tested before the cast to an unsigned size. A section that does not fit stays in
    // the table with no raw data, and its VirtualSize still counts towards End.
    if (S.RawSize != 0 &&
        (TeOffset < 0 || !In.Has(static_cast<std::size_t>(TeOffset), S.RawSize))) {
      Pe.Problems.push_back("section " + S.Name + " (PE file offset " + Hex(PeOffset) +
                            ") lies outside the TE file");
      S.RawSize = 0;
    }
    S.RawOffset = TeOffset < 0 ? 0 : static_cast<std::uint32_t>(TeOffset);
    // Summed in 64 bits, since an RVA near 4 GiB plus its size would wrap in 32.
    End = std::max<std::uint64_t>(End, std::uint64_t{S.VirtualAddress} +
                                           std::max(S.VirtualSize, S.RawSize));
    Pe.Sections.push_back(S);
  }
  Pe.SizeOfHeaders = Pe.Sections.empty() ? 0 : Pe.Sections.front().VirtualAddress;
  Pe.SectionAlignment = InferSectionAlignment(Pe.Sections);
  // Rounds End up to the alignment: 0x1234 with 0x20 gives 0x1240. The mask is widened before it
  // is inverted, so bits above 32 survive until the cap is applied.
  Pe.SizeOfImage = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      (End + Pe.SectionAlignment - 1) & ~std::uint64_t{Pe.SectionAlignment - 1}, 0xFFFFFFFFu));
  detail::ReadRelocations(In, Pe);
  return Te;
}

std::vector<std::string> CheckFirmwareTeImage(const TeImage &Te,
                                              std::optional<std::uint32_t> EntryRva) {
  // The PE rules want file offset == RVA; in the TE file that place is TeOffsetOfRva(RVA), so the
  // view is checked with each offset taken back to where it stood in the PE file.
  PeImage View = Te.Pe;
  // The reverse of Delta in ReadTeImage: with 392 bytes stripped, 672 goes back to 1024. Only the
  // copy is changed, so Te keeps its TE offsets.
  const std::int64_t Shift = static_cast<std::int64_t>(Te.StrippedSize) - kTeHeaderSize;
  for (Section &S : View.Sections) {
    S.RawOffset = static_cast<std::uint32_t>(S.RawOffset + Shift);
  }
  // The fix-ups are checked by the reader (FixupInSection): its problems are among the faults.
  std::vector<std::string> Faults = CheckFirmwareImage(View, EntryRva);
  return Faults;
}

std::optional<std::vector<std::uint8_t>> ConvertPeToTe(std::span<const std::uint8_t> PeBytes,
                                                       std::string *Error) {
  auto Fail = [&](const std::string &Why) -> std::optional<std::vector<std::uint8_t>> {
    if (Error != nullptr) {
      *Error = Why;
    }
    return std::nullopt;
  };
  std::string Why;
  const std::optional<PeImage> Pe = ReadPeImage(PeBytes, &Why);
  if (!Pe) {
    return Fail(Why);
  }
  // Stricter than ReadTeImage, which returns an image along with its problems: here the first one
  // ends the conversion.
  if (!Pe->Problems.empty()) {
    return Fail(Pe->Problems.front());
  }
  for (std::size_t I = 0; I < Pe->Directories.size(); I++) {
    if (I != kDirBaseReloc && I != kDirDebug && Pe->Directories[I].Size != 0) {
      return Fail("data directory " + std::to_string(I) + " is not empty; a TE header keeps only " +
                  "the base relocation and debug directories");
    }
  }
  const std::uint32_t Stripped = Pe->SectionTableOffset;
  if (Stripped < kTeHeaderSize || Stripped > 0xFFFF) {
    return Fail("the headers before the section table are " + std::to_string(Stripped) +
                " bytes; a TE header strips 40 to 65535");
  }
  if (Pe->Sections.size() > 0xFF || Pe->Subsystem > 0xFF) {
    return Fail("the section count or the subsystem does not fit a TE header");
  }
  // Section data the PE keeps inside its headers would be cut off with them.
  for (const Section &S : Pe->Sections) {
    if (S.RawSize != 0 && S.RawOffset < Stripped) {
      return Fail("section " + S.Name + " has data inside the headers");
    }
  }

  std::vector<std::uint8_t> Te(kTeHeaderSize + (PeBytes.size() - Stripped), 0);
  PutLe(Te, 0, kTeSignature, 2);
  PutLe(Te, 2, Pe->Machine, 2);
  Te[4] = static_cast<std::uint8_t>(Pe->Sections.size());
  Te[5] = static_cast<std::uint8_t>(Pe->Subsystem);
  PutLe(Te, 6, Stripped, 2);
  PutLe(Te, 8, Pe->EntryRva, 4);
  PutLe(Te, 12, Pe->BaseOfCode, 4);
  // Stays the PE base, not the address of the TE header; PeBaseAt relates the two.
  PutLe(Te, 16, Pe->ImageBase, 8);
  const DirectoryEntry Reloc =
      Pe->Directories.size() > kDirBaseReloc ? Pe->Directories[kDirBaseReloc] : DirectoryEntry{};
  const DirectoryEntry Debug =
      Pe->Directories.size() > kDirDebug ? Pe->Directories[kDirDebug] : DirectoryEntry{};
  PutLe(Te, 24, Reloc.Rva, 4);
  PutLe(Te, 28, Reloc.Size, 4);
  PutLe(Te, 32, Debug.Rva, 4);
  PutLe(Te, 36, Debug.Size, 4);
  // The copied section table still holds PE file offsets; ReadTeImage shifts them by the stripped
  // size stored at offset 6.
  std::copy(PeBytes.begin() + Stripped, PeBytes.end(), Te.begin() + kTeHeaderSize);
  return Te;
}

} // namespace quorvel::image
