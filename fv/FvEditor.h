// Edits files in a flash image (one volume or many) the way an image editor does, without moving
// anything already there: a file is inserted into free space of one volume (the erased space
// after its last file, a pad file or a deleted file), removed (erased, or a pad file of its size
// when files follow it), or replaced. Files never move, so whatever runs in place keeps its
// address; the volume's length never changes; nothing is written outside the edited volume, and
// every byte outside the ranges the edit reports as written (EditResult::Written) is left as it
// was.
//
// The volume-top file (kVolumeTopFileGuid) ends at its volume's last byte: nothing is placed
// after it, a new one or whatever replaces it is placed to end there with a pad file before it
// (or refused), a second one is refused, and it is taken out (removed, or replaced by a file of
// another name) only when forced.
//
// A file to insert is outside input: it must be exactly one sound FFS file (its state, checksums
// and sections as the reader wants them, stored for either erase polarity). It is converted to
// the volume's erase polarity and file system (a large-file header becomes the 24-byte one in
// FFS2, a file that needs the large header is refused there), its header checksum recomputed,
// and its data alignment met with a pad file before it, counted from the volume's start (the
// volume's alignment attribute raised to it where needed: the header is then edited too).
//
// A live pad file whose body holds data (manifests, tables, vendor blocks) keeps every byte that
// is not erased where it lies: only its erased runs take a new file, the pad split into pad files
// around it. No edit changes a byte the firmware interface table points at (fv/FitTable.h), and
// with a verified boot an edit of a boot-block volume is refused unless forced (Force), which
// then goes ahead with a warning.
//
// Everything the editor refuses is an EditError with a complete message; nothing is half done.
#pragma once

#include "fv/FvReader.h"
#include "fv/FvWriter.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::fv {

class EditError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// What a rebaser did to the image in a placed file's PE32 or TE section.
struct RebaseNote {
  std::uint8_t SectionType = 0;
  std::uint64_t OldBase = 0;
  std::uint64_t NewBase = 0;
  std::size_t Fixups = 0; // DIR64 fix-ups applied
};
// Rebases the image in Data (the section's data, changed in place) so that it runs where that
// data lies at DataAddress; throws EditError when it cannot. The editor knows volumes, not
// images: the caller supplies this (image/Rebase.h).
using SectionRebaser = std::function<RebaseNote(
    std::uint8_t SectionType, std::span<std::uint8_t> Data, std::uint64_t DataAddress)>;

struct PlaceOptions {
  // The volume to place into: an index in image order or the FvName of its extended header.
  // Neither: the volume of the --after/--before file, else the one holding the PEI core, else
  // the first.
  std::optional<std::size_t> VolumeIndex;
  std::optional<EFI_GUID> VolumeName;
  // The free space to use: the first that fits after this file, or the last before it. Neither:
  // the space after the last file, else the first that fits.
  std::optional<EFI_GUID> After;
  std::optional<EFI_GUID> Before;
  // Address of the image's first byte; else the image's flash layout (fv/FlashLayout.h) says.
  std::optional<std::uint64_t> FlashBase;
  SectionRebaser Rebase; // empty: the image is left as it is
  // Replace the volume-top file with a file of another name (the volume then has none); edit a
  // volume of a verified boot block.
  bool Force = false;
};

struct PadPlaced {
  std::size_t Offset = 0; // in the image
  std::size_t Size = 0;
  // Part of a pad file with data: only its header was written, its body kept as it was.
  bool KeepsData = false;
};

// A range of the image the edit wrote (it may have written a byte with the value it had).
struct WrittenRange {
  std::size_t Offset = 0; // in the image
  std::size_t Size = 0;
  std::string
      What; // "file", "pad file", "erased: ...", "removed file, now ...", "volume header: ..."
};

struct EditResult {
  Bytes Image; // the whole edited image
  std::size_t VolumeIndex = 0;
  std::size_t VolumeOffset = 0;
  std::uint64_t FlashBase = 0; // address of the image's first byte, as Layout maps it
  FlashLayout Layout;          // the image's, with PlaceOptions::FlashBase applied
  // The placed file (insert, replace).
  std::optional<std::size_t> FileOffset;
  std::size_t FileSize = 0;
  std::vector<PadPlaced> Pads; // pad files written around it
  // The volume's alignment attribute, raised (from, to) to the file's data alignment.
  std::optional<std::pair<std::size_t, std::size_t>> VolumeAlignmentRaised;
  // Its PE32 or TE section, when it has one: where the image's data lies, and the rebase.
  std::optional<std::uint8_t> ImageSectionType;
  std::size_t ImageDataOffset = 0; // in the image
  std::uint64_t ImageDataAddress = 0;
  std::optional<RebaseNote> Rebase;
  // The file taken out (remove, replace): where it was and what is there now.
  std::optional<std::size_t> RemovedOffset;
  std::size_t RemovedSize = 0;
  bool RemovedToPad = false; // a pad file of its size, else erased free space
  // Every range the edit wrote, in offset order, none overlapping: every other byte of Image is
  // the input's.
  std::vector<WrittenRange> Written;
  // What a forced edit went ahead despite (the verified boot block).
  std::vector<std::string> Warnings;
};

EditResult InsertFile(std::span<const std::uint8_t> Image, std::span<const std::uint8_t> Ffs,
                      const PlaceOptions &Options);
// The volume-top file is removed only with Force; FlashBase as in PlaceOptions.
EditResult RemoveFile(std::span<const std::uint8_t> Image, const EFI_GUID &Name,
                      bool Force = false);
EditResult RemoveFile(std::span<const std::uint8_t> Image, const EFI_GUID &Name, bool Force,
                      std::optional<std::uint64_t> FlashBase);
// The old file's space is offered first to the new file; the options choose the volume the
// old file is looked for in and, when it does not fit there, where else it may go.
EditResult ReplaceFile(std::span<const std::uint8_t> Image, const EFI_GUID &Name,
                       std::span<const std::uint8_t> Ffs, const PlaceOptions &Options);

// The one sound FFS file in Ffs (stored for either erase polarity), or an EditError saying why not.
struct InputFile {
  Bytes Data;                 // the file as given, without trailing padding
  FileInfo Info;              // offsets relative to Data
  bool ErasePolarity = false; // how its state byte is stored
};
InputFile ReadInputFile(std::span<const std::uint8_t> Ffs);

} // namespace quorvel::fv
