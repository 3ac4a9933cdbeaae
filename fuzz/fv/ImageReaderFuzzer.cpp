// Scans arbitrary bytes as a flash image and walks everything the reader reports, decompressed
// contents and the volumes sections hold included. Each extent is checked to lie inside its
// container and then copied out of the bytes it counts in (the input, or a decompressed
// section's data), so an offset past them is caught by AddressSanitizer even where the extent
// check would be wrong in the same way. The searches are checked against what they must return.
#include "fv/FvReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace quorvel::fv;

// The bytes offsets count in: the input, or the data a section decompressed to.
struct Space {
  const std::uint8_t *Data = nullptr;
  std::size_t Size = 0;
};

std::vector<std::uint8_t> Sink;

void Require(bool Condition) {
  if (!Condition) {
    std::abort();
  }
}

// Copies [Begin, End) of In: it must be an extent inside [Low, High).
void Touch(const Space &In, std::size_t Begin, std::size_t End, std::size_t Low, std::size_t High) {
  Require(Low <= Begin && Begin <= End && End <= High && High <= In.Size);
  Sink.assign(In.Data + Begin, In.Data + End);
}

void WalkVolume(const Space &In, const VolumeInfo &V, std::size_t Level);

// Walks Sections, which lie in [Low, High) of In, and lists in Searchable, in the order a section
// search meets them, those it may find: sections in the image reached through encapsulations read
// through that ask for no processing.
void WalkSections(const Space &In, const std::vector<SectionInfo> &Sections, std::size_t Low,
                  std::size_t High, std::size_t Level, bool InSearch,
                  std::vector<const SectionInfo *> &Seen,
                  std::vector<const SectionInfo *> &Searchable) {
  Require(Level <= kMaxEncapsulationDepth);
  std::size_t Previous = Low;
  for (const SectionInfo &S : Sections) {
    Require(S.Offset >= Previous);
    Require(S.HeaderSize == kSectionHeaderSize || S.HeaderSize == kExtendedSectionHeaderSize);
    Require(S.Size >= S.HeaderSize && S.DataOffset == S.Offset + S.HeaderSize);
    Touch(In, S.Offset, S.Offset + S.Size, Low, High);
    Seen.push_back(&S);
    if (InSearch) {
      Searchable.push_back(&S);
    }
    if (!S.Children.empty()) {
      Require(S.Type == kSectionGuidDefined || S.Type == kSectionCompression);
      Require(S.Opened == Opening::ReadThrough || S.Opened == Opening::Decompressed);
      if (S.Opened == Opening::Decompressed) {
        // The children count their offsets in the decompressed bytes, and no search enters them.
        Require(S.Decompressed != nullptr);
        const Space Inner{S.Decompressed->data(), S.Decompressed->size()};
        WalkSections(Inner, S.Children, 0, Inner.Size, Level + 1, false, Seen, Searchable);
      } else {
        const bool Processing =
            S.Definition && (S.GuidedAttributes & kGuidedSectionProcessingRequired);
        WalkSections(In, S.Children, S.DataOffset, S.Offset + S.Size, Level + 1,
                     InSearch && !Processing && Level < kMaxEncapsulationDepth, Seen, Searchable);
      }
    }
    for (const VolumeInfo &V : S.Volumes) {
      Require(S.Type == kSectionFirmwareVolumeImage);
      Touch(In, V.Offset, V.Offset + V.Length, S.DataOffset, S.Offset + S.Size);
      WalkVolume(In, V, Level + 1);
    }
    Previous = S.Offset + S.Size;
  }
}

void WalkVolume(const Space &In, const VolumeInfo &V, std::size_t Level) {
  Require(Level <= 4 * kMaxEncapsulationDepth);
  Touch(In, V.Offset, V.Offset + V.Length, 0, In.Size);
  Touch(In, V.Offset, V.Offset + V.HeaderLength, V.Offset, V.Offset + V.Length);
  Require(V.FilesOffset >= V.Offset + V.HeaderLength && (V.FilesOffset - V.Offset) % 8 == 0);
  const std::size_t End = V.Offset + V.Length;
  std::size_t Previous = V.FilesOffset;
  for (const FileInfo &F : V.Files) {
    Require(F.Offset >= Previous && (F.Offset - V.Offset) % 8 == 0);
    Touch(In, F.Offset, F.Offset + F.HeaderSize, F.Offset, End);
    if (F.Live) {
      Require(F.HeaderChecksumOk && F.Size >= F.HeaderSize);
      Touch(In, F.Offset + F.HeaderSize, F.Offset + F.Size, F.Offset, End);
    }
    std::vector<const SectionInfo *> Seen;
    std::vector<const SectionInfo *> Searchable;
    WalkSections(In, F.Sections, F.Offset + F.HeaderSize, F.Offset + F.Size, 0, true, Seen,
                 Searchable);
    Require(F.Sections.empty() || F.Live);
    // Of every type listed anywhere in the file, the search yields the first section it may find,
    // or none; what it yields lies in the file.
    for (const SectionInfo *Listed : Seen) {
      const SectionInfo *First = nullptr;
      for (const SectionInfo *S : Searchable) {
        if (S->Type == Listed->Type) {
          First = S;
          break;
        }
      }
      const SectionInfo *Found = FindSection(F, Listed->Type);
      Require(Found == First);
      if (Found) {
        Touch(In, Found->DataOffset, Found->Offset + Found->Size, F.Offset, F.Offset + F.Size);
      }
    }
    Require(F.UserInterfaceName.has_value() == (FindSection(F, kSectionUserInterface) != nullptr));
    const FileInfo *Found = FindFile(V, F.Name);
    if (Found) {
      Require(Found->Live && Found->DataChecksumOk && std::memcmp(&Found->Name, &F.Name, 16) == 0);
      Require(Found <= &F || !(F.Live && F.DataChecksumOk));
      Touch(In, Found->Offset, Found->Offset + Found->Size, V.Offset, End);
    } else {
      Require(!(F.Live && F.DataChecksumOk));
    }
    Previous = F.Offset + F.HeaderSize;
  }
  for (const Problem &P : V.Problems) {
    Require(P.Offset >= V.Offset && P.Offset < End && !P.What.empty());
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  const Space Input{Data, Size};
  const std::span<const std::uint8_t> Bytes(Data, Size);
  const ImageScan Scan = ScanImage(Bytes);
  std::size_t Previous = 0;
  for (const VolumeInfo &V : Scan.Volumes) {
    Require(V.Offset >= Previous && V.Offset % 16 == 0);
    WalkVolume(Input, V, 0);
    Previous = V.Offset + V.Length;
  }
  for (const Problem &P : Scan.Problems) {
    Require(P.Offset < Size && !P.What.empty());
  }
  // A volume at an odd position, as a caller that knows where one starts would ask for it.
  if (Size > 8) {
    if (const auto V = ParseVolume(Bytes, Data[0] % 8)) {
      WalkVolume(Input, *V, 0);
    }
  }
  return 0;
}
