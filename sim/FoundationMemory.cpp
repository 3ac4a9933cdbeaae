// The HOB list and the memory it describes.
#include "sim/FoundationState.h"

namespace quorvel::sim {

EFI_STATUS PeiFoundation::GetHobList(VOID **HobList) {
  const std::size_t Call = S->Begin(PeiService::GetHobList, {AddressOf(HobList), 0, 0, 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  if (HobList == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  StoreTo<VOID *>(HobList, S->Phit());
  return S->Finish(Call, EFI_SUCCESS, AddressOf(S->Phit()));
}

EFI_STATUS PeiFoundation::CreateHob(UINT16 Type, UINT16 Length, VOID **Hob) {
  const std::size_t Call = S->Begin(PeiService::CreateHob, {Type, Length, AddressOf(Hob), 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  if (Hob == nullptr || Length < sizeof(EFI_HOB_GENERIC_HEADER) || Length > 0xFFF8) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  void *Created = S->AppendHob(Type, Length);
  if (Created == nullptr) {
    return S->Finish(Call, EFI_OUT_OF_RESOURCES);
  }
  StoreTo<VOID *>(Hob, Created);
  return S->Finish(Call, EFI_SUCCESS, AddressOf(Created));
}

// ---- HOB list inspection ----

EFI_HOB_HANDOFF_INFO_TABLE *PeiFoundation::Phit() const {
  return S->Phit();
}

std::vector<HobView> PeiFoundation::Hobs() const {
  std::vector<HobView> List;
  const std::uint64_t Top = S->HobMemory.Address() + S->HobMemory.Size;
  std::uint64_t At = S->HobMemory.Address();
  // The module may have damaged a header; the walk stays inside HOB memory regardless.
  while (At + sizeof(EFI_HOB_GENERIC_HEADER) <= Top) {
    const auto Header = LoadFrom<EFI_HOB_GENERIC_HEADER>(PointerAt<const void>(At));
    List.push_back({At, Header.HobType, Header.HobLength});
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
        Header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      break;
    }
    At += Header.HobLength;
  }
  return List;
}

std::vector<std::uint64_t> PeiFoundation::FindGuidHobs(const EFI_GUID &Name) const {
  std::vector<std::uint64_t> Found;
  for (const HobView &Hob : Hobs()) {
    if (Hob.Type == EFI_HOB_TYPE_GUID_EXTENSION && Hob.Length >= sizeof(EFI_HOB_GUID_TYPE) &&
        std::memcmp(PointerAt<const std::uint8_t>(Hob.Address) + 8, &Name, 16) == 0) {
      Found.push_back(Hob.Address);
    }
  }
  return Found;
}

std::size_t PeiFoundation::HobMemoryFree() const {
  const EFI_HOB_HANDOFF_INFO_TABLE *P = S->Phit();
  return static_cast<std::size_t>(P->EfiFreeMemoryTop - P->EfiFreeMemoryBottom);
}

} // namespace quorvel::sim
