/*
 * The TrailProbe firmware module, in C: plays a platform's PEI core and dispatcher on the channel
 * library. The file handle the module is entered with is taken as the boot's number, so several
 * entries on one CMOS build the trail as several boots would.
 */
#include "emu/testmodule/TrailMessages.h"

#include "progress/QuorvelChannel.h"

uint64_t QUORVEL_EFIAPI _ModuleEntryPoint(const void *FileHandle, const void *PeiServices) {
  (void)PeiServices;
  LogTrailBoot((uint64_t)(uintptr_t)FileHandle);
  return 0;
}
