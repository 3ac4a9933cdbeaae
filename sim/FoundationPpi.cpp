// The PPI database: install and notify, with callbacks dispatched as PPIs appear.
#include "sim/FoundationState.h"

#include <algorithm>

namespace quorvel::sim {

EFI_STATUS PeiFoundation::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  const std::size_t Call = S->Begin(PeiService::InstallPpi, {AddressOf(PpiList), 0, 0, 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  if (PpiList == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  // The whole list is checked before anything is installed.
  std::size_t Count = 0;
  for (;;) {
    if (Count == kMaxDescriptorList) {
      return S->Finish(Call, EFI_INVALID_PARAMETER);
    }
    const auto Entry = LoadFrom<EFI_PEI_PPI_DESCRIPTOR>(&PpiList[Count++]);
    if ((Entry.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || Entry.Guid == nullptr) {
      return S->Finish(Call, EFI_INVALID_PARAMETER);
    }
    if ((Entry.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  for (std::size_t I = 0; I < Count; I++) {
    S->Ppis.push_back(&PpiList[I]);
  }
  // Callbacks registered so far hear of the new PPIs; one registered by a callback is told at
  // its own registration instead.
  const std::size_t Registered = S->Notifies.size();
  for (std::size_t I = 0; I < Count; I++) {
    const EFI_GUID *Installed = LoadFrom<EFI_PEI_PPI_DESCRIPTOR>(&PpiList[I]).Guid;
    for (std::size_t N = 0; N < Registered; N++) {
      const EFI_PEI_NOTIFY_DESCRIPTOR *Notify = S->Notifies[N];
      if (SameGuidAt(LoadFrom<EFI_PEI_NOTIFY_DESCRIPTOR>(Notify).Guid, Installed)) {
        S->Invoke(Notify, &PpiList[I]);
      }
    }
  }
  return S->Finish(Call, EFI_SUCCESS);
}

EFI_STATUS PeiFoundation::ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                       const EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  const std::size_t Call =
      S->Begin(PeiService::ReInstallPpi, {AddressOf(OldPpi), AddressOf(NewPpi), 0, 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  if (OldPpi == nullptr || NewPpi == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  const auto Entry = LoadFrom<EFI_PEI_PPI_DESCRIPTOR>(NewPpi);
  if ((Entry.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || Entry.Guid == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  // The old descriptor is found by its address, as it was installed.
  const auto Old = std::find(S->Ppis.begin(), S->Ppis.end(), OldPpi);
  if (Old == S->Ppis.end()) {
    return S->Finish(Call, EFI_NOT_FOUND);
  }
  *Old = NewPpi;
  // Callbacks for the new PPI's GUID hear of it as of an install.
  const std::size_t Registered = S->Notifies.size();
  for (std::size_t N = 0; N < Registered; N++) {
    const EFI_PEI_NOTIFY_DESCRIPTOR *Notify = S->Notifies[N];
    if (SameGuidAt(LoadFrom<EFI_PEI_NOTIFY_DESCRIPTOR>(Notify).Guid, Entry.Guid)) {
      S->Invoke(Notify, NewPpi);
    }
  }
  return S->Finish(Call, EFI_SUCCESS);
}

EFI_STATUS PeiFoundation::LocatePpi(const EFI_GUID *Guid, UINTN Instance,
                                    EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi) {
  const std::size_t Call = S->Begin(
      PeiService::LocatePpi, {AddressOf(Guid), Instance, AddressOf(PpiDescriptor), AddressOf(Ppi)});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  if (Guid == nullptr || Ppi == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  UINTN Seen = 0;
  for (const EFI_PEI_PPI_DESCRIPTOR *Installed : S->Ppis) {
    const auto Entry = LoadFrom<EFI_PEI_PPI_DESCRIPTOR>(Installed);
    if (!SameGuidAt(Entry.Guid, Guid) || Seen++ != Instance) {
      continue;
    }
    if (PpiDescriptor != nullptr) {
      StoreTo<const EFI_PEI_PPI_DESCRIPTOR *>(PpiDescriptor, Installed);
    }
    StoreTo<VOID *>(Ppi, Entry.Ppi);
    return S->Finish(Call, EFI_SUCCESS, AddressOf(Entry.Ppi));
  }
  return S->Finish(Call, EFI_NOT_FOUND);
}

EFI_STATUS PeiFoundation::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  const std::size_t Call = S->Begin(PeiService::NotifyPpi, {AddressOf(NotifyList), 0, 0, 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  if (NotifyList == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  constexpr UINTN Kinds =
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;
  std::size_t Count = 0;
  for (;;) {
    if (Count == kMaxDescriptorList) {
      return S->Finish(Call, EFI_INVALID_PARAMETER);
    }
    const auto Entry = LoadFrom<EFI_PEI_NOTIFY_DESCRIPTOR>(&NotifyList[Count++]);
    if ((Entry.Flags & Kinds) == 0 || Entry.Guid == nullptr || Entry.Notify == nullptr) {
      return S->Finish(Call, EFI_INVALID_PARAMETER);
    }
    if ((Entry.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  // There is no PEIM dispatcher here, so dispatch-type notifications fire like callbacks.
  const std::size_t Installed = S->Ppis.size();
  for (std::size_t I = 0; I < Count; I++) {
    S->Notifies.push_back(&NotifyList[I]);
    const EFI_GUID *Wanted = LoadFrom<EFI_PEI_NOTIFY_DESCRIPTOR>(&NotifyList[I]).Guid;
    for (std::size_t P = 0; P < Installed; P++) {
      if (SameGuidAt(Wanted, LoadFrom<EFI_PEI_PPI_DESCRIPTOR>(S->Ppis[P]).Guid)) {
        S->Invoke(&NotifyList[I], S->Ppis[P]);
      }
    }
  }
  return S->Finish(Call, EFI_SUCCESS);
}

EFI_STATUS PeiFoundation::InstallRecoveryModePpi() {
  return InstallPpi(
      reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR *>(S->Services.Data() + kRecoveryPpiOffset));
}

bool PeiFoundation::PpiInstalled(const EFI_GUID &Guid) const {
  for (const EFI_PEI_PPI_DESCRIPTOR *Ppi : S->Ppis) {
    const EFI_GUID *Installed = LoadFrom<EFI_PEI_PPI_DESCRIPTOR>(Ppi).Guid;
    if (Installed != nullptr && SameGuidAt(Installed, &Guid)) {
      return true;
    }
  }
  return false;
}

} // namespace quorvel::sim
