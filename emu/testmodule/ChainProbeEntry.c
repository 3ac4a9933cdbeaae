/*
 * ChainProbe: a PEIM that installs one PPI named as its own file is (the GUID at the start of the
 * file header its handle points at) and reports one progress code with that GUID as the caller.
 * The same image packaged under several names, each depending on the PPI of another, makes a
 * chain a dispatcher has to follow.
 */
#include <stdint.h>

#define CHAIN_EFIAPI __attribute__((ms_abi))

typedef struct {
  uint64_t Flags;
  const void *Guid;
  const void *Ppi;
} ChainPpiDescriptor;

typedef uint64_t(CHAIN_EFIAPI *ChainInstallPpi)(const void **PeiServices,
                                                const ChainPpiDescriptor *List);
typedef uint64_t(CHAIN_EFIAPI *ChainAllocatePool)(const void **PeiServices, uint64_t Size,
                                                  void **Buffer);
typedef uint64_t(CHAIN_EFIAPI *ChainReportStatusCode)(const void **PeiServices, uint32_t Type,
                                                      uint32_t Value, uint32_t Instance,
                                                      const void *CallerId, const void *Data);

/* Byte offsets of the slots in the services table (after its 24-byte header). */
#define CHAIN_INSTALL_PPI 24
#define CHAIN_ALLOCATE_POOL 128
#define CHAIN_REPORT_STATUS_CODE 152

#define CHAIN_PPI_FLAGS 0x80000010u /* PPI | TERMINATE_LIST */
#define CHAIN_PROGRESS_CODE 0x00000001u
#define CHAIN_PROGRESS_VALUE 0x0303C0DEu

/* A pointer in the image, so it has a fix-up to be rebased with like any other module. */
static const char Tag[] = "ChainProbe";
static const char *const volatile TagAt = Tag;

static const void *Slot(const void **PeiServices, unsigned Offset) {
  return *(const void *const *)((const uint8_t *)*PeiServices + Offset);
}

uint64_t CHAIN_EFIAPI _ModuleEntryPoint(const void *FileHandle, const void **PeiServices) {
  ChainPpiDescriptor *Descriptor = 0;
  if (TagAt[0] != 'C') {
    return 0x8000000000000001ull; /* not based where it runs */
  }
  const uint64_t Allocated = ((ChainAllocatePool)Slot(PeiServices, CHAIN_ALLOCATE_POOL))(
      PeiServices, sizeof *Descriptor, (void **)&Descriptor);
  if (Allocated != 0) {
    return Allocated;
  }
  Descriptor->Flags = CHAIN_PPI_FLAGS;
  Descriptor->Guid = FileHandle; /* the file's name */
  Descriptor->Ppi = FileHandle;
  ((ChainReportStatusCode)Slot(PeiServices, CHAIN_REPORT_STATUS_CODE))(
      PeiServices, CHAIN_PROGRESS_CODE, CHAIN_PROGRESS_VALUE, 0, FileHandle, 0);
  return ((ChainInstallPpi)Slot(PeiServices, CHAIN_INSTALL_PPI))(PeiServices, Descriptor);
}
