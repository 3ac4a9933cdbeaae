// The editor reads the image with the volume reader, plans every write as a range of one volume,
// and checks its own result with the reader again before handing it out: an edit that would leave
// a volume the reader finds fault with is an internal error, never an output.
#include "fv/FvEditor.h"

#include "fv/FitTable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quorvel::fv {
namespace {

using Span = std::span<const std::uint8_t>;

std::string Hex(std::uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

std::string Braced(const EFI_GUID &Guid) {
  // Appended, not "{" + ...: g++ 12 at -O3 warns (-Wrestrict) about that form.
  std::string Text = "{";
  Text += GuidToString(Guid);
  Text += '}';
  return Text;
}

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return std::memcmp(&A, &B, sizeof A) == 0;
}

std::size_t AlignUp(std::size_t Value, std::size_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

std::uint8_t HighestBit(std::uint8_t Bits) {
  std::uint8_t Bit = 0x80;
  while (Bit != 0 && !(Bits & Bit)) {
    Bit >>= 1;
  }
  return Bit;
}

std::uint64_t U64(Span B, std::size_t At) {
  std::uint64_t Value = 0;
  for (std::size_t I = 0; I < 8; ++I) {
    Value |= static_cast<std::uint64_t>(B[At + I]) << (8 * I);
  }
  return Value;
}

std::uint8_t Sum8(Span Data) {
  std::uint8_t Sum = 0;
  for (const std::uint8_t Byte : Data) {
    Sum = static_cast<std::uint8_t>(Sum + Byte);
  }
  return Sum;
}

std::uint8_t Erased(const VolumeInfo &Volume) {
  return Volume.ErasePolarity ? 0xFF : 0x00;
}

std::string VolumeName(const ImageScan &Scan, std::size_t Index) {
  return "volume " + std::to_string(Index) + " at " + Hex(Scan.Volumes[Index].Offset);
}

// Where the reader goes on after a file: past its size, or past its header alone when its state
// says the size cannot be trusted.
std::size_t FileEnd(const FileInfo &File) {
  const std::uint8_t State = HighestBit(File.StateBits);
  if (State == kStateHeaderConstruction || State == kStateHeaderInvalid) {
    return File.Offset + File.HeaderSize;
  }
  return File.Offset + File.Size;
}

std::size_t NextFileOffset(const VolumeInfo &Volume, std::size_t End) {
  return Volume.Offset + AlignUp(End - Volume.Offset, 8);
}

std::size_t VolumeEnd(const VolumeInfo &Volume) {
  return Volume.Offset + Volume.Length;
}

// Where the file after this one may start: a volume whose length is not a multiple of 8 ends
// before that boundary.
std::size_t NextAfter(const VolumeInfo &Volume, const FileInfo &File) {
  return std::min(NextFileOffset(Volume, FileEnd(File)), VolumeEnd(Volume));
}

bool IsVolumeTopFile(const FileInfo &File) {
  return File.Live && SameGuid(File.Name, kVolumeTopFileGuid);
}

bool IsLivePad(const FileInfo &File) {
  return File.Live && File.Type == kFileTypePad && File.HeaderChecksumOk && !IsVolumeTopFile(File);
}

// Space a new file may take: live pad files (the volume-top file is never one, whatever its
// type) and deleted files (sizes trusted), and the erased space after the last file.
bool Reusable(const FileInfo &File) {
  if (IsLivePad(File)) {
    return true;
  }
  return HighestBit(File.StateBits) == kStateDeleted && File.Size >= File.HeaderSize;
}

// A run of the volume a new file may take. Most are free space from Begin to End. A run of
// erased bytes inside a pad file with data is one too, with the pad's own bytes around it
// kept: the part of the pad before the new file stays a pad file from HeadFrom (its header
// rewritten, its data where it is), the part after it becomes a pad file up to TailTo (a new
// header written over erased bytes of the run).
struct Region {
  std::size_t Begin = 0;
  std::size_t End = 0;        // the next file's offset, or the volume's end
  std::size_t ErasedFrom = 0; // every byte from here to End is erased already
  bool Trailing = false;      // it holds the erased space after the last file
  std::size_t HeadFrom = 0;   // where a pad file before the new file starts (<= Begin)
  std::size_t TailTo = 0;     // where a pad file after the new file ends (>= End)
  std::size_t HeadHeader = 0; // of a kept pad at HeadFrom: the size of its header now

  Region(std::size_t B, std::size_t E) : Begin(B), End(E), ErasedFrom(E), HeadFrom(B), TailTo(E) {
    Check();
  }
  // Every range the editor plans is built through here: none may run backwards.
  void Check() const {
    if (Begin > End || HeadFrom > Begin || TailTo < End) {
      throw std::logic_error("a free range of the volume runs backwards: " + Hex(HeadFrom) + " / " +
                             Hex(Begin) + "-" + Hex(End) + " / " + Hex(TailTo));
    }
  }
  bool KeepsDataBefore() const { return HeadFrom < Begin; }
  bool KeepsDataAfter() const { return TailTo > End; }
};

bool AllErased(Span Image, const VolumeInfo &Volume, std::size_t Begin, std::size_t End) {
  if (Begin > End || End > Image.size()) {
    throw std::logic_error("a range of the volume runs backwards: " + Hex(Begin) + "-" + Hex(End));
  }
  return std::all_of(Image.begin() + static_cast<std::ptrdiff_t>(Begin),
                     Image.begin() + static_cast<std::ptrdiff_t>(End),
                     [&](std::uint8_t Byte) { return Byte == Erased(Volume); });
}

// A run shorter than this holds no file.
constexpr std::size_t kMinRun = kFileHeaderSize;

// The erased runs of a live pad file whose body (or the gap up to the next file) holds data, as
// regions; an empty list when it holds none (it is then free space as a whole).
std::optional<std::vector<Region>> PadRuns(Span Image, const VolumeInfo &Volume,
                                           const FileInfo &Pad) {
  const std::size_t Body = Pad.Offset + Pad.HeaderSize;
  const std::size_t End = NextAfter(Volume, Pad);
  if (Body >= End || AllErased(Image, Volume, Body, End)) {
    return std::nullopt;
  }
  std::vector<Region> Runs;
  std::size_t At = Body;
  while (At < End) {
    if (Image[At] != Erased(Volume)) {
      ++At;
      continue;
    }
    std::size_t RunEnd = At;
    while (RunEnd < End && Image[RunEnd] == Erased(Volume)) {
      ++RunEnd;
    }
    if (RunEnd - At >= kMinRun) {
      // A run at the body's start takes the pad's header with it: nothing of the pad's data
      // lies before it.
      Region R(At == Body ? Pad.Offset : At, RunEnd);
      R.HeadFrom = Pad.Offset;
      R.TailTo = End;
      R.HeadHeader = Pad.HeaderSize;
      R.Check();
      Runs.push_back(R);
    }
    At = RunEnd;
  }
  return Runs;
}

// Every free region in volume order: runs of reusable files and the erased space after the last
// file; the file at index Freed (a file being replaced) counts as free; each erased run of a pad
// file with data is a region of its own. No region ends past the volume. (Files follow each
// other without gaps: the reader reports erased space before a file as data in free space, and
// such a volume is not edited.)
std::vector<Region> Regions(Span Image, const VolumeInfo &Volume,
                            std::optional<std::size_t> Freed) {
  std::vector<Region> Out;
  std::optional<Region> Open;
  auto Free = [&](std::size_t Begin, std::size_t End, bool IsErased) {
    if (!Open) {
      Open = Region(Begin, Begin);
    }
    Open->End = End;
    Open->TailTo = End;
    if (!IsErased) {
      Open->ErasedFrom = End;
    }
    Open->Check();
  };
  auto Used = [&] {
    if (Open) {
      Out.push_back(*Open);
      Open.reset();
    }
  };
  std::size_t At = Volume.FilesOffset;
  for (std::size_t I = 0; I < Volume.Files.size(); ++I) {
    const FileInfo &File = Volume.Files[I];
    const bool IsFreed = Freed && *Freed == I;
    std::optional<std::vector<Region>> Runs;
    if (!IsFreed && IsLivePad(File)) {
      Runs = PadRuns(Image, Volume, File);
    }
    if (Runs) {
      Used();
      Out.insert(Out.end(), Runs->begin(), Runs->end());
    } else if (IsFreed || Reusable(File)) {
      Free(File.Offset, NextAfter(Volume, File), false);
    } else {
      Used();
    }
    At = NextAfter(Volume, File);
  }
  if (AllErased(Image, Volume, At, VolumeEnd(Volume))) {
    Free(At, VolumeEnd(Volume), true);
    Open->Trailing = true;
  }
  Used();
  return Out;
}

struct FileShape {
  std::size_t Size = 0;
  std::size_t HeaderSize = 0;
  std::size_t Alignment = 1;
};

bool PadFits(const VolumeInfo &Volume, std::size_t Gap) {
  return Gap == 0 || (Gap >= kFileHeaderSize && (Gap <= kMaxSmallFileSize || Volume.Ffs3));
}

std::size_t PadHeaderSize(std::size_t Size) {
  return Size > kMaxSmallFileSize ? kLargeFileHeaderSize : kFileHeaderSize;
}

// Nothing follows a region that ends at the volume's end: what the file leaves of it stays erased
// free space, however small.
bool NothingFollows(const Region &R, const VolumeInfo &Volume) {
  return R.Trailing || R.End == VolumeEnd(Volume);
}

// The first start in Region where the file's data is aligned, the gap before it can hold a pad
// file, and (unless nothing follows) the gap after it can too. Limit = false ignores the
// region's end, to say how much room the file would need there.
std::optional<std::size_t> Fit(const Region &R, const VolumeInfo &Volume, const FileShape &File,
                               bool Limit = true) {
  const std::size_t Step = std::max<std::size_t>(File.Alignment, 8);
  std::size_t At = NextFileOffset(Volume, R.Begin);
  if (File.Alignment > 8) {
    const std::size_t Relative = At - Volume.Offset + File.HeaderSize;
    At += (File.Alignment - Relative % File.Alignment) % File.Alignment;
  }
  for (;; At += Step) {
    if (Limit && (At > R.End || File.Size > R.End - At)) {
      return std::nullopt;
    }
    if (!PadFits(Volume, At - R.HeadFrom)) {
      continue;
    }
    if (Limit && !NothingFollows(R, Volume)) {
      const std::size_t Next = NextFileOffset(Volume, At + File.Size);
      if (Next > R.End || !PadFits(Volume, R.TailTo - Next)) {
        continue;
      }
      // The pad's data after the run is kept behind a pad header written over erased bytes.
      if (R.KeepsDataAfter() && PadHeaderSize(R.TailTo - Next) > R.End - Next) {
        continue;
      }
    }
    return At;
  }
}

// Only FFS volumes hold files: another kind, or a damaged one, is named and left alone.
std::size_t RequireFfs(const ImageScan &Scan, std::size_t Index) {
  const VolumeInfo &Volume = Scan.Volumes[Index];
  if (!Volume.IsFfs()) {
    throw EditError(
        VolumeName(Scan, Index) + " is " + VolumeKindText(Volume) +
        (Volume.Problems.empty() ? std::string() : " (" + Volume.Problems.front().What + ")") +
        ": it holds no files to edit");
  }
  return Index;
}

// The start in Region that makes the file end at the volume's last byte, or why there is none.
std::optional<std::size_t> FitAtEnd(const Region &R, const VolumeInfo &Volume,
                                    const FileShape &File, std::string &Why) {
  const std::size_t End = VolumeEnd(Volume);
  if (R.End != End) {
    Why = "no free space reaches the volume's end";
  } else if (File.Size > End - R.Begin) {
    Why = "the free space at the volume's end holds " + std::to_string(End - R.Begin) + " bytes";
  } else if ((End - File.Size - Volume.Offset) % 8 != 0) {
    Why = "it would start at offset " + Hex(End - File.Size) +
          ", not on an 8-byte boundary of the volume";
  } else if ((End - File.Size + File.HeaderSize - Volume.Offset) % File.Alignment != 0) {
    Why = "its data would not be aligned to " + std::to_string(File.Alignment) + " bytes there";
  } else if (!PadFits(Volume, End - File.Size - R.HeadFrom)) {
    Why = "the " + std::to_string(End - File.Size - R.HeadFrom) +
          " bytes left before it cannot hold a pad file";
  } else {
    return End - File.Size;
  }
  return std::nullopt;
}

std::string TopFileName() {
  return "the volume-top file " + Braced(kVolumeTopFileGuid);
}

// The live volume-top file of a volume, or null.
const FileInfo *VolumeTopFile(const VolumeInfo &Volume) {
  for (const FileInfo &File : Volume.Files) {
    if (IsVolumeTopFile(File)) {
      return &File;
    }
  }
  return nullptr;
}

std::size_t PickVolume(const ImageScan &Scan, const PlaceOptions &Options) {
  if (std::none_of(Scan.Volumes.begin(), Scan.Volumes.end(),
                   [](const VolumeInfo &V) { return V.IsFfs(); })) {
    if (Scan.Volumes.empty()) {
      throw EditError("the image holds no firmware volume");
    }
    // Say why the first one is not, when it is damaged: that is what the user needs to mend.
    std::string Why;
    for (std::size_t I = 0; I < Scan.Volumes.size() && Why.empty(); ++I) {
      if (Scan.Volumes[I].Kind == VolumeKind::Damaged && !Scan.Volumes[I].Problems.empty()) {
        Why = "; " + VolumeName(Scan, I) + " is damaged (" + Scan.Volumes[I].Problems.front().What +
              ")";
      }
    }
    throw EditError("the image holds no FFS volume" + Why);
  }
  if (Options.VolumeIndex) {
    if (*Options.VolumeIndex >= Scan.Volumes.size()) {
      throw EditError("no volume " + std::to_string(*Options.VolumeIndex) + ": the image holds " +
                      std::to_string(Scan.Volumes.size()));
    }
    return RequireFfs(Scan, *Options.VolumeIndex);
  }
  if (Options.VolumeName) {
    for (std::size_t I = 0; I < Scan.Volumes.size(); ++I) {
      if (Scan.Volumes[I].Name && SameGuid(*Scan.Volumes[I].Name, *Options.VolumeName)) {
        return RequireFfs(Scan, I);
      }
    }
    throw EditError("no volume named " + Braced(*Options.VolumeName) + " in the image");
  }
  for (const auto &Neighbour : {Options.After, Options.Before}) {
    if (!Neighbour) {
      continue;
    }
    for (std::size_t I = 0; I < Scan.Volumes.size(); ++I) {
      if (FindFile(Scan.Volumes[I], *Neighbour)) {
        return I;
      }
    }
    throw EditError("no file " + Braced(*Neighbour) + " in the image");
  }
  for (std::size_t I = 0; I < Scan.Volumes.size(); ++I) {
    for (const FileInfo &File : Scan.Volumes[I].Files) {
      if (File.Live && File.Type == kFileTypePeiCore) {
        return I;
      }
    }
  }
  std::size_t First = 0;
  while (!Scan.Volumes[First].IsFfs()) {
    ++First;
  }
  return First;
}

void RequireSound(const ImageScan &Scan, std::size_t Index) {
  const VolumeInfo &Volume = Scan.Volumes[Index];
  if (!Volume.Problems.empty()) {
    const Problem &First = Volume.Problems.front();
    throw EditError(VolumeName(Scan, Index) + " has " + std::to_string(Volume.Problems.size()) +
                    " problem(s), the first at offset " + Hex(First.Offset) + ": " + First.What +
                    "; it is not edited");
  }
}

// Offsets count from the image's start, so one offset names one file in the whole image.
void RequireNewName(const ImageScan &Scan, const EFI_GUID &Name,
                    std::optional<std::size_t> ExceptOffset) {
  for (std::size_t I = 0; I < Scan.Volumes.size(); ++I) {
    for (const FileInfo &File : Scan.Volumes[I].Files) {
      if (File.Live && File.Type != kFileTypePad && SameGuid(File.Name, Name) &&
          (!ExceptOffset || File.Offset != *ExceptOffset)) {
        throw EditError("file " + Braced(Name) + " is already in " + VolumeName(Scan, I) +
                        " at offset " + Hex(File.Offset));
      }
    }
  }
}

// A flash has one volume-top file: a second one is refused, wherever the first stands.
void RequireOneTopFile(const ImageScan &Scan, const InputFile &Input,
                       std::optional<std::size_t> ExceptOffset) {
  if (!SameGuid(Input.Info.Name, kVolumeTopFileGuid)) {
    return;
  }
  for (std::size_t I = 0; I < Scan.Volumes.size(); ++I) {
    for (const FileInfo &File : Scan.Volumes[I].Files) {
      if (IsVolumeTopFile(File) && (!ExceptOffset || File.Offset != *ExceptOffset)) {
        throw EditError("the image already holds " + TopFileName() + ", in " + VolumeName(Scan, I) +
                        " at offset " + Hex(File.Offset) +
                        "; a second one is not inserted (replace that one instead)");
      }
    }
  }
}

// Decompressed data and nested volumes are not the file's bytes: the editor uses neither.
void ShiftSections(std::vector<SectionInfo> &Sections, std::size_t By) {
  for (SectionInfo &S : Sections) {
    S.Offset -= By;
    S.DataOffset -= By;
    S.Volumes.clear();
    if (S.Opened == Opening::Decompressed) {
      S.Children.clear();
      S.Decompressed.reset();
    }
    ShiftSections(S.Children, By);
  }
}

// The file converted for the volume: header size for its file system, state stored for its
// erase polarity, header checksum recomputed. The data is the input's, byte for byte.
Bytes Convert(const InputFile &Input, const VolumeInfo &Volume) {
  const FileInfo &Info = Input.Info;
  const Span Data = Span(Input.Data).subspan(Info.HeaderSize);
  const bool NeedsLarge = Data.size() > kMaxSmallFileSize - kFileHeaderSize;
  const bool WasLarge = (Info.Attributes & kFileAttrLargeFile) != 0;
  if (!Volume.Ffs3 && NeedsLarge) {
    throw EditError("the file (" + std::to_string(Input.Data.size()) +
                    " bytes) needs a large-file header, which only an FFS3 volume holds");
  }
  if (!Volume.Ffs3 && (Info.Attributes & kFileAttrDataAlignment2)) {
    throw EditError("the file asks for a data alignment above 64 KiB, which only an FFS3 volume "
                    "can express");
  }
  const bool Large = Volume.Ffs3 && (WasLarge || NeedsLarge);
  const std::size_t HeaderSize = Large ? kLargeFileHeaderSize : kFileHeaderSize;
  const std::size_t Size = HeaderSize + Data.size();
  Bytes Out(HeaderSize, 0);
  std::memcpy(Out.data(), Input.Data.data(), 16); // the name
  Out[18] = Info.Type;
  Out[19] = static_cast<std::uint8_t>((Info.Attributes & ~kFileAttrLargeFile) |
                                      (Large ? kFileAttrLargeFile : 0));
  if (Large) {
    for (std::size_t I = 0; I < 8; ++I) {
      Out[24 + I] = static_cast<std::uint8_t>(std::uint64_t{Size} >> (8 * I));
    }
  } else {
    Out[20] = static_cast<std::uint8_t>(Size);
    Out[21] = static_cast<std::uint8_t>(Size >> 8);
    Out[22] = static_cast<std::uint8_t>(Size >> 16);
  }
  // Taken with the file checksum and the state as zero, which they are now.
  Out[kFileHeaderChecksumOffset] = static_cast<std::uint8_t>(-Sum8(Out));
  Out[kFileChecksumOffset] = Input.Data[kFileChecksumOffset];
  const std::uint8_t State = kStateHeaderConstruction | kStateHeaderValid | kStateDataValid;
  Out[kFileStateOffset] = Volume.ErasePolarity ? static_cast<std::uint8_t>(~State) : State;
  Out.insert(Out.end(), Data.begin(), Data.end());
  return Out;
}

// Every write of an edit goes through here: it stays inside the edited volume and is logged, so
// the result can name every range it wrote.
class VolumeWrites {
public:
  VolumeWrites(Bytes &Image, const VolumeInfo &Volume, std::vector<WrittenRange> &Log)
      : Image_(Image), Begin_(Volume.Offset), End_(VolumeEnd(Volume)), Log_(Log) {}

  void Put(std::size_t At, Span Data, const char *What) {
    Check(At, Data.size());
    std::memcpy(Image_.data() + At, Data.data(), Data.size());
    Note(At, Data.size(), What);
  }
  void Erase(std::size_t Begin, std::size_t End, std::uint8_t Value, const char *What) {
    if (End <= Begin) {
      return;
    }
    Check(Begin, End - Begin);
    std::fill(Image_.begin() + Begin, Image_.begin() + End, Value);
    Note(Begin, End - Begin, What);
  }

private:
  void Check(std::size_t At, std::size_t Size) const {
    if (At < Begin_ || At > End_ || Size > End_ - At) {
      throw std::logic_error("an edit would write " + std::to_string(Size) + " bytes at " +
                             Hex(At) + ", outside its volume at " + Hex(Begin_) + "-" + Hex(End_));
    }
  }
  void Note(std::size_t At, std::size_t Size, const char *What) {
    if (Size != 0) {
      Log_.push_back({At, Size, What});
    }
  }

  Bytes &Image_;
  std::size_t Begin_;
  std::size_t End_;
  std::vector<WrittenRange> &Log_;
};

// The header of a pad file of Size bytes at At whose body already holds the pad's data: only
// the header is written (over the old pad's header, or over erased bytes); what is left of a
// longer old header is erased.
void PutPadHeader(VolumeWrites &W, const VolumeInfo &Volume, std::size_t At, std::size_t Size,
                  std::size_t OldHeader) {
  const Bytes Pad = MakePadFile(Size, Volume.ErasePolarity);
  const std::size_t Header = PadHeaderSize(Size);
  W.Put(At, Span(Pad).first(Header), "pad file header, its data kept");
  if (OldHeader > Header) {
    W.Erase(At + Header, At + OldHeader, Erased(Volume),
            "erased: the rest of the pad's old header");
  }
}

void SortWritten(std::vector<WrittenRange> &Written) {
  std::sort(Written.begin(), Written.end(),
            [](const WrittenRange &A, const WrittenRange &B) { return A.Offset < B.Offset; });
}

// Checks the edited volume with the reader: the edit's own guarantee, not the user's input.
void Verify(const Bytes &Image, std::size_t VolumeOffset) {
  Problem Error;
  const auto Volume = ParseVolume(Image, VolumeOffset, &Error);
  if (!Volume) {
    throw std::logic_error("the edited volume cannot be read back: " + Error.What);
  }
  if (!Volume->Problems.empty()) {
    const Problem &First = Volume->Problems.front();
    // Compressed data the image holds in all is bounded: an edit that adds more than the
    // image's bound leaves sections the reader (and so the board's tools) would not open.
    if (First.What.find("decompression budget") != std::string::npos) {
      throw EditError("the edit would leave the volume at " + Hex(VolumeOffset) +
                      " holding more compressed data than the image may decompress in all (its "
                      "decompression budget: " +
                      Hex(kMaxDecompressedSize + 2 * Image.size()) +
                      " bytes, 64 MiB plus twice the image's size); at " + Hex(First.Offset) +
                      ": " + First.What + "; nothing was written");
    }
    throw std::logic_error("the edited volume reads back with a problem at " + Hex(First.Offset) +
                           ": " + First.What);
  }
}

// Verify on the edited image, once the input's reading (decompressed contents included) is
// gone: the image's contents are then held once, not twice, while it is read back.
void VerifyAlone(ImageScan &Scan, const EditResult &Result) {
  Scan = ImageScan{};
  Verify(Result.Image, Result.VolumeOffset);
}

// A removed file's bytes: free space again when it is the volume's last file, else a pad file of
// its size, so that the files after it keep their offsets.
bool TakeOut(VolumeWrites &W, const VolumeInfo &Volume, std::size_t FileIndex) {
  const FileInfo &File = Volume.Files[FileIndex];
  if (FileIndex + 1 == Volume.Files.size()) {
    // With the gap up to the next file's boundary: what stood there becomes free space too.
    W.Erase(File.Offset, NextAfter(Volume, File), Erased(Volume), "removed file, now free space");
    return false;
  }
  if (File.Size > kMaxSmallFileSize && !Volume.Ffs3) {
    throw std::logic_error("a file above 16 MiB in an FFS2 volume");
  }
  W.Put(File.Offset, MakePadFile(File.Size, Volume.ErasePolarity), "removed file, now a pad file");
  return true;
}

struct Placement {
  Region Where;
  std::size_t At = 0;
};

// Places Input into volume Index of Image (a copy in Result), with Freed the file the new one
// replaces (its region is offered first).
void Place(Span Image, const ImageScan &Scan, std::size_t Index, const InputFile &Input,
           std::optional<std::size_t> Freed, const PlaceOptions &Options, EditResult &Result) {
  const VolumeInfo &Volume = Scan.Volumes[Index];
  Bytes File = Convert(Input, Volume);
  FileShape Shape;
  Shape.Size = File.size();
  Shape.HeaderSize = (File[19] & kFileAttrLargeFile) ? kLargeFileHeaderSize : kFileHeaderSize;
  Shape.Alignment = FileDataAlignment(File[19]);

  // The volume-top file ends at the volume's last byte: a new one, or whatever takes its place,
  // goes there; nothing goes after the one that stays.
  const bool ReplacesTop = Freed && IsVolumeTopFile(Volume.Files[*Freed]);
  const bool AtEnd = SameGuid(Input.Info.Name, kVolumeTopFileGuid) || ReplacesTop;
  const FileInfo *Top = VolumeTopFile(Volume);
  if (ReplacesTop) {
    Top = nullptr;
  }

  std::vector<Region> All = Regions(Image, Volume, Freed);
  if (Top != nullptr) {
    std::erase_if(All, [&](const Region &R) { return R.Begin > Top->Offset; });
  }
  std::vector<Region> Order;
  auto Neighbour = [&](const EFI_GUID &Name) -> const FileInfo & {
    if (const FileInfo *Found = FindFile(Volume, Name)) {
      return *Found;
    }
    throw EditError("no file " + Braced(Name) + " in " + VolumeName(Scan, Index));
  };
  if (Freed) {
    const std::size_t Old = Volume.Files[*Freed].Offset;
    for (const Region &R : All) {
      if (R.Begin <= Old && Old < R.End) {
        Order.push_back(R);
      }
    }
  }
  if (Options.After) {
    const std::size_t After = Neighbour(*Options.After).Offset;
    for (const Region &R : All) {
      if (R.Begin > After) {
        Order.push_back(R);
      }
    }
  } else if (Options.Before) {
    const std::size_t Before = Neighbour(*Options.Before).Offset;
    for (auto R = All.rbegin(); R != All.rend(); ++R) {
      if (R->End <= Before) {
        Order.push_back(*R);
      }
    }
  } else {
    if (!All.empty() && All.back().Trailing) {
      Order.push_back(All.back());
    }
    Order.insert(Order.end(), All.begin(), All.end());
  }

  std::optional<Placement> Chosen;
  if (AtEnd) {
    std::string Why = "no free space reaches the volume's end";
    for (const Region &R : Order) {
      if (R.End != VolumeEnd(Volume)) {
        continue;
      }
      if (const auto At = FitAtEnd(R, Volume, Shape, Why)) {
        Chosen = Placement{R, *At};
        break;
      }
    }
    if (!Chosen) {
      throw EditError(std::string(ReplacesTop ? "what replaces " + TopFileName() : TopFileName()) +
                      " must end at the last byte of " + VolumeName(Scan, Index) + " (offset " +
                      Hex(VolumeEnd(Volume) - 1) + "); the file of " + std::to_string(Shape.Size) +
                      " bytes cannot: " + Why);
    }
  }
  for (const Region &R : Order) {
    if (Chosen) {
      break;
    }
    if (const auto At = Fit(R, Volume, Shape)) {
      Chosen = Placement{R, *At};
    }
  }
  if (!Chosen) {
    std::optional<std::size_t> Missing;
    std::size_t Largest = 0;
    for (const Region &R : Order) {
      Largest = std::max(Largest, R.End - R.Begin);
      const std::size_t Need = *Fit(R, Volume, Shape, false) + Shape.Size - R.Begin;
      const std::size_t Short = Need > R.End - R.Begin ? Need - (R.End - R.Begin) : 8;
      Missing = std::min(Missing.value_or(Short), Short);
    }
    std::string Where = Options.After    ? " after " + Braced(*Options.After)
                        : Options.Before ? " before " + Braced(*Options.Before)
                                         : std::string();
    if (Top != nullptr && Where.empty()) {
      Where = " before " + TopFileName();
    }
    throw EditError("not enough free space" + Where + " in " + VolumeName(Scan, Index) +
                    " for the file of " + std::to_string(Shape.Size) + " bytes" +
                    (Shape.Alignment > 8
                         ? " with its data aligned to " + std::to_string(Shape.Alignment)
                         : std::string()) +
                    ": the largest free space holds " + std::to_string(Largest) + " bytes, " +
                    std::to_string(Missing.value_or(Shape.Size)) + " bytes are missing");
  }

  const Region &R = Chosen->Where;
  const std::size_t At = Chosen->At;
  Result.Layout = Options.FlashBase ? Scan.Layout.WithFlashBase(*Options.FlashBase) : Scan.Layout;
  Result.FlashBase = Result.Layout.FlashBase;

  // The image section's data, where it will lie, and its rebase.
  const SectionInfo *Section = FindSection(Input.Info, kSectionPe32);
  if (Section == nullptr) {
    Section = FindSection(Input.Info, kSectionTe);
  }
  if (Section != nullptr) {
    const std::size_t InData = Section->DataOffset - Input.Info.HeaderSize;
    const std::size_t DataOffset = Shape.HeaderSize + InData;
    const std::size_t DataSize = Section->Size - Section->HeaderSize;
    Result.ImageSectionType = Section->Type;
    Result.ImageDataOffset = At + DataOffset;
    Result.ImageDataAddress = Result.FlashBase + At + DataOffset;
    // A rebase needs the address the board runs the image at: none where the mapping is not
    // known, or below the part of a large BIOS region that lies below 4 GiB at reset.
    if (Options.Rebase && !Result.Layout.AddressOf(At + DataOffset)) {
      throw EditError("the file's image cannot be based where it would lie in " +
                      VolumeName(Scan, Index) + ": " + Result.Layout.UnmappedWhy(At + DataOffset));
    }
    if (Options.Rebase) {
      Result.Rebase =
          Options.Rebase(Section->Type, std::span<std::uint8_t>(File.data() + DataOffset, DataSize),
                         Result.ImageDataAddress);
      if (File[19] & kFileAttrChecksum) {
        File[kFileChecksumOffset] =
            static_cast<std::uint8_t>(-Sum8(Span(File).subspan(Shape.HeaderSize)));
      }
    }
  }

  Bytes Out(Image.begin(), Image.end());
  VolumeWrites W(Out, Volume, Result.Written);
  // A volume promises its files no more alignment than its own: raise it where the volume's
  // address allows, as its header is the only place that says so.
  const std::size_t VolumeAlignment =
      std::size_t{1} << ((Volume.Attributes & kAttrAlignmentMask) >> kAttrAlignmentShift);
  if (Shape.Alignment > VolumeAlignment) {
    const std::uint64_t Address = Result.FlashBase + Volume.Offset;
    if (Address % Shape.Alignment != 0) {
      throw EditError(VolumeName(Scan, Index) + " (flash address " + Hex(Address) +
                      ") is aligned to " + std::to_string(VolumeAlignment) +
                      " bytes; the file's data alignment of " + std::to_string(Shape.Alignment) +
                      " needs a volume on a multiple of it");
    }
    unsigned Bits = 0;
    while ((std::size_t{1} << Bits) < Shape.Alignment) {
      ++Bits;
    }
    Bytes Header(Out.begin() + Volume.Offset, Out.begin() + Volume.Offset + Volume.HeaderLength);
    const std::uint32_t Attributes =
        (Volume.Attributes & ~kAttrAlignmentMask) | Bits << kAttrAlignmentShift;
    for (std::size_t I = 0; I < 4; ++I) {
      Header[44 + I] = static_cast<std::uint8_t>(Attributes >> (8 * I));
    }
    Header[50] = 0;
    Header[51] = 0;
    std::uint16_t Sum = 0;
    for (std::size_t I = 0; I < Volume.HeaderLength; I += 2) {
      Sum = static_cast<std::uint16_t>(Sum + (Header[I] | Header[I + 1] << 8));
    }
    Sum = static_cast<std::uint16_t>(-Sum);
    Header[50] = static_cast<std::uint8_t>(Sum);
    Header[51] = static_cast<std::uint8_t>(Sum >> 8);
    // Attributes (44-47), HeaderLength (48-49, unchanged) and Checksum (50-51).
    W.Put(Volume.Offset + 44, Span(Header).subspan(44, 8), "volume header: alignment, checksum");
    Result.VolumeAlignmentRaised = {VolumeAlignment, Shape.Alignment};
  }

  // The region is written from its start to the file's end, then the rest of it that is not
  // erased yet: a pad file where files follow, else erased bytes.
  if (At > R.HeadFrom) {
    if (R.KeepsDataBefore()) {
      PutPadHeader(W, Volume, R.HeadFrom, At - R.HeadFrom, R.HeadHeader);
    } else {
      W.Put(R.Begin, MakePadFile(At - R.Begin, Volume.ErasePolarity), "pad file");
    }
    Result.Pads.push_back({R.HeadFrom, At - R.HeadFrom, R.KeepsDataBefore()});
  }
  W.Put(At, File, "file");
  const std::size_t FileEnd = At + File.size();
  const std::size_t Next = std::min(NextFileOffset(Volume, FileEnd), R.End);
  const bool PadAfter = !R.Trailing && PadFits(Volume, R.TailTo - Next) && Next < R.TailTo;
  if (PadAfter) {
    W.Erase(FileEnd, Next, Erased(Volume), "erased: alignment gap after the file");
    if (R.KeepsDataAfter()) {
      PutPadHeader(W, Volume, Next, R.TailTo - Next, 0);
    } else {
      W.Put(Next, MakePadFile(R.End - Next, Volume.ErasePolarity), "pad file");
    }
    Result.Pads.push_back({Next, R.TailTo - Next, R.KeepsDataAfter()});
  } else {
    const std::size_t EraseEnd = std::max(FileEnd, R.Trailing ? R.ErasedFrom : R.End);
    W.Erase(FileEnd, std::min(Next, EraseEnd), Erased(Volume),
            "erased: alignment gap after the file");
    W.Erase(std::min(Next, EraseEnd), EraseEnd, Erased(Volume),
            "erased: the rest of the free space taken");
  }
  if (Freed && !(R.Begin <= Volume.Files[*Freed].Offset && Volume.Files[*Freed].Offset < R.End)) {
    // The new file went elsewhere: the old one goes as remove takes it out.
    Result.RemovedToPad = TakeOut(W, Volume, *Freed);
  }
  SortWritten(Result.Written);
  Result.Image = std::move(Out);
  Result.VolumeIndex = Index;
  Result.VolumeOffset = Volume.Offset;
  Result.FileOffset = At;
  Result.FileSize = File.size();
}

// The first live file with this name (not a pad, unless it is the volume-top file) in the image,
// or in one volume.
std::pair<std::size_t, std::size_t> FindNamed(const ImageScan &Scan, const EFI_GUID &Name,
                                              std::optional<std::size_t> OnlyVolume) {
  for (std::size_t I = 0; I < Scan.Volumes.size(); ++I) {
    if (OnlyVolume && *OnlyVolume != I) {
      continue;
    }
    const std::vector<FileInfo> &Files = Scan.Volumes[I].Files;
    for (std::size_t F = 0; F < Files.size(); ++F) {
      if (Files[F].Live && (Files[F].Type != kFileTypePad || IsVolumeTopFile(Files[F])) &&
          SameGuid(Files[F].Name, Name)) {
        return {I, F};
      }
    }
  }
  throw EditError("no file " + Braced(Name) + " in " +
                  (OnlyVolume ? VolumeName(Scan, *OnlyVolume) : std::string("the image")));
}

// With a verified boot, the board checks its boot block at reset: editing a volume of it needs
// Force, and then goes ahead with the same words as a warning.
void GuardVerifiedBoot(const FitTable &Fit, const ImageScan &Scan, std::size_t Index, bool Force,
                       EditResult &Result) {
  const std::vector<std::size_t> Boot = VerifiedBootVolumes(Fit, Scan);
  if (std::find(Boot.begin(), Boot.end(), Index) == Boot.end()) {
    return;
  }
  std::string Manifest;
  for (const FitEntry &Entry : Fit.Entries) {
    if (Entry.Index != 0 && Entry.Type == kFitBootPolicyManifest) {
      Manifest = "FIT entry " + std::to_string(Entry.Index) + ", at flash " + Hex(Entry.Address);
      break;
    }
  }
  const std::string Why = VolumeName(Scan, Index) +
                          " lies in the verified boot block: the board's boot policy manifest (" +
                          Manifest +
                          ") covers it and will reject the changed bytes until it is re-signed";
  if (!Force) {
    throw EditError(Why + "; nothing is changed (--force edits it anyway)");
  }
  Result.Warnings.push_back(Why);
}

// No edit changes a byte the FIT points at (the table, its pointer, microcode, ACMs,
// manifests): the processor and the board read them at reset, where they are. Only the written
// ranges can differ; the spans, however many and however they overlap, are merged first, so the
// check costs the bytes written, not the bytes the table covers.
void KeepFitBytes(const FitTable &Fit, Span Before, const EditResult &Result) {
  const std::vector<FitSpan> Spans = FitSpans(Fit);
  std::vector<std::pair<std::size_t, std::size_t>> Kept; // merged [begin, end)
  for (const FitSpan &S : Spans) {
    Kept.emplace_back(S.Offset, S.Offset + S.Size);
  }
  std::sort(Kept.begin(), Kept.end());
  std::vector<std::pair<std::size_t, std::size_t>> Merged;
  for (const auto &K : Kept) {
    if (!Merged.empty() && K.first <= Merged.back().second) {
      Merged.back().second = std::max(Merged.back().second, K.second);
    } else {
      Merged.push_back(K);
    }
  }
  for (const WrittenRange &W : Result.Written) {
    for (std::size_t I = W.Offset; I < W.Offset + W.Size; ++I) {
      if (Before[I] == Result.Image[I]) {
        continue;
      }
      const auto After =
          std::upper_bound(Merged.begin(), Merged.end(), I,
                           [](std::size_t At, const std::pair<std::size_t, std::size_t> &M) {
                             return At < M.first;
                           });
      if (After == Merged.begin() || I >= (After - 1)->second) {
        continue;
      }
      for (const FitSpan &S : Spans) {
        if (I >= S.Offset && I - S.Offset < S.Size) {
          throw EditError("the edit would change the byte at offset " + Hex(I) + " of " + S.What +
                          " (offsets " + Hex(S.Offset) + "-" + Hex(S.Offset + S.Size - 1) +
                          "), which the processor reads at reset where it lies; nothing is "
                          "changed");
        }
      }
    }
  }
}

FlashLayout EditLayout(const ImageScan &Scan, std::optional<std::uint64_t> FlashBase) {
  return FlashBase ? Scan.Layout.WithFlashBase(*FlashBase) : Scan.Layout;
}

} // namespace

InputFile ReadInputFile(std::span<const std::uint8_t> Ffs) {
  if (Ffs.size() < kFileHeaderSize) {
    throw EditError("the FFS file holds " + std::to_string(Ffs.size()) +
                    " bytes, fewer than a file header");
  }
  const bool Large = (Ffs[19] & kFileAttrLargeFile) != 0;
  if (Large && Ffs.size() < kLargeFileHeaderSize) {
    throw EditError("the FFS file is cut off inside its large-file header");
  }
  const std::uint64_t Size =
      Large ? U64(Ffs, 24) : static_cast<std::uint64_t>(Ffs[20] | Ffs[21] << 8 | Ffs[22] << 16);
  if (Size < (Large ? kLargeFileHeaderSize : kFileHeaderSize) || Size > Ffs.size()) {
    throw EditError("the FFS file's header gives a size of " + std::to_string(Size) +
                    " bytes, but " + std::to_string(Ffs.size()) + " are given");
  }
  // Builders may round a file up to 8 bytes; anything more is not one file.
  const Span Tail = Ffs.subspan(static_cast<std::size_t>(Size));
  const bool PaddingOnly =
      Tail.size() < 8 && (std::all_of(Tail.begin(), Tail.end(), [](auto B) { return B == 0xFF; }) ||
                          std::all_of(Tail.begin(), Tail.end(), [](auto B) { return B == 0; }));
  if (!PaddingOnly) {
    throw EditError("the FFS file holds " + std::to_string(Tail.size()) +
                    " bytes after the file its header describes: not one file");
  }
  const Span File = Ffs.first(static_cast<std::size_t>(Size));
  if (Ffs[18] == kFileTypePad) {
    throw EditError("the FFS file is a pad file, which holds nothing to place");
  }

  // The state byte says the polarity: a live state stored inverted has bit 7 set, and so is
  // never a known state read plainly (and the other way round).
  const bool ErasePolarity =
      HighestBit(static_cast<std::uint8_t>(~Ffs[kFileStateOffset])) <= kStateHeaderInvalid;
  VolumeSpec Wrapper;
  Wrapper.FileSystem = kFfs3Guid; // holds both header forms
  Wrapper.ErasePolarity = ErasePolarity;
  Wrapper.BlockSize = 8;
  Wrapper.Files.emplace_back(File.begin(), File.end());
  Bytes Volume;
  try {
    Volume = MakeVolume(Wrapper);
  } catch (const std::invalid_argument &Error) {
    throw EditError(std::string("the FFS file cannot stand in a volume: ") + Error.what());
  }
  const auto Parsed = ParseVolume(Volume, 0);
  if (!Parsed || Parsed->Files.empty()) {
    throw EditError("the FFS file is not a file the volume reader can read");
  }
  const FileInfo &Info = Parsed->Files.back(); // after a pad its alignment may have needed
  const std::size_t Base = Info.Offset;
  std::string Why;
  if (!Parsed->Problems.empty()) {
    Why = Parsed->Problems.front().What + " (at byte " +
          std::to_string(Parsed->Problems.front().Offset - Base) + " of the file)";
  } else if (!Info.Live) {
    Why = "its state " + Hex(Ffs[kFileStateOffset]) + " is not a live file in either polarity";
  } else if (!Info.HeaderChecksumOk || !Info.DataChecksumOk) {
    Why = "its checksums fail";
  }
  if (!Why.empty()) {
    throw EditError("the FFS file " + Braced(Info.Name) + " is not sound: " + Why);
  }
  InputFile Input;
  Input.Data.assign(File.begin(), File.end());
  Input.Info = Info;
  Input.Info.Offset = 0;
  ShiftSections(Input.Info.Sections, Base);
  Input.Info.Problems.clear();
  Input.ErasePolarity = ErasePolarity;
  return Input;
}

EditResult InsertFile(std::span<const std::uint8_t> Image, std::span<const std::uint8_t> Ffs,
                      const PlaceOptions &Options) {
  const InputFile Input = ReadInputFile(Ffs);
  ImageScan Scan = ScanImage(Image);
  const std::size_t Index = PickVolume(Scan, Options);
  RequireSound(Scan, Index);
  RequireOneTopFile(Scan, Input, std::nullopt);
  RequireNewName(Scan, Input.Info.Name, std::nullopt);
  EditResult Result;
  const FitTable Fit = ReadFit(Image, EditLayout(Scan, Options.FlashBase));
  GuardVerifiedBoot(Fit, Scan, Index, Options.Force, Result);
  Place(Image, Scan, Index, Input, std::nullopt, Options, Result);
  VerifyAlone(Scan, Result);
  KeepFitBytes(Fit, Image, Result);
  return Result;
}

EditResult RemoveFile(std::span<const std::uint8_t> Image, const EFI_GUID &Name, bool Force) {
  return RemoveFile(Image, Name, Force, std::nullopt);
}

EditResult RemoveFile(std::span<const std::uint8_t> Image, const EFI_GUID &Name, bool Force,
                      std::optional<std::uint64_t> FlashBase) {
  ImageScan Scan = ScanImage(Image);
  const auto [Index, FileIndex] = FindNamed(Scan, Name, std::nullopt);
  RequireSound(Scan, Index);
  const VolumeInfo &Volume = Scan.Volumes[Index];
  const FileInfo &File = Volume.Files[FileIndex];
  if (IsVolumeTopFile(File) && !Force) {
    throw EditError("file " + Braced(Name) + " at offset " + Hex(File.Offset) + " is " +
                    TopFileName() + " of " + VolumeName(Scan, Index) +
                    ": it holds the reset vector and is not removed (--force removes it)");
  }

  EditResult Result;
  const FitTable Fit = ReadFit(Image, EditLayout(Scan, FlashBase));
  GuardVerifiedBoot(Fit, Scan, Index, Force, Result);
  Result.Image.assign(Image.begin(), Image.end());
  Result.VolumeIndex = Index;
  Result.VolumeOffset = Volume.Offset;
  Result.Layout = EditLayout(Scan, FlashBase);
  Result.FlashBase = Result.Layout.FlashBase;
  Result.RemovedOffset = File.Offset;
  Result.RemovedSize = File.Size;
  VolumeWrites W(Result.Image, Volume, Result.Written);
  Result.RemovedToPad = TakeOut(W, Volume, FileIndex);
  VerifyAlone(Scan, Result);
  KeepFitBytes(Fit, Image, Result);
  return Result;
}

EditResult ReplaceFile(std::span<const std::uint8_t> Image, const EFI_GUID &Name,
                       std::span<const std::uint8_t> Ffs, const PlaceOptions &Options) {
  const InputFile Input = ReadInputFile(Ffs);
  ImageScan Scan = ScanImage(Image);
  std::optional<std::size_t> OnlyVolume;
  if (Options.VolumeIndex || Options.VolumeName) {
    PlaceOptions VolumeOnly;
    VolumeOnly.VolumeIndex = Options.VolumeIndex;
    VolumeOnly.VolumeName = Options.VolumeName;
    OnlyVolume = PickVolume(Scan, VolumeOnly);
  }
  const auto [Index, FileIndex] = FindNamed(Scan, Name, OnlyVolume);
  RequireSound(Scan, Index);
  const FileInfo &Old = Scan.Volumes[Index].Files[FileIndex];
  if (IsVolumeTopFile(Old) && !SameGuid(Input.Info.Name, kVolumeTopFileGuid) && !Options.Force) {
    throw EditError("file " + Braced(Name) + " is " + TopFileName() + " of " +
                    VolumeName(Scan, Index) + "; the file " + Braced(Input.Info.Name) +
                    " put in its place would leave the volume without it (--force does so)");
  }
  RequireOneTopFile(Scan, Input, Old.Offset);
  RequireNewName(Scan, Input.Info.Name, Old.Offset);
  EditResult Result;
  Result.RemovedOffset = Old.Offset;
  Result.RemovedSize = Old.Size;
  const FitTable Fit = ReadFit(Image, EditLayout(Scan, Options.FlashBase));
  GuardVerifiedBoot(Fit, Scan, Index, Options.Force, Result);
  Place(Image, Scan, Index, Input, FileIndex, Options, Result);
  VerifyAlone(Scan, Result);
  KeepFitBytes(Fit, Image, Result);
  return Result;
}

} // namespace quorvel::fv
