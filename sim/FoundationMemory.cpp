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

// ---- Memory ----

namespace {

// EFI_HOB_MEMORY_ALLOCATION: the header, then Name (GUID), MemoryBaseAddress, MemoryLength,
// MemoryType and four reserved bytes.
constexpr std::size_t kAllocationHobLength = 48;
constexpr std::size_t kAllocationBase = 24;
constexpr std::size_t kAllocationLength = 32;
constexpr std::size_t kAllocationType = 40;
// The largest pool: a MEMORY_POOL HOB's body.
constexpr std::size_t kMaxPool = 0xFFF8 - sizeof(EFI_HOB_GENERIC_HEADER);

// Memory types AllocatePages takes: reserved, loader code/data, boot and runtime services
// code/data, ACPI reclaim and ACPI NVS.
bool AllocatableType(UINT32 Type) {
  return Type <= 6 || Type == 9 || Type == 10;
}

} // namespace

EFI_STATUS PeiFoundation::InstallPeiMemory(std::uint64_t Begin, std::uint64_t Length) {
  const std::size_t Call = S->Begin(PeiService::InstallPeiMemory, {Begin, Length, 0, 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  if (Length == 0 || Begin + Length < Begin) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  // Permanent memory is installed once; it is recorded, and allocations still come from the HOB
  // list's free memory.
  if (S->PeiMemory) {
    return S->Finish(Call, kAlreadyStarted);
  }
  S->PeiMemory = MemoryRange{Begin, Length};
  return S->Finish(Call, EFI_SUCCESS);
}

EFI_STATUS PeiFoundation::AllocatePages(UINT32 MemoryType, UINTN Pages, std::uint64_t *Memory) {
  const std::size_t Call =
      S->Begin(PeiService::AllocatePages, {MemoryType, Pages, AddressOf(Memory), 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  if (Memory == nullptr || !AllocatableType(MemoryType) || Pages == 0) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  // Pages come off the top of the free memory, the HOB that describes them off its bottom. The
  // PHIT lies in memory the module may write: bounds are those of HOB memory, whatever it says.
  EFI_HOB_HANDOFF_INFO_TABLE *P = S->Phit();
  const std::uint64_t Bottom = S->HobMemory.Address(), Top = Bottom + S->HobMemory.Size;
  const std::uint64_t FreeTop = P->EfiFreeMemoryTop & ~std::uint64_t{kPageSize - 1};
  const std::uint64_t FreeBottom = P->EfiFreeMemoryBottom;
  if (FreeTop > Top || FreeBottom < Bottom || FreeBottom > FreeTop ||
      Pages > (FreeTop - Bottom) / kPageSize) {
    return S->Finish(Call, EFI_OUT_OF_RESOURCES);
  }
  const std::uint64_t Base = FreeTop - Pages * kPageSize;
  if (Base < FreeBottom + kAllocationHobLength) {
    return S->Finish(Call, EFI_OUT_OF_RESOURCES);
  }
  P->EfiFreeMemoryTop = Base; // before the HOB, which must fit below it
  auto *Hob = static_cast<std::uint8_t *>(
      S->AppendHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, kAllocationHobLength));
  if (Hob == nullptr) {
    P->EfiFreeMemoryTop = FreeTop;
    return S->Finish(Call, EFI_OUT_OF_RESOURCES);
  }
  const std::uint64_t Length = Pages * kPageSize;
  std::memset(Hob + 8, 0, kAllocationHobLength - 8);
  std::memcpy(Hob + kAllocationBase, &Base, 8);
  std::memcpy(Hob + kAllocationLength, &Length, 8);
  std::memcpy(Hob + kAllocationType, &MemoryType, 4);
  StoreTo<std::uint64_t>(Memory, Base);
  return S->Finish(Call, EFI_SUCCESS, Base);
}

EFI_STATUS PeiFoundation::FreePages(std::uint64_t Memory, UINTN Pages) {
  const std::size_t Call = S->Begin(PeiService::FreePages, {Memory, Pages, 0, 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  if (Memory % kPageSize != 0 || Pages == 0 || Pages > (~std::uint64_t{0} >> 12)) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  // What one AllocatePages gave: its HOB becomes unused, and pages at the top of the free memory
  // go back to it.
  const std::uint64_t Length = Pages * kPageSize;
  for (const HobView &Hob : Hobs()) {
    if (Hob.Type != EFI_HOB_TYPE_MEMORY_ALLOCATION || Hob.Length < kAllocationHobLength) {
      continue;
    }
    auto *Bytes = PointerAt<std::uint8_t>(Hob.Address);
    if (LoadFrom<std::uint64_t>(Bytes + kAllocationBase) != Memory ||
        LoadFrom<std::uint64_t>(Bytes + kAllocationLength) != Length) {
      continue;
    }
    StoreTo<UINT16>(Bytes, EFI_HOB_TYPE_UNUSED);
    EFI_HOB_HANDOFF_INFO_TABLE *P = S->Phit();
    if (P->EfiFreeMemoryTop == Memory) {
      P->EfiFreeMemoryTop = Memory + Length;
    }
    return S->Finish(Call, EFI_SUCCESS);
  }
  return S->Finish(Call, EFI_NOT_FOUND);
}

EFI_STATUS PeiFoundation::AllocatePool(UINTN Size, VOID **Buffer) {
  const std::size_t Call = S->Begin(PeiService::AllocatePool, {Size, AddressOf(Buffer), 0, 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  if (Buffer == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  // A pool is the body of a MEMORY_POOL HOB, so at most a HOB's length.
  void *Hob = Size <= kMaxPool
                  ? S->AppendHob(EFI_HOB_TYPE_MEMORY_POOL, sizeof(EFI_HOB_GENERIC_HEADER) + Size)
                  : nullptr;
  if (Hob == nullptr) {
    return S->Finish(Call, EFI_OUT_OF_RESOURCES);
  }
  VOID *Pool = static_cast<std::uint8_t *>(Hob) + sizeof(EFI_HOB_GENERIC_HEADER);
  StoreTo<VOID *>(Buffer, Pool);
  return S->Finish(Call, EFI_SUCCESS, AddressOf(Pool));
}

void PeiFoundation::CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  const std::size_t Call =
      S->Begin(PeiService::CopyMem, {AddressOf(Destination), AddressOf(Source), Length, 0});
  if (S->Injected(Call)) {
    return;
  }
  if (Length != 0 && (Destination == nullptr || Source == nullptr)) {
    S->Finish(Call, EFI_INVALID_PARAMETER); // nothing copied; the service returns nothing
    return;
  }
  if (Length != 0) {
    std::memmove(Destination, Source, Length); // the ranges may overlap
  }
  S->Finish(Call, EFI_SUCCESS);
}

void PeiFoundation::SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  const std::size_t Call = S->Begin(PeiService::SetMem, {AddressOf(Buffer), Size, Value, 0});
  if (S->Injected(Call)) {
    return;
  }
  if (Size != 0 && Buffer == nullptr) {
    S->Finish(Call, EFI_INVALID_PARAMETER);
    return;
  }
  if (Size != 0) {
    std::memset(Buffer, Value, Size);
  }
  S->Finish(Call, EFI_SUCCESS);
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

UINT32 PeiFoundation::BootMode() const {
  return S->Phit()->BootMode;
}

std::optional<MemoryRange> PeiFoundation::PeiMemory() const {
  return S->PeiMemory;
}

} // namespace quorvel::sim
