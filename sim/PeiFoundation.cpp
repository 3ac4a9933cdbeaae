#include "sim/PeiFoundation.h"

#include "sim/FoundationState.h"

#include "backend/host/HostPlatform.h"
#include "base/Guids.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace quorvel::sim {
namespace {

// Not owned. It is process-wide because the thunks receive nothing that identifies a Foundation:
// most ignore their services argument and FindFileByName is not even given one.
PeiFoundation *ActiveFoundation = nullptr;

// Rows must stay in the order of the PeiService enumerators, since PeiServiceName indexes this
// array by enumerator value. The constructor uses Offset to place each thunk in the table.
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

// Names of the CpuIo and PciCfg functions, after the table's slots.
constexpr const char *kPpiFunctionNames[kCpuIoFunctionCount + kPciCfgFunctionCount] = {
    "CpuIo.Mem.Read",  "CpuIo.Mem.Write",  "CpuIo.Io.Read",    "CpuIo.Io.Write",
    "CpuIo.IoRead8",   "CpuIo.IoRead16",   "CpuIo.IoRead32",   "CpuIo.IoRead64",
    "CpuIo.IoWrite8",  "CpuIo.IoWrite16",  "CpuIo.IoWrite32",  "CpuIo.IoWrite64",
    "CpuIo.MemRead8",  "CpuIo.MemRead16",  "CpuIo.MemRead32",  "CpuIo.MemRead64",
    "CpuIo.MemWrite8", "CpuIo.MemWrite16", "CpuIo.MemWrite32", "CpuIo.MemWrite64",
    "PciCfg.Read",     "PciCfg.Write",     "PciCfg.Modify",
};

// ---- Host thunks: how the module reaches the active Foundation's service logic ----

using Services = const EFI_PEI_SERVICES **;
#define QUORVEL_ACTIVE(Call) (ActiveFoundation ? ActiveFoundation->Call : EFI_UNSUPPORTED)

EFI_STATUS EFIAPI ThunkInstallPpi(Services, const EFI_PEI_PPI_DESCRIPTOR *List) {
  return QUORVEL_ACTIVE(InstallPpi(List));
}
EFI_STATUS EFIAPI ThunkReInstallPpi(Services, const EFI_PEI_PPI_DESCRIPTOR *Old,
                                    const EFI_PEI_PPI_DESCRIPTOR *New) {
  return QUORVEL_ACTIVE(ReInstallPpi(Old, New));
}
EFI_STATUS EFIAPI ThunkLocatePpi(Services, const EFI_GUID *Guid, UINTN Instance,
                                 EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  return QUORVEL_ACTIVE(LocatePpi(Guid, Instance, Descriptor, Ppi));
}
EFI_STATUS EFIAPI ThunkNotifyPpi(Services, const EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  return QUORVEL_ACTIVE(NotifyPpi(List));
}
EFI_STATUS EFIAPI ThunkGetBootMode(Services, UINT32 *BootMode) {
  return QUORVEL_ACTIVE(GetBootMode(BootMode));
}
EFI_STATUS EFIAPI ThunkSetBootMode(Services, UINT32 BootMode) {
  return QUORVEL_ACTIVE(SetBootMode(BootMode));
}
EFI_STATUS EFIAPI ThunkGetHobList(Services, VOID **HobList) {
  return QUORVEL_ACTIVE(GetHobList(HobList));
}
EFI_STATUS EFIAPI ThunkCreateHob(Services, UINT16 Type, UINT16 Length, VOID **Hob) {
  return QUORVEL_ACTIVE(CreateHob(Type, Length, Hob));
}
EFI_STATUS EFIAPI ThunkFindNextVolume(Services, UINTN Instance, EFI_PEI_FV_HANDLE *VolumeHandle) {
  return QUORVEL_ACTIVE(FindNextVolume(Instance, VolumeHandle));
}
EFI_STATUS EFIAPI ThunkFindNextFile(Services, UINT8 SearchType, EFI_PEI_FV_HANDLE VolumeHandle,
                                    EFI_PEI_FILE_HANDLE *FileHandle) {
  return QUORVEL_ACTIVE(FindNextFile(SearchType, VolumeHandle, FileHandle));
}
EFI_STATUS EFIAPI ThunkFindSectionData(Services, UINT8 SectionType, EFI_PEI_FILE_HANDLE FileHandle,
                                       VOID **SectionData) {
  return QUORVEL_ACTIVE(FindSectionData(SectionType, FileHandle, SectionData));
}
EFI_STATUS EFIAPI ThunkInstallPeiMemory(Services, UINT64 Begin, UINT64 Length) {
  return QUORVEL_ACTIVE(InstallPeiMemory(Begin, Length));
}
EFI_STATUS EFIAPI ThunkAllocatePages(Services, UINT32 MemoryType, UINTN Pages, UINT64 *Memory) {
  return QUORVEL_ACTIVE(
      AllocatePages(MemoryType, Pages, reinterpret_cast<std::uint64_t *>(Memory)));
}
EFI_STATUS EFIAPI ThunkAllocatePool(Services, UINTN Size, VOID **Buffer) {
  return QUORVEL_ACTIVE(AllocatePool(Size, Buffer));
}
void EFIAPI ThunkCopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  if (ActiveFoundation) {
    ActiveFoundation->CopyMem(Destination, Source, Length);
  }
}
void EFIAPI ThunkSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  if (ActiveFoundation) {
    ActiveFoundation->SetMem(Buffer, Size, Value);
  }
}
EFI_STATUS EFIAPI ThunkReportStatusCode(Services, UINT32 Type, UINT32 Value, UINT32 Instance,
                                        const EFI_GUID *CallerId, const VOID *Data) {
  return QUORVEL_ACTIVE(ReportStatusCode(Type, Value, Instance, CallerId, Data));
}
EFI_STATUS EFIAPI ThunkResetSystem(Services) {
  return QUORVEL_ACTIVE(ResetSystem());
}
EFI_STATUS EFIAPI ThunkFindFileByName(const EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                      EFI_PEI_FILE_HANDLE *FileHandle) {
  return QUORVEL_ACTIVE(FindFileByName(FileName, VolumeHandle, FileHandle));
}
EFI_STATUS EFIAPI ThunkGetFileInfo(EFI_PEI_FILE_HANDLE FileHandle, VOID *FileInfo) {
  return QUORVEL_ACTIVE(GetFileInfo(FileHandle, FileInfo));
}
EFI_STATUS EFIAPI ThunkGetVolumeInfo(EFI_PEI_FV_HANDLE VolumeHandle, VOID *VolumeInfo) {
  return QUORVEL_ACTIVE(GetVolumeInfo(VolumeHandle, VolumeInfo));
}
EFI_STATUS EFIAPI ThunkRegisterForShadow(EFI_PEI_FILE_HANDLE FileHandle) {
  return QUORVEL_ACTIVE(RegisterForShadow(FileHandle));
}
EFI_STATUS EFIAPI ThunkFindSectionData3(Services, UINT8 SectionType, UINTN SectionInstance,
                                        EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData,
                                        UINT32 *AuthenticationStatus) {
  return QUORVEL_ACTIVE(FindSectionData3(SectionType, SectionInstance, FileHandle, SectionData,
                                         AuthenticationStatus));
}
EFI_STATUS EFIAPI ThunkGetFileInfo2(EFI_PEI_FILE_HANDLE FileHandle, VOID *FileInfo) {
  return QUORVEL_ACTIVE(GetFileInfo2(FileHandle, FileInfo));
}
void EFIAPI ThunkResetSystem2(UINT32 ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                              VOID *ResetData) {
  if (ActiveFoundation) {
    ActiveFoundation->ResetSystem2(ResetType, ResetStatus, DataSize, ResetData);
  }
}
EFI_STATUS EFIAPI ThunkFreePages(Services, UINT64 Memory, UINTN Pages) {
  return QUORVEL_ACTIVE(FreePages(Memory, Pages));
}

// The CpuIo PPI's functions: This is the PPI, the Foundation is the active one.
template <PeiService Function>
EFI_STATUS EFIAPI ThunkCpuIoAccess(Services, const VOID *, UINT32 Width, UINT64 Address,
                                   UINTN Count, VOID *Buffer) {
  return QUORVEL_ACTIVE(CpuIoAccess(Function, Width, Address, Count, Buffer));
}
template <PeiService Function, typename T>
T EFIAPI ThunkCpuIoRead(Services, const VOID *, UINT64 Address) {
  return static_cast<T>(ActiveFoundation ? ActiveFoundation->CpuIoRead(Function, Address) : ~T{0});
}
template <PeiService Function, typename T>
void EFIAPI ThunkCpuIoWrite(Services, const VOID *, UINT64 Address, T Value) {
  if (ActiveFoundation) {
    ActiveFoundation->CpuIoWrite(Function, Address, Value);
  }
}
template <PeiService Function>
EFI_STATUS EFIAPI ThunkPciCfg(Services, const VOID *, UINT32 Width, UINT64 Address, VOID *Buffer) {
  return QUORVEL_ACTIVE(PciCfgAccess(Function, Width, Address, Buffer));
}
EFI_STATUS EFIAPI ThunkPciCfgModify(Services, const VOID *, UINT32 Width, UINT64 Address,
                                    VOID *SetBits, VOID *ClearBits) {
  return QUORVEL_ACTIVE(PciCfgAccess(PeiService::PciCfgModify, Width, Address, SetBits, ClearBits));
}
#undef QUORVEL_ACTIVE

template <typename F> std::uint64_t AddressOfThunk(F *Function) {
  return reinterpret_cast<std::uintptr_t>(Function);
}

std::uint64_t HostThunk(PeiService Service) {
  using P = PeiService;
  switch (Service) {
  case P::InstallPpi:
    return AddressOfThunk(&ThunkInstallPpi);
  case P::ReInstallPpi:
    return AddressOfThunk(&ThunkReInstallPpi);
  case P::LocatePpi:
    return AddressOfThunk(&ThunkLocatePpi);
  case P::NotifyPpi:
    return AddressOfThunk(&ThunkNotifyPpi);
  case P::GetBootMode:
    return AddressOfThunk(&ThunkGetBootMode);
  case P::SetBootMode:
    return AddressOfThunk(&ThunkSetBootMode);
  case P::GetHobList:
    return AddressOfThunk(&ThunkGetHobList);
  case P::CreateHob:
    return AddressOfThunk(&ThunkCreateHob);
  case P::FfsFindNextVolume:
    return AddressOfThunk(&ThunkFindNextVolume);
  case P::FfsFindNextFile:
    return AddressOfThunk(&ThunkFindNextFile);
  case P::FfsFindSectionData:
    return AddressOfThunk(&ThunkFindSectionData);
  case P::InstallPeiMemory:
    return AddressOfThunk(&ThunkInstallPeiMemory);
  case P::AllocatePages:
    return AddressOfThunk(&ThunkAllocatePages);
  case P::AllocatePool:
    return AddressOfThunk(&ThunkAllocatePool);
  case P::CopyMem:
    return AddressOfThunk(&ThunkCopyMem);
  case P::SetMem:
    return AddressOfThunk(&ThunkSetMem);
  case P::ReportStatusCode:
    return AddressOfThunk(&ThunkReportStatusCode);
  case P::ResetSystem:
    return AddressOfThunk(&ThunkResetSystem);
  case P::FfsFindFileByName:
    return AddressOfThunk(&ThunkFindFileByName);
  case P::FfsGetFileInfo:
    return AddressOfThunk(&ThunkGetFileInfo);
  case P::FfsGetVolumeInfo:
    return AddressOfThunk(&ThunkGetVolumeInfo);
  case P::RegisterForShadow:
    return AddressOfThunk(&ThunkRegisterForShadow);
  case P::FindSectionData3:
    return AddressOfThunk(&ThunkFindSectionData3);
  case P::FfsGetFileInfo2:
    return AddressOfThunk(&ThunkGetFileInfo2);
  case P::ResetSystem2:
    return AddressOfThunk(&ThunkResetSystem2);
  case P::FreePages:
    return AddressOfThunk(&ThunkFreePages);
  case P::CpuIoMemRead:
    return AddressOfThunk(&ThunkCpuIoAccess<P::CpuIoMemRead>);
  case P::CpuIoMemWrite:
    return AddressOfThunk(&ThunkCpuIoAccess<P::CpuIoMemWrite>);
  case P::CpuIoIoRead:
    return AddressOfThunk(&ThunkCpuIoAccess<P::CpuIoIoRead>);
  case P::CpuIoIoWrite:
    return AddressOfThunk(&ThunkCpuIoAccess<P::CpuIoIoWrite>);
  case P::CpuIoIoRead8:
    return AddressOfThunk(&ThunkCpuIoRead<P::CpuIoIoRead8, UINT8>);
  case P::CpuIoIoRead16:
    return AddressOfThunk(&ThunkCpuIoRead<P::CpuIoIoRead16, UINT16>);
  case P::CpuIoIoRead32:
    return AddressOfThunk(&ThunkCpuIoRead<P::CpuIoIoRead32, UINT32>);
  case P::CpuIoIoRead64:
    return AddressOfThunk(&ThunkCpuIoRead<P::CpuIoIoRead64, UINT64>);
  case P::CpuIoIoWrite8:
    return AddressOfThunk(&ThunkCpuIoWrite<P::CpuIoIoWrite8, UINT8>);
  case P::CpuIoIoWrite16:
    return AddressOfThunk(&ThunkCpuIoWrite<P::CpuIoIoWrite16, UINT16>);
  case P::CpuIoIoWrite32:
    return AddressOfThunk(&ThunkCpuIoWrite<P::CpuIoIoWrite32, UINT32>);
  case P::CpuIoIoWrite64:
    return AddressOfThunk(&ThunkCpuIoWrite<P::CpuIoIoWrite64, UINT64>);
  case P::CpuIoMemRead8:
    return AddressOfThunk(&ThunkCpuIoRead<P::CpuIoMemRead8, UINT8>);
  case P::CpuIoMemRead16:
    return AddressOfThunk(&ThunkCpuIoRead<P::CpuIoMemRead16, UINT16>);
  case P::CpuIoMemRead32:
    return AddressOfThunk(&ThunkCpuIoRead<P::CpuIoMemRead32, UINT32>);
  case P::CpuIoMemRead64:
    return AddressOfThunk(&ThunkCpuIoRead<P::CpuIoMemRead64, UINT64>);
  case P::CpuIoMemWrite8:
    return AddressOfThunk(&ThunkCpuIoWrite<P::CpuIoMemWrite8, UINT8>);
  case P::CpuIoMemWrite16:
    return AddressOfThunk(&ThunkCpuIoWrite<P::CpuIoMemWrite16, UINT16>);
  case P::CpuIoMemWrite32:
    return AddressOfThunk(&ThunkCpuIoWrite<P::CpuIoMemWrite32, UINT32>);
  case P::CpuIoMemWrite64:
    return AddressOfThunk(&ThunkCpuIoWrite<P::CpuIoMemWrite64, UINT64>);
  case P::PciCfgRead:
    return AddressOfThunk(&ThunkPciCfg<P::PciCfgRead>);
  case P::PciCfgWrite:
    return AddressOfThunk(&ThunkPciCfg<P::PciCfgWrite>);
  case P::PciCfgModify:
    return AddressOfThunk(&ThunkPciCfgModify);
  }
  return 0;
}

// Where a function's pointer lives in the services block: its table slot, or its place in the
// CpuIo or PciCfg PPI.
std::size_t FunctionOffset(PeiService Service) {
  const auto Index = static_cast<std::size_t>(Service);
  if (Index < kPeiServiceCount) {
    return kTableOffset + kSlots[Index].Offset;
  }
  if (Index < kPeiServiceCount + kCpuIoFunctionCount) {
    return kCpuIoPpiOffset + 8 * (Index - kPeiServiceCount);
  }
  return kPciCfgPpiOffset + 8 * (Index - kPeiServiceCount - kCpuIoFunctionCount);
}

} // namespace

const char *PeiServiceName(PeiService Service) {
  const auto Index = static_cast<std::size_t>(Service);
  return Index < kPeiServiceCount ? kSlots[Index].Name
         : Index < kPeiCallCount  ? kPpiFunctionNames[Index - kPeiServiceCount]
                                  : "?";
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
  std::uint8_t *Base = S->Services.Data();
  for (std::size_t I = 0; I < kPeiCallCount; I++) {
    const std::uint64_t Thunk = HostThunk(static_cast<PeiService>(I));
    std::memcpy(Base + FunctionOffset(static_cast<PeiService>(I)), &Thunk, 8);
  }
  // The two PPI pointers of the table; PciCfg's segment (after its three functions) is 0.
  const std::uint64_t CpuIo = AddressOf(Base + kCpuIoPpiOffset);
  const std::uint64_t PciCfg = AddressOf(Base + kPciCfgPpiOffset);
  std::memcpy(Base + kTableOffset + offsetof(EFI_PEI_SERVICES, CpuIo), &CpuIo, 8);
  std::memcpy(Base + kTableOffset + offsetof(EFI_PEI_SERVICES, PciCfg), &PciCfg, 8);
  S->RefreshCrc();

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
  // Only the active Foundation clears the shared pointer and IDT register; destroying an inactive
  // one leaves the current one working. An earlier Foundation is not reactivated, which takes an
  // explicit Activate.
  if (ActiveFoundation == this) {
    ActiveFoundation = nullptr;
    host::SetIdtRegister(0, 0);
  }
}

void PeiFoundation::Activate() {
  // The pointer and the IDT register change together, so code that finds the services through the
  // IDT and the thunks it then calls refer to the same object.
  ActiveFoundation = this;
  host::SetIdtRegister(IdtLimit(), IdtBase());
}

PeiFoundation *PeiFoundation::Active() {
  return ActiveFoundation;
}

// Reached from the slots without logic of their own. Injected faults still apply, so a test can
// make such a service answer another status, though no work is done and no output is written.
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
  // A slot lies after the table header, ends within the table and is 8-byte aligned. The header is
  // kept out of reach because RefreshCrc relies on its HeaderSize.
  if (Offset < sizeof(EFI_TABLE_HEADER) || Offset + 8 > sizeof(EFI_PEI_SERVICES) ||
      Offset % 8 != 0) {
    throw std::out_of_range("not a services table slot");
  }
  std::memcpy(reinterpret_cast<std::uint8_t *>(S->Table()) + Offset, &Value, 8);
  // Keeps the table's checksum valid after the change, so that only the slot itself differs for a
  // module that verifies it.
  S->RefreshCrc();
}

std::uint64_t PeiFoundation::Function(PeiService Service) const {
  if (static_cast<std::size_t>(Service) >= kPeiCallCount) {
    throw std::out_of_range("not a service or PPI function");
  }
  std::uint64_t Value = 0;
  std::memcpy(&Value, S->Services.Data() + FunctionOffset(Service), 8);
  return Value;
}

void PeiFoundation::SetFunction(PeiService Service, std::uint64_t Value) {
  if (static_cast<std::size_t>(Service) >= kPeiCallCount) {
    throw std::out_of_range("not a service or PPI function");
  }
  std::memcpy(S->Services.Data() + FunctionOffset(Service), &Value, 8);
  S->RefreshCrc();
}

std::uint64_t PeiFoundation::CpuIoPpi() const {
  return S->Services.Address() + kCpuIoPpiOffset;
}
std::uint64_t PeiFoundation::PciCfgPpi() const {
  return S->Services.Address() + kPciCfgPpiOffset;
}

// Sizes are the page-rounded block sizes, so a volume's entry can be larger than the volume
// itself.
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

// Counts from the last ClearCallLog on and includes nested, refused and fault-injected calls.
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

// Leaves notifications, registrations and pending faults alone. Use it between service calls,
// because a call in progress still holds an index into Calls.
void PeiFoundation::ClearCallLog() {
  S->Calls.clear();
  S->Last = "";
}

const std::vector<NotifyRecord> &PeiFoundation::Notifications() const {
  return S->Notifications;
}

void PeiFoundation::InjectFault(PeiService Service, std::size_t Nth, EFI_STATUS Status) {
  // Begin lowers the count before testing it, so a count of 0 would wrap to a huge value instead
  // of striking.
  if (Nth == 0) {
    throw std::invalid_argument("fault injection counts calls from 1");
  }
  // Counting starts with the calls made from now on: Nth = 1 hits the next call of Service,
  // whatever the log already holds.
  S->Faults.push_back({Service, Nth, Status});
}

void PeiFoundation::ClearFaults() {
  S->Faults.clear();
}

void PeiFoundation::SetNotifyInvoker(NotifyInvoker Invoker) {
  // An empty invoker restores direct calls. Replacing it from within a callback is allowed, since
  // Invoke runs its own copy, and takes effect from the next notification.
  S->Invoker = std::move(Invoker);
}

} // namespace quorvel::sim
