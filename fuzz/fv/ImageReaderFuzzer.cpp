// Scans arbitrary bytes as a flash image and walks everything the reader reports. Each extent is
// checked to lie inside its container and then copied out of the input, so an offset past the
// input is caught by AddressSanitizer even where the extent check would be wrong in the same way.
// The searches are checked against what they must return.
#include "fv/FvReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace quorvel::fv;

const std::uint8_t *Input = nullptr;
std::size_t InputSize = 0;
std::vector<std::uint8_t> Sink;

void Require(bool Condition) {
  if (!Condition) {
    std::abort();
  }
}

// Copies [Begin, End) of the input: it must be an extent inside [Low, High).
void Touch(std::size_t Begin, std::size_t End, std::size_t Low, std::size_t High) {
  Require(Low <= Begin && Begin <= End && End <= High && High <= InputSize);
  Sink.assign(Input + Begin, Input + End);
}

void WalkSections(const std::vector<SectionInfo> &Sections, std::size_t Low, std::size_t High,
                  std::size_t Level, std::vector<std::uint8_t> &Types) {
  Require(Level <= kMaxEncapsulationDepth);
  std::size_t Previous = Low;
  for (const SectionInfo &S : Sections) {
    Require(S.Offset >= Previous);
    Require(S.HeaderSize == kSectionHeaderSize || S.HeaderSize == kExtendedSectionHeaderSize);
    Require(S.Size >= S.HeaderSize && S.DataOffset == S.Offset + S.HeaderSize);
    Touch(S.Offset, S.Offset + S.Size, Low, High);
    Types.push_back(S.Type);
    if (!S.Children.empty()) {
      Require(S.Type == kSectionGuidDefined || S.Type == kSectionCompression);
      WalkSections(S.Children, S.DataOffset, S.Offset + S.Size, Level + 1, Types);
    }
    Previous = S.Offset + S.Size;
  }
}

void WalkVolume(const VolumeInfo &V) {
  Touch(V.Offset, V.Offset + V.Length, 0, InputSize);
  Touch(V.Offset, V.Offset + V.HeaderLength, V.Offset, V.Offset + V.Length);
  Require(V.FilesOffset >= V.Offset + V.HeaderLength && (V.FilesOffset - V.Offset) % 8 == 0);
  const std::size_t End = V.Offset + V.Length;
  std::size_t Previous = V.FilesOffset;
  for (const FileInfo &F : V.Files) {
    Require(F.Offset >= Previous && (F.Offset - V.Offset) % 8 == 0);
    Touch(F.Offset, F.Offset + F.HeaderSize, F.Offset, End);
    if (F.Live) {
      Require(F.HeaderChecksumOk && F.Size >= F.HeaderSize);
      Touch(F.Offset + F.HeaderSize, F.Offset + F.Size, F.Offset, End);
    }
    std::vector<std::uint8_t> Types;
    WalkSections(F.Sections, F.Offset + F.HeaderSize, F.Offset + F.Size, 0, Types);
    Require(F.Sections.empty() || F.Live);
    for (std::uint8_t Type : Types) {
      const SectionInfo *Found = FindSection(F, Type);
      Require(Found && Found->Type == Type);
      Touch(Found->DataOffset, Found->Offset + Found->Size, F.Offset, F.Offset + F.Size);
    }
    Require(F.UserInterfaceName.has_value() == (FindSection(F, kSectionUserInterface) != nullptr));
    const FileInfo *Found = FindFile(V, F.Name);
    if (Found) {
      Require(Found->Live && Found->DataChecksumOk && std::memcmp(&Found->Name, &F.Name, 16) == 0);
      Require(Found <= &F || !(F.Live && F.DataChecksumOk));
      Touch(Found->Offset, Found->Offset + Found->Size, V.Offset, End);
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
  Input = Data;
  InputSize = Size;
  const std::span<const std::uint8_t> Bytes(Data, Size);
  const ImageScan Scan = ScanImage(Bytes);
  std::size_t Previous = 0;
  for (const VolumeInfo &V : Scan.Volumes) {
    Require(V.Offset >= Previous && V.Offset % 16 == 0);
    WalkVolume(V);
    Previous = V.Offset + V.Length;
  }
  for (const Problem &P : Scan.Problems) {
    Require(P.Offset < Size && !P.What.empty());
  }
  // A volume at an odd position, as a caller that knows where one starts would ask for it.
  if (Size > 8) {
    if (const auto V = ParseVolume(Bytes, Data[0] % 8)) {
      WalkVolume(*V);
    }
  }
  return 0;
}
