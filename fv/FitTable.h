// The firmware interface table: the table of 16-byte entries the processor reads at reset before
// any code runs (microcode updates, the startup ACM, the key and boot policy manifests, the
// BIOS startup modules). Its address is the 64-bit value at kFlashTop - 0x40, read where the
// image's flash layout maps that address; every address in it is a flash address mapped the
// same way. Nothing in an image is required to have one: a pointer that is erased or zero means
// none; one that leads outside the image or to no "_FIT_   " header is a note of the table,
// not a problem of the image.
//
// The bytes the table points at belong to the processor and the board's boot policy: the editor
// never changes one of them (FitSpans), and with a key manifest and a boot policy manifest the
// board verifies its boot block at reset (VerifiedBootVolumes), so an edit there needs --force.
#pragma once

#include "fv/FlashLayout.h"
#include "fv/FvReader.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::fv {

inline constexpr std::uint64_t kFitPointerAddress = kFlashTop - 0x40;
inline constexpr std::size_t kFitEntrySize = 16;
// A table may list at most this many entries; the rest are not read.
inline constexpr std::size_t kMaxFitEntries = 1024;

inline constexpr std::uint8_t kFitHeader = 0x00;
inline constexpr std::uint8_t kFitMicrocode = 0x01;
inline constexpr std::uint8_t kFitStartupAcm = 0x02;
inline constexpr std::uint8_t kFitBiosStartupModule = 0x07;
inline constexpr std::uint8_t kFitKeyManifest = 0x0B;
inline constexpr std::uint8_t kFitBootPolicyManifest = 0x0C;
inline constexpr std::uint8_t kFitUnused = 0x7F;

struct FitEntry {
  std::size_t Index = 0; // 0 is the header
  std::uint64_t Address = 0;
  std::uint32_t SizeField = 0; // the 24-bit Size as stored
  std::uint16_t Version = 0;
  std::uint8_t Type = 0;      // bits 6:0
  bool ChecksumValid = false; // C_V: Checksum holds
  std::uint8_t Checksum = 0;
  std::optional<std::size_t> Offset; // of Address in the image, where the layout maps it
  // The bytes the entry covers from Offset: a microcode update's or an ACM's own size from its
  // header, a manifest's Size in bytes, a BIOS startup module's Size in 16-byte units, else Size
  // in 16-byte units and at least 16; clipped to the image; 0 for unused entries and unmapped
  // addresses.
  std::size_t Length = 0;
};

struct FitTable {
  bool PointerFound = false; // the pointer's address lies in the image and is not erased or 0
  std::size_t PointerOffset = 0;
  std::uint64_t Pointer = 0;
  std::optional<std::size_t> TableOffset; // the header entry's offset, when there is a table
  std::vector<FitEntry> Entries;          // the header first
  std::vector<std::string> Notes;         // why there is no table, or what in it does not hold

  bool HasTable() const { return TableOffset.has_value(); }
  bool Has(std::uint8_t Type) const;
  // A key manifest and a boot policy manifest: the board verifies its boot block at reset.
  bool VerifiedBoot() const { return Has(kFitKeyManifest) && Has(kFitBootPolicyManifest); }
};

FitTable ReadFit(std::span<const std::uint8_t> Image, const FlashLayout &Layout);

// "microcode update", "startup ACM", "key manifest", ..., else "type 0xNN".
std::string FitTypeName(std::uint8_t Type);
// "FIT entry 2 (startup ACM at flash 0xFFF80000)"; the header entry is "the FIT itself".
std::string FitEntryName(const FitEntry &Entry);

// A range of the image no edit may change, and the entry it belongs to.
struct FitSpan {
  std::size_t Offset = 0;
  std::size_t Size = 0;
  std::string What;
};
// The pointer, the table, and every mapped entry's bytes.
std::vector<FitSpan> FitSpans(const FitTable &Fit);

// With a verified boot: the volumes (indexes in Scan) of the boot block, in image order: those
// that hold the volume-top file or the PEI core, and those a BIOS startup module entry covers.
// Without one, none.
std::vector<std::size_t> VerifiedBootVolumes(const FitTable &Fit, const ImageScan &Scan);

// Where an image offset lies: "volume 2 at 0x1E0000, pad file with data at 0x1FF000",
// "volume 2 at 0x1E0000, file {GUID} at 0x...", "volume 1 at 0x..., free space", or
// "outside every volume".
struct FitPlace {
  std::optional<std::size_t> Volume;
  const FileInfo *File = nullptr;
};
FitPlace PlaceOf(const ImageScan &Scan, std::size_t Offset);

} // namespace quorvel::fv
