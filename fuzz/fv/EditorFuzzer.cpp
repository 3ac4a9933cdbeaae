// The editor on arbitrary images and arbitrary files: every edit either is refused (EditError)
// or yields an image of the same size whose edited volume the reader finds sound, whose bytes
// outside that volume are the input's, and whose changes inside it lie in the ranges it reports
// and were free to change: erased bytes, the headers of live pad files (a pad's data is kept),
// deleted files, the file taken out, and the volume header's alignment when raised. Anything
// else (a crash, a read outside the input, an internal error) is a finding.
#include "fv/FvEditor.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using namespace quorvel::fv;

const EFI_GUID kName = {
    0x0E1D2C3B, 0x4A59, 0x4687, {0x9A, 0x5B, 0x6C, 0x7D, 0x8E, 0x9F, 0xA0, 0xB1}};

void Require(bool Condition) {
  if (!Condition) {
    std::abort();
  }
}

Bytes AlignedFile(std::size_t Body) {
  FileSpec F;
  F.Name = kName;
  F.Type = kFileTypeFreeform;
  F.DataAlignment = 128;
  F.Sections = {MakeSection(kSectionRaw, Bytes(Body, 0x42))};
  return MakeFile(F, true);
}

Bytes SoundVolume() {
  VolumeSpec V;
  V.Size = 0x2000;
  FileSpec Raw;
  Raw.Name = {0x11, 0x22, 0x33, {1, 2, 3, 4, 5, 6, 7, 8}};
  Raw.Type = kFileTypeRaw;
  Raw.RawData = Bytes(100, 7);
  V.Files = {MakeFileFor(V, Raw)};
  return MakeVolume(V);
}

std::uint8_t HighestBit(std::uint8_t Bits) {
  std::uint8_t Bit = 0x80;
  while (Bit != 0 && !(Bits & Bit)) {
    Bit >>= 1;
  }
  return Bit;
}

// Which bytes of the edited volume, as the input holds it, an edit may change.
std::vector<bool> MayChange(std::span<const std::uint8_t> Image, const EditResult &Result) {
  const auto Volume = ParseVolume(Image, Result.VolumeOffset);
  Require(Volume.has_value());
  const std::size_t Begin = Volume->Offset;
  const std::size_t End = Begin + Volume->Length;
  const std::uint8_t Erased = Volume->ErasePolarity ? 0xFF : 0x00;
  std::vector<bool> May(Volume->Length, false);
  auto Allow = [&](std::size_t From, std::size_t To) {
    for (std::size_t I = From; I < std::min(To, End); ++I) {
      May[I - Begin] = true;
    }
  };
  auto NextBoundary = [&](std::size_t At) { return Begin + (At - Begin + 7) / 8 * 8; };
  for (std::size_t I = Begin; I < End; ++I) {
    May[I - Begin] = Image[I] == Erased;
  }
  for (const FileInfo &F : Volume->Files) {
    if (F.Live && F.Type == kFileTypePad && F.HeaderChecksumOk &&
        !GuidEquals(F.Name, kVolumeTopFileGuid)) {
      Allow(F.Offset, F.Offset + F.HeaderSize);
    } else if (HighestBit(F.StateBits) == kStateDeleted && F.Size >= F.HeaderSize) {
      Allow(F.Offset, NextBoundary(F.Offset + F.Size));
    }
  }
  if (Result.RemovedOffset) {
    Allow(*Result.RemovedOffset, NextBoundary(*Result.RemovedOffset + Result.RemovedSize));
  }
  if (Result.VolumeAlignmentRaised) {
    Allow(Begin + 44, Begin + 52);
  }
  return May;
}

void Check(std::span<const std::uint8_t> Image, const EditResult &Result) {
  Require(Result.Image.size() == Image.size());
  const std::vector<bool> May = MayChange(Image, Result);
  for (std::size_t I = 0; I < May.size(); ++I) {
    const std::size_t At = Result.VolumeOffset + I;
    Require(May[I] || Image[At] == Result.Image[At]);
  }
  Problem Error;
  const auto Volume = ParseVolume(Result.Image, Result.VolumeOffset, &Error);
  Require(Volume && Volume->Problems.empty());
  const std::size_t End = Result.VolumeOffset + Volume->Length;
  Require(std::memcmp(Image.data(), Result.Image.data(), Result.VolumeOffset) == 0);
  Require(std::memcmp(Image.data() + End, Result.Image.data() + End, Image.size() - End) == 0);
  // Inside the volume, every changed byte lies in a range the edit reports as written.
  std::size_t Covered = Result.VolumeOffset;
  for (const WrittenRange &Range : Result.Written) {
    Require(Range.Offset >= Covered && Range.Size <= End - Range.Offset);
    Require(std::memcmp(Image.data() + Covered, Result.Image.data() + Covered,
                        Range.Offset - Covered) == 0);
    Covered = Range.Offset + Range.Size;
  }
  Require(std::memcmp(Image.data() + Covered, Result.Image.data() + Covered, End - Covered) == 0);
}

void Try(const std::function<void()> &Edit) {
  try {
    Edit();
  } catch (const EditError &) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  const std::span<const std::uint8_t> Input(Data, Size);
  static const Bytes Small = AlignedFile(40);
  static const Bytes Large = AlignedFile(400);
  static const Bytes Volume = SoundVolume();

  // A sound file into whatever the input holds (a verified boot block too: what is kept holds
  // all the same), then out again and replaced by a larger one.
  PlaceOptions Forced;
  Forced.Force = true;
  Try([&] {
    const EditResult Placed = InsertFile(Input, Small, Forced);
    Check(Input, Placed);
    Try([&] { Check(Placed.Image, RemoveFile(Placed.Image, kName)); });
    Try([&] { Check(Placed.Image, ReplaceFile(Placed.Image, kName, Large, Forced)); });
  });
  // The input as the file to place into a sound volume.
  Try([&] { Check(Volume, InsertFile(Volume, Input, {})); });
  // The input's own first file taken out, or replaced.
  const ImageScan Scan = ScanImage(Input);
  for (const VolumeInfo &V : Scan.Volumes) {
    if (!V.Files.empty()) {
      const EFI_GUID Name = V.Files.front().Name;
      Try([&] { Check(Input, RemoveFile(Input, Name)); });
      Try([&] { Check(Input, ReplaceFile(Input, Name, Small, {})); });
      break;
    }
  }
  return 0;
}
