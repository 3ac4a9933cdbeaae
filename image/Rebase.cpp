#include "image/Rebase.h"

#include "image/ImageBytes.h"
#include "image/TeImage.h"

#include <algorithm>

namespace quorvel::image {
namespace {

using detail::Hex;

constexpr std::uint16_t kFileRelocsStripped = 0x0001; // COFF Characteristics

// Where the image's field ImageBase sits in its file.
std::size_t ImageBaseOffset(bool Te, std::span<const std::uint8_t> Data) {
  if (Te) {
    return 16;
  }
  const detail::Reader In(Data);
  // The dword at 0x3C locates the PE signature: 0x80 there puts ImageBase at 0x80 + 48 = 0xB0.
  // RebaseInPlace checks the result against the data's size before using it.
  return In.U32(0x3C) + 4 + 20 + 24; // PE signature, COFF header, optional header field
}

struct Read {
  InPlaceView View;
  std::int64_t Shift = 0; // file offset of RVA 0, relative to the section data
};

Read ReadInPlace(std::uint8_t SectionType, std::span<const std::uint8_t> Data,
                 std::uint64_t DataAddress) {
  Read R;
  std::string Error;
  if (SectionType == kSectionTypeTe) {
    const std::optional<TeImage> Te = ReadTeImage(Data, &Error);
    if (!Te) {
      throw RebaseError("the TE section does not hold a TE image: " + Error);
    }
    R.View.Te = true;
    R.View.Pe = Te->Pe;
    R.View.RunsAt = Te->PeBaseAt(DataAddress);
    R.Shift = static_cast<std::int64_t>(kTeHeaderSize) - Te->StrippedSize;
  } else if (SectionType == kSectionTypePe32) {
    std::optional<PeImage> Pe = ReadPeImage(Data, &Error);
    if (!Pe) {
      throw RebaseError("the PE32 section does not hold a PE32+ image: " + Error);
    }
    R.View.Pe = std::move(*Pe);
    R.View.RunsAt = DataAddress;
  } else {
    throw RebaseError("section type " + Hex(SectionType) + " holds no PE32 or TE image");
  }
  const PeImage &Pe = R.View.Pe;
  const char *Kind = R.View.Te ? "TE" : "PE32";
  if (!Pe.Problems.empty()) {
    throw RebaseError(std::string("the ") + Kind + " image is malformed: " + Pe.Problems.front());
  }
  for (const Section &S : Pe.Sections) {
    if (S.Characteristics & kScnLinkRemove) {
      continue;
    }
    // Adding Shift to an RVA must give the file offset: with 376 bytes stripped, Shift is -336 and
    // a section at RVA 0x400 must lie at 0x2B0. A VirtualSize above RawSize is refused because
    // nothing would supply the zero-filled tail in flash.
    if (static_cast<std::int64_t>(S.RawOffset) != S.VirtualAddress + R.Shift ||
        S.VirtualSize > S.RawSize) {
      throw RebaseError(std::string("the ") + Kind + " image cannot run in place: section " +
                        S.Name + " is not laid out in the file as in memory (RVA " +
                        Hex(S.VirtualAddress) + ", " + std::to_string(S.VirtualSize) +
                        " bytes; file offset " + Hex(S.RawOffset) + ", " +
                        std::to_string(S.RawSize) + " bytes)");
    }
  }
  R.View.ImageBase = Pe.ImageBase;
  R.View.EntryAddress = R.View.RunsAt + Pe.EntryRva;
  R.View.SectionAlignment = Pe.SectionAlignment;
  return R;
}

} // namespace

InPlaceView ViewInPlace(std::uint8_t SectionType, std::span<const std::uint8_t> Data,
                        std::uint64_t DataAddress) {
  InPlaceView View = ReadInPlace(SectionType, Data, DataAddress).View;
  // The rebase itself is the same on any machine; running or being labelled runnable is not.
  if (const std::string Problem = MachineProblem(View.Pe.Machine); !Problem.empty()) {
    throw RebaseError(std::string("the ") + (View.Te ? "TE" : "PE32") + " image is " + Problem,
                      View.Pe.MachineAt);
  }
  return View;
}

RebaseOutcome RebaseInPlace(std::uint8_t SectionType, std::span<std::uint8_t> Data,
                            std::uint64_t DataAddress) {
  const Read R = ReadInPlace(SectionType, Data, DataAddress);
  const InPlaceView &View = R.View;
  const char *Kind = View.Te ? "TE" : "PE32";
  if (View.SectionAlignment != 0 && View.RunsAt % View.SectionAlignment != 0) {
    throw RebaseError(std::string("the ") + Kind + " image would run at " + Hex(View.RunsAt) +
                      ", not a multiple of its SectionAlignment " + Hex(View.SectionAlignment) +
                      " (give the file the data alignment its image needs)");
  }
  // Every fix-up is checked before any is applied, so a refusal leaves Data as it was.
  std::vector<std::size_t> Targets;
  for (const Relocation &Fixup : View.Pe.Relocations) {
    if (Fixup.Type == kRelocAbsolute) {
      continue;
    }
    if (Fixup.Type != kRelocDir64) {
      throw RebaseError(std::string("the ") + Kind + " image has a base relocation of type " +
                        std::to_string(Fixup.Type) + " at RVA " + Hex(Fixup.Rva) +
                        "; only DIR64 (10) fix-ups can be rebased");
    }
    const std::int64_t At = static_cast<std::int64_t>(Fixup.Rva) + R.Shift;
    if (At < 0 || static_cast<std::uint64_t>(At) > Data.size() ||
        Data.size() - static_cast<std::uint64_t>(At) < 8) {
      throw RebaseError(std::string("the ") + Kind + " image has a DIR64 fix-up at RVA " +
                        Hex(Fixup.Rva) + " outside its bytes");
    }
    Targets.push_back(static_cast<std::size_t>(At));
  }
  const std::size_t BaseAt = ImageBaseOffset(View.Te, Data);
  if (BaseAt > Data.size() || Data.size() - BaseAt < 8) {
    throw RebaseError(std::string("the ") + Kind + " image's ImageBase field lies outside it");
  }
  if (Targets.empty() && View.ImageBase != View.RunsAt) {
    // A PE32 image without a relocation directory, not marked as having had its relocations
    // stripped, holds no absolute address to fix: its ImageBase alone moves. One marked
    // stripped, a TE image (whose header keeps no such mark) or one whose directory holds no
    // DIR64 fix-up is not moved.
    const std::vector<DirectoryEntry> &Directories = View.Pe.Directories;
    const bool NoDirectory =
        Directories.size() <= kDirBaseReloc || Directories[kDirBaseReloc].Size == 0;
    const bool Stripped =
        !View.Te && (detail::Reader(Data).U16(detail::Reader(Data).U32(0x3C) + 4 + 18) &
                     kFileRelocsStripped) != 0;
    if (View.Te || !NoDirectory || Stripped) {
      throw RebaseError(std::string("the ") + Kind +
                        " image has no DIR64 fix-ups to move it from " + Hex(View.ImageBase) +
                        " to " + Hex(View.RunsAt) +
                        (Stripped ? " (it is marked relocations-stripped)" : ""));
    }
  }
  const std::uint64_t Delta = View.RunsAt - View.ImageBase;
  auto Add = [&](std::size_t At, std::uint64_t Value) {
    std::uint64_t Word = 0;
    for (std::size_t I = 0; I < 8; ++I) {
      Word |= static_cast<std::uint64_t>(Data[At + I]) << (8 * I);
    }
    Word += Value;
    for (std::size_t I = 0; I < 8; ++I) {
      Data[At + I] = static_cast<std::uint8_t>(Word >> (8 * I));
    }
  };
  for (const std::size_t At : Targets) {
    Add(At, Delta);
  }
  Add(BaseAt, Delta);
  return {View.ImageBase, View.RunsAt, Targets.size()};
}

fv::SectionRebaser InPlaceRebaser(const std::string &Remedy) {
  // Remedy is captured by copy because the callback outlives this call. Only RebaseError is
  // translated; other exceptions pass through.
  return [Remedy](std::uint8_t Type, std::span<std::uint8_t> Data, std::uint64_t Address) {
    try {
      const RebaseOutcome Done = RebaseInPlace(Type, Data, Address);
      return fv::RebaseNote{Type, Done.OldBase, Done.NewBase, Done.Fixups};
    } catch (const RebaseError &Error) {
      throw fv::EditError(std::string(Error.what()) + Remedy);
    }
  };
}

} // namespace quorvel::image
