// Every field is read only once its bytes are known to lie in the image; the entry count is
// bounded by the image and kMaxFitEntries, so a hostile table costs no more than its bytes.
#include "fv/FitTable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quorvel::fv {
namespace {

using Span = std::span<const std::uint8_t>;

std::uint64_t Le(Span B, std::size_t At, int Width) {
  std::uint64_t Value = 0;
  for (int I = 0; I < Width; ++I) {
    Value |= static_cast<std::uint64_t>(B[At + static_cast<std::size_t>(I)]) << (8 * I);
  }
  return Value;
}

std::string Hex(std::uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// The bytes an entry covers, from its own header where the type has one.
std::size_t EntryLength(Span B, const FitEntry &E) {
  const std::size_t At = *E.Offset;
  const std::size_t Left = B.size() - At;
  std::size_t Length = 0;
  switch (E.Type) {
  case kFitUnused:
    return 0;
  case kFitMicrocode:
    // Header version 1; DataSize 0 means the 2048-byte update of the first processors.
    if (Left >= 48 && Le(B, At, 4) == 1) {
      Length = Le(B, At + 28, 4) == 0 ? 2048 : static_cast<std::size_t>(Le(B, At + 32, 4));
    }
    break;
  case kFitStartupAcm:
    // ModuleType 2 (chipset ACM); Size in 4-byte units.
    if (Left >= 28 && Le(B, At, 2) == 2) {
      Length = static_cast<std::size_t>(Le(B, At + 24, 4)) * 4;
    }
    break;
  case kFitKeyManifest:
  case kFitBootPolicyManifest:
    Length = E.SizeField;
    break;
  default:
    Length = std::size_t{E.SizeField} * 16;
    break;
  }
  return std::min(std::max<std::size_t>(Length, 16), Left);
}

} // namespace

bool FitTable::Has(std::uint8_t Type) const {
  return std::any_of(Entries.begin() + (Entries.empty() ? 0 : 1), Entries.end(),
                     [Type](const FitEntry &E) { return E.Type == Type; });
}

std::string FitTypeName(std::uint8_t Type) {
  switch (Type) {
  case kFitHeader:
    return "FIT header";
  case kFitMicrocode:
    return "microcode update";
  case kFitStartupAcm:
    return "startup ACM";
  case kFitBiosStartupModule:
    return "BIOS startup module";
  case 0x08:
    return "TPM policy";
  case 0x09:
    return "BIOS policy";
  case 0x0A:
    return "TXT policy";
  case kFitKeyManifest:
    return "key manifest";
  case kFitBootPolicyManifest:
    return "boot policy manifest";
  case 0x10:
    return "CSE secure boot";
  case 0x2D:
    return "TXT secure extension policy";
  case 0x2F:
    return "debug policy";
  case kFitUnused:
    return "unused entry";
  default:
    break;
  }
  char Text[16];
  std::snprintf(Text, sizeof Text, "type 0x%02X", Type);
  return Text;
}

std::string FitEntryName(const FitEntry &Entry) {
  if (Entry.Index == 0) {
    return "the FIT itself";
  }
  return "FIT entry " + std::to_string(Entry.Index) + " (" + FitTypeName(Entry.Type) +
         " at flash " + Hex(Entry.Address) + ")";
}

FitTable ReadFit(std::span<const std::uint8_t> Image, const FlashLayout &Layout) {
  FitTable Fit;
  const std::optional<std::size_t> At = Layout.OffsetOf(kFitPointerAddress);
  if (!At || Image.size() - *At < 8) {
    return Fit;
  }
  Fit.PointerOffset = *At;
  Fit.Pointer = Le(Image, *At, 8);
  // An erased or zero pointer: the image has no table, and says so.
  if (Fit.Pointer == 0 || Fit.Pointer == ~std::uint64_t{0} || Fit.Pointer == 0xFFFFFFFFull) {
    return Fit;
  }
  Fit.PointerFound = true;
  const std::string Pointer =
      "the FIT pointer " + Hex(Fit.Pointer) + " at flash " + Hex(kFitPointerAddress);
  const std::optional<std::size_t> Table = Layout.OffsetOf(Fit.Pointer);
  if (!Table || Image.size() - *Table < kFitEntrySize || !Layout.InBios(*Table + 15)) {
    Fit.Notes.push_back(Pointer + " leads outside the image's mapped span");
    return Fit;
  }
  if (std::memcmp(Image.data() + *Table, "_FIT_   ", 8) != 0) {
    Fit.Notes.push_back(Pointer + " leads to image offset " + Hex(*Table) +
                        ", which holds no \"_FIT_   \" header");
    return Fit;
  }
  Fit.TableOffset = *Table;
  const std::size_t Declared = static_cast<std::size_t>(Le(Image, *Table + 8, 3));
  const std::size_t Room = (Layout.BiosOffset + Layout.BiosLength - *Table) / kFitEntrySize;
  std::size_t Count = std::min({Declared, Room, kMaxFitEntries});
  if (Count == 0) {
    Count = 1;
  }
  if (Count < Declared) {
    Fit.Notes.push_back("the FIT declares " + std::to_string(Declared) + " entries; " +
                        std::to_string(Count) + " are read (the rest lie past the mapped span" +
                        (Declared > kMaxFitEntries
                             ? " or the limit of " + std::to_string(kMaxFitEntries)
                             : std::string()) +
                        ")");
  }
  for (std::size_t I = 0; I < Count; ++I) {
    const std::size_t E = *Table + I * kFitEntrySize;
    FitEntry Entry;
    Entry.Index = I;
    Entry.Address = Le(Image, E, 8);
    Entry.SizeField = static_cast<std::uint32_t>(Le(Image, E + 8, 3));
    Entry.Version = static_cast<std::uint16_t>(Le(Image, E + 12, 2));
    Entry.Type = Image[E + 14] & 0x7F;
    Entry.ChecksumValid = (Image[E + 14] & 0x80) != 0;
    Entry.Checksum = Image[E + 15];
    if (I == 0) {
      Entry.Offset = *Table;
      Entry.Length = Count * kFitEntrySize;
    } else if (Entry.Type != kFitUnused) {
      Entry.Offset = Layout.OffsetOf(Entry.Address);
      if (Entry.Offset) {
        Entry.Length = EntryLength(Image, Entry);
      }
    }
    Fit.Entries.push_back(Entry);
  }
  if (Fit.Entries.front().Type != kFitHeader) {
    Fit.Notes.push_back("the FIT header entry has type " + Hex(Fit.Entries.front().Type) +
                        ", not 0");
  }
  if (Fit.Entries.front().ChecksumValid) {
    std::uint8_t Sum = 0;
    for (std::size_t I = 0; I < Count * kFitEntrySize; ++I) {
      Sum = static_cast<std::uint8_t>(Sum + Image[*Table + I]);
    }
    if (Sum != 0) {
      Fit.Notes.push_back("the FIT's checksum fails (its bytes add up to " + Hex(Sum) + ")");
    }
  }
  return Fit;
}

std::vector<FitSpan> FitSpans(const FitTable &Fit) {
  std::vector<FitSpan> Spans;
  if (!Fit.HasTable()) {
    return Spans;
  }
  Spans.push_back({Fit.PointerOffset, 8, "the FIT pointer at flash " + Hex(kFitPointerAddress)});
  for (const FitEntry &Entry : Fit.Entries) {
    if (Entry.Offset && Entry.Length != 0) {
      Spans.push_back({*Entry.Offset, Entry.Length, FitEntryName(Entry)});
    }
  }
  return Spans;
}

namespace {

// The volumes of a scan lie in offset order and do not overlap, as do the files of a volume:
// both are searched, so that a FIT of many entries over an image of many volumes costs little.
std::size_t FirstVolumeEndingAfter(const ImageScan &Scan, std::size_t Offset) {
  const auto Found =
      std::partition_point(Scan.Volumes.begin(), Scan.Volumes.end(),
                           [Offset](const VolumeInfo &V) { return V.Offset + V.Length <= Offset; });
  return static_cast<std::size_t>(Found - Scan.Volumes.begin());
}

} // namespace

FitPlace PlaceOf(const ImageScan &Scan, std::size_t Offset) {
  FitPlace Place;
  const std::size_t I = FirstVolumeEndingAfter(Scan, Offset);
  if (I == Scan.Volumes.size() || Offset < Scan.Volumes[I].Offset) {
    return Place;
  }
  Place.Volume = I;
  const std::vector<FileInfo> &Files = Scan.Volumes[I].Files;
  const auto After = std::partition_point(
      Files.begin(), Files.end(), [Offset](const FileInfo &F) { return F.Offset <= Offset; });
  if (After != Files.begin()) {
    const FileInfo &F = *(After - 1);
    if (Offset - F.Offset < F.Size) {
      Place.File = &F;
    }
  }
  return Place;
}

std::vector<std::size_t> VerifiedBootVolumes(const FitTable &Fit, const ImageScan &Scan) {
  std::vector<std::size_t> Out;
  if (!Fit.VerifiedBoot()) {
    return Out;
  }
  std::vector<bool> Boot(Scan.Volumes.size(), false);
  for (std::size_t I = 0; I < Scan.Volumes.size(); ++I) {
    const VolumeInfo &V = Scan.Volumes[I];
    Boot[I] = std::any_of(V.Files.begin(), V.Files.end(), [](const FileInfo &F) {
      return F.Live && (F.Type == kFileTypePeiCore || GuidEquals(F.Name, kVolumeTopFileGuid));
    });
  }
  for (const FitEntry &E : Fit.Entries) {
    if (E.Index == 0 || E.Type != kFitBiosStartupModule || !E.Offset || E.Length == 0) {
      continue;
    }
    for (std::size_t I = FirstVolumeEndingAfter(Scan, *E.Offset);
         I < Scan.Volumes.size() && Scan.Volumes[I].Offset < *E.Offset + E.Length; ++I) {
      Boot[I] = true;
    }
  }
  for (std::size_t I = 0; I < Boot.size(); ++I) {
    if (Boot[I]) {
      Out.push_back(I);
    }
  }
  return Out;
}

} // namespace quorvel::fv
