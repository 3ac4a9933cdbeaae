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

// The function slots of EFI_PEI_SERVICES, in table order, then the functions of the two PPIs the
// table points at (CpuIo and PciCfg), which are called and logged like the services.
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
  // EFI_PEI_CPU_IO_PPI, in its layout order.
  CpuIoMemRead,
  CpuIoMemWrite,
  CpuIoIoRead,
  CpuIoIoWrite,
  CpuIoIoRead8,
  CpuIoIoRead16,
  CpuIoIoRead32,
  CpuIoIoRead64,
  CpuIoIoWrite8,
  CpuIoIoWrite16,
  CpuIoIoWrite32,
  CpuIoIoWrite64,
  CpuIoMemRead8,
  CpuIoMemRead16,
  CpuIoMemRead32,
  CpuIoMemRead64,
  CpuIoMemWrite8,
  CpuIoMemWrite16,
  CpuIoMemWrite32,
  CpuIoMemWrite64,
  // EFI_PEI_PCI_CFG2_PPI.
  PciCfgRead,
  PciCfgWrite,
  PciCfgModify,
};
inline constexpr std::size_t kPeiServiceCount = 26; // the table's function slots
inline constexpr std::size_t kCpuIoFunctionCount = 20;
inline constexpr std::size_t kPciCfgFunctionCount = 3;
inline constexpr std::size_t kPeiCallCount =
    kPeiServiceCount + kCpuIoFunctionCount + kPciCfgFunctionCount;

// Widths of the CpuIo and PciCfg accesses (EFI_PEI_CPU_IO_PPI_WIDTH, EFI_PEI_PCI_CFG_PPI_WIDTH).
enum class IoWidth : std::uint8_t {
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  FifoUint8,
  FifoUint16,
  FifoUint32,
  FifoUint64,
  FillUint8,
  FillUint16,
  FillUint32,
  FillUint64,
};

// Reset types of ResetSystem2 (EFI_RESET_TYPE); ResetSystem asks for a cold reset.
inline constexpr UINT32 kResetCold = 0;
inline constexpr UINT32 kResetWarm = 1;
inline constexpr UINT32 kResetShutdown = 2;
inline constexpr UINT32 kResetPlatformSpecific = 3;
const char *ResetTypeName(UINT32 Type); // "cold reset", "warm reset", "shutdown", ...

// Boot modes (EFI_BOOT_MODE) by their names: "full-configuration", "minimal-configuration",
// "no-configuration-changes", "full-configuration-plus-diagnostics", "default-settings",
// "s4-resume", "s5-resume", "manufacturing", "s2-resume", "s3-resume", "flash-update",
// "recovery".
struct BootModeName {
  const char *Name;
  UINT32 Value;
};
std::span<const BootModeName> BootModeNames();
const char *BootModeText(UINT32 Mode); // the name, or "" for a value without one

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
  std::uint8_t ImageSectionType = 0; // that section's type (PE32 or TE), 0 when none
  // Data of its PEI_DEPEX section (at an address the module could read), 0 when it has none.
  std::uint64_t DepexAddress = 0;
  std::size_t DepexSize = 0;
};

// One ReportStatusCode call.
struct StatusCodeRecord {
  UINT32 Type = 0;
  UINT32 Value = 0;
  UINT32 Instance = 0;
  std::optional<EFI_GUID> Caller; // none when the caller passed no CallerId
  bool HasData = false;
};

// What ResetSystem or ResetSystem2 asked for.
struct ResetRequest {
  PeiService Service = PeiService::ResetSystem;
  UINT32 Type = kResetCold;
  EFI_STATUS Status = EFI_SUCCESS; // ResetSystem2's ResetStatus
};

// One PCI configuration access through the PciCfg PPI (there are no devices: reads give all ones).
struct PciConfigAccess {
  bool Write = false;
  IoWidth Width = IoWidth::Uint8;
  std::uint64_t Address = 0; // EFI_PEI_PCI_CFG_ADDRESS: register, function, device, bus, extended
  std::uint64_t Value = 0;   // what was read, or what the module wrote
};

struct MemoryRange {
  std::uint64_t Base = 0;
  std::uint64_t Length = 0;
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

// Which of these FFS volumes (in image order) is the boot firmware volume: the first holding the
// PEI core, else the first holding the volume-top file; none when no volume holds either.
std::optional<std::size_t> BootVolumeOf(std::span<const fv::VolumeInfo *const> Volumes);

// An image's volumes as already read, for AddImage: Volumes' offsets count from Bytes' start;
// FlashAddress is where a board maps that byte (modulo 2^64), for a run in place.
struct ImageVolumes {
  std::span<const std::uint8_t> Bytes;
  std::vector<fv::VolumeInfo> Volumes;
  std::optional<std::uint64_t> FlashAddress;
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
  // AddImage adds every usable FFS volume the reader finds in a flash image and returns how many:
  // the boot firmware volume first (see BootVolumeOf), then the others in image order, as a
  // board's Foundation numbers them. Each added volume also gets an FV HOB.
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
  // Several images at once, numbered as one flash: their volumes in image order, the boot
  // firmware volume of them all first.
  std::size_t AddImages(std::vector<ImageVolumes> Images);
  const std::vector<LoadedVolume> &Volumes() const;
  std::vector<DispatchableFile> DispatchableFiles() const; // volume order, then file order

  // ---- Service logic (logged, subject to fault injection) ----
  // PPIs (FoundationPpi.cpp).
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *PpiList);
  EFI_STATUS ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                          const EFI_PEI_PPI_DESCRIPTOR *NewPpi);
  EFI_STATUS LocatePpi(const EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                       VOID **Ppi);
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
  // HOBs and memory (FoundationMemory.cpp).
  EFI_STATUS GetHobList(VOID **HobList);
  EFI_STATUS CreateHob(UINT16 Type, UINT16 Length, VOID **Hob);
  EFI_STATUS InstallPeiMemory(std::uint64_t Begin, std::uint64_t Length);
  EFI_STATUS AllocatePages(UINT32 MemoryType, UINTN Pages, std::uint64_t *Memory);
  EFI_STATUS FreePages(std::uint64_t Memory, UINTN Pages);
  EFI_STATUS AllocatePool(UINTN Size, VOID **Buffer);
  void CopyMem(VOID *Destination, const VOID *Source, UINTN Length);
  void SetMem(VOID *Buffer, UINTN Size, UINT8 Value);
  // Firmware volumes and files (FoundationVolumes.cpp).
  EFI_STATUS FindNextVolume(UINTN Instance, EFI_PEI_FV_HANDLE *VolumeHandle);
  EFI_STATUS FindNextFile(UINT8 SearchType, EFI_PEI_FV_HANDLE VolumeHandle,
                          EFI_PEI_FILE_HANDLE *FileHandle);
  EFI_STATUS FindSectionData(UINT8 SectionType, EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData);
  EFI_STATUS FindSectionData3(UINT8 SectionType, UINTN SectionInstance,
                              EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData,
                              UINT32 *AuthenticationStatus);
  EFI_STATUS FindFileByName(const EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                            EFI_PEI_FILE_HANDLE *FileHandle);
  // FileInfo points at an EFI_FV_FILE_INFO (40 bytes); GetFileInfo2 fills EFI_FV_FILE_INFO2,
  // the same with the authentication status at 36.
  EFI_STATUS GetFileInfo(EFI_PEI_FILE_HANDLE FileHandle, VOID *FileInfo);
  EFI_STATUS GetFileInfo2(EFI_PEI_FILE_HANDLE FileHandle, VOID *FileInfo);
  EFI_STATUS GetVolumeInfo(EFI_PEI_FV_HANDLE VolumeHandle, VOID *VolumeInfo); // EFI_FV_INFO, 56
  EFI_STATUS RegisterForShadow(EFI_PEI_FILE_HANDLE FileHandle);
  // Status codes, boot mode and reset (FoundationStatus.cpp).
  EFI_STATUS GetBootMode(UINT32 *BootMode);
  EFI_STATUS SetBootMode(UINT32 BootMode);
  EFI_STATUS ReportStatusCode(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID *CallerId,
                              const VOID *Data);
  // Record the request; a native caller gets EFI_SUCCESS back (the host cannot stop it), an
  // emulated one is stopped by its runner.
  EFI_STATUS ResetSystem();
  EFI_STATUS ResetSystem2(UINT32 ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                          const VOID *ResetData);
  // CPU I/O and PCI configuration (FoundationCpuIo.cpp). Ports go to the installed port bus, a
  // byte at a time; memory accesses are at host addresses. A runner that emulates the module
  // checks the memory range against what it maps and passes Reachable = false for one that is
  // not (EFI_INVALID_PARAMETER; an IoRead/MemRead answers all ones).
  EFI_STATUS CpuIoAccess(PeiService Function, UINT32 Width, std::uint64_t Address, UINTN Count,
                         VOID *Buffer, bool Reachable = true); // Mem/Io Read/Write
  std::uint64_t CpuIoRead(PeiService Function, std::uint64_t Address,
                          bool Reachable = true); // IoRead8 ... MemRead64
  void CpuIoWrite(PeiService Function, std::uint64_t Address, std::uint64_t Value,
                  bool Reachable = true); // IoWrite8 ... MemWrite64
  EFI_STATUS PciCfgAccess(PeiService Function, UINT32 Width, std::uint64_t Address, VOID *Buffer,
                          const VOID *ClearBits = nullptr); // Read, Write, Modify(set, clear)
  EFI_STATUS Unsupported(PeiService Service);               // EFI_UNSUPPORTED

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
  // Any function the module can call, table slot or PPI function, read or replaced.
  std::uint64_t Function(PeiService Service) const;
  void SetFunction(PeiService Service, std::uint64_t Value);
  std::uint64_t CpuIoPpi() const;  // what the table's CpuIo slot points at
  std::uint64_t PciCfgPpi() const; // and PciCfg
  std::vector<MemoryBlock> MemoryBlocks() const;

  // ---- HOB list inspection ----
  EFI_HOB_HANDOFF_INFO_TABLE *Phit() const;
  std::vector<HobView> Hobs() const; // PHIT first, END last
  // GUID-extension HOBs with this name, in list order (addresses of their headers).
  std::vector<std::uint64_t> FindGuidHobs(const EFI_GUID &Name) const;
  std::size_t HobMemoryFree() const;
  UINT32 BootMode() const;                      // the PHIT's
  std::optional<MemoryRange> PeiMemory() const; // what InstallPeiMemory recorded

  // ---- Status codes, resets and PCI configuration accesses, in call order ----
  const std::vector<StatusCodeRecord> &StatusCodes() const;
  // Whether a PPI of this GUID is installed (an inspection: neither logged nor faulted).
  bool PpiInstalled(const EFI_GUID &Guid) const;
  const std::optional<ResetRequest> &Reset() const;
  const std::vector<PciConfigAccess> &PciConfigAccesses() const;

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
  EFI_STATUS ServeFileInfo(PeiService Service, EFI_PEI_FILE_HANDLE FileHandle, VOID *FileInfo);

  struct State;
  std::unique_ptr<State> S;
};

} // namespace quorvel::sim
