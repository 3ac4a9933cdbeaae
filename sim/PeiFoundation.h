// The simulated PEI Foundation: the services table, the HOB list, the PPI database with notify
// dispatch and the firmware volumes the module is run against on the host.
//
// Everything the module can see (the services table, the pointer cell below the IDT base, the
// HOB list, the volume copies, the recovery-mode PPI descriptor) lives in page-aligned, page-sized
// blocks this object allocates; MemoryBlocks() lists them so a CPU emulator can map them at the
// same addresses.
//
// How a service is reached is kept apart from what it does. The table slots hold EFIAPI host
// thunks that forward to the active Foundation's service methods (InstallPpi, NotifyPpi,
// GetHobList, CreateHob, FindNextVolume, FindSectionData, FindFileByName, Unsupported). A runner
// that executes code elsewhere may put its own stub addresses into the slots (ServiceSlots(),
// SetSlot) and call the same methods from its stubs. Every service method dereferences the
// pointers it is handed (descriptor lists, GUIDs, out-parameters) as host addresses, so such a
// runner maps its memory at identical addresses. Service methods keep the call log and obey fault
// injection; the inspection methods (Hobs(), Volumes(), ...) do neither.
//
// Notify callbacks are called through a replaceable invoker (default: a native EFIAPI call).
// Single-threaded, like the PEI phase it stands in for.
#pragma once

#include "fv/FvReader.h"
#include "pei/PiPei.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::sim {

// The function slots of EFI_PEI_SERVICES, in table order (CpuIo and PciCfg hold PPI pointers,
// not functions, and are left null).
enum class PeiService : std::uint8_t {
  InstallPpi,
  ReInstallPpi,
  LocatePpi,
  NotifyPpi,
  GetBootMode,
  SetBootMode,
  GetHobList,
  CreateHob,
  FfsFindNextVolume,
  FfsFindNextFile,
  FfsFindSectionData,
  InstallPeiMemory,
  AllocatePages,
  AllocatePool,
  CopyMem,
  SetMem,
  ReportStatusCode,
  ResetSystem,
  FfsFindFileByName,
  FfsGetFileInfo,
  FfsGetVolumeInfo,
  RegisterForShadow,
  FindSectionData3,
  FfsGetFileInfo2,
  ResetSystem2,
  FreePages,
};
inline constexpr std::size_t kPeiServiceCount = 26;

const char *PeiServiceName(PeiService Service); // the slot's PI name, e.g. "CreateHob"

struct ServiceSlot {
  PeiService Service;
  const char *Name;
  std::size_t Offset; // byte offset of the slot in EFI_PEI_SERVICES
};
// All function slots, in table order.
std::span<const ServiceSlot> ServiceSlots();

struct MemoryBlock {
  std::uint64_t Address = 0; // page-aligned
  std::size_t Size = 0;      // a whole number of pages
  std::string Name;          // "services", "hob-list", "volume 0", ...
};

struct ServiceCall {
  PeiService Service{};
  std::array<std::uint64_t, 4> Arguments{}; // the service's arguments after PeiServices
  std::uint64_t Output = 0; // what was stored through the out-parameter (0 when nothing)
  EFI_STATUS Status = EFI_SUCCESS;
  bool Injected = false; // the status came from fault injection
};

struct NotifyCall {
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify = nullptr;
  const EFI_PEI_SERVICES **PeiServices = nullptr;
  EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor = nullptr;
  VOID *Ppi = nullptr;
};
using NotifyInvoker = std::function<EFI_STATUS(const NotifyCall &)>;

// One callback the Foundation called, with the status the callback returned.
struct NotifyRecord {
  const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor = nullptr;
  EFI_GUID Guid{};
  EFI_STATUS Status = EFI_SUCCESS;
};

struct LoadedVolume {
  std::uint64_t Address = 0; // the volume handle: a host address, or its flash address
  std::size_t Size = 0;      // FvLength
  fv::VolumeInfo Info;       // offsets relative to Address
};

// A file the PEI dispatcher would run: PEI_CORE, PEIM or COMBINED_PEIM_DRIVER.
struct DispatchableFile {
  std::size_t Volume = 0; // enumeration instance of its volume
  EFI_GUID Name{};
  std::uint8_t Type = 0;
  std::string UiName;             // from its USER_INTERFACE section, empty when it has none
  std::uint64_t FileAddress = 0;  // the file handle
  std::uint64_t ImageAddress = 0; // data of its first PE32 (or else TE) section, 0 when none
  std::size_t ImageSize = 0;
};

struct HobView {
  std::uint64_t Address = 0;
  std::uint16_t Type = 0;
  std::uint16_t Length = 0;
};

struct FoundationOptions {
  UINT32 BootMode = BOOT_WITH_FULL_CONFIGURATION;
  std::size_t HobMemorySize = 0x10000; // rounded up to whole pages; PHIT and END included
  std::uint8_t HobMemoryFill = 0x00;   // what unused HOB memory (and so a new HOB's body) holds
  std::uint16_t IdtLimit = 0x0FFF;
};

class PeiFoundation {
public:
  explicit PeiFoundation(const FoundationOptions &Options = {});
  ~PeiFoundation();
  PeiFoundation(const PeiFoundation &) = delete;
  PeiFoundation &operator=(const PeiFoundation &) = delete;

  // The thunks and the host IDT register serve the active Foundation. The constructor activates
  // the new object; the destructor clears both if it is still the active one.
  void Activate();
  static PeiFoundation *Active();

  // Volumes are copied into Foundation memory, or used where a board maps them. AddVolume takes
  // one volume at the start of Bytes and rejects an unusable header (false, reason in Error);
  // AddImage adds every usable FFS volume the reader finds in a flash image, in image order, and
  // returns how many. Each added volume also gets an FV HOB.
  bool AddVolume(std::span<const std::uint8_t> Bytes, fv::Problem *Error = nullptr);
  std::size_t AddImage(std::span<const std::uint8_t> Image);
  // The same with the volumes already read from Image (their offsets counting from Image's start;
  // decompressed contents are shared, not copied). With FlashAddress (that of Image's first byte,
  // modulo 2^64) the volumes are not copied: their handles, file handles and section data are the
  // flash addresses a board's Foundation gives, and whoever runs the module maps the image there.
  // Without it one copy holds the span from the first volume to the end of the last, and the
  // handles are its host addresses.
  std::size_t AddImage(std::span<const std::uint8_t> Image, std::vector<fv::VolumeInfo> Volumes,
                       std::optional<std::uint64_t> FlashAddress = std::nullopt);
  const std::vector<LoadedVolume> &Volumes() const;
  std::vector<DispatchableFile> DispatchableFiles() const; // volume order, then file order

  // ---- Service logic (logged, subject to fault injection) ----
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *PpiList);
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
  EFI_STATUS GetHobList(VOID **HobList);
  EFI_STATUS CreateHob(UINT16 Type, UINT16 Length, VOID **Hob);
  EFI_STATUS FindNextVolume(UINTN Instance, EFI_PEI_FV_HANDLE *VolumeHandle);
  EFI_STATUS FindSectionData(UINT8 SectionType, EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData);
  EFI_STATUS FindFileByName(const EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                            EFI_PEI_FILE_HANDLE *FileHandle);
  EFI_STATUS Unsupported(PeiService Service); // every other slot: EFI_UNSUPPORTED

  // Installs the boot-in-recovery-mode PPI (a descriptor in Foundation memory) through
  // InstallPpi, which calls every callback registered for it.
  EFI_STATUS InstallRecoveryModePpi();

  // ---- Where the module finds things ----
  const EFI_PEI_SERVICES **PeiServices() const; // what the entry point and callbacks receive
  EFI_PEI_SERVICES *Table() const;
  std::uint64_t IdtBase() const; // the services pointer is the 8 bytes at IdtBase() - 8
  std::uint16_t IdtLimit() const;
  // Replaces one slot (by byte offset) and refreshes the table's CRC32.
  void SetSlot(std::size_t Offset, std::uint64_t Value);
  std::vector<MemoryBlock> MemoryBlocks() const;

  // ---- HOB list inspection ----
  EFI_HOB_HANDOFF_INFO_TABLE *Phit() const;
  std::vector<HobView> Hobs() const; // PHIT first, END last
  // GUID-extension HOBs with this name, in list order (addresses of their headers).
  std::vector<std::uint64_t> FindGuidHobs(const EFI_GUID &Name) const;
  std::size_t HobMemoryFree() const;

  // ---- Calls, notifications and faults ----
  const std::vector<ServiceCall> &Calls() const;
  std::size_t CallCount(PeiService Service) const;
  const char *LastService() const; // name of the last service called, "" before any
  void ClearCallLog();
  const std::vector<NotifyRecord> &Notifications() const;

  // The Nth call (1 = the next one) of Service from now on fails with Status, doing nothing and
  // storing nothing. Several rules may be pending; each fires once.
  void InjectFault(PeiService Service, std::size_t Nth, EFI_STATUS Status);
  void ClearFaults();

  // An empty invoker restores the native call.
  void SetNotifyInvoker(NotifyInvoker Invoker);

private:
  struct State;
  std::unique_ptr<State> S;
};

} // namespace quorvel::sim
