// PI structures the module exchanges with the PEI Foundation: the services table, PPI and notify
// descriptors, and the HOB headers. Layouts follow the UEFI PI specification; the static_asserts
// pin the offsets the Foundation and the module must agree on.
#pragma once

#include "base/Base.h"

// Declared ahead because the service types below name these structures in their parameters, while
// the structures hold members of those types.
struct EFI_PEI_SERVICES;
struct EFI_PEI_PPI_DESCRIPTOR;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

typedef VOID *EFI_PEI_FV_HANDLE;   // address of a volume's header
typedef VOID *EFI_PEI_FILE_HANDLE; // address of a file's EFI_FFS_FILE_HEADER

// EFIAPI must stay on these types: calls cross between separately built binaries, so both sides
// need the UEFI calling convention whatever the compiler's default is.
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                                const EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                               const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(const EFI_PEI_SERVICES **PeiServices,
                                                 VOID **HobList);
// Length is the size of the whole HOB, header included, and being 16 bits wide it cannot exceed
// 65535.
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(const EFI_PEI_SERVICES **PeiServices, UINT16 Type,
                                               UINT16 Length, VOID **Hob);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(const EFI_PEI_SERVICES **PeiServices,
                                                          UINTN Instance,
                                                          EFI_PEI_FV_HANDLE *VolumeHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA2)(const EFI_PEI_SERVICES **PeiServices,
                                                           UINT8 SectionType,
                                                           EFI_PEI_FILE_HANDLE FileHandle,
                                                           VOID **SectionData);
// Takes no PeiServices, unlike the other services called through this table. Adding one for
// symmetry would shift every argument by one place.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_BY_NAME)(const EFI_GUID *FileName,
                                                     EFI_PEI_FV_HANDLE VolumeHandle,
                                                     EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(const EFI_PEI_SERVICES **PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                                        VOID *Ppi);
// The file handle comes first here and PeiServices second, the reverse of the service calls above.
typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT)(EFI_PEI_FILE_HANDLE FileHandle,
                                                 const EFI_PEI_SERVICES **PeiServices);
// Slots the module never calls; a Foundation fills them with something that answers UNSUPPORTED.
typedef EFI_STATUS(EFIAPI *EFI_PEI_UNUSED_SERVICE)();

// 8 + 4 * 4 = 24 bytes, a multiple of 8, so the first service pointer follows without padding.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

// Stored little-endian, so the low byte 0x50, 'P', comes first in memory and the text reads
// forwards.
constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ull; // "PEI SERV"

// The position of a slot is its identity: the Foundation fills the table and callers index it by
// offset. Slots that are not called must therefore stay, in this order, to hold the later ones in
// place.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_UNUSED_SERVICE ReInstallPpi;
  EFI_PEI_UNUSED_SERVICE LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_UNUSED_SERVICE GetBootMode;
  EFI_PEI_UNUSED_SERVICE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_UNUSED_SERVICE FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
  EFI_PEI_UNUSED_SERVICE InstallPeiMemory;
  EFI_PEI_UNUSED_SERVICE AllocatePages;
  EFI_PEI_UNUSED_SERVICE AllocatePool;
  EFI_PEI_UNUSED_SERVICE CopyMem;
  EFI_PEI_UNUSED_SERVICE SetMem;
  EFI_PEI_UNUSED_SERVICE ReportStatusCode;
  EFI_PEI_UNUSED_SERVICE ResetSystem;
  // Two data pointers among the functions, at offsets 168 and 176; they put FfsFindFileByName at
  // 184.
  VOID *CpuIo;
  VOID *PciCfg;
  EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByName;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo;
  EFI_PEI_UNUSED_SERVICE FfsGetVolumeInfo;
  EFI_PEI_UNUSED_SERVICE RegisterForShadow;
  EFI_PEI_UNUSED_SERVICE FindSectionData3;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo2;
  EFI_PEI_UNUSED_SERVICE ResetSystem2;
  EFI_PEI_UNUSED_SERVICE FreePages;
};
// After the 24-byte header each slot takes 8 bytes: GetHobList is the seventh, so 24 + 6 * 8 = 72.
// A slot added or dropped before a pinned one breaks the build; two unpinned slots swapped between
// pinned ones would not.
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24);
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 48);
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 72);
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 80);
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindNextVolume) == 88);
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindSectionData) == 104);
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindFileByName) == 184);
static_assert(offsetof(EFI_PEI_SERVICES, FreePages) == 240);
// 24 bytes of header and 28 pointers of 8 bytes: 24 + 224 = 248.
static_assert(sizeof(EFI_PEI_SERVICES) == 248);

constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
// Marks the last descriptor of an array. The lists are passed without a count, so this flag is
// what stops the Foundation from reading past the end. The literal is unsigned, so widening it to
// 64 bits leaves the upper half zero.
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID *Guid;
  VOID *Ppi;
};
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24);

// Same shape as the PPI descriptor, but the last member is a function to call instead of an
// interface pointer; the bits in Flags tell the two kinds apart.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 24);

// Boot mode values are 32 bits wide, like the BootMode member of the handoff HOB below.
constexpr UINT32 BOOT_WITH_FULL_CONFIGURATION = 0x00;
constexpr UINT32 BOOT_IN_RECOVERY_MODE = 0x20;

constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
constexpr UINT16 EFI_HOB_TYPE_FV = 0x0005;
constexpr UINT16 EFI_HOB_TYPE_CPU = 0x0006;
constexpr UINT16 EFI_HOB_TYPE_MEMORY_POOL = 0x0007;
constexpr UINT16 EFI_HOB_TYPE_FV2 = 0x0009;
constexpr UINT16 EFI_HOB_TYPE_UNUSED = 0xFFFE;
// Ends a walk of the HOB list, so it has to be tested before stepping on by HobLength.
constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

// HobLength counts this header too, so the next HOB lies at this one's address plus HobLength. A
// walk that met a length of 0 would never advance.
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

// The 8-byte header and the 16-byte GUID put the data at offset 24; a HOB with HobLength 32 thus
// carries 8 bytes of it.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // data follows from offset 24
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

// The members fall on their natural alignment: 8 for the header, two 32-bit values up to 16, then
// five 64-bit values up to 56. BootMode is therefore at offset 12.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  UINT64 EfiMemoryTop;
  UINT64 EfiMemoryBottom;
  UINT64 EfiFreeMemoryTop;
  UINT64 EfiFreeMemoryBottom;
  UINT64 EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);

// One byte wide, to match the SectionType parameter of FfsFindSectionData.
constexpr UINT8 EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
