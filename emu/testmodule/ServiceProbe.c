/*
 * The ServiceProbe checks (see ServiceProbe.h): every service, each with arguments a PI
 * Foundation must refuse and with ones it must serve, and what it answers in each case.
 */
#include "emu/testmodule/ServiceProbe.h"

#include <stddef.h>

/* Drives a PEI services table with arguments it must refuse and arguments it must serve, and stops
   at the first answer that differs. RunServiceProbe reads the boot mode, runs the Check functions
   in a fixed order and then returns or resets, as its mode asks. CHECK turns a wrong answer into a
   code made from the source line, and RUN hands that code up unchanged. The order matters:
   CheckMemory installs permanent memory, which CheckFile, reached through CheckVolumes, needs to
   register a file for shadowing. That installation succeeds once only, so the probe needs a table
   on which it has not yet been done. */
typedef uint64_t Status;
typedef struct {
  uint8_t Bytes[16];
} ProbeGuid;

/* The top bit marks an error in a 64-bit EFI status: ERR(14) is 0x800000000000000E. */
#define ERR(Code) (0x8000000000000000ull | (Code))
#define S_SUCCESS 0ull
#define S_INVALID_PARAMETER ERR(2)
#define S_OUT_OF_RESOURCES ERR(9)
#define S_NOT_FOUND ERR(14)
#define S_ALREADY_STARTED ERR(20)

#define DESCRIPTOR_PPI 0x10ull
#define DESCRIPTOR_NOTIFY_CALLBACK 0x20ull
#define DESCRIPTOR_TERMINATE_LIST 0x80000000ull

#define HOB_HANDOFF 0x0001
#define HOB_MEMORY_ALLOCATION 0x0002
#define HOB_GUID_EXTENSION 0x0004
#define HOB_MEMORY_POOL 0x0007
#define HOB_UNUSED 0xFFFE
#define HOB_END 0xFFFF

#define FILETYPE_ALL 0x00
#define FILETYPE_PEIM 0x06
#define SECTION_RAW 0x19
#define AUTH_STATUS_NOT_TESTED 0x04

typedef struct Services Services;
/* Services receive the address of the table pointer, not the table itself, so each check keeps P
   for the calls and reads *P for the functions. */
typedef const Services **Ps;
typedef struct CpuIo CpuIo;
typedef struct PciCfg PciCfg;

/* One entry of a PPI list. The list has no count: the entry flagged DESCRIPTOR_TERMINATE_LIST is
   its last, so a list without that flag would be read past its end. */
typedef struct {
  uint64_t Flags;
  const ProbeGuid *Guid;
  void *Ppi;
} PpiDescriptor;

typedef struct NotifyDescriptor NotifyDescriptor;
typedef Status(PROBE_EFIAPI *NotifyEntry)(Ps Table, NotifyDescriptor *Descriptor, void *Ppi);
/* Laid out like PpiDescriptor, with a function in the third place; the flags tell which of the two
   an entry is. */
struct NotifyDescriptor {
  uint64_t Flags;
  const ProbeGuid *Guid;
  NotifyEntry Notify;
};

/* Filled by both FfsGetFileInfo and FfsGetFileInfo2. The shorter call must not touch the last
   field, which CheckFile verifies with a preset value. */
typedef struct {
  ProbeGuid FileName;
  uint8_t FileType;
  uint32_t FileAttributes;
  void *Buffer;
  uint32_t BufferSize;
  uint32_t AuthenticationStatus; /* FfsGetFileInfo2 only */
} FileInfo2;
/* FileType sits at offset 16 and three bytes of padding follow, which puts FileAttributes at 20. */
_Static_assert(offsetof(FileInfo2, FileAttributes) == 20, "file info layout");
_Static_assert(offsetof(FileInfo2, Buffer) == 24, "file info layout");
_Static_assert(offsetof(FileInfo2, AuthenticationStatus) == 36, "file info layout");

typedef struct {
  uint32_t FvAttributes;
  ProbeGuid FvFormat;
  ProbeGuid FvName;
  void *FvStart;
  uint64_t FvSize;
} VolumeInfo;
/* The first three fields take 4 + 16 + 16 = 36 bytes; the pointer is aligned to 40, and two 8-byte
   fields end the structure at 56. */
_Static_assert(offsetof(VolumeInfo, FvStart) == 40 && sizeof(VolumeInfo) == 56, "volume info");

/* Count is in elements, not bytes, and Width selects the element size as well as how the address
   and the buffer advance. */
typedef struct {
  Status(PROBE_EFIAPI *Read)(Ps, const CpuIo *, uint32_t Width, uint64_t Address, uint64_t Count,
                             void *Buffer);
  Status(PROBE_EFIAPI *Write)(Ps, const CpuIo *, uint32_t Width, uint64_t Address, uint64_t Count,
                              void *Buffer);
} CpuIoAccess;
/* The member order is the binary interface: a member added, removed or moved would make the calls
   after it land on the wrong function. */
struct CpuIo {
  CpuIoAccess Mem;
  CpuIoAccess Io;
  uint8_t(PROBE_EFIAPI *IoRead8)(Ps, const CpuIo *, uint64_t);
  uint16_t(PROBE_EFIAPI *IoRead16)(Ps, const CpuIo *, uint64_t);
  uint32_t(PROBE_EFIAPI *IoRead32)(Ps, const CpuIo *, uint64_t);
  uint64_t(PROBE_EFIAPI *IoRead64)(Ps, const CpuIo *, uint64_t);
  void(PROBE_EFIAPI *IoWrite8)(Ps, const CpuIo *, uint64_t, uint8_t);
  void(PROBE_EFIAPI *IoWrite16)(Ps, const CpuIo *, uint64_t, uint16_t);
  void(PROBE_EFIAPI *IoWrite32)(Ps, const CpuIo *, uint64_t, uint32_t);
  void(PROBE_EFIAPI *IoWrite64)(Ps, const CpuIo *, uint64_t, uint64_t);
  uint8_t(PROBE_EFIAPI *MemRead8)(Ps, const CpuIo *, uint64_t);
  uint16_t(PROBE_EFIAPI *MemRead16)(Ps, const CpuIo *, uint64_t);
  uint32_t(PROBE_EFIAPI *MemRead32)(Ps, const CpuIo *, uint64_t);
  uint64_t(PROBE_EFIAPI *MemRead64)(Ps, const CpuIo *, uint64_t);
  void(PROBE_EFIAPI *MemWrite8)(Ps, const CpuIo *, uint64_t, uint8_t);
  void(PROBE_EFIAPI *MemWrite16)(Ps, const CpuIo *, uint64_t, uint16_t);
  void(PROBE_EFIAPI *MemWrite32)(Ps, const CpuIo *, uint64_t, uint32_t);
  void(PROBE_EFIAPI *MemWrite64)(Ps, const CpuIo *, uint64_t, uint64_t);
};

/* Address packs bus, device, function and register into one byte each, from the top down:
   0x001F0004 is bus 0, device 0x1F, function 0, register 4. */
struct PciCfg {
  Status(PROBE_EFIAPI *Read)(Ps, const PciCfg *, uint32_t Width, uint64_t Address, void *Buffer);
  Status(PROBE_EFIAPI *Write)(Ps, const PciCfg *, uint32_t Width, uint64_t Address, void *Buffer);
  Status(PROBE_EFIAPI *Modify)(Ps, const PciCfg *, uint32_t Width, uint64_t Address, void *Set,
                               void *Clear);
  uint16_t Segment;
};

/* The services are found by offset, so this order is fixed. The header takes 24 bytes and 18
   function pointers follow, which puts CpuIoPpi at 24 + 18 * 8 = 168, as asserted below. */
struct Services {
  uint64_t Signature;
  uint32_t Revision, HeaderSize, Crc32, Reserved;
  Status(PROBE_EFIAPI *InstallPpi)(Ps, const PpiDescriptor *);
  Status(PROBE_EFIAPI *ReInstallPpi)(Ps, const PpiDescriptor *, const PpiDescriptor *);
  Status(PROBE_EFIAPI *LocatePpi)(Ps, const ProbeGuid *, uint64_t, PpiDescriptor **, void **);
  Status(PROBE_EFIAPI *NotifyPpi)(Ps, const NotifyDescriptor *);
  Status(PROBE_EFIAPI *GetBootMode)(Ps, uint32_t *);
  Status(PROBE_EFIAPI *SetBootMode)(Ps, uint32_t);
  Status(PROBE_EFIAPI *GetHobList)(Ps, void **);
  Status(PROBE_EFIAPI *CreateHob)(Ps, uint16_t, uint16_t, void **);
  Status(PROBE_EFIAPI *FfsFindNextVolume)(Ps, uint64_t, void **);
  Status(PROBE_EFIAPI *FfsFindNextFile)(Ps, uint8_t, void *, void **);
  Status(PROBE_EFIAPI *FfsFindSectionData)(Ps, uint8_t, void *, void **);
  Status(PROBE_EFIAPI *InstallPeiMemory)(Ps, uint64_t, uint64_t);
  Status(PROBE_EFIAPI *AllocatePages)(Ps, uint32_t, uint64_t, uint64_t *);
  Status(PROBE_EFIAPI *AllocatePool)(Ps, uint64_t, void **);
  void(PROBE_EFIAPI *CopyMem)(void *, void *, uint64_t);
  void(PROBE_EFIAPI *SetMem)(void *, uint64_t, uint8_t);
  Status(PROBE_EFIAPI *ReportStatusCode)(Ps, uint32_t, uint32_t, uint32_t, const ProbeGuid *,
                                         const void *);
  Status(PROBE_EFIAPI *ResetSystem)(Ps);
  const CpuIo *CpuIoPpi;
  const PciCfg *PciCfgPpi;
  /* Takes no table pointer, like the other file and volume information calls; passing one would
     shift the arguments. */
  Status(PROBE_EFIAPI *FfsFindFileByName)(const ProbeGuid *, void *, void **);
  Status(PROBE_EFIAPI *FfsGetFileInfo)(void *, FileInfo2 *);
  Status(PROBE_EFIAPI *FfsGetVolumeInfo)(void *, VolumeInfo *);
  Status(PROBE_EFIAPI *RegisterForShadow)(void *);
  Status(PROBE_EFIAPI *FindSectionData3)(Ps, uint8_t, uint64_t, void *, void **, uint32_t *);
  Status(PROBE_EFIAPI *FfsGetFileInfo2)(void *, FileInfo2 *);
  void(PROBE_EFIAPI *ResetSystem2)(uint32_t, Status, uint64_t, void *);
  Status(PROBE_EFIAPI *FreePages)(Ps, uint64_t, uint64_t);
};
_Static_assert(offsetof(Services, CpuIoPpi) == 168, "services table layout");
_Static_assert(offsetof(Services, FreePages) == 240, "services table layout");

static const ProbeGuid PpiA = {{0x11, 0x7C, 0x2E, 0x90, 0x4A, 0x51, 0x4D, 0x33, 0x9B, 0x0E, 0x21,
                                0x63, 0x75, 0x88, 0x9A, 0xA1}};
static const ProbeGuid PpiB = {{0x22, 0x7C, 0x2E, 0x90, 0x4A, 0x51, 0x4D, 0x33, 0x9B, 0x0E, 0x21,
                                0x63, 0x75, 0x88, 0x9A, 0xB2}};
static const ProbeGuid FileName = {{PROBE_FILE_GUID_BYTES}};
static const ProbeGuid Caller = {{PROBE_CALLER_GUID_BYTES}};
static const ProbeGuid Missing = {{0}};

/* Returns from the enclosing function, so it fits only functions that return Status. The code
   carries the line of the check, so moving a check changes the code it reports. */
#define CHECK(Condition)                                                                           \
  do {                                                                                             \
    if (!(Condition)) {                                                                            \
      return PROBE_FAILURE(__LINE__);                                                              \
    }                                                                                              \
  } while (0)
/* Evaluates Step once and passes any failure on as it is, so the line of the innermost CHECK
   survives up to the module's return value. */
#define RUN(Step)                                                                                  \
  do {                                                                                             \
    const Status Result = (Step);                                                                  \
    if (Result != S_SUCCESS) {                                                                     \
      return Result;                                                                               \
    }                                                                                              \
  } while (0)

/* Byte comparisons without a call the compiler could make of them. */
static int SameBytes(const void *A, const void *B, size_t Length) {
  const volatile uint8_t *X = (const volatile uint8_t *)A;
  const volatile uint8_t *Y = (const volatile uint8_t *)B;
  uint8_t Difference = 0;
  for (size_t I = 0; I < Length; I++) {
    /* Differences are gathered with OR rather than ending the loop: one unequal byte leaves a bit
       set. A Length of zero counts as equal. */
    Difference |= (uint8_t)(X[I] ^ Y[I]);
  }
  return Difference == 0;
}
/* Every HOB starts with a 16-bit type followed by a 16-bit length. */
static uint16_t HobType(const void *Hob) {
  return *(const uint16_t *)Hob;
}
/* The length covers the header too, so adding it to a HOB's address gives the next HOB. */
static uint16_t HobLength(const void *Hob) {
  return ((const uint16_t *)Hob)[1];
}

/* A notify descriptor with the count its callback keeps, found from the descriptor. */
typedef struct {
  /* Must stay the first member: CountNotify casts the descriptor's address back to the whole
     structure. */
  NotifyDescriptor Descriptor;
  uint32_t Calls;
  void *LastPpi;
} CountedNotify;

/* Gets only the descriptor's address from the dispatcher and reaches the counters behind it, so it
   may be registered only with a descriptor inside a CountedNotify. */
static Status PROBE_EFIAPI CountNotify(Ps Table, NotifyDescriptor *Descriptor, void *Ppi) {
  (void)Table;
  CountedNotify *Counted = (CountedNotify *)Descriptor;
  Counted->Calls++;
  Counted->LastPpi = Ppi;
  return S_SUCCESS;
}

/* Takes one PPI through its life: refused installs, install, lookup, then replacement by another
   PPI with a callback waiting. Later steps build on earlier ones, so the order of the calls is
   part of the test. */
static Status CheckPpis(Ps P) {
  const Services *S = *P;
  uint32_t PpiAData = 0xA, PpiBData = 0xB;
  PpiDescriptor A = {DESCRIPTOR_PPI | DESCRIPTOR_TERMINATE_LIST, &PpiA, &PpiAData};
  PpiDescriptor B = {DESCRIPTOR_PPI | DESCRIPTOR_TERMINATE_LIST, &PpiB, &PpiBData};
  /* Lacks the PPI flag but is otherwise valid, so a refusal can only come from the flags. */
  PpiDescriptor NotPpi = {DESCRIPTOR_TERMINATE_LIST, &PpiA, &PpiAData};
  /* Carries the same GUID as A but is not installed. ReInstallPpi must answer not found for it,
     which shows that it looks for the descriptor's address and not for its GUID. */
  PpiDescriptor Never = {DESCRIPTOR_PPI | DESCRIPTOR_TERMINATE_LIST, &PpiA, 0};
  CHECK(S->InstallPpi(P, 0) == S_INVALID_PARAMETER);
  CHECK(S->InstallPpi(P, &NotPpi) == S_INVALID_PARAMETER);
  CHECK(S->InstallPpi(P, &A) == S_SUCCESS);

  PpiDescriptor *Found = 0;
  void *Ppi = 0;
  CHECK(S->LocatePpi(P, &PpiA, 0, &Found, &Ppi) == S_SUCCESS && Found == &A && Ppi == &PpiAData);
  Ppi = 0;
  /* The descriptor result is optional, while the interface result, tested as null below, is
     required. */
  CHECK(S->LocatePpi(P, &PpiA, 0, 0, &Ppi) == S_SUCCESS && Ppi == &PpiAData);
  /* Instances count from 0, and only one descriptor with this GUID is installed, so instance 1
     must be missing. */
  CHECK(S->LocatePpi(P, &PpiA, 1, &Found, &Ppi) == S_NOT_FOUND);
  CHECK(S->LocatePpi(P, &Missing, 0, &Found, &Ppi) == S_NOT_FOUND);
  CHECK(S->LocatePpi(P, 0, 0, &Found, &Ppi) == S_INVALID_PARAMETER);
  CHECK(S->LocatePpi(P, &PpiA, 0, &Found, 0) == S_INVALID_PARAMETER);

  /* A callback for B hears of B when A's descriptor is reinstalled as B. */
  CountedNotify OnB = {
      {DESCRIPTOR_NOTIFY_CALLBACK | DESCRIPTOR_TERMINATE_LIST, &PpiB, CountNotify}, 0, 0};
  NotifyDescriptor NoEntry = {DESCRIPTOR_NOTIFY_CALLBACK | DESCRIPTOR_TERMINATE_LIST, &PpiB, 0};
  CHECK(S->NotifyPpi(P, 0) == S_INVALID_PARAMETER);
  CHECK(S->NotifyPpi(P, &NoEntry) == S_INVALID_PARAMETER);
  /* Registering must not call back yet, as no PPI with B's GUID is installed. */
  CHECK(S->NotifyPpi(P, &OnB.Descriptor) == S_SUCCESS && OnB.Calls == 0);
  CHECK(S->ReInstallPpi(P, 0, &B) == S_INVALID_PARAMETER);
  /* The refused calls must leave A installed: the successful reinstall below still has to find it. */
  CHECK(S->ReInstallPpi(P, &A, &NotPpi) == S_INVALID_PARAMETER);
  CHECK(S->ReInstallPpi(P, &Never, &B) == S_NOT_FOUND);
  CHECK(S->ReInstallPpi(P, &A, &B) == S_SUCCESS);
  /* Exactly one call, with B's interface: the callback runs within ReInstallPpi, before it
     returns. */
  CHECK(OnB.Calls == 1 && OnB.LastPpi == &PpiBData);
  CHECK(S->LocatePpi(P, &PpiA, 0, &Found, &Ppi) == S_NOT_FOUND);
  CHECK(S->LocatePpi(P, &PpiB, 0, &Found, &Ppi) == S_SUCCESS && Found == &B);
  return S_SUCCESS;
}

static Status CheckBootModeAndHobs(Ps P) {
  const Services *S = *P;
  /* All ones marks Mode as not yet written, so a service that returns success without storing a
     mode is caught. */
  uint32_t Mode = 0xFFFFFFFFu, Now = 0;
  CHECK(S->GetBootMode(P, 0) == S_INVALID_PARAMETER);
  CHECK(S->GetBootMode(P, &Mode) == S_SUCCESS && Mode != 0xFFFFFFFFu);
  CHECK(S->SetBootMode(P, 0x11) == S_SUCCESS);
  CHECK(S->GetBootMode(P, &Now) == S_SUCCESS && Now == 0x11);
  /* Puts the platform's mode back, for the rest of the boot and for the comparison with the
     handoff HOB below. */
  CHECK(S->SetBootMode(P, Mode) == S_SUCCESS);

  void *List = 0;
  CHECK(S->GetHobList(P, 0) == S_INVALID_PARAMETER);
  CHECK(S->GetHobList(P, &List) == S_SUCCESS && List != 0 && HobType(List) == HOB_HANDOFF);
  /* The 8-byte HOB header and a 4-byte version come first, so the mode is at byte 12, the fourth
     32-bit word. */
  CHECK(((const uint32_t *)List)[3] == Mode); /* the PHIT's BootMode */

  void *Hob = 0;
  /* Four bytes cannot hold even the 8-byte HOB header. */
  CHECK(S->CreateHob(P, HOB_GUID_EXTENSION, 4, &Hob) == S_INVALID_PARAMETER);
  CHECK(S->CreateHob(P, HOB_GUID_EXTENSION, 32, 0) == S_INVALID_PARAMETER);
  /* Already a multiple of 8, so rounding cannot wrap the 16-bit length; the request must fail for
     want of room. */
  CHECK(S->CreateHob(P, HOB_GUID_EXTENSION, 0xFFF0, &Hob) == S_OUT_OF_RESOURCES);
  CHECK(S->CreateHob(P, HOB_GUID_EXTENSION, 29, &Hob) == S_SUCCESS);
  CHECK(HobType(Hob) == HOB_GUID_EXTENSION && HobLength(Hob) == 32); /* rounded up to 8 */
  CHECK(S->CreateHob(P, 0x8000, 16, &Hob) == S_SUCCESS && HobType(Hob) == 0x8000); /* any type */
  return S_SUCCESS;
}

/* The MEMORY_ALLOCATION HOB describing Base, or null. */
static const uint8_t *AllocationHob(const void *List, uint64_t Base) {
  const uint8_t *At = (const uint8_t *)List;
  /* Ends at the end marker, at a length below the header's 8 bytes, which could otherwise keep the
     walk in place forever, or after 4096 HOBs. */
  for (int Guard = 0; Guard < 4096 && HobType(At) != HOB_END && HobLength(At) >= 8; Guard++) {
    /* The base address follows the 8-byte header and a 16-byte name GUID, hence offset 24. */
    if (HobType(At) == HOB_MEMORY_ALLOCATION && *(const uint64_t *)(At + 24) == Base) {
      return At;
    }
    At += HobLength(At);
  }
  return 0;
}

/* Checks pool, pages, the memory helpers and then the permanent memory. The installation comes
   last because shadowing must first be seen to fail without it. */
static Status CheckMemory(Ps P, const void *FileHandle) {
  const Services *S = *P;
  void *List = 0;
  /* Taken before the allocations; the HOBs they add are expected at the end of this same list. */
  RUN(S->GetHobList(P, &List));

  void *Pool = 0;
  CHECK(S->AllocatePool(P, 100, 0) == S_INVALID_PARAMETER);
  /* A pool block lives in a HOB whose length is 16 bits, so 0x10000 bytes can never fit. */
  CHECK(S->AllocatePool(P, 0x10000, &Pool) == S_OUT_OF_RESOURCES);
  CHECK(S->AllocatePool(P, 100, &Pool) == S_SUCCESS && Pool != 0);
  /* The block follows its HOB header directly, so stepping back 8 bytes reaches it. The length is
     at least 100 + 8 = 108; rounding up to 112 is accepted. */
  CHECK(HobType((uint8_t *)Pool - 8) == HOB_MEMORY_POOL && HobLength((uint8_t *)Pool - 8) >= 108);

  uint64_t Page = 0;
  /* Memory type 4 is boot services data, a type that may be allocated; only the null result is
     wrong here. */
  CHECK(S->AllocatePages(P, 4, 1, 0) == S_INVALID_PARAMETER);
  CHECK(S->AllocatePages(P, 7, 1, &Page) == S_INVALID_PARAMETER); /* conventional memory */
  /* 0x100000 pages of 4 KiB are 4 GiB, more than the memory before installation can supply. */
  CHECK(S->AllocatePages(P, 4, 0x100000, &Page) == S_OUT_OF_RESOURCES);
  CHECK(S->AllocatePages(P, 4, 1, &Page) == S_SUCCESS && Page != 0 && Page % 4096 == 0);
  const uint8_t *Described = AllocationHob(List, Page);
  /* The HOB holds the length at offset 32 and the memory type at 40: one page of 4096 bytes, type
     4 as requested. */
  CHECK(Described != 0 && *(const uint64_t *)(Described + 32) == 4096 &&
        *(const uint32_t *)(Described + 40) == 4);
  S->SetMem((void *)(uintptr_t)Page, 4096, 0x5A);
  /* Reading the last byte shows that the fill reached the end of the page. */
  CHECK(((volatile uint8_t *)(uintptr_t)Page)[4095] == 0x5A);
  CHECK(S->FreePages(P, Page + 1, 1) == S_INVALID_PARAMETER);
  /* Only one page was allocated there, so a range of two matches no allocation. The refusal must
     leave the page allocated for the next call. */
  CHECK(S->FreePages(P, Page, 2) == S_NOT_FOUND);
  /* Freeing keeps the HOB in place and only changes its type, so Described can still be read. */
  CHECK(S->FreePages(P, Page, 1) == S_SUCCESS && HobType(Described) == HOB_UNUSED);
  CHECK(S->FreePages(P, Page, 1) == S_NOT_FOUND);

  /* CopyMem moves overlapping bytes as memmove does; SetMem fills. */
  uint8_t Bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t Moved[8] = {1, 2, 1, 2, 3, 4, 5, 6};
  /* The target starts inside the source. A plain forward byte copy would reread moved bytes and
     give 1 2 1 2 1 2 1 2 instead of Moved. */
  S->CopyMem(Bytes + 2, Bytes, 6);
  CHECK(SameBytes(Bytes, Moved, 8));
  S->SetMem(Bytes, 3, 0xEE);
  /* The byte at index 3 still holds the 2 that CopyMem put there, so the fill stopped after three
     bytes. */
  CHECK(Bytes[0] == 0xEE && Bytes[2] == 0xEE && Bytes[3] == 2);
  S->CopyMem(0, Bytes, 0); /* nothing to copy: nothing read or written */

  /* Shadowing needs permanent memory, which is installed once. */
  CHECK(S->RegisterForShadow((void *)FileHandle) == S_NOT_FOUND);
  /* An empty range is refused and must not count as the installation, or the valid call below
     would find it already done. */
  CHECK(S->InstallPeiMemory(P, 0x100000, 0) == S_INVALID_PARAMETER);
  CHECK(S->InstallPeiMemory(P, 0x100000, 0x1000000) == S_SUCCESS);
  CHECK(S->InstallPeiMemory(P, 0x100000, 0x1000000) == S_ALREADY_STARTED);
  CHECK(S->RegisterForShadow((void *)&Bytes) == S_NOT_FOUND); /* not a file */
  return S_SUCCESS;
}

/* Checks one probe file: its header information, its raw sections in order and its registration
   for shadowing. Needs the permanent memory that CheckMemory installs. */
static Status CheckFile(Ps P, void *Volume, void *File) {
  const Services *S = *P;
  FileInfo2 Info;
  /* A preset value that shows whether a call wrote the field: the first call must leave it, the
     second must set it to 0. */
  Info.AuthenticationStatus = 0xFFFFFFFFu;
  CHECK(S->FfsGetFileInfo(File, 0) == S_INVALID_PARAMETER);
  CHECK(S->FfsGetFileInfo(Volume, &Info) == S_INVALID_PARAMETER); /* not a file handle */
  CHECK(S->FfsGetFileInfo(File, &Info) == S_SUCCESS);
  CHECK(SameBytes(&Info.FileName, &FileName, 16) && Info.FileType == FILETYPE_PEIM);
  CHECK(Info.Buffer == (uint8_t *)File + 24);
  /* The file header stores its size in three bytes at offset 20. The mask drops the fourth byte,
     which is the file's state, and the 24 bytes of header are not part of the content. */
  CHECK(Info.BufferSize == (*(const uint32_t *)((uint8_t *)File + 20) & 0xFFFFFF) - 24);
  CHECK(Info.AuthenticationStatus == 0xFFFFFFFFu); /* FfsGetFileInfo leaves it */
  CHECK(S->FfsGetFileInfo2(File, &Info) == S_SUCCESS && Info.AuthenticationStatus == 0);

  void *Data = 0;
  uint32_t Auth = 0xFFFFFFFFu;
  CHECK(S->FfsFindSectionData(P, SECTION_RAW, File, 0) == S_INVALID_PARAMETER);
  CHECK(S->FfsFindSectionData(P, 0x10, File, &Data) == S_NOT_FOUND); /* no PE32 */
  CHECK(S->FfsFindSectionData(P, SECTION_RAW, File, &Data) == S_SUCCESS);
  /* The compared length leaves out the string literal's terminating zero. */
  CHECK(SameBytes(Data, PROBE_RAW_1, sizeof PROBE_RAW_1 - 1));
  /* Instances count from 0: this is the second raw section, while FfsFindSectionData above returns
     the first. */
  CHECK(S->FindSectionData3(P, SECTION_RAW, 1, File, &Data, &Auth) == S_SUCCESS && Auth == 0);
  CHECK(SameBytes(Data, PROBE_RAW_2, sizeof PROBE_RAW_2 - 1));
  CHECK(S->FindSectionData3(P, SECTION_RAW, 2, File, &Data, &Auth) == S_SUCCESS);
  /* The third section must be found and also report that its authentication was not tested, unlike
     the second, which reports 0. */
  CHECK(SameBytes(Data, PROBE_RAW_3, sizeof PROBE_RAW_3 - 1) && Auth == AUTH_STATUS_NOT_TESTED);
  CHECK(S->FindSectionData3(P, SECTION_RAW, 3, File, &Data, &Auth) == S_NOT_FOUND);
  CHECK(S->FindSectionData3(P, SECTION_RAW, 0, File, &Data, 0) == S_INVALID_PARAMETER);
  CHECK(S->FindSectionData3(P, SECTION_RAW, 0, Volume, &Data, &Auth) == S_INVALID_PARAMETER);

  /* Shadowing is registered once, now that memory is installed. */
  CHECK(S->RegisterForShadow(File) == S_SUCCESS);
  /* A second registration of the same file must be told apart from a first one. */
  CHECK(S->RegisterForShadow(File) == S_ALREADY_STARTED);
  return S_SUCCESS;
}

/* Walks the volumes by instance number and the files of each by handle, and runs CheckFile
   wherever the probe file is found. */
static Status CheckVolumes(Ps P, uint32_t *ProbeFiles) {
  const Services *S = *P;
  void *Volume = 0;
  CHECK(S->FfsFindNextVolume(P, 0, 0) == S_INVALID_PARAMETER);
  uint64_t Instance = 0;
  for (; S->FfsFindNextVolume(P, Instance, &Volume) == S_SUCCESS; Instance++) {
    VolumeInfo Info;
    CHECK(S->FfsGetVolumeInfo(Volume, 0) == S_INVALID_PARAMETER);
    /* Eight bytes into a volume there is no volume header, so the address must be refused as a
       handle. */
    CHECK(S->FfsGetVolumeInfo((uint8_t *)Volume + 8, &Info) == S_INVALID_PARAMETER);
    CHECK(S->FfsGetVolumeInfo(Volume, &Info) == S_SUCCESS && Info.FvStart == Volume);
    /* The volume header has 16 reserved bytes, the 16-byte format GUID and then the 64-bit length
       at offset 32. */
    CHECK(Info.FvSize == *(const uint64_t *)((uint8_t *)Volume + 32));
    CHECK(SameBytes(&Info.FvFormat, (uint8_t *)Volume + 16, 16));

    void *File = 0;
    CHECK(S->FfsFindNextFile(P, FILETYPE_ALL, Volume, 0) == S_INVALID_PARAMETER);
    CHECK(S->FfsFindNextFile(P, FILETYPE_ALL, 0, &File) == S_INVALID_PARAMETER);
    /* Every file, in order (each after the one before); then those of one type. */
    uint8_t *Previous = 0;
    File = 0;
    while (S->FfsFindNextFile(P, FILETYPE_ALL, Volume, &File) == S_SUCCESS) {
      /* Handles are addresses in the volume. Requiring each to lie above the last also ends the
         loop if a service keeps returning the same file. */
      CHECK((uint8_t *)File > Previous);
      Previous = (uint8_t *)File;
    }
    /* A null handle starts the search again from the volume's first file. */
    File = 0;
    while (S->FfsFindNextFile(P, FILETYPE_PEIM, Volume, &File) == S_SUCCESS) {
      /* The type byte follows the 16-byte name and two bytes of checksums in the file header. */
      CHECK(((const uint8_t *)File)[18] == FILETYPE_PEIM);
    }
    void *Named = 0;
    CHECK(S->FfsFindFileByName(0, Volume, &Named) == S_INVALID_PARAMETER);
    CHECK(S->FfsFindFileByName(&Missing, Volume, &Named) == S_NOT_FOUND);
    /* A volume without the probe file is no failure, so the result is tested with an if rather
       than CHECK. */
    if (S->FfsFindFileByName(&FileName, Volume, &Named) == S_SUCCESS) {
      RUN(CheckFile(P, Volume, Named));
      ++*ProbeFiles;
    }
  }
  /* The loop ends on any failure; asking again for the same instance shows that it ended because
     no volume was left. */
  CHECK(S->FfsFindNextVolume(P, Instance, &Volume) == S_NOT_FOUND);
  return S_SUCCESS;
}

static Status CheckStatusCodes(Ps P) {
  const Services *S = *P;
  /* A status code data header alone: its first 16-bit field is its own size, 20, and the size of
     the data after it is 0. */
  const uint8_t Data[20] = {20, 0, 0, 0};
  CHECK(S->ReportStatusCode(P, PROBE_PROGRESS_TYPE, PROBE_PROGRESS_VALUE, 0, &Caller, 0) ==
        S_SUCCESS);
  /* The reverse of the call above: no caller GUID, but an instance and data. Both optional
     pointers are thus seen null and set. */
  CHECK(S->ReportStatusCode(P, PROBE_ERROR_TYPE, PROBE_ERROR_VALUE, 3, 0, Data) == S_SUCCESS);
  return S_SUCCESS;
}

/* Goes through port, memory and PCI configuration access. Host is nonzero when run outside the
   emulator, which leaves out the reads of unmapped memory. */
static Status CheckCpuIo(Ps P, int Host) {
  const Services *S = *P;
  const CpuIo *Io = S->CpuIoPpi;
  CHECK(Io != 0);
  /* A CMOS byte through the port functions, written back as it was. */
  uint8_t Index = PROBE_CMOS_INDEX, Old = 0, Value = 0, Pair[2] = {0, 0};
  /* Port 0x70 selects the CMOS byte that port 0x71 then reads or writes. Width 0 means single
     bytes. */
  CHECK(Io->Io.Write(P, Io, 0, 0x70, 1, &Index) == S_SUCCESS);
  CHECK(Io->Io.Read(P, Io, 0, 0x71, 1, &Old) == S_SUCCESS);
  /* The XOR flips four bits whatever the old value was: 0x00 becomes 0xA5. A write that is lost
     therefore cannot pass the comparison. */
  Io->IoWrite8(P, Io, 0x71, (uint8_t)(Old ^ 0xA5));
  Io->IoWrite8(P, Io, 0x70, PROBE_CMOS_INDEX);
  Value = Io->IoRead8(P, Io, 0x71);
  CHECK(Value == (uint8_t)(Old ^ 0xA5));
  /* Width 4 is the byte-wide FIFO form: the buffer advances but the port does not, so both bytes
     come from 0x71. */
  CHECK(Io->Io.Read(P, Io, 4, 0x71, 2, Pair) == S_SUCCESS); /* FIFO: one port twice */
  CHECK(Pair[0] == Value && Pair[1] == Value);
  Io->IoWrite8(P, Io, 0x70, PROBE_CMOS_INDEX);
  /* Puts the old value back before the refusals are tested, as CMOS keeps its contents across
     boots. */
  CHECK(Io->Io.Write(P, Io, 0, 0x71, 1, &Old) == S_SUCCESS);
  CHECK(Io->Io.Read(P, Io, 12, 0x71, 1, &Value) == S_INVALID_PARAMETER); /* no such width */
  CHECK(Io->Io.Read(P, Io, 0, 0x71, 1, 0) == S_INVALID_PARAMETER);
  /* Width 1 is two bytes, and the second would be port 0x10000, beyond the 16-bit port range. */
  CHECK(Io->Io.Read(P, Io, 1, 0xFFFF, 1, &Pair) == S_INVALID_PARAMETER); /* past the ports */
  CHECK(Io->IoRead16(P, Io, 0xFFFF) == 0xFFFF);                          /* the same, all ones */

  /* Memory, through the table and the functions of one width. */
  uint32_t Word = 0, Put = 0x12345678u;
  uint64_t Wide = 0;
  /* Width 2 is 32 bits. The address of a local variable serves as the memory address, so memory
     must be mapped one to one. */
  CHECK(Io->Mem.Write(P, Io, 2, (uint64_t)(uintptr_t)&Word, 1, &Put) == S_SUCCESS);
  CHECK(Word == 0x12345678u && Io->MemRead32(P, Io, (uint64_t)(uintptr_t)&Word) == Word);
  Io->MemWrite64(P, Io, (uint64_t)(uintptr_t)&Wide, 0x0102030405060708ull);
  /* Little-endian order puts the lowest byte, 0x08, at the first address. */
  CHECK(Wide == 0x0102030405060708ull && Io->MemRead8(P, Io, (uint64_t)(uintptr_t)&Wide) == 8);
  CHECK(Io->Mem.Read(P, Io, 0, 0, 1, &Value) == S_INVALID_PARAMETER);
  if (!Host) { /* only an emulated run has memory it knows to be unmapped */
    CHECK(Io->Mem.Read(P, Io, 2, 0x7F0000000000ull, 1, &Word) == S_INVALID_PARAMETER);
    /* The functions of one width return no status, so all ones stands for the failed read. */
    CHECK(Io->MemRead32(P, Io, 0x7F0000000000ull) == 0xFFFFFFFFu);
  }

  /* PCI configuration without devices. */
  const PciCfg *Pci = S->PciCfgPpi;
  uint32_t Config = 0;
  uint16_t Command = 0x0006;
  uint8_t Set = 0x01, Clear = 0x02;
  CHECK(Pci != 0 && Pci->Segment == 0);
  /* Reading a device that is not there succeeds and gives all ones, as on a real PCI bus. */
  CHECK(Pci->Read(P, Pci, 2, 0x00000000, &Config) == S_SUCCESS && Config == 0xFFFFFFFFu);
  CHECK(Pci->Write(P, Pci, 1, 0x001F0004, &Command) == S_SUCCESS);
  CHECK(Pci->Modify(P, Pci, 0, 0x001F0004, &Set, &Clear) == S_SUCCESS);
  /* Width 4 is past the last PCI configuration width, although the CPU I/O calls take it as a FIFO
     form. */
  CHECK(Pci->Read(P, Pci, 4, 0, &Config) == S_INVALID_PARAMETER);
  CHECK(Pci->Read(P, Pci, 2, 0, 0) == S_INVALID_PARAMETER);
  CHECK(Pci->Modify(P, Pci, 0, 0, &Set, 0) == S_INVALID_PARAMETER);
  return S_SUCCESS;
}

/* Runs the checks in order and ends as the mode asks. Success is returned only after all checks
   pass and no reset is requested. */
uint64_t PROBE_EFIAPI RunServiceProbe(const void *FileHandle, const void *PeiServices) {
  Ps P = (Ps)PeiServices;
  const uintptr_t Handle = (uintptr_t)FileHandle;
  /* The handle doubles as the mode when it is a small number. A real file handle is an address, at
     or above the limit, and selects the plain check. */
  const unsigned Mode = Handle < PROBE_MODE_LIMIT ? (unsigned)Handle : PROBE_CHECK;
  const int Host = (Mode & PROBE_HOST) != 0;
  uint32_t ProbeFiles = 0;
  uint32_t BootMode = 0;
  /* Read before the checks, because it decides below whether the probe ends in a warm reset. */
  RUN((*P)->GetBootMode(P, &BootMode));
  RUN(CheckPpis(P));
  RUN(CheckBootModeAndHobs(P));
  RUN(CheckMemory(P, FileHandle));
  RUN(CheckVolumes(P, &ProbeFiles));
  RUN(CheckStatusCodes(P));
  RUN(CheckCpuIo(P, Host));
  /* As a module that applied a flash update would, it resets warm in that boot mode. */
  switch (BootMode == PROBE_RESET_BOOT_MODE ? PROBE_CHECK_THEN_WARM : Mode & 0x0F) {
  /* The platform's boot mode overrides the requested ending. Reset type 1 is a warm reset. */
  case PROBE_CHECK_THEN_WARM:
    (*P)->ResetSystem2(1, S_SUCCESS, 0, 0);
    return PROBE_FAILURE(__LINE__); /* it does not return */
  /* ResetSystem takes no reset type. Coming back from it counts as a failure, as in the warm case. */
  case PROBE_CHECK_THEN_COLD:
    (*P)->ResetSystem(P);
    return PROBE_FAILURE(__LINE__);
  default:
    return S_SUCCESS;
  }
}
