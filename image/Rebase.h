// Execute in place: a PEIM in a PEI volume runs from flash where its section data lies, and the
// Foundation does not relocate it, so the image must already be based there. These functions
// tell where a PE32 or TE image in a section runs and rebase it to run where it lies.
//
// A PE32+ image runs in place with its headers at the section data's address; a TE image whose
// header lies at address T runs as the PE image based at T + 40 - StrippedSize. Either way the
// image must be laid out in its file as in memory (every section's file offset at its RVA), since
// nothing copies it before it runs.
#pragma once

#include "fv/FvEditor.h"
#include "image/PeImage.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace quorvel::image {

inline constexpr std::uint8_t kSectionTypePe32 = 0x10;
inline constexpr std::uint8_t kSectionTypeTe = 0x12;

// An image that cannot run in place, or cannot be rebased; the message is complete.
class RebaseError : public std::runtime_error {
public:
  explicit RebaseError(const std::string &What, std::optional<std::uint64_t> At = std::nullopt)
      : std::runtime_error(What), Offset(At) {}
  // Where in the section data what is wrong lies, when one field is to blame.
  std::optional<std::uint64_t> Offset;
};

struct InPlaceView {
  bool Te = false;
  std::uint64_t ImageBase = 0;    // as stored (for TE: the PE base its header names)
  std::uint64_t RunsAt = 0;       // the base it needs to run where its data lies
  std::uint64_t EntryAddress = 0; // RunsAt + the entry point's RVA
  std::uint32_t SectionAlignment = 0;
  // The image as read, with each section's RawOffset counted from the start of the section data.
  PeImage Pe;
  bool Based() const { return ImageBase == RunsAt; }
};

// How the image in a PE32 (0x10) or TE (0x12) section's Data would run with that data at
// DataAddress. Throws RebaseError for bytes that are not such an image, one not laid out in its
// file as in memory, and one for another machine than x86-64 (MachineProblem): whatever runs an
// image in place or says it does reads it through here.
InPlaceView ViewInPlace(std::uint8_t SectionType, std::span<const std::uint8_t> Data,
                        std::uint64_t DataAddress);

struct RebaseOutcome {
  std::uint64_t OldBase = 0;
  std::uint64_t NewBase = 0;
  std::size_t Fixups = 0; // DIR64 fix-ups applied
};

// Rebases the image in Data (changed in place) to run with that data at DataAddress: every DIR64
// fix-up moved by the difference, ImageBase set. Refused (RebaseError, Data untouched): what
// ViewInPlace refuses, a base relocation of another type or outside the image, an image without
// base relocations while it has to move, and a base that is not a multiple of SectionAlignment.
RebaseOutcome RebaseInPlace(std::uint8_t SectionType, std::span<std::uint8_t> Data,
                            std::uint64_t DataAddress);

// RebaseInPlace as the editor's rebase hook (fv::PlaceOptions::Rebase): a refusal becomes an
// EditError with Remedy after the reason.
fv::SectionRebaser InPlaceRebaser(const std::string &Remedy = "");

} // namespace quorvel::image
