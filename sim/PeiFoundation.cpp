/*
 * Builds in host memory the PEI services table, the HOB list and the volume copies a module works
 * with, then answers the module's service calls and logs them. The table's slots hold free
 * functions that forward to the one active PeiFoundation, the object last constructed or
 * activated. A service method opens a log entry with State::Begin, returns at once if a fault was
 * injected, and otherwise does its work and closes the entry with State::Finish. InstallPpi and
 * NotifyPpi share the descriptor lists in State and run the module's callbacks through
 * State::Invoke, so service calls can nest. Volume and file handles are addresses inside the
 * copies made by AddVolume, so volumes must be added before a lookup can find them.
 */
#include "sim/PeiFoundation.h"

#include "backend/host/HostPlatform.h"
#include "base/Guids.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace quorvel::sim {
namespace {

constexpr std::size_t kPageSize = 0x1000;
// Major revision 1 in the upper 16 bits, minor revision 80 in the lower 16, which gives
// 0x00010050.
constexpr UINT32 kPeiServicesRevision = (1u << 16) | 80u;
constexpr UINT32 kPhitVersion = 0x0009;
// A descriptor list longer than this without its TERMINATE_LIST entry is taken as unterminated.
constexpr std::size_t kMaxDescriptorList = 256;

// The services block: the table, the cell the services pointer points at, the recovery-mode
// PPI descriptor, the pointer below the IDT base, and the IDT itself in the second page.
constexpr std::size_t kServicesBlockSize = 2 * kPageSize;
// These offsets must not overlap: the 24-byte PPI descriptor at 0x200 ends at 0x218, ahead of its
// GUID at 0x220, and the slot at 0xFF8 fills the last 8 bytes of the first page.
constexpr std::size_t kTableOffset = 0x000;
constexpr std::size_t kServicesCellOffset = 0x100;
constexpr std::size_t kRecoveryPpiOffset = 0x200;
constexpr std::size_t kRecoveryPpiGuidOffset = 0x220;
constexpr std::size_t kIdtOffset = kPageSize;
// The PI convention on x64 keeps the PEI services pointer in the 8 bytes directly below the IDT
// base, so this offset has to follow kIdtOffset if that moves.
constexpr std::size_t kIdtSlotOffset = kIdtOffset - 8;

// Not owned. It is process-wide because the thunks receive nothing that identifies a Foundation:
// most ignore their services argument and FindFileByName is not even given one.
PeiFoundation *ActiveFoundation = nullptr;

std::uint64_t AddressOf(const void *Pointer) {
  return reinterpret_cast<std::uintptr_t>(Pointer);
}
template <typename T> T *PointerAt(std::uint64_t Address) {
  return reinterpret_cast<T *>(static_cast<std::uintptr_t>(Address));
}
// Gives the next multiple of 0x1000: 1 becomes 0x1000, 0x1000 stays and 0x1001 becomes 0x2000.
// Zero stays zero, which is why Block asks for at least one byte.
std::size_t RoundUpToPages(std::size_t Size) {
  return (Size + kPageSize - 1) / kPageSize * kPageSize;
}

// Memory the module hands over (descriptor lists, GUIDs, out-parameters, HOB headers it may have
// rewritten) need not be aligned for its type: it is read and written byte-wise, never through a
// typed pointer.
template <typename T> T LoadFrom(const void *Address) {
  T Value;
  std::memcpy(&Value, Address, sizeof Value);
  return Value;
}
template <typename T> void StoreTo(void *Address, const T &Value) {
  std::memcpy(Address, &Value, sizeof Value);
}
// Neither pointer may be null. InstallPpi and NotifyPpi refuse entries with a null Guid before
// keeping them, so the lists they compare hold GUIDs that were present at registration.
bool SameGuidAt(const EFI_GUID *A, const EFI_GUID *B) {
  return std::memcmp(A, B, sizeof(EFI_GUID)) == 0;
}

// The bit-reflected CRC-32 used by UEFI table headers: it starts from all ones, takes the low bit
// first and inverts the result. Empty input gives 0.
std::uint32_t Crc32(const std::uint8_t *Data, std::size_t Length) {
  std::uint32_t Crc = 0xFFFFFFFFu;
  for (std::size_t I = 0; I < Length; I++) {
    Crc ^= Data[I];
    for (int Bit = 0; Bit < 8; Bit++) {
      // The subtraction turns the low bit into a mask, 1 into 0xFFFFFFFF and 0 into 0, so the
      // polynomial is applied only when a one is shifted out, without a branch.
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
    }
  }
  return ~Crc;
}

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

// ---- Host thunks: how the module reaches the active Foundation's service logic ----

EFI_STATUS EFIAPI ThunkInstallPpi(const EFI_PEI_SERVICES **, const EFI_PEI_PPI_DESCRIPTOR *List) {
  // With no active Foundation, for instance after its destruction, a call through a leftover table
  // pointer answers EFI_UNSUPPORTED and is not logged.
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
// One instance exists per service because the function has no other way to learn which slot was
// called. It declares no parameters, so the caller's arguments do not reach the log.
template <PeiService Service> EFI_STATUS EFIAPI ThunkUnsupported() {
  return ActiveFoundation ? ActiveFoundation->Unsupported(Service) : EFI_UNSUPPORTED;
}

template <std::size_t... I>
constexpr std::array<EFI_PEI_UNUSED_SERVICE, kPeiServiceCount>
MakeUnsupportedThunks(std::index_sequence<I...>) {
  return {&ThunkUnsupported<static_cast<PeiService>(I)>...};
}

// Picks the function whose address goes into a service's slot. Giving a service real logic takes a
// thunk and a case here; without the case it keeps answering through Unsupported.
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
    // The index is the enumerator value, so Service must be below kPeiServiceCount. The
    // constructor passes only services listed in kSlots.
    return reinterpret_cast<std::uintptr_t>(Unsupported[static_cast<std::size_t>(Service)]);
  }
}

// A page-aligned, page-sized block of Foundation memory.
struct Block {
  // Memory from std::aligned_alloc has to go back through std::free; the default deleter would use
  // delete.
  struct Free {
    void operator()(std::uint8_t *P) const { std::free(P); }
  };
  // Held by pointer so that moving a Block, as a growing VolumeBlocks vector does, leaves the
  // bytes where they are. The handles and addresses given to the module depend on that.
  std::unique_ptr<std::uint8_t, Free> Bytes;
  std::size_t Size = 0;
  std::string Name;

  // Fill covers the whole rounded size, so the tail past Wanted holds it too. Wanted = 0 still
  // yields one full page.
  Block(std::size_t Wanted, std::uint8_t Fill, std::string BlockName)
      : Size(RoundUpToPages(Wanted == 0 ? 1 : Wanted)), Name(std::move(BlockName)) {
    // std::aligned_alloc is given a size that is a multiple of the alignment, which the rounding
    // of Size ensures.
    Bytes.reset(static_cast<std::uint8_t *>(std::aligned_alloc(kPageSize, Size)));
    if (!Bytes) {
      throw std::bad_alloc();
    }
    std::memset(Bytes.get(), Fill, Size);
  }
  std::uint8_t *Data() const { return Bytes.get(); }
  std::uint64_t Address() const { return AddressOf(Bytes.get()); }
};

} // namespace

const char *PeiServiceName(PeiService Service) {
  // The bounds check makes an out-of-range enumerator value answer "?" instead of reading past
  // kSlots.
  const auto Index = static_cast<std::size_t>(Service);
  return Index < kPeiServiceCount ? kSlots[Index].Name : "?";
}

std::span<const ServiceSlot> ServiceSlots() {
  return kSlots;
}

// Owns the memory blocks behind the addresses the module sees, together with the registrations,
// logs and pending faults that the service methods share.
struct PeiFoundation::State {
  // Remaining counts the calls of Service left until the fault strikes, with 1 meaning the next
  // one. Begin lowers it and removes the fault once it has struck.
  struct Fault {
    PeiService Service;
    std::size_t Remaining;
    EFI_STATUS Status;
  };

  FoundationOptions Options;
  // Zero-filled at first, so parts the constructor does not write, such as the IDT page, read as
  // zero.
  Block Services;
  Block HobMemory;
  // Runs parallel to Volumes: AddVolume appends to both together, and Volumes[I].Address is the
  // start of VolumeBlocks[I].
  std::vector<Block> VolumeBlocks;
  std::vector<LoadedVolume> Volumes;
  // Each volume's index by its address (its handle): a file lookup finds its volume in constant
  // time, so a boot over many volumes costs in proportion to them.
  std::unordered_map<std::uint64_t, std::size_t> VolumeByAddress;
  // Pointers to the caller's own descriptors, not copies, both here and in Notifies. The
  // descriptors and their GUIDs must stay alive and readable as long as this Foundation can be
  // asked to install or notify.
  std::vector<const EFI_PEI_PPI_DESCRIPTOR *> Ppis;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> Notifies;
  std::vector<ServiceCall> Calls;
  std::vector<NotifyRecord> Notifications;
  std::vector<Fault> Faults;
  // When set, it runs notification callbacks in place of a direct call; see Invoke.
  NotifyInvoker Invoker;
  const char *Last = "";

  explicit State(const FoundationOptions &Given)
      : Options(Given), Services(kServicesBlockSize, 0, "services"),
        HobMemory(Given.HobMemorySize, Given.HobMemoryFill, "hob-list") {}

  EFI_PEI_SERVICES *Table() const {
    // Typed access is fine here, unlike for module memory, because the block is page-aligned and
    // the table starts at its beginning.
    return reinterpret_cast<EFI_PEI_SERVICES *>(Services.Data() + kTableOffset);
  }
  EFI_HOB_HANDOFF_INFO_TABLE *Phit() const {
    return reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(HobMemory.Data());
  }

  void RefreshCrc() {
    EFI_PEI_SERVICES *T = Table();
    // The checksum is defined over the header with its own CRC32 field zero, so the old value must
    // be cleared first. HeaderSize must already be set, as it decides how many bytes are covered.
    T->Hdr.CRC32 = 0;
    T->Hdr.CRC32 = Crc32(reinterpret_cast<const std::uint8_t *>(T), T->Hdr.HeaderSize);
  }

  // Starts a logged call; the index stays valid while nested calls append theirs.
  std::size_t Begin(PeiService Service, std::array<std::uint64_t, 4> Arguments) {
    // Names the call most recently started. It is not put back when a nested call returns, so
    // after a callback it can still name a service the callback used.
    Last = PeiServiceName(Service);
    ServiceCall Call;
    Call.Service = Service;
    Call.Arguments = Arguments;
    // Every pending fault on this service counts down, even when another one strikes on the same
    // call. Faults set with Nth 1 and 3 therefore hit the first and third calls. If two run out
    // together both are removed and the one injected earlier supplies the status.
    for (auto It = Faults.begin(); It != Faults.end();) {
      // The service comparison comes first so that calls of other services leave Remaining alone.
      if (It->Service == Service && --It->Remaining == 0) {
        if (!Call.Injected) {
          Call.Injected = true;
          Call.Status = It->Status;
        }
        It = Faults.erase(It);
      } else {
        ++It;
      }
    }
    Calls.push_back(Call);
    // An index is returned rather than a reference because nested calls may reallocate Calls.
    return Calls.size() - 1;
  }
  bool Injected(std::size_t Index) const { return Calls[Index].Injected; }
  // Returns Status unchanged so a service method can log and return in one statement. Output is
  // the address or handle handed back, left 0 on failure.
  EFI_STATUS Finish(std::size_t Index, EFI_STATUS Status, std::uint64_t Output = 0) {
    Calls[Index].Status = Status;
    Calls[Index].Output = Output;
    return Status;
  }

  // Appends a HOB before the end-of-list HOB and moves that one up; null when it does not fit.
  void *AppendHob(UINT16 Type, std::size_t Length) {
    EFI_HOB_HANDOFF_INFO_TABLE *P = Phit();
    // HOB lengths are multiples of 8: 24 stays 24 and 25 becomes 32.
    const std::size_t Rounded = (Length + 7) & ~std::size_t{7};
    // The length field has 16 bits and 0xFFF8 is the largest multiple of 8 it holds. A length of
    // 0xFFF9 would round to 0x10000 and be stored as 0.
    if (Rounded > 0xFFF8) {
      return nullptr;
    }
    const std::uint64_t At = P->EfiEndOfHobList;
    const std::uint64_t NewEnd = At + Rounded;
    // The table lies in memory the module may write: a pointer it moved out of HOB memory makes
    // the list full rather than sends this write elsewhere.
    const std::uint64_t Bottom = HobMemory.Address(), Top = Bottom + HobMemory.Size;
    // The new end-of-list header has to fit behind the HOB as well, below both the real end of the
    // memory and the free top stated in the table. Checking At first keeps the sums based on it
    // from wrapping.
    if (At < Bottom || At > Top || NewEnd + sizeof(EFI_HOB_GENERIC_HEADER) > Top ||
        NewEnd + sizeof(EFI_HOB_GENERIC_HEADER) > P->EfiFreeMemoryTop) {
      return nullptr;
    }
    // The new header replaces the old end-of-list HOB, and a new one is written behind the rounded
    // length. In a fresh list a 24-byte HOB goes to offset 56, the end HOB moves to 80 and free
    // memory then starts at 88. Bytes after the HOB's header are left as they were, for the caller
    // to fill.
    StoreTo(PointerAt<void>(At), EFI_HOB_GENERIC_HEADER{Type, static_cast<UINT16>(Rounded), 0});
    StoreTo(PointerAt<void>(NewEnd), EFI_HOB_GENERIC_HEADER{EFI_HOB_TYPE_END_OF_HOB_LIST,
                                                            sizeof(EFI_HOB_GENERIC_HEADER), 0});
    void *Header = PointerAt<void>(At);
    P->EfiEndOfHobList = NewEnd;
    P->EfiFreeMemoryBottom = NewEnd + sizeof(EFI_HOB_GENERIC_HEADER);
    return Header;
  }

  const LoadedVolume *VolumeAt(std::uint64_t Address) const {
    // The handle serves only as a key and is not read through, so an arbitrary value from the
    // module just yields null.
    const auto Found = VolumeByAddress.find(Address);
    return Found == VolumeByAddress.end() ? nullptr : &Volumes[Found->second];
  }

  EFI_STATUS Invoke(const EFI_PEI_NOTIFY_DESCRIPTOR *Notify, const EFI_PEI_PPI_DESCRIPTOR *Ppi) {
    // Works on a copy of the descriptor, so the callback pointer and GUID used here are those from
    // before the callback, even if it changes its descriptor. The callback itself is given the
    // original address.
    const EFI_PEI_NOTIFY_DESCRIPTOR Entry = LoadFrom<EFI_PEI_NOTIFY_DESCRIPTOR>(Notify);
    NotifyCall Call;
    Call.Notify = Entry.Notify;
    Call.PeiServices =
        reinterpret_cast<const EFI_PEI_SERVICES **>(Services.Data() + kServicesCellOffset);
    Call.Descriptor = const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(Notify);
    Call.Ppi = LoadFrom<EFI_PEI_PPI_DESCRIPTOR>(Ppi).Ppi;
    NotifyRecord Record;
    Record.Descriptor = Notify;
    Record.Guid = LoadFrom<EFI_GUID>(Entry.Guid);
    const NotifyInvoker Current = Invoker; // a callback may replace the invoker
    Record.Status =
        Current ? Current(Call) : Call.Notify(Call.PeiServices, Call.Descriptor, Call.Ppi);
    // Recorded after the callback returns, so notifications it triggers itself come earlier in the
    // log than its own.
    Notifications.push_back(Record);
    return Record.Status;
  }
};

PeiFoundation::PeiFoundation(const FoundationOptions &Options)
    : S(std::make_unique<State>(Options)) {
  EFI_PEI_SERVICES *T = S->Table();
  T->Hdr.Signature = PEI_SERVICES_SIGNATURE;
  T->Hdr.Revision = kPeiServicesRevision;
  // Must be set before RefreshCrc, which checksums exactly this many bytes. The slots are filled
  // before it too, so that the checksum covers them.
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
  // Two steps lead to the table: the slot below the IDT holds the address of the cell, and the
  // cell holds the address of the table. PeiServices hands out that same cell address.
  std::memcpy(Base + kServicesCellOffset, &TableAddress, 8);
  std::memcpy(Base + kIdtSlotOffset, &CellAddress, 8);

  // The descriptor and its GUID are only prepared here; nothing is installed until
  // InstallRecoveryModePpi is called. The interface pointer is null, so the PPI's presence is all
  // it conveys.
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
  // The information table takes 56 bytes and the end-of-list header 8, so a fresh list ends at
  // Bottom + 56 and free memory starts at Bottom + 64.
  P->EfiEndOfHobList = Bottom + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  auto *End = PointerAt<EFI_HOB_GENERIC_HEADER>(P->EfiEndOfHobList);
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  End->Reserved = 0;
  P->EfiFreeMemoryBottom = P->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);

  // Comes last so that a constructor that throws leaves the previously active Foundation in place.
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

// ---- Volumes ----

bool PeiFoundation::AddVolume(std::span<const std::uint8_t> Bytes, fv::Problem *Error) {
  // Parsing starts at offset 0 of Bytes, so offsets in Info are relative to the volume and become
  // addresses by adding the copy's start.
  std::optional<fv::VolumeInfo> Info = fv::ParseVolume(Bytes, 0, Error);
  if (!Info || Info->Length > Bytes.size() || !Info->IsFfs()) {
    // If parsing itself failed, Error is left as ParseVolume set it. Only a volume that parsed but
    // is refused here gets one of these two messages.
    if (Info && Error) {
      *Error = fv::Problem{0, Info->IsFfs() ? "volume length runs past the bytes"
                                            : "a volume of " + fv::VolumeKindText(*Info) +
                                                  " holds nothing to dispatch"};
    }
    return false;
  }
  // The copy's page padding past the volume takes the value of erased flash for its polarity, so
  // it reads like unwritten space.
  const std::uint8_t Erased = Info->ErasePolarity ? 0xFF : 0x00;
  Block Copy(Info->Length, Erased, "volume " + std::to_string(S->Volumes.size()));
  // Only Length bytes are taken; anything after the volume in Bytes is ignored. The caller's
  // buffer is not needed afterwards.
  std::memcpy(Copy.Data(), Bytes.data(), Info->Length);
  LoadedVolume Volume;
  Volume.Address = Copy.Address();
  Volume.Size = Info->Length;
  Volume.Info = std::move(*Info);
  S->VolumeBlocks.push_back(std::move(Copy));
  // The map entry is made before the push, while Volumes.size() is still the index the new volume
  // will get.
  S->VolumeByAddress.emplace(Volume.Address, S->Volumes.size());
  S->Volumes.push_back(std::move(Volume));

  // Describe the volume in the list as a Foundation does (base address, then length).
  if (auto *Hob = static_cast<std::uint8_t *>(S->AppendHob(EFI_HOB_TYPE_FV, 24))) {
    const std::uint64_t Base = S->Volumes.back().Address;
    const std::uint64_t Length = S->Volumes.back().Size;
    std::memcpy(Hob + 8, &Base, 8);
    std::memcpy(Hob + 16, &Length, 8);
  }
  return true;
}

std::size_t PeiFoundation::AddImage(std::span<const std::uint8_t> Image) {
  std::size_t Added = 0;
  // Only FFS volumes are dispatched from, as the PEI core does.
  for (const fv::VolumeInfo &Volume : fv::ScanImage(Image).Volumes) {
    // The length is compared with what remains after Offset, since Offset + Length could wrap. In
    // a 0x1000-byte image a volume at 0x800 may be at most 0x800 long. Volumes that fail here or
    // in AddVolume are passed over and not counted.
    if (Volume.IsFfs() && Volume.Offset <= Image.size() &&
        Volume.Length <= Image.size() - Volume.Offset &&
        AddVolume(Image.subspan(Volume.Offset, Volume.Length))) {
      Added++;
    }
  }
  return Added;
}

const std::vector<LoadedVolume> &PeiFoundation::Volumes() const {
  return S->Volumes;
}

// Lists files in the order volumes were added and, within each, in the order of its parsed file
// list.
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
      // A PE32 section is preferred and a TE section used only without one. A file with neither is
      // still listed, with its image fields at their defaults.
      const fv::SectionInfo *Image = fv::FindSection(File, fv::kSectionPe32);
      if (Image == nullptr) {
        Image = fv::FindSection(File, fv::kSectionTe);
      }
      if (Image != nullptr) {
        Entry.ImageAddress = Volume.Address + Image->DataOffset;
        // Size includes the section header, so the header length is taken off: a section of 0x44
        // bytes whose data starts 4 bytes in has a 0x40-byte image.
        Entry.ImageSize = Image->Size - (Image->DataOffset - Image->Offset);
      }
      Files.push_back(std::move(Entry));
    }
  }
  return Files;
}

// ---- Service logic ----

EFI_STATUS PeiFoundation::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  // Logged before any argument check, so refused calls appear in the log and count towards
  // injected faults as well.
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
    // Reached after 256 entries without a terminator. A list of exactly 256 whose last entry
    // carries the flag is accepted.
    if (Count == kMaxDescriptorList) {
      return S->Finish(Call, EFI_INVALID_PARAMETER);
    }
    const auto Entry = LoadFrom<EFI_PEI_PPI_DESCRIPTOR>(&PpiList[Count++]);
    if ((Entry.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || Entry.Guid == nullptr) {
      return S->Finish(Call, EFI_INVALID_PARAMETER);
    }
    // The flag sits on the last real entry rather than on an extra one, so that entry is counted
    // and installed too.
    if ((Entry.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  // All PPIs of the list are registered before the first callback runs, so a callback that
  // registers for a later one finds it at once. Duplicates are not filtered: installing a GUID
  // again keeps both descriptors and notifies again.
  for (std::size_t I = 0; I < Count; I++) {
    S->Ppis.push_back(&PpiList[I]);
  }
  // Callbacks registered so far hear of the new PPIs; one registered by a callback is told at
  // its own registration instead.
  const std::size_t Registered = S->Notifies.size();
  for (std::size_t I = 0; I < Count; I++) {
    const EFI_GUID *Installed = LoadFrom<EFI_PEI_PPI_DESCRIPTOR>(&PpiList[I]).Guid;
    for (std::size_t N = 0; N < Registered; N++) {
      // Indexed rather than iterated because a callback may call NotifyPpi and make Notifies
      // reallocate.
      const EFI_PEI_NOTIFY_DESCRIPTOR *Notify = S->Notifies[N];
      if (SameGuidAt(LoadFrom<EFI_PEI_NOTIFY_DESCRIPTOR>(Notify).Guid, Installed)) {
        // The callback's status goes into the notification record only; it does not stop the loop
        // or change the result of the install.
        S->Invoke(Notify, &PpiList[I]);
      }
    }
  }
  return S->Finish(Call, EFI_SUCCESS);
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
    // One of the two notify flags is enough. A null callback is refused here because Invoke calls
    // it without a further check.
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
    // Registered before its callbacks run, so a PPI that one of them installs reaches this entry
    // through InstallPpi. The bound fixed in Installed keeps the loop below from reporting that
    // PPI a second time.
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

EFI_STATUS PeiFoundation::GetHobList(VOID **HobList) {
  const std::size_t Call = S->Begin(PeiService::GetHobList, {AddressOf(HobList), 0, 0, 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  if (HobList == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  // The information table is the first HOB, so its address is the list's address.
  StoreTo<VOID *>(HobList, S->Phit());
  return S->Finish(Call, EFI_SUCCESS, AddressOf(S->Phit()));
}

EFI_STATUS PeiFoundation::CreateHob(UINT16 Type, UINT16 Length, VOID **Hob) {
  const std::size_t Call = S->Begin(PeiService::CreateHob, {Type, Length, AddressOf(Hob), 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  // Length includes the 8-byte header. Values above 0xFFF8 are refused here as a bad parameter,
  // which leaves EFI_OUT_OF_RESOURCES to mean that the list has no room.
  if (Hob == nullptr || Length < sizeof(EFI_HOB_GENERIC_HEADER) || Length > 0xFFF8) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  void *Created = S->AppendHob(Type, Length);
  if (Created == nullptr) {
    return S->Finish(Call, EFI_OUT_OF_RESOURCES);
  }
  // Written only on success; on failure the caller's pointer keeps its old value. AppendHob has
  // filled the header alone, with the length rounded up, so asking for 25 bytes gives a HOB of 32.
  StoreTo<VOID *>(Hob, Created);
  return S->Finish(Call, EFI_SUCCESS, AddressOf(Created));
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
  // Instance counts from 0 in the order the volumes were added, so a module can step upwards until
  // EFI_NOT_FOUND.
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
  // The handle is compared with the address of each known file instead of being followed. An
  // unknown handle ends in EFI_INVALID_PARAMETER, while a known file that is not live or lacks the
  // section gives EFI_NOT_FOUND.
  for (const LoadedVolume &Volume : S->Volumes) {
    for (const fv::FileInfo &File : Volume.Info.Files) {
      if (Volume.Address + File.Offset != Address) {
        continue;
      }
      const fv::SectionInfo *Section = File.Live ? fv::FindSection(File, SectionType) : nullptr;
      if (Section == nullptr) {
        return S->Finish(Call, EFI_NOT_FOUND);
      }
      // Points at the section's contents inside the volume copy, past the section header.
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
  // A null or foreign volume handle matches no map entry and so falls into the parameter check
  // below.
  const LoadedVolume *Volume = S->VolumeAt(AddressOf(VolumeHandle));
  if (FileName == nullptr || FileHandle == nullptr || Volume == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  const fv::FileInfo *File = fv::FindFile(Volume->Info, LoadFrom<EFI_GUID>(FileName));
  if (File == nullptr) {
    return S->Finish(Call, EFI_NOT_FOUND);
  }
  // The same sum that FindSectionData compares against, so the handle returned here is accepted
  // there.
  const std::uint64_t Address = Volume->Address + File->Offset;
  StoreTo<VOID *>(FileHandle, PointerAt<VOID>(Address));
  return S->Finish(Call, EFI_SUCCESS, Address);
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

EFI_STATUS PeiFoundation::InstallRecoveryModePpi() {
  // Goes through the ordinary service, so it is logged, can meet an injected fault and notifies
  // callbacks waiting for this GUID. Each call installs the descriptor once more.
  return InstallPpi(
      reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR *>(S->Services.Data() + kRecoveryPpiOffset));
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
    // The end-of-list HOB is included as the last element. A damaged header is listed too before
    // the walk stops, so its recorded length may be wrong.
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
    // A HOB shorter than header plus GUID has no complete name to compare. The name follows the
    // 8-byte header.
    if (Hob.Type == EFI_HOB_TYPE_GUID_EXTENSION && Hob.Length >= sizeof(EFI_HOB_GUID_TYPE) &&
        std::memcmp(PointerAt<const std::uint8_t>(Hob.Address) + 8, &Name, 16) == 0) {
      // This is the address of the HOB header; the data begins 24 bytes further on. All matches
      // are returned, in list order.
      Found.push_back(Hob.Address);
    }
  }
  return Found;
}

std::size_t PeiFoundation::HobMemoryFree() const {
  const EFI_HOB_HANDOFF_INFO_TABLE *P = S->Phit();
  // Room for the end-of-list HOB is already taken off, so while the table is intact a HOB fits if
  // its rounded length is no more than this. A fresh 0x1000-byte list reports 4032, and 4008 after
  // a 24-byte HOB. Both fields come from the table, which the module can write.
  return static_cast<std::size_t>(P->EfiFreeMemoryTop - P->EfiFreeMemoryBottom);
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
