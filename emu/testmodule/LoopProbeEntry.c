/*
 * LoopProbe: a PEIM that never returns from its entry, as a module waiting for hardware that never
 * answers would: a dispatcher must stop it at its instruction budget and go on with the others.
 */
#include <stdint.h>

/* A pointer in the image, so it has a fix-up to be rebased with like any other module. */
static const char Tag[] = "LoopProbe";
static const char *const volatile TagAt = Tag;

uint64_t __attribute__((ms_abi))
_ModuleEntryPoint(const void *FileHandle, const void **PeiServices) {
  (void)FileHandle;
  (void)PeiServices;
  for (;;) {
    /* A long block, so the budget is reached in few of them. */
    __asm__ volatile(".rept 250\n\tnop\n\t.endr" ::: "memory");
    if (TagAt[0] == 0) {
      return 0;
    }
  }
}
