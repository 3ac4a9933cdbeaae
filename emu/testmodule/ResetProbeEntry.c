/*
 * ResetProbe: a PEIM that asks for a warm reset through ResetSystem2 at its entry, as a module
 * that has changed what the next boot must see would: a dispatcher must end the boot there.
 */
#include <stdint.h>

#define RESET_EFIAPI __attribute__((ms_abi))

typedef void(RESET_EFIAPI *ResetResetSystem2)(uint32_t ResetType, uint64_t ResetStatus,
                                              uint64_t DataSize, void *ResetData);

/* Byte offset of ResetSystem2 in the services table (after its 24-byte header). */
#define RESET_RESET_SYSTEM2 232
#define RESET_WARM 1u

/* A pointer in the image, so it has a fix-up to be rebased with like any other module. */
static const char Tag[] = "ResetProbe";
static const char *const volatile TagAt = Tag;

uint64_t RESET_EFIAPI _ModuleEntryPoint(const void *FileHandle, const void **PeiServices) {
  (void)FileHandle;
  if (TagAt[0] != 'R') {
    return 0x8000000000000001ull; /* not based where it runs */
  }
  const void *Slot = *(const void *const *)((const uint8_t *)*PeiServices + RESET_RESET_SYSTEM2);
  ((ResetResetSystem2)Slot)(RESET_WARM, 0, 0, 0);
  return 0x8000000000000015ull; /* the reset returned: Aborted */
}
