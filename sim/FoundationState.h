// What the simulated Foundation's service files share: its memory blocks, the helpers that read
// and write module memory, and the Foundation's state. Private to sim/.
#pragma once

#include "sim/PeiFoundation.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace quorvel::sim::foundation {

inline constexpr std::size_t kPageSize = 0x1000;
inline constexpr UINT32 kPeiServicesRevision = (1u << 16) | 80u;
inline constexpr UINT32 kPhitVersion = 0x0009;
// A descriptor list longer than this without its TERMINATE_LIST entry is taken as unterminated.
inline constexpr std::size_t kMaxDescriptorList = 256;

// The services block: the table, the cell the services pointer points at, the recovery-mode
// PPI descriptor, the pointer below the IDT base, and the IDT itself in the second page.
inline constexpr std::size_t kServicesBlockSize = 2 * kPageSize;
inline constexpr std::size_t kTableOffset = 0x000;
inline constexpr std::size_t kServicesCellOffset = 0x100;
inline constexpr std::size_t kRecoveryPpiOffset = 0x200;
inline constexpr std::size_t kRecoveryPpiGuidOffset = 0x220;
inline constexpr std::size_t kCpuIoPpiOffset = 0x300;  // 20 function pointers
inline constexpr std::size_t kPciCfgPpiOffset = 0x400; // Read, Write, Modify, Segment
inline constexpr std::size_t kIdtOffset = kPageSize;
inline constexpr std::size_t kIdtSlotOffset = kIdtOffset - 8;

// Statuses the module's base headers do not name.
inline constexpr EFI_STATUS kAlreadyStarted = EncodeError(20);
inline constexpr EFI_STATUS kNotAvailableYet = EncodeError(28);

inline std::uint64_t AddressOf(const void *Pointer) {
  return reinterpret_cast<std::uintptr_t>(Pointer);
}
template <typename T> T *PointerAt(std::uint64_t Address) {
  return reinterpret_cast<T *>(static_cast<std::uintptr_t>(Address));
}
inline std::size_t RoundUpToPages(std::size_t Size) {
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
inline bool SameGuidAt(const EFI_GUID *A, const EFI_GUID *B) {
  return std::memcmp(A, B, sizeof(EFI_GUID)) == 0;
}

inline std::uint32_t Crc32(const std::uint8_t *Data, std::size_t Length) {
  std::uint32_t Crc = 0xFFFFFFFFu;
  for (std::size_t I = 0; I < Length; I++) {
    Crc ^= Data[I];
    for (int Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
    }
  }
  return ~Crc;
}

// A page-aligned, page-sized block of Foundation memory.
struct Block {
  struct Free {
    void operator()(std::uint8_t *P) const { std::free(P); }
  };
  std::unique_ptr<std::uint8_t, Free> Bytes;
  std::size_t Size = 0;
  std::string Name;

  Block(std::size_t Wanted, std::uint8_t Fill, std::string BlockName)
      : Size(RoundUpToPages(Wanted == 0 ? 1 : Wanted)), Name(std::move(BlockName)) {
    Bytes.reset(static_cast<std::uint8_t *>(std::aligned_alloc(kPageSize, Size)));
    if (!Bytes) {
      throw std::bad_alloc();
    }
    std::memset(Bytes.get(), Fill, Size);
  }
  std::uint8_t *Data() const { return Bytes.get(); }
  std::uint64_t Address() const { return AddressOf(Bytes.get()); }
};

} // namespace quorvel::sim::foundation

namespace quorvel::sim {

using namespace foundation;

struct PeiFoundation::State {
  struct Fault {
    PeiService Service;
    std::size_t Remaining;
    EFI_STATUS Status;
  };

  FoundationOptions Options;
  Block Services;
  Block HobMemory;
  std::vector<Block> VolumeBlocks;
  std::vector<LoadedVolume> Volumes;
  // Each volume's index by its address (its handle): a file lookup finds its volume in constant
  // time, so a boot over many volumes costs in proportion to them.
  std::unordered_map<std::uint64_t, std::size_t> VolumeByAddress;
  std::vector<const EFI_PEI_PPI_DESCRIPTOR *> Ppis;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> Notifies;
  std::vector<ServiceCall> Calls;
  std::vector<NotifyRecord> Notifications;
  std::vector<Fault> Faults;
  NotifyInvoker Invoker;
  const char *Last = "";
  std::vector<StatusCodeRecord> StatusCodes;
  std::optional<ResetRequest> Reset;
  std::vector<PciConfigAccess> PciAccesses;
  std::optional<MemoryRange> PeiMemory;
  std::vector<std::uint64_t> Shadowed; // files registered for shadowing

  explicit State(const FoundationOptions &Given)
      : Options(Given), Services(kServicesBlockSize, 0, "services"),
        HobMemory(Given.HobMemorySize, Given.HobMemoryFill, "hob-list") {}

  EFI_PEI_SERVICES *Table() const {
    return reinterpret_cast<EFI_PEI_SERVICES *>(Services.Data() + kTableOffset);
  }
  EFI_HOB_HANDOFF_INFO_TABLE *Phit() const {
    return reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(HobMemory.Data());
  }

  void RefreshCrc() {
    EFI_PEI_SERVICES *T = Table();
    T->Hdr.CRC32 = 0;
    T->Hdr.CRC32 = Crc32(reinterpret_cast<const std::uint8_t *>(T), T->Hdr.HeaderSize);
  }

  // Starts a logged call; the index stays valid while nested calls append theirs.
  std::size_t Begin(PeiService Service, std::array<std::uint64_t, 4> Arguments) {
    Last = PeiServiceName(Service);
    ServiceCall Call;
    Call.Service = Service;
    Call.Arguments = Arguments;
    for (auto It = Faults.begin(); It != Faults.end();) {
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
    return Calls.size() - 1;
  }
  bool Injected(std::size_t Index) const { return Calls[Index].Injected; }
  EFI_STATUS Finish(std::size_t Index, EFI_STATUS Status, std::uint64_t Output = 0) {
    Calls[Index].Status = Status;
    Calls[Index].Output = Output;
    return Status;
  }

  // Appends a HOB before the end-of-list HOB and moves that one up; null when it does not fit.
  void *AppendHob(UINT16 Type, std::size_t Length) {
    EFI_HOB_HANDOFF_INFO_TABLE *P = Phit();
    const std::size_t Rounded = (Length + 7) & ~std::size_t{7};
    if (Rounded > 0xFFF8) {
      return nullptr;
    }
    const std::uint64_t At = P->EfiEndOfHobList;
    const std::uint64_t NewEnd = At + Rounded;
    // The table lies in memory the module may write: a pointer it moved out of HOB memory makes
    // the list full rather than sends this write elsewhere.
    const std::uint64_t Bottom = HobMemory.Address(), Top = Bottom + HobMemory.Size;
    if (At < Bottom || At > Top || NewEnd + sizeof(EFI_HOB_GENERIC_HEADER) > Top ||
        NewEnd + sizeof(EFI_HOB_GENERIC_HEADER) > P->EfiFreeMemoryTop) {
      return nullptr;
    }
    StoreTo(PointerAt<void>(At), EFI_HOB_GENERIC_HEADER{Type, static_cast<UINT16>(Rounded), 0});
    StoreTo(PointerAt<void>(NewEnd), EFI_HOB_GENERIC_HEADER{EFI_HOB_TYPE_END_OF_HOB_LIST,
                                                            sizeof(EFI_HOB_GENERIC_HEADER), 0});
    void *Header = PointerAt<void>(At);
    P->EfiEndOfHobList = NewEnd;
    P->EfiFreeMemoryBottom = NewEnd + sizeof(EFI_HOB_GENERIC_HEADER);
    return Header;
  }

  const LoadedVolume *VolumeAt(std::uint64_t Address) const {
    const auto Found = VolumeByAddress.find(Address);
    return Found == VolumeByAddress.end() ? nullptr : &Volumes[Found->second];
  }

  // The file a handle this Foundation gave out names, with its volume; null for any other value.
  struct FileAt {
    const LoadedVolume *Volume = nullptr;
    const fv::FileInfo *File = nullptr;
  };
  FileAt FileOf(std::uint64_t Address) const {
    for (const LoadedVolume &Volume : Volumes) {
      if (Address < Volume.Address || Address - Volume.Address >= Volume.Size) {
        continue;
      }
      for (const fv::FileInfo &File : Volume.Info.Files) {
        if (Volume.Address + File.Offset == Address) {
          return {&Volume, &File};
        }
      }
      return {};
    }
    return {};
  }

  EFI_STATUS Invoke(const EFI_PEI_NOTIFY_DESCRIPTOR *Notify, const EFI_PEI_PPI_DESCRIPTOR *Ppi) {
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
    Notifications.push_back(Record);
    return Record.Status;
  }
};

} // namespace quorvel::sim
