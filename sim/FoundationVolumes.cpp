// Firmware volumes and files: the volume copies and the lookups through them.
#include "sim/FoundationState.h"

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

std::size_t PeiFoundation::AddImage(std::span<const std::uint8_t> Image) {
  return AddImage(Image, fv::ScanImage(Image).Volumes);
}

std::size_t PeiFoundation::AddImage(std::span<const std::uint8_t> Image,
                                    std::vector<fv::VolumeInfo> Volumes,
                                    std::optional<std::uint64_t> FlashAddress) {
  // Only FFS volumes are dispatched from, as the PEI core does.
  std::erase_if(Volumes, [&](const fv::VolumeInfo &Volume) {
    return !Volume.IsFfs() || Volume.Offset > Image.size() ||
           Volume.Length > Image.size() - Volume.Offset;
  });
  if (Volumes.empty()) {
    return 0;
  }
  // Where Image's first byte stands for the module: the flash, or one copy of the volumes' span
  // (the bytes between them as they are, as in flash).
  std::uint64_t Base = 0;
  if (FlashAddress) {
    Base = *FlashAddress;
  } else {
    std::size_t Begin = Image.size(), End = 0;
    for (const fv::VolumeInfo &Volume : Volumes) {
      Begin = std::min(Begin, Volume.Offset);
      End = std::max(End, Volume.Offset + Volume.Length);
    }
    Block Copy(End - Begin, Volumes.front().ErasePolarity ? 0xFF : 0x00,
               "volume copy " + std::to_string(S->VolumeBlocks.size()));
    std::memcpy(Copy.Data(), Image.data() + Begin, End - Begin);
    Base = Copy.Address() - Begin;
    S->VolumeBlocks.push_back(std::move(Copy));
  }
  for (fv::VolumeInfo &Info : Volumes) {
    LoadedVolume Volume;
    Volume.Address = Base + Info.Offset;
    Volume.Size = Info.Length;
    // The Foundation counts a volume's offsets from its handle.
    fv::ShiftOffsets(Info, -static_cast<std::int64_t>(Info.Offset));
    Volume.Info = std::move(Info);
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
  return Volumes.size();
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

} // namespace quorvel::sim
