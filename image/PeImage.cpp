#include "image/PeImage.h"
#include "image/ImageBytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quorvel::image {
namespace {

using detail::Hex;
using detail::Reader;

using detail::kSectionHeaderSize;

constexpr std::size_t kCoffHeaderSize = 20;

// Matches by prefix, since rfind with position 0 can only succeed at the start of the name:
// ".CRT$XCU" and ".init_array.100" match, ".text.tls" does not.
bool IsStaticConstructorSection(const std::string &Name) {
  for (const char *Prefix : {".CRT$X", ".ctors", ".dtors", ".init_array", ".fini_array", ".tls"}) {
    if (Name.rfind(Prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

} // namespace

namespace detail {

// Reads the base relocation blocks of the .reloc directory: page RVA, block size, then 16-bit
// entries (type in the top 4 bits).
void ReadRelocations(const Reader &In, PeImage &Image) {
  // A missing or empty directory is not a problem at this stage; CheckFirmwareImage reports it.
  if (Image.Directories.size() <= kDirBaseReloc || Image.Directories[kDirBaseReloc].Size == 0) {
    return;
  }
  const DirectoryEntry Dir = Image.Directories[kDirBaseReloc];
  const Section *Holder = nullptr;
  for (const Section &S : Image.Sections) {
    // The first test keeps the unsigned subtraction from wrapping. RawSize is the limit because
    // the blocks are read from the file, so a section whose RawSize was set to 0 can never be the
    // holder.
    if (Dir.Rva >= S.VirtualAddress && Dir.Rva - S.VirtualAddress < S.RawSize) {
      Holder = &S;
    }
  }
  if (Holder == nullptr) {
    Image.Problems.push_back("the base relocation directory lies outside every section's data");
    return;
  }
  // Turns the RVA into a file offset: a directory at RVA 0x5010, in a section at RVA 0x5000 with
  // data at 0x4800, starts at 0x4810.
  std::size_t Offset = Holder->RawOffset + (Dir.Rva - Holder->VirtualAddress);
  const std::size_t End = Offset + Dir.Size;
  // Covers the whole directory once, so the reads in the loop need no check of their own as long
  // as they stay below End.
  if (!In.Has(Offset, Dir.Size)) {
    Image.Problems.push_back("the base relocation directory runs past the end of the file");
    return;
  }
  while (Offset + 8 <= End) {
    const std::uint32_t BlockSize = In.U32(Offset + 4);
    // A size of at least 8 makes the loop move forward, an even size keeps the 16-bit entries
    // whole, and the last test keeps the block within End. On a bad block, the relocations
    // gathered so far stay in the image.
    if (BlockSize < 8 || BlockSize % 2 != 0 || BlockSize > End - Offset) {
      Image.Problems.push_back("a base relocation block has a bad size at file offset " +
                               Hex(Offset));
      return;
    }
    const std::uint32_t Page = In.U32(Offset);
    // A block of 12 bytes holds (12 - 8) / 2 = 2 entries. On page 0x1000 an entry 0xA123 gives
    // type 10 and RVA 0x1123. Padding entries are recorded too, and the sum is 64-bit so a page
    // near 4 GiB does not wrap.
    for (std::size_t Entry = Offset + 8; Entry < Offset + BlockSize; Entry += 2) {
      const auto Type = static_cast<std::uint16_t>(In.U16(Entry) >> 12);
      Image.RelocationTypes.push_back(Type);
      Image.Relocations.push_back({std::uint64_t{Page} + (In.U16(Entry) & 0xFFFu), Type});
    }
    Offset += BlockSize;
  }
  // Named once with a count, so a table of bad entries does not make a problem list as long.
  std::size_t Outside = 0;
  std::uint64_t First = 0;
  for (const Relocation &R : Image.Relocations) {
    if (R.Type == kRelocDir64 && !FixupInSection(Image, R.Rva)) {
      // The count is compared before it is incremented, so First keeps the RVA of the first bad
      // entry. With three bad entries the message names that one "and 2 more".
      First = Outside++ == 0 ? R.Rva : First;
    }
  }
  if (Outside != 0) {
    Image.Problems.push_back(
        "a base relocation at RVA " + Hex(First) + " fixes up bytes outside every section's data" +
        (Outside > 1 ? " (and " + std::to_string(Outside - 1) + " more)" : std::string()));
  }
}

} // namespace detail

// All 8 bytes of the fixup must lie in one section that is not dropped at link time. Testing Size
// >= kWidth first keeps Size - kWidth from wrapping. In a section at 0x1000 of size 0x20, the last
// RVA accepted is 0x1018.
bool FixupInSection(const PeImage &Image, std::uint64_t Rva) {
  constexpr std::uint64_t kWidth = 8;
  return std::any_of(Image.Sections.begin(), Image.Sections.end(), [&](const Section &S) {
    const std::uint64_t Size = std::max(S.VirtualSize, S.RawSize);
    return (S.Characteristics & kScnLinkRemove) == 0 && Rva >= S.VirtualAddress && Size >= kWidth &&
           Rva - S.VirtualAddress <= Size - kWidth;
  });
}

std::optional<PeImage> ReadPeImage(std::span<const std::uint8_t> Bytes, std::string *Error) {
  const Reader In(Bytes);
  auto Fail = [&](const std::string &Why) -> std::optional<PeImage> {
    if (Error != nullptr) {
      *Error = Why;
    }
    return std::nullopt;
  };
  if (!In.Has(0, 64) || In.U16(0) != 0x5A4D) {
    return Fail("no MZ header");
  }
  const std::size_t Pe = In.U32(0x3C);
  if (!In.Has(Pe, 4 + kCoffHeaderSize) || In.U32(Pe) != 0x00004550) {
    return Fail("no PE signature");
  }
  PeImage Image;
  Image.FileSize = Bytes.size();
  const std::size_t Coff = Pe + 4;
  Image.Machine = In.U16(Coff);
  const std::size_t SectionCount = In.U16(Coff + 2);
  const std::size_t OptionalSize = In.U16(Coff + 16);
  const std::size_t Opt = Coff + kCoffHeaderSize;
  if (!In.Has(Opt, OptionalSize) || OptionalSize < 112) {
    return Fail("the optional header is missing or truncated");
  }
  Image.Magic = In.U16(Opt);
  if (Image.Magic != kPe32PlusMagic) {
    return Fail("not a PE32+ image (optional header magic " + Hex(Image.Magic) + ")");
  }
  Image.MachineAt = static_cast<std::uint32_t>(Coff);
  Image.EntryRvaAt = static_cast<std::uint32_t>(Opt + 16);
  Image.SizeOfImageAt = static_cast<std::uint32_t>(Opt + 56);
  Image.SizeOfHeadersAt = static_cast<std::uint32_t>(Opt + 60);
  Image.DirectoriesAt = static_cast<std::uint32_t>(Opt + 112);
  Image.EntryRva = In.U32(Opt + 16);
  Image.BaseOfCode = In.U32(Opt + 20);
  Image.ImageBase = In.U64(Opt + 24);
  Image.SectionAlignment = In.U32(Opt + 32);
  Image.FileAlignment = In.U32(Opt + 36);
  Image.SizeOfImage = In.U32(Opt + 56);
  Image.SizeOfHeaders = In.U32(Opt + 60);
  Image.Subsystem = In.U16(Opt + 68);
  const std::size_t DirectoryCount = In.U32(Opt + 108);
  if (112 + 8 * DirectoryCount > OptionalSize) {
    return Fail("the data directories run past the optional header");
  }
  for (std::size_t I = 0; I < DirectoryCount; I++) {
    Image.Directories.push_back({In.U32(Opt + 112 + 8 * I), In.U32(Opt + 116 + 8 * I)});
  }
  const std::size_t Table = Opt + OptionalSize;
  if (!In.Has(Table, SectionCount * kSectionHeaderSize)) {
    return Fail("the section table runs past the end of the file");
  }
  Image.SectionTableOffset = static_cast<std::uint32_t>(Table);
  for (std::size_t I = 0; I < SectionCount; I++) {
    Section S = detail::ReadSectionHeader(In, Table + I * kSectionHeaderSize);
    if (!In.Has(S.RawOffset, S.RawSize)) {
      Image.Problems.push_back("section " + S.Name + " runs past the end of the file");
      S.RawSize = 0;
    }
    Image.Sections.push_back(S);
  }
  detail::ReadRelocations(In, Image);
  return Image;
}

std::string MachineProblem(std::uint16_t Machine) {
  if (Machine == kMachineX64) {
    return "";
  }
  const std::pair<std::uint16_t, const char *> Known[] = {
      {0x014C, "IA-32"},       {0x0200, "Itanium"},     {0x0EBC, "EFI byte code"},
      {0x01C2, "ARM Thumb"},   {0x01C4, "ARM Thumb-2"}, {0xAA64, "AArch64"},
      {0x5032, "RISC-V 32"},   {0x5064, "RISC-V 64"},   {0x5128, "RISC-V 128"},
      {0x6232, "LoongArch32"}, {0x6264, "LoongArch64"}};
  std::string Name = "an unknown machine";
  for (const auto &[Value, Text] : Known) {
    if (Value == Machine) {
      Name = Text;
    }
  }
  return "for machine " + Hex(Machine) + " (" + Name + "), not x86-64 (0x8664)";
}

namespace {

// Where the byte at Rva lies in Bytes laid out as Image's section table says, if it does.
std::optional<std::size_t> OffsetOfRva(const PeImage &Image, std::uint64_t Rva, std::size_t Length,
                                       std::size_t Size) {
  for (const Section &S : Image.Sections) {
    if (Rva >= S.VirtualAddress && Rva - S.VirtualAddress < S.RawSize) {
      const std::uint64_t At = S.RawOffset + (Rva - S.VirtualAddress);
      if (At <= Size && Length <= Size - At) {
        return static_cast<std::size_t>(At);
      }
      return std::nullopt;
    }
  }
  if (Rva < Image.SizeOfHeaders && Rva <= Size && Length <= Size - Rva) {
    return static_cast<std::size_t>(Rva);
  }
  return std::nullopt;
}

// A name the image holds at Rva: printable ASCII ending in a zero within 256 bytes, else none.
std::optional<std::string> NameAt(const PeImage &Image, std::span<const std::uint8_t> Bytes,
                                  std::uint64_t Rva) {
  const auto At = OffsetOfRva(Image, Rva, 1, Bytes.size());
  if (!At) {
    return std::nullopt;
  }
  std::string Name;
  for (std::size_t I = *At; I < Bytes.size() && I - *At < 256; I++) {
    if (Bytes[I] == 0) {
      return Name.empty() ? std::nullopt : std::optional<std::string>(Name);
    }
    if (Bytes[I] < 0x20 || Bytes[I] > 0x7E) {
      return std::nullopt;
    }
    Name.push_back(static_cast<char>(Bytes[I]));
  }
  return std::nullopt;
}

} // namespace

std::string ImportProblem(const PeImage &Image, std::span<const std::uint8_t> Bytes) {
  if (Image.Directories.size() <= kDirImport ||
      (Image.Directories[kDirImport].Rva == 0 && Image.Directories[kDirImport].Size == 0)) {
    return "";
  }
  const DirectoryEntry Dir = Image.Directories[kDirImport];
  const std::string Tail = ": a PEIM has no imports, nothing resolves them before it runs";
  const Reader In(Bytes);
  // The first descriptor: OriginalFirstThunk, TimeDateStamp, ForwarderChain, Name, FirstThunk.
  const auto Descriptor = OffsetOfRva(Image, Dir.Rva, 20, Bytes.size());
  const std::optional<std::string> Dll =
      Descriptor ? NameAt(Image, Bytes, In.U32(*Descriptor + 12)) : std::nullopt;
  if (!Dll) {
    return "the image has an import directory (RVA " + Hex(Dir.Rva) + ", " +
           std::to_string(Dir.Size) + " bytes) whose first import cannot be read" + Tail;
  }
  std::string First;
  const std::uint32_t Lookup =
      In.U32(*Descriptor) != 0 ? In.U32(*Descriptor) : In.U32(*Descriptor + 16);
  if (const auto Thunk = OffsetOfRva(Image, Lookup, 8, Bytes.size())) {
    const std::uint64_t Entry = In.U64(*Thunk);
    if (Entry >> 63) {
      First = " (first: ordinal " + std::to_string(Entry & 0xFFFF) + ")";
    } else if (const auto Name = NameAt(Image, Bytes, (Entry & 0x7FFFFFFF) + 2)) {
      First = " (first: " + *Name + ")";
    }
  }
  return "the image imports from " + *Dll + First + Tail;
}

std::vector<std::string> CheckFirmwareImage(const PeImage &Image,
                                            std::optional<std::uint32_t> EntryRva) {
  std::vector<std::string> Faults = Image.Problems;
  if (const std::string Machine = MachineProblem(Image.Machine); !Machine.empty()) {
    Faults.push_back("the image is " + Machine);
  }
  if (Image.Subsystem != kSubsystemEfiBootServiceDriver) {
    Faults.push_back("subsystem is " + std::to_string(Image.Subsystem) +
                     ", not 11 (EFI boot service driver)");
  }
  if (Image.EntryRva == 0) {
    Faults.push_back("the image has no entry point");
  } else if (EntryRva && *EntryRva != Image.EntryRva) {
    Faults.push_back("the entry point " + Hex(Image.EntryRva) + " is not _ModuleEntryPoint (" +
                     Hex(*EntryRva) + ")");
  }
  // A PEIM has nobody to resolve imports, run TLS callbacks or register unwind data for it.
  const std::pair<std::size_t, const char *> Forbidden[] = {
      {kDirExport, "an export"},         {kDirImport, "an import"},
      {kDirException, "an exception"},   {kDirTls, "a TLS"},
      {kDirLoadConfig, "a load-config"}, {kDirBoundImport, "a bound-import"},
      {kDirIat, "an import-address"},    {kDirDelayImport, "a delay-load import"}};
  for (const auto &[Index, What] : Forbidden) {
    if (Index < Image.Directories.size() && Image.Directories[Index].Size != 0) {
      Faults.push_back(std::string("the image has ") + What + " directory");
    }
  }
  if (Image.Directories.size() <= kDirBaseReloc || Image.Directories[kDirBaseReloc].Size == 0) {
    Faults.push_back("the image has no base relocations (.reloc)");
  } else {
    std::size_t Dir64 = 0;
    for (std::uint16_t Type : Image.RelocationTypes) {
      if (Type == kRelocDir64) {
        Dir64++;
      } else if (Type != kRelocAbsolute) {
        Faults.push_back("a base relocation of type " + std::to_string(Type) + ", not DIR64");
      }
    }
    if (Dir64 == 0) {
      Faults.push_back("the .reloc section holds no DIR64 relocation");
    }
  }
  if (std::none_of(Image.Sections.begin(), Image.Sections.end(),
                   [](const Section &S) { return S.Name == ".reloc"; })) {
    Faults.push_back("the image has no .reloc section");
  }
  for (const Section &S : Image.Sections) {
    if ((S.Characteristics & kScnMemWrite) != 0) {
      Faults.push_back("section " + S.Name + " is writable (" + std::to_string(S.VirtualSize) +
                       " bytes)");
    }
    if ((S.Characteristics & kScnUninitializedData) != 0 || S.Name == ".bss" || S.Name == ".data") {
      Faults.push_back("section " + S.Name + " holds static data that would need RAM");
    }
    if (IsStaticConstructorSection(S.Name)) {
      Faults.push_back("section " + S.Name + " holds static constructors or thread-local data");
    }
    // Running in place means the bytes in flash are the image in memory.
    if (S.VirtualAddress != S.RawOffset || S.VirtualSize > S.RawSize) {
      Faults.push_back("section " + S.Name + " is not laid out in the file as in memory (RVA " +
                       Hex(S.VirtualAddress) + ", file offset " + Hex(S.RawOffset) + ")");
    }
  }
  return Faults;
}

std::uint64_t WritableBytes(const PeImage &Image) {
  std::uint64_t Total = 0;
  for (const Section &S : Image.Sections) {
    if ((S.Characteristics & kScnMemWrite) != 0) {
      // Takes the larger size, so both zero-filled tails and file padding count.
      Total += std::max(S.VirtualSize, S.RawSize);
    }
  }
  return Total;
}

// An object has no MZ or PE header: the COFF header is at offset 0 and begins with the machine
// type.
std::optional<std::vector<ObjectSection>> ReadObjectSections(std::span<const std::uint8_t> Bytes,
                                                             std::string *Error) {
  const Reader In(Bytes);
  if (!In.Has(0, kCoffHeaderSize) || In.U16(0) != kMachineX64) {
    if (Error != nullptr) {
      *Error = "not an x86-64 COFF object";
    }
    return std::nullopt;
  }
  const std::size_t Count = In.U16(2);
  const std::size_t SymbolTable = In.U32(8);
  const std::size_t SymbolCount = In.U32(12);
  // The string table directly follows the symbol records of 18 bytes each: 10 symbols at 0x400 put
  // it at 0x4B4.
  const std::size_t StringTable = SymbolTable + 18 * SymbolCount;
  const std::size_t Table = kCoffHeaderSize + In.U16(16);
  if (!In.Has(Table, Count * kSectionHeaderSize)) {
    if (Error != nullptr) {
      *Error = "the section table runs past the end of the object";
    }
    return std::nullopt;
  }
  std::vector<ObjectSection> Sections;
  for (std::size_t I = 0; I < Count; I++) {
    const std::size_t H = Table + I * kSectionHeaderSize;
    ObjectSection S;
    S.Name = In.Name8(H);
    // "/123": the name is at that offset of the string table.
    if (S.Name.size() > 1 && S.Name[0] == '/') {
      const std::size_t At = StringTable + std::strtoul(S.Name.c_str() + 1, nullptr, 10);
      // When the offset lies past the end of the file, the section keeps its "/123" name.
      if (In.Has(At, 1)) {
        S.Name = In.CString(At);
      }
    }
    // This is the raw data size, which in an object also gives the size of uninitialized data, so
    // a .bss with contents is not taken for an empty stub.
    S.Size = In.U32(H + 16);
    S.Characteristics = In.U32(H + 36);
    Sections.push_back(S);
  }
  return Sections;
}

std::vector<std::string> CheckObjectSections(const std::string &ObjectName,
                                             const std::vector<ObjectSection> &Sections) {
  std::vector<std::string> Faults;
  for (const ObjectSection &S : Sections) {
    if ((S.Characteristics & kScnLinkRemove) != 0 || S.Size == 0) {
      continue; // linker directives and address-significance tables; empty .data/.bss stubs
    }
    if ((S.Characteristics & kScnMemWrite) != 0) {
      Faults.push_back(ObjectName + ": writable section " + S.Name + " (" + std::to_string(S.Size) +
                       " bytes)");
    }
    if (IsStaticConstructorSection(S.Name)) {
      Faults.push_back(ObjectName + ": static constructor or thread-local section " + S.Name);
    }
  }
  return Faults;
}

// Works in one pass with two phases, split at the "Publics by Value" heading. The section table
// must come first, because each symbol is matched against Parts as soon as it is read.
LinkMap ReadLinkMap(const std::string &Text) {
  LinkMap Map;
  // The section table: " 0001:00001124 00000400H .rdata                  CODE".
  struct PartRange {
    std::string Section; // "0001"
    std::uint64_t Start = 0, Length = 0;
    std::string Name;
  };
  std::vector<PartRange> Parts;
  std::vector<std::string> Places; // each symbol's "0001:0000042c"
  std::istringstream Lines(Text);
  std::string Line;
  bool InSymbols = false;
  while (std::getline(Lines, Line)) {
    if (Line.find("Publics by Value") != std::string::npos) {
      InSymbols = true;
      continue;
    }
    std::istringstream Fields(Line);
    if (!InSymbols) {
      std::string Where, Length, Name;
      // The widths tell table rows from headings and other text: 4 digits, a colon and 8 digits
      // make 13, and 8 digits with the H make 9. strtoull stops at the H.
      if (Fields >> Where >> Length >> Name && Where.size() == 13 && Where[4] == ':' &&
          Length.size() == 9 && Length.back() == 'H') {
        Parts.push_back({Where.substr(0, 4), std::strtoull(Where.c_str() + 5, nullptr, 16),
                         std::strtoull(Length.c_str(), nullptr, 16), Name});
      }
      continue;
    }
    // " 0001:0000002b       ?use@@YAHPEBUD@@@Z         000000000000024b     c.obj"
    std::string Where, Name, Rva, Object;
    if (!(Fields >> Where >> Name >> Rva >> Object) || Where.size() != 13 || Where[4] != ':') {
      continue;
    }
    MapSymbol Symbol;
    Symbol.Name = Name;
    // Taken as it stands, with no image base subtracted, so it is an RVA for an image linked at
    // base 0.
    Symbol.Rva = std::strtoull(Rva.c_str(), nullptr, 16);
    Symbol.Object = Object;
    const std::uint64_t Offset = std::strtoull(Where.c_str() + 5, nullptr, 16);
    // The table leaves out some contributions (string literals in sections of their own follow
    // the .rdata listed before them), so a symbol belongs to the last part starting at or
    // before it (empty parts hold nothing).
    const PartRange *In = nullptr;
    for (const PartRange &Part : Parts) {
      // With .rdata at 0x1124, length 0x400, and the next part at 0x1600, a symbol at 0x1580 is
      // past the listed end 0x1524 but still goes to .rdata.
      if (Part.Section == Where.substr(0, 4) && Part.Length != 0 && Part.Start <= Offset &&
          (In == nullptr || Part.Start > In->Start)) {
        In = &Part;
      }
    }
    if (In != nullptr) {
      Symbol.Part = In->Name;
    }
    Map.Symbols.push_back(Symbol);
  }
  // The stable sort keeps symbols that share an RVA in the order of the map.
  std::stable_sort(Map.Symbols.begin(), Map.Symbols.end(),
                   [](const MapSymbol &A, const MapSymbol &B) { return A.Rva < B.Rva; });
  return Map;
}

// Needs the exact name as the map spells it, decoration included. If a name occurs twice, the one
// with the lowest RVA wins in a map from ReadLinkMap.
std::optional<std::uint64_t> FindSymbolRva(const LinkMap &Map, const std::string &Name) {
  for (const MapSymbol &Symbol : Map.Symbols) {
    if (Symbol.Name == Name) {
      return Symbol.Rva;
    }
  }
  return std::nullopt;
}

// Only a failed open gives nullopt; an empty file gives an empty vector, which callers have to
// test for separately.
std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(File), {});
}

} // namespace quorvel::image
