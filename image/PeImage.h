// Reading the firmware build's outputs: the PE32+ image, the COFF objects it is linked from and
// the linker's map, and the rules the image must keep to run in place from flash in the PEI phase.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::image {

inline constexpr std::uint16_t kMachineX64 = 0x8664;
inline constexpr std::uint16_t kPe32PlusMagic = 0x20B;
inline constexpr std::uint16_t kSubsystemEfiBootServiceDriver = 11;
inline constexpr std::uint32_t kScnMemWrite = 0x80000000;
inline constexpr std::uint32_t kScnMemExecute = 0x20000000;
inline constexpr std::uint32_t kScnUninitializedData = 0x00000080;
inline constexpr std::uint32_t kScnLinkRemove = 0x00000800;
inline constexpr std::uint16_t kRelocAbsolute = 0; // padding inside a relocation block
inline constexpr std::uint16_t kRelocDir64 = 10;

enum DataDirectory : std::size_t {
  kDirExport = 0,
  kDirImport = 1,
  kDirException = 3,
  kDirBaseReloc = 5,
  kDirDebug = 6,
  kDirTls = 9,
  kDirLoadConfig = 10,
  kDirBoundImport = 11,
  kDirIat = 12,
  kDirDelayImport = 13,
};

struct Section {
  std::string Name;
  std::uint32_t VirtualAddress = 0;
  std::uint32_t VirtualSize = 0;
  std::uint32_t RawOffset = 0;
  std::uint32_t RawSize = 0;
  std::uint32_t Characteristics = 0;
};

struct DirectoryEntry {
  std::uint32_t Rva = 0;
  std::uint32_t Size = 0;
};

// One entry of the base relocation blocks: the RVA it fixes up (block page + low 12 bits, in 64
// bits, so a page near 4 GiB does not wrap to the headers) and its type (top 4 bits). Padding
// entries (type ABSOLUTE) are listed too.
struct Relocation {
  std::uint64_t Rva = 0;
  std::uint16_t Type = 0;
};

struct PeImage {
  std::size_t FileSize = 0;
  std::uint16_t Machine = 0;
  std::uint16_t Magic = 0;
  std::uint16_t Subsystem = 0;
  std::uint32_t EntryRva = 0;
  std::uint32_t BaseOfCode = 0;
  std::uint64_t ImageBase = 0;
  std::uint32_t SectionAlignment = 0;
  std::uint32_t FileAlignment = 0;
  std::uint32_t SizeOfImage = 0;
  std::uint32_t SizeOfHeaders = 0;
  std::uint32_t SectionTableOffset = 0; // file offset of the first section header
  // File offsets of the header fields an error names. A TE image has no SizeOfImage or
  // SizeOfHeaders field: those point at its header.
  std::uint32_t MachineAt = 0;
  std::uint32_t EntryRvaAt = 0;
  std::uint32_t SizeOfImageAt = 0;
  std::uint32_t SizeOfHeadersAt = 0;
  // The first data directory's (a TE image has only two, in its header: 0 there).
  std::uint32_t DirectoriesAt = 0;
  std::vector<DirectoryEntry> Directories; // as many as the header declares
  std::vector<Section> Sections;
  std::vector<std::uint16_t> RelocationTypes; // one per entry of the .reloc blocks
  std::vector<Relocation> Relocations;        // the same entries with the RVAs they fix up
  std::vector<std::string> Problems;          // malformed structures met while reading
};

// Whether the 8 bytes a DIR64 fix-up at Rva changes lie wholly inside one section's data (the
// section as it lies in memory, sections the linker removes aside). The one rule for every
// reader of an image (the rebase, the build's gate, the emulator's loader, `fv list`): the reader
// below names each DIR64 fix-up that breaks it as a problem, so a fix-up is never applied to the
// headers, a gap, two sections at once or bytes past the image.
bool FixupInSection(const PeImage &Image, std::uint64_t Rva);

// Reads the headers, the section table and the base relocation blocks. Nothing outside Bytes is
// read; a file that is not a PE image at all gives no value and the reason in Error.
std::optional<PeImage> ReadPeImage(std::span<const std::uint8_t> Bytes, std::string *Error);

// Empty for x86-64 (0x8664); else what the image is for, as every path that runs an image or
// labels it runnable says it: "for machine 0xAA64 (AArch64), not x86-64 (0x8664)".
std::string MachineProblem(std::uint16_t Machine);

// Empty when the image has no import directory; else what it imports, as far as the bytes tell:
// "the image imports from KERNEL32.dll (first: ExitProcess): a PEIM has no imports, nothing
// resolves them before it runs". Bytes are the image as Image's section table places it (each
// section's data at its RawOffset, the headers at 0); nothing outside them is read.
std::string ImportProblem(const PeImage &Image, std::span<const std::uint8_t> Bytes);

// Every way the image breaks the rules for a PEIM that runs in place from flash: machine x86-64,
// PE32+, subsystem 11, an entry point (at EntryRva when given), no imports or other directories
// that need a loader (TLS, exception, delay-load, ...), base relocations of type DIR64 only, no
// writable section and no static-constructor section, and sections laid out in the file exactly as
// in memory (nothing to copy before it runs). Empty when the image is fine.
std::vector<std::string> CheckFirmwareImage(const PeImage &Image,
                                            std::optional<std::uint32_t> EntryRva = {});

// Bytes of writable sections (what would have to live in RAM).
std::uint64_t WritableBytes(const PeImage &Image);

// A COFF object's sections, as far as the image rules need them.
struct ObjectSection {
  std::string Name; // long names resolved through the string table
  std::uint32_t Size = 0;
  std::uint32_t Characteristics = 0;
};
std::optional<std::vector<ObjectSection>> ReadObjectSections(std::span<const std::uint8_t> Bytes,
                                                             std::string *Error);

// What an object brings that the image must not have: writable data of any size and static
// constructors or destructors (.CRT$X*, .ctors, .dtors, .init_array, .fini_array, .tls).
std::vector<std::string> CheckObjectSections(const std::string &ObjectName,
                                             const std::vector<ObjectSection> &Sections);

// lld-link's map: where each public symbol landed and which object it came from.
struct MapSymbol {
  std::string Name;
  std::uint64_t Rva = 0;
  std::string Object;
  // The input sections the symbol lies in, as the map's section table names them (".text",
  // ".rdata", ...), whatever output section they were merged into; empty when none is listed.
  std::string Part;
};
struct LinkMap {
  std::vector<MapSymbol> Symbols; // in address order
};
LinkMap ReadLinkMap(const std::string &Text);
std::optional<std::uint64_t> FindSymbolRva(const LinkMap &Map, const std::string &Name);

std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string &Path);

} // namespace quorvel::image
