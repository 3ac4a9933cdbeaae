#include "fv/ModuleFile.h"

#include <stdexcept>

namespace quorvel::fv {
namespace {

std::size_t AlignUp(std::size_t Value, std::size_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

std::int64_t Modulo(std::int64_t Value, std::uint32_t Alignment) {
  const auto A = static_cast<std::int64_t>(Alignment);
  return ((Value % A) + A) % A;
}

// A RAW section of exactly Size bytes (at least 4): the 8-byte header once a 4-byte one cannot
// say the size.
Bytes PadSection(std::size_t Size) {
  if (Size < kSectionSizeExtended) {
    return MakeSection(kSectionRaw, Bytes(Size - kSectionHeaderSize, 0));
  }
  return MakeSection(kSectionRaw, Bytes(Size - kExtendedSectionHeaderSize, 0), true);
}

} // namespace

ModuleFile MakeModuleFile(const ModuleFileSpec &Request) {
  const std::uint32_t Alignment = Request.Alignment;
  if (Alignment == 0 || (Alignment & (Alignment - 1)) != 0 || Alignment > (16u << 20)) {
    throw std::invalid_argument("alignment " + std::to_string(Alignment) +
                                " is not a power of two up to 16 MiB");
  }
  FileSpec Plan;
  Plan.Name = Request.Name;
  Plan.Type = Request.Type;
  ModuleFile Out;
  if (Request.RawData) {
    Plan.RawData = *Request.RawData;
  } else {
    Plan.Sections = Request.Leading;
    if (Request.ExecutableType != 0) {
      Bytes Executable = MakeSection(Request.ExecutableType, Request.Executable);
      const std::size_t Header = Executable.size() - Request.Executable.size();
      std::size_t At = 0;
      for (const Bytes &Section : Request.Leading) {
        At = AlignUp(At, 4) + Section.size();
      }
      At = AlignUp(At, 4);
      // Sections sit on 4-byte boundaries, so the padding grows in steps of 4; the first step is
      // already a RAW section's bare header.
      std::optional<std::size_t> Padding;
      for (std::size_t P = 0; P < 8 + 4 * std::size_t{Alignment}; P += 4) {
        if (Modulo(static_cast<std::int64_t>(At + P + Header) + Request.BaseFromData, Alignment) ==
            0) {
          Padding = P;
          break;
        }
      }
      if (!Padding) {
        throw std::invalid_argument("no padding puts the image base on a multiple of " +
                                    std::to_string(Alignment));
      }
      if (*Padding != 0) {
        Plan.Sections.push_back(PadSection(*Padding));
      }
      Out.ExecutableSectionSize = Executable.size();
      Out.Padding = *Padding;
      Plan.Sections.push_back(std::move(Executable));
    }
    Plan.Sections.insert(Plan.Sections.end(), Request.Trailing.begin(), Request.Trailing.end());
  }
  Plan.DataAlignment = Alignment;
  Out.DataAlignment = FileDataAlignment(DataAlignmentAttributes(Alignment));
  // A file's size field holds 24 bits with its 24-byte header; past that the large header.
  std::size_t Data = 0;
  if (Plan.RawData) {
    Data = Plan.RawData->size();
  } else {
    for (const Bytes &Section : Plan.Sections) {
      Data = AlignUp(Data, 4) + Section.size();
    }
  }
  Plan.Large = kFileHeaderSize + Data > kMaxSmallFileSize;
  Out.Large = Plan.Large;
  Out.File = MakeFile(Plan, Request.ErasePolarity);
  return Out;
}

} // namespace quorvel::fv
