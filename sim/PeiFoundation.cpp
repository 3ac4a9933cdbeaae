#include "sim/PeiFoundation.h"

#include "sim/FoundationState.h"

#include "backend/host/HostPlatform.h"
#include "base/Guids.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace quorvel::sim {
namespace {

PeiFoundation *ActiveFoundation = nullptr;

constexpr ServiceSlot kSlots[kPeiServiceCount] = {
    {PeiService::InstallPpi, "InstallPpi", offsetof(EFI_PEI_SERVICES, InstallPpi)},
    {PeiService::ReInstallPpi, "ReInstallPpi", offsetof(EFI_PEI_SERVICES, ReInstallPpi)},
    {PeiService::LocatePpi, "LocatePpi", offsetof(EFI_PEI_SERVICES, LocatePpi)},
    {PeiService::NotifyPpi, "NotifyPpi", offsetof(EFI_PEI_SERVICES, NotifyPpi)},
    {PeiService::GetBootMode, "GetBootMode", offsetof(EFI_PEI_SERVICES, GetBootMode)},
    {PeiService::SetBootMode, "SetBootMode", offsetof(EFI_PEI_SERVICES, SetBootMode)},
    {PeiService::GetHobList, "GetHobList", offsetof(EFI_PEI_SERVICES, GetHobList)},
    {PeiService::CreateHob, "CreateHob", offsetof(EFI_PEI_SERVICES, CreateHob)},
    {PeiService::FfsFindNextVolume, "FfsFindNextVolume",
     offsetof(EFI_PEI_SERVICES, FfsFindNextVolume)},
    {PeiService::FfsFindNextFile, "FfsFindNextFile", offsetof(EFI_PEI_SERVICES, FfsFindNextFile)},
    {PeiService::FfsFindSectionData, "FfsFindSectionData",
     offsetof(EFI_PEI_SERVICES, FfsFindSectionData)},
    {PeiService::InstallPeiMemory, "InstallPeiMemory",
     offsetof(EFI_PEI_SERVICES, InstallPeiMemory)},
    {PeiService::AllocatePages, "AllocatePages", offsetof(EFI_PEI_SERVICES, AllocatePages)},
    {PeiService::AllocatePool, "AllocatePool", offsetof(EFI_PEI_SERVICES, AllocatePool)},
    {PeiService::CopyMem, "CopyMem", offsetof(EFI_PEI_SERVICES, CopyMem)},
    {PeiService::SetMem, "SetMem", offsetof(EFI_PEI_SERVICES, SetMem)},
    {PeiService::ReportStatusCode, "ReportStatusCode",
     offsetof(EFI_PEI_SERVICES, ReportStatusCode)},
    {PeiService::ResetSystem, "ResetSystem", offsetof(EFI_PEI_SERVICES, ResetSystem)},
    {PeiService::FfsFindFileByName, "FfsFindFileByName",
     offsetof(EFI_PEI_SERVICES, FfsFindFileByName)},
    {PeiService::FfsGetFileInfo, "FfsGetFileInfo", offsetof(EFI_PEI_SERVICES, FfsGetFileInfo)},
    {PeiService::FfsGetVolumeInfo, "FfsGetVolumeInfo",
     offsetof(EFI_PEI_SERVICES, FfsGetVolumeInfo)},
    {PeiService::RegisterForShadow, "RegisterForShadow",
     offsetof(EFI_PEI_SERVICES, RegisterForShadow)},
    {PeiService::FindSectionData3, "FindSectionData3",
     offsetof(EFI_PEI_SERVICES, FindSectionData3)},
    {PeiService::FfsGetFileInfo2, "FfsGetFileInfo2", offsetof(EFI_PEI_SERVICES, FfsGetFileInfo2)},
    {PeiService::ResetSystem2, "ResetSystem2", offsetof(EFI_PEI_SERVICES, ResetSystem2)},
    {PeiService::FreePages, "FreePages", offsetof(EFI_PEI_SERVICES, FreePages)},
};

// ---- Host thunks: how the module reaches the active Foundation's service logic ----

EFI_STATUS EFIAPI ThunkInstallPpi(const EFI_PEI_SERVICES **, const EFI_PEI_PPI_DESCRIPTOR *List) {
  return ActiveFoundation ? ActiveFoundation->InstallPpi(List) : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ThunkNotifyPpi(const EFI_PEI_SERVICES **, const EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  return ActiveFoundation ? ActiveFoundation->NotifyPpi(List) : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ThunkGetHobList(const EFI_PEI_SERVICES **, VOID **HobList) {
  return ActiveFoundation ? ActiveFoundation->GetHobList(HobList) : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ThunkCreateHob(const EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length,
                                 VOID **Hob) {
  return ActiveFoundation ? ActiveFoundation->CreateHob(Type, Length, Hob) : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ThunkFindNextVolume(const EFI_PEI_SERVICES **, UINTN Instance,
                                      EFI_PEI_FV_HANDLE *VolumeHandle) {
  return ActiveFoundation ? ActiveFoundation->FindNextVolume(Instance, VolumeHandle)
                          : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ThunkFindSectionData(const EFI_PEI_SERVICES **, UINT8 SectionType,
                                       EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData) {
  return ActiveFoundation ? ActiveFoundation->FindSectionData(SectionType, FileHandle, SectionData)
                          : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ThunkFindFileByName(const EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                      EFI_PEI_FILE_HANDLE *FileHandle) {
  return ActiveFoundation ? ActiveFoundation->FindFileByName(FileName, VolumeHandle, FileHandle)
                          : EFI_UNSUPPORTED;
}
template <PeiService Service> EFI_STATUS EFIAPI ThunkUnsupported() {
  return ActiveFoundation ? ActiveFoundation->Unsupported(Service) : EFI_UNSUPPORTED;
}

template <std::size_t... I>
constexpr std::array<EFI_PEI_UNUSED_SERVICE, kPeiServiceCount>
MakeUnsupportedThunks(std::index_sequence<I...>) {
  return {&ThunkUnsupported<static_cast<PeiService>(I)>...};
}

std::uint64_t HostThunk(PeiService Service) {
  static constexpr auto Unsupported =
      MakeUnsupportedThunks(std::make_index_sequence<kPeiServiceCount>{});
  switch (Service) {
  case PeiService::InstallPpi:
    return reinterpret_cast<std::uintptr_t>(&ThunkInstallPpi);
  case PeiService::NotifyPpi:
    return reinterpret_cast<std::uintptr_t>(&ThunkNotifyPpi);
  case PeiService::GetHobList:
    return reinterpret_cast<std::uintptr_t>(&ThunkGetHobList);
  case PeiService::CreateHob:
    return reinterpret_cast<std::uintptr_t>(&ThunkCreateHob);
  case PeiService::FfsFindNextVolume:
    return reinterpret_cast<std::uintptr_t>(&ThunkFindNextVolume);
  case PeiService::FfsFindSectionData:
    return reinterpret_cast<std::uintptr_t>(&ThunkFindSectionData);
  case PeiService::FfsFindFileByName:
    return reinterpret_cast<std::uintptr_t>(&ThunkFindFileByName);
  default:
    return reinterpret_cast<std::uintptr_t>(Unsupported[static_cast<std::size_t>(Service)]);
  }
}

} // namespace

const char *PeiServiceName(PeiService Service) {
  const auto Index = static_cast<std::size_t>(Service);
  return Index < kPeiServiceCount ? kSlots[Index].Name : "?";
}

std::span<const ServiceSlot> ServiceSlots() {
  return kSlots;
}
PeiFoundation::PeiFoundation(const FoundationOptions &Options)
    : S(std::make_unique<State>(Options)) {
  EFI_PEI_SERVICES *T = S->Table();
  T->Hdr.Signature = PEI_SERVICES_SIGNATURE;
  T->Hdr.Revision = kPeiServicesRevision;
  T->Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  auto *TableBytes = reinterpret_cast<std::uint8_t *>(T);
  for (const ServiceSlot &Slot : kSlots) {
    const std::uint64_t Thunk = HostThunk(Slot.Service);
    std::memcpy(TableBytes + Slot.Offset, &Thunk, 8);
  }
  S->RefreshCrc();

  std::uint8_t *Base = S->Services.Data();
  const std::uint64_t TableAddress = AddressOf(T);
  const std::uint64_t CellAddress = AddressOf(Base + kServicesCellOffset);
  std::memcpy(Base + kServicesCellOffset, &TableAddress, 8);
  std::memcpy(Base + kIdtSlotOffset, &CellAddress, 8);

  auto *Guid = reinterpret_cast<EFI_GUID *>(Base + kRecoveryPpiGuidOffset);
  *Guid = RecoveryModePpiGuid;
  auto *Ppi = reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR *>(Base + kRecoveryPpiOffset);
  Ppi->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Ppi->Guid = Guid;
  Ppi->Ppi = nullptr;

  // The hand-off information table opens the list; the end-of-list HOB follows it.
  if (S->HobMemory.Size < sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER)) {
    throw std::invalid_argument("HOB memory too small");
  }
  EFI_HOB_HANDOFF_INFO_TABLE *P = S->Phit();
  const std::uint64_t Bottom = S->HobMemory.Address();
  const std::uint64_t Top = Bottom + S->HobMemory.Size;
  P->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  P->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  P->Header.Reserved = 0;
  P->Version = kPhitVersion;
  P->BootMode = Options.BootMode;
  P->EfiMemoryTop = Top;
  P->EfiMemoryBottom = Bottom;
  P->EfiFreeMemoryTop = Top;
  P->EfiEndOfHobList = Bottom + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  auto *End = PointerAt<EFI_HOB_GENERIC_HEADER>(P->EfiEndOfHobList);
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  End->Reserved = 0;
  P->EfiFreeMemoryBottom = P->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);

  Activate();
}

PeiFoundation::~PeiFoundation() {
  if (ActiveFoundation == this) {
    ActiveFoundation = nullptr;
    host::SetIdtRegister(0, 0);
  }
}

void PeiFoundation::Activate() {
  ActiveFoundation = this;
  host::SetIdtRegister(IdtLimit(), IdtBase());
}

PeiFoundation *PeiFoundation::Active() {
  return ActiveFoundation;
}

EFI_STATUS PeiFoundation::Unsupported(PeiService Service) {
  const std::size_t Call = S->Begin(Service, {0, 0, 0, 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  return S->Finish(Call, EFI_UNSUPPORTED);
}
// ---- Where the module finds things ----

const EFI_PEI_SERVICES **PeiFoundation::PeiServices() const {
  return reinterpret_cast<const EFI_PEI_SERVICES **>(S->Services.Data() + kServicesCellOffset);
}
EFI_PEI_SERVICES *PeiFoundation::Table() const {
  return S->Table();
}
std::uint64_t PeiFoundation::IdtBase() const {
  return S->Services.Address() + kIdtOffset;
}
std::uint16_t PeiFoundation::IdtLimit() const {
  return S->Options.IdtLimit;
}

void PeiFoundation::SetSlot(std::size_t Offset, std::uint64_t Value) {
  if (Offset < sizeof(EFI_TABLE_HEADER) || Offset + 8 > sizeof(EFI_PEI_SERVICES) ||
      Offset % 8 != 0) {
    throw std::out_of_range("not a services table slot");
  }
  std::memcpy(reinterpret_cast<std::uint8_t *>(S->Table()) + Offset, &Value, 8);
  S->RefreshCrc();
}

std::vector<MemoryBlock> PeiFoundation::MemoryBlocks() const {
  std::vector<MemoryBlock> Blocks;
  Blocks.push_back({S->Services.Address(), S->Services.Size, S->Services.Name});
  Blocks.push_back({S->HobMemory.Address(), S->HobMemory.Size, S->HobMemory.Name});
  for (const Block &Volume : S->VolumeBlocks) {
    Blocks.push_back({Volume.Address(), Volume.Size, Volume.Name});
  }
  return Blocks;
}

// ---- Calls, notifications and faults ----

const std::vector<ServiceCall> &PeiFoundation::Calls() const {
  return S->Calls;
}

std::size_t PeiFoundation::CallCount(PeiService Service) const {
  std::size_t Count = 0;
  for (const ServiceCall &Call : S->Calls) {
    Count += Call.Service == Service ? 1 : 0;
  }
  return Count;
}

const char *PeiFoundation::LastService() const {
  return S->Last;
}

void PeiFoundation::ClearCallLog() {
  S->Calls.clear();
  S->Last = "";
}

const std::vector<NotifyRecord> &PeiFoundation::Notifications() const {
  return S->Notifications;
}

void PeiFoundation::InjectFault(PeiService Service, std::size_t Nth, EFI_STATUS Status) {
  if (Nth == 0) {
    throw std::invalid_argument("fault injection counts calls from 1");
  }
  S->Faults.push_back({Service, Nth, Status});
}

void PeiFoundation::ClearFaults() {
  S->Faults.clear();
}

void PeiFoundation::SetNotifyInvoker(NotifyInvoker Invoker) {
  S->Invoker = std::move(Invoker);
}

} // namespace quorvel::sim
