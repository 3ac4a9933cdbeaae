/*
 * FaultProbe: a PEIM that writes through a null pointer at its entry, as a broken module would:
 * a dispatcher must stop it alone and go on with the others.
 */
#include <stdint.h>

static const uint64_t Zero = 0;
/* A pointer in the image, so it has a fix-up to be rebased with like any other module. */
static const uint64_t *const volatile ZeroAt = &Zero;

uint64_t __attribute__((ms_abi))
_ModuleEntryPoint(const void *FileHandle, const void **PeiServices) {
  (void)PeiServices;
  *(volatile uint64_t *)(uintptr_t)*ZeroAt = (uint64_t)(uintptr_t)FileHandle;
  return 0;
}
