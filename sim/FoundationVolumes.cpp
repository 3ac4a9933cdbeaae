// Firmware volumes and files: the volume copies and the lookups through them.
#include "sim/FoundationState.h"

#include "fv/FvFormat.h"

#include <algorithm>
#include <optional>

namespace quorvel::sim {

// ---- Volumes ----

bool PeiFoundation::AddVolume(std::span<const std::uint8_t> Bytes, fv::Problem *Error) {
  std::optional<fv::VolumeInfo> Info = fv::ParseVolume(Bytes, 0, Error);
  if (!Info || Info->Length > Bytes.size() || !Info->IsFfs()) {
    if (Info && Error) {
      *Error = fv::Problem{0, Info->IsFfs() ? "volume length runs past the bytes"
                                            : "a volume of " + fv::VolumeKindText(*Info) +
                                                  " holds nothing to dispatch"};
    }
    return false;
  }
  std::vector<fv::VolumeInfo> One;
  One.push_back(std::move(*Info));
  return AddImage(Bytes, std::move(One)) == 1;
}

namespace {

bool Holds(const fv::VolumeInfo &Volume, bool (*Wanted)(const fv::FileInfo &)) {
  for (const fv::FileInfo &File : Volume.Files) {
    if (File.Live && Wanted(File)) {
      return true;
    }
  }
  return false;
}

} // namespace

std::optional<std::size_t> BootVolumeOf(std::span<const fv::VolumeInfo *const> Volumes) {
  for (auto Wanted : {+[](const fv::FileInfo &F) { return F.Type == fv::kFileTypePeiCore; },
                      +[](const fv::FileInfo &F) {
                        return std::memcmp(&F.Name, &fv::kVolumeTopFileGuid, sizeof F.Name) == 0;
                      }}) {
    for (std::size_t I = 0; I < Volumes.size(); I++) {
      if (Holds(*Volumes[I], Wanted)) {
        return I;
      }
    }
  }
  return std::nullopt;
}

std::size_t PeiFoundation::AddImage(std::span<const std::uint8_t> Image) {
  return AddImage(Image, fv::ScanImage(Image).Volumes);
}

std::size_t PeiFoundation::AddImage(std::span<const std::uint8_t> Image,
                                    std::vector<fv::VolumeInfo> Volumes,
                                    std::optional<std::uint64_t> FlashAddress) {
  std::vector<ImageVolumes> One;
  One.push_back({Image, std::move(Volumes), FlashAddress});
  return AddImages(std::move(One));
}

std::size_t PeiFoundation::AddImages(std::vector<ImageVolumes> Images) {
  // Only FFS volumes are dispatched from, as the PEI core does; they are numbered in image
  // order but for the boot firmware volume, which comes first.
  std::vector<std::pair<std::size_t, fv::VolumeInfo *>> Order;
  std::vector<const fv::VolumeInfo *> Usable;
  for (std::size_t Part = 0; Part < Images.size(); Part++) {
    ImageVolumes &Image = Images[Part];
    std::erase_if(Image.Volumes, [&](const fv::VolumeInfo &Volume) {
      return !Volume.IsFfs() || Volume.Offset > Image.Bytes.size() ||
             Volume.Length > Image.Bytes.size() - Volume.Offset;
    });
    for (fv::VolumeInfo &Volume : Image.Volumes) {
      Order.emplace_back(Part, &Volume);
      Usable.push_back(&Volume);
    }
  }
  if (const std::optional<std::size_t> Boot = BootVolumeOf(Usable)) {
    std::rotate(Order.begin(), Order.begin() + static_cast<std::ptrdiff_t>(*Boot),
                Order.begin() + static_cast<std::ptrdiff_t>(*Boot) + 1);
  }
  // Where each image's first byte stands for the module: the flash, or one copy of its volumes'
  // span (the bytes between them as they are, as in flash).
  std::vector<std::uint64_t> Bases;
  for (const ImageVolumes &Image : Images) {
    if (Image.FlashAddress || Image.Volumes.empty()) {
      Bases.push_back(Image.FlashAddress.value_or(0));
      continue;
    }
    std::size_t Begin = Image.Bytes.size(), End = 0;
    for (const fv::VolumeInfo &Volume : Image.Volumes) {
      Begin = std::min(Begin, Volume.Offset);
      End = std::max(End, Volume.Offset + Volume.Length);
    }
    Block Copy(End - Begin, Image.Volumes.front().ErasePolarity ? 0xFF : 0x00,
               "volume copy " + std::to_string(S->VolumeBlocks.size()));
    std::memcpy(Copy.Data(), Image.Bytes.data() + Begin, End - Begin);
    Bases.push_back(Copy.Address() - Begin);
    S->VolumeBlocks.push_back(std::move(Copy));
  }
  for (const auto &[Part, Info] : Order) {
    LoadedVolume Volume;
    Volume.Address = Bases[Part] + Info->Offset;
    Volume.Size = Info->Length;
    // The Foundation counts a volume's offsets from its handle.
    fv::ShiftOffsets(*Info, -static_cast<std::int64_t>(Info->Offset));
    Volume.Info = std::move(*Info);
    S->VolumeByAddress.emplace(Volume.Address, S->Volumes.size());
    S->Volumes.push_back(std::move(Volume));

    // Describe the volume in the list as a Foundation does (base address, then length).
    if (auto *Hob = static_cast<std::uint8_t *>(S->AppendHob(EFI_HOB_TYPE_FV, 24))) {
      const std::uint64_t Address = S->Volumes.back().Address;
      const std::uint64_t Length = S->Volumes.back().Size;
      std::memcpy(Hob + 8, &Address, 8);
      std::memcpy(Hob + 16, &Length, 8);
    }
  }
  return Order.size();
}

const std::vector<LoadedVolume> &PeiFoundation::Volumes() const {
  return S->Volumes;
}

std::vector<DispatchableFile> PeiFoundation::DispatchableFiles() const {
  std::vector<DispatchableFile> Files;
  for (std::size_t Index = 0; Index < S->Volumes.size(); Index++) {
    const LoadedVolume &Volume = S->Volumes[Index];
    for (const fv::FileInfo &File : Volume.Info.Files) {
      if (!File.Live || (File.Type != fv::kFileTypePeiCore && File.Type != fv::kFileTypePeim &&
                         File.Type != fv::kFileTypeCombinedPeimDriver)) {
        continue;
      }
      DispatchableFile Entry;
      Entry.Volume = Index;
      Entry.Name = File.Name;
      Entry.Type = File.Type;
      Entry.UiName = File.UserInterfaceName.value_or("");
      Entry.FileAddress = Volume.Address + File.Offset;
      const fv::SectionInfo *Image = fv::FindSection(File, fv::kSectionPe32);
      if (Image == nullptr) {
        Image = fv::FindSection(File, fv::kSectionTe);
      }
      if (Image != nullptr) {
        Entry.ImageAddress = Volume.Address + Image->DataOffset;
        Entry.ImageSize = Image->Size - (Image->DataOffset - Image->Offset);
        Entry.ImageSectionType = Image->Type;
      }
      if (const fv::SectionInfo *Depex = fv::FindSection(File, fv::kSectionPeiDepex)) {
        Entry.DepexAddress = Volume.Address + Depex->DataOffset;
        Entry.DepexSize = Depex->Size - (Depex->DataOffset - Depex->Offset);
      }
      Files.push_back(std::move(Entry));
    }
  }
  return Files;
}

EFI_STATUS PeiFoundation::FindNextVolume(UINTN Instance, EFI_PEI_FV_HANDLE *VolumeHandle) {
  const std::size_t Call =
      S->Begin(PeiService::FfsFindNextVolume, {Instance, AddressOf(VolumeHandle), 0, 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  if (VolumeHandle == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  if (Instance >= S->Volumes.size()) {
    return S->Finish(Call, EFI_NOT_FOUND);
  }
  StoreTo<VOID *>(VolumeHandle, PointerAt<VOID>(S->Volumes[Instance].Address));
  return S->Finish(Call, EFI_SUCCESS, S->Volumes[Instance].Address);
}

EFI_STATUS PeiFoundation::FindSectionData(UINT8 SectionType, EFI_PEI_FILE_HANDLE FileHandle,
                                          VOID **SectionData) {
  const std::size_t Call =
      S->Begin(PeiService::FfsFindSectionData,
               {SectionType, AddressOf(FileHandle), AddressOf(SectionData), 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  if (SectionData == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  // Only a handle this Foundation gave out is read through.
  const std::uint64_t Address = AddressOf(FileHandle);
  for (const LoadedVolume &Volume : S->Volumes) {
    for (const fv::FileInfo &File : Volume.Info.Files) {
      if (Volume.Address + File.Offset != Address) {
        continue;
      }
      const fv::SectionInfo *Section = File.Live ? fv::FindSection(File, SectionType) : nullptr;
      if (Section == nullptr) {
        return S->Finish(Call, EFI_NOT_FOUND);
      }
      const std::uint64_t Data = Volume.Address + Section->DataOffset;
      StoreTo<VOID *>(SectionData, PointerAt<VOID>(Data));
      return S->Finish(Call, EFI_SUCCESS, Data);
    }
  }
  return S->Finish(Call, EFI_INVALID_PARAMETER);
}

EFI_STATUS PeiFoundation::FindFileByName(const EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                         EFI_PEI_FILE_HANDLE *FileHandle) {
  const std::size_t Call =
      S->Begin(PeiService::FfsFindFileByName,
               {AddressOf(FileName), AddressOf(VolumeHandle), AddressOf(FileHandle), 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  const LoadedVolume *Volume = S->VolumeAt(AddressOf(VolumeHandle));
  if (FileName == nullptr || FileHandle == nullptr || Volume == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  const fv::FileInfo *File = fv::FindFile(Volume->Info, LoadFrom<EFI_GUID>(FileName));
  if (File == nullptr) {
    return S->Finish(Call, EFI_NOT_FOUND);
  }
  const std::uint64_t Address = Volume->Address + File->Offset;
  StoreTo<VOID *>(FileHandle, PointerAt<VOID>(Address));
  return S->Finish(Call, EFI_SUCCESS, Address);
}

// ---- The file and section services ----

namespace {

// EFI_FV_FILE_INFO(2) and EFI_FV_INFO, as the module lays them out.
constexpr std::size_t kFileInfoType = 16;
constexpr std::size_t kFileInfoAttributes = 20;
constexpr std::size_t kFileInfoBuffer = 24;
constexpr std::size_t kFileInfoBufferSize = 32;
constexpr std::size_t kFileInfo2AuthenticationStatus = 36;
constexpr std::size_t kFileInfoSize = 40;
constexpr std::size_t kVolumeInfoFormat = 4;
constexpr std::size_t kVolumeInfoName = 20;
constexpr std::size_t kVolumeInfoStart = 40;
constexpr std::size_t kVolumeInfoSize = 48;
constexpr std::size_t kVolumeInfoBytes = 56;

constexpr UINT8 kFileTypeAll = 0x00;
// EFI_FV_FILE_ATTRIBUTES: the data alignment as a power of two, fixed, memory mapped.
constexpr UINT32 kFileAttribFixed = 0x00000100;
constexpr UINT32 kFileAttribMemoryMapped = 0x00000200;
// Authentication status of a section found inside a GUID-defined section that says it has one:
// this Foundation checks no signature, so it is not tested.
constexpr UINT32 kAuthStatusNotTested = 0x04;
constexpr std::uint16_t kGuidedAuthStatusValid = 0x02;
constexpr std::uint16_t kGuidedProcessingRequired = 0x01;
constexpr std::size_t kMaxSectionDepth = 8;

// The Nth (from 0, counting down Remaining) section of Type, searched as a section search is:
// byte order, entering sections read through that ask for no processing.
const fv::SectionInfo *NthSection(const std::vector<fv::SectionInfo> &Sections, UINT8 Type,
                                  std::size_t &Remaining, UINT32 Auth, UINT32 &FoundAuth,
                                  std::size_t Depth) {
  for (const fv::SectionInfo &Section : Sections) {
    if (Section.Type == Type) {
      if (Remaining == 0) {
        FoundAuth = Auth;
        return &Section;
      }
      Remaining--;
    }
    const bool NeedsProcessing =
        Section.Definition && (Section.GuidedAttributes & kGuidedProcessingRequired);
    if (Depth < kMaxSectionDepth && Section.Opened == fv::Opening::ReadThrough &&
        !NeedsProcessing) {
      const UINT32 Inner = Section.Definition && (Section.GuidedAttributes & kGuidedAuthStatusValid)
                               ? Auth | kAuthStatusNotTested
                               : Auth;
      if (const fv::SectionInfo *Found =
              NthSection(Section.Children, Type, Remaining, Inner, FoundAuth, Depth + 1)) {
        return Found;
      }
    }
  }
  return nullptr;
}

UINT32 AlignmentExponent(const fv::FileInfo &File) {
  static constexpr UINT32 Exponents[8] = {0, 4, 7, 9, 10, 12, 15, 16};
  const UINT32 Value = (File.Attributes >> 3) & 7;
  // DATA_ALIGNMENT_2 takes the same field to 128 KiB ... 16 MiB.
  return (File.Attributes & 0x02) ? 17 + Value : Exponents[Value];
}

} // namespace

EFI_STATUS PeiFoundation::FindNextFile(UINT8 SearchType, EFI_PEI_FV_HANDLE VolumeHandle,
                                       EFI_PEI_FILE_HANDLE *FileHandle) {
  const std::size_t Call = S->Begin(
      PeiService::FfsFindNextFile, {SearchType, AddressOf(VolumeHandle), AddressOf(FileHandle), 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  const LoadedVolume *Volume = S->VolumeAt(AddressOf(VolumeHandle));
  if (FileHandle == nullptr || Volume == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  // A null handle starts at the first file; any other must be a file of this volume.
  const std::uint64_t Previous = AddressOf(LoadFrom<VOID *>(FileHandle));
  const std::vector<fv::FileInfo> &Files = Volume->Info.Files;
  std::size_t Next = 0;
  if (Previous != 0) {
    while (Next < Files.size() && Volume->Address + Files[Next].Offset != Previous) {
      Next++;
    }
    if (Next == Files.size()) {
      return S->Finish(Call, EFI_INVALID_PARAMETER);
    }
    Next++;
  }
  for (; Next < Files.size(); Next++) {
    const fv::FileInfo &File = Files[Next];
    // All types means every file but pads, which hold nothing.
    const bool Matches =
        SearchType == kFileTypeAll ? File.Type != fv::kFileTypePad : File.Type == SearchType;
    if (File.Live && Matches) {
      const std::uint64_t Address = Volume->Address + File.Offset;
      StoreTo<VOID *>(FileHandle, PointerAt<VOID>(Address));
      return S->Finish(Call, EFI_SUCCESS, Address);
    }
  }
  return S->Finish(Call, EFI_NOT_FOUND);
}

EFI_STATUS PeiFoundation::FindSectionData3(UINT8 SectionType, UINTN SectionInstance,
                                           EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData,
                                           UINT32 *AuthenticationStatus) {
  const std::size_t Call =
      S->Begin(PeiService::FindSectionData3,
               {SectionType, SectionInstance, AddressOf(FileHandle), AddressOf(SectionData)});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  const State::FileAt At = S->FileOf(AddressOf(FileHandle));
  if (SectionData == nullptr || AuthenticationStatus == nullptr || At.File == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  std::size_t Remaining = SectionInstance;
  UINT32 Auth = 0;
  const fv::SectionInfo *Section =
      At.File->Live ? NthSection(At.File->Sections, SectionType, Remaining, 0, Auth, 0) : nullptr;
  if (Section == nullptr) {
    return S->Finish(Call, EFI_NOT_FOUND);
  }
  const std::uint64_t Data = At.Volume->Address + Section->DataOffset;
  StoreTo<VOID *>(SectionData, PointerAt<VOID>(Data));
  StoreTo<UINT32>(AuthenticationStatus, Auth);
  return S->Finish(Call, EFI_SUCCESS, Data);
}

namespace {

void FillFileInfo(std::uint8_t *Out, const LoadedVolume &Volume, const fv::FileInfo &File) {
  std::uint8_t Info[kFileInfoSize] = {};
  std::memcpy(Info, &File.Name, sizeof File.Name);
  Info[kFileInfoType] = File.Type;
  UINT32 Attributes = AlignmentExponent(File) | kFileAttribMemoryMapped;
  if (File.Attributes & 0x04) {
    Attributes |= kFileAttribFixed;
  }
  std::memcpy(Info + kFileInfoAttributes, &Attributes, 4);
  const std::uint64_t Buffer = Volume.Address + File.Offset + File.HeaderSize;
  const auto Size = static_cast<UINT32>(File.Size - File.HeaderSize);
  std::memcpy(Info + kFileInfoBuffer, &Buffer, 8);
  std::memcpy(Info + kFileInfoBufferSize, &Size, 4);
  std::memcpy(Out, Info, kFileInfo2AuthenticationStatus);
}

} // namespace

EFI_STATUS PeiFoundation::GetFileInfo(EFI_PEI_FILE_HANDLE FileHandle, VOID *FileInfo) {
  return ServeFileInfo(PeiService::FfsGetFileInfo, FileHandle, FileInfo);
}

EFI_STATUS PeiFoundation::GetFileInfo2(EFI_PEI_FILE_HANDLE FileHandle, VOID *FileInfo) {
  return ServeFileInfo(PeiService::FfsGetFileInfo2, FileHandle, FileInfo);
}

EFI_STATUS PeiFoundation::ServeFileInfo(PeiService Service, EFI_PEI_FILE_HANDLE FileHandle,
                                        VOID *FileInfo) {
  const std::size_t Call = S->Begin(Service, {AddressOf(FileHandle), AddressOf(FileInfo), 0, 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  const State::FileAt At = S->FileOf(AddressOf(FileHandle));
  if (FileInfo == nullptr || At.File == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  auto *Out = static_cast<std::uint8_t *>(FileInfo);
  FillFileInfo(Out, *At.Volume, *At.File);
  if (Service == PeiService::FfsGetFileInfo2) {
    StoreTo<UINT32>(Out + kFileInfo2AuthenticationStatus, 0); // files in flash are not checked
  }
  return S->Finish(Call, EFI_SUCCESS);
}

EFI_STATUS PeiFoundation::GetVolumeInfo(EFI_PEI_FV_HANDLE VolumeHandle, VOID *VolumeInfo) {
  const std::size_t Call = S->Begin(PeiService::FfsGetVolumeInfo,
                                    {AddressOf(VolumeHandle), AddressOf(VolumeInfo), 0, 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  const LoadedVolume *Volume = S->VolumeAt(AddressOf(VolumeHandle));
  if (VolumeInfo == nullptr || Volume == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  std::uint8_t Info[kVolumeInfoBytes] = {};
  std::memcpy(Info, &Volume->Info.Attributes, 4);
  std::memcpy(Info + kVolumeInfoFormat, &Volume->Info.FileSystem, 16);
  if (Volume->Info.Name) { // the extended header's name; zeros without one
    std::memcpy(Info + kVolumeInfoName, &*Volume->Info.Name, 16);
  }
  const std::uint64_t Start = Volume->Address;
  const std::uint64_t Size = Volume->Size;
  std::memcpy(Info + kVolumeInfoStart, &Start, 8);
  std::memcpy(Info + kVolumeInfoSize, &Size, 8);
  std::memcpy(VolumeInfo, Info, sizeof Info);
  return S->Finish(Call, EFI_SUCCESS);
}

EFI_STATUS PeiFoundation::RegisterForShadow(EFI_PEI_FILE_HANDLE FileHandle) {
  const std::size_t Call =
      S->Begin(PeiService::RegisterForShadow, {AddressOf(FileHandle), 0, 0, 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  const std::uint64_t Address = AddressOf(FileHandle);
  // Before permanent memory there is nothing to shadow into: not found, as for a bad handle.
  if (!S->PeiMemory || S->FileOf(Address).File == nullptr) {
    return S->Finish(Call, EFI_NOT_FOUND);
  }
  if (std::find(S->Shadowed.begin(), S->Shadowed.end(), Address) != S->Shadowed.end()) {
    return S->Finish(Call, kAlreadyStarted);
  }
  S->Shadowed.push_back(Address);
  return S->Finish(Call, EFI_SUCCESS);
}

} // namespace quorvel::sim
