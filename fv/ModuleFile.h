// The FFS file of one module, as `quorvel ffs pack` and the firmware's own packaging build it:
// its dependency sections, the executable section placed so that the image base lands on the
// alignment the image needs, a user-interface and a version section, the data-alignment
// attribute that keeps it there wherever the file is put, and the checksums.
#pragma once

#include "fv/FvWriter.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::fv {

struct ModuleFileSpec {
  EFI_GUID Name{};
  std::uint8_t Type = kFileTypePeim;
  // Sections before the executable one (dependency expressions), as they stand.
  std::vector<Bytes> Leading;
  // The executable section (kSectionPe32 or kSectionTe) and its body; ExecutableType 0 for a
  // file without one.
  std::uint8_t ExecutableType = 0;
  Bytes Executable;
  // Where the image base lies counted from the executable section's data (for TE: 40 minus the
  // stripped size, so it may be negative), and the power of two it must be a multiple of,
  // counted from the file's data.
  std::int64_t BaseFromData = 0;
  std::uint32_t Alignment = 1;
  // Sections after it, as they stand (user interface, version, a RAW section of data).
  std::vector<Bytes> Trailing;
  // Instead of sections: the file's data as it is (a RAW file).
  std::optional<Bytes> RawData;
  bool ErasePolarity = true; // how the state bits are stored
};

struct ModuleFile {
  Bytes File;
  std::size_t ExecutableSectionSize = 0; // header included, 0 without one
  std::size_t Padding = 0;               // size of the RAW section before it, 0 for none
  std::size_t DataAlignment = 1;         // what the file's attribute asks for
  bool Large = false;                    // FFS3 large-file header: over 16 MiB
};

// Throws std::invalid_argument when the alignment is not a power of two an attribute can name
// (16 MiB at most; over 64 KiB only an FFS3 volume can hold the file), or a section is too large.
ModuleFile MakeModuleFile(const ModuleFileSpec &Request);

} // namespace quorvel::fv
