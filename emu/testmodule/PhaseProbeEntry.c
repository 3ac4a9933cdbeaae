/*
 * The PhaseProbe firmware module, in C: one PEI phase's messages (PhaseMessages.h) on the channel
 * library. The file handle the module is entered with is the PHASE_* kinds to send.
 */
#include "emu/testmodule/PhaseMessages.h"

#include "progress/QuorvelChannel.h"

uint64_t QUORVEL_EFIAPI _ModuleEntryPoint(const void *FileHandle, const void *PeiServices) {
  (void)PeiServices;
  LogPhase((uint32_t)(uintptr_t)FileHandle);
  return 0;
}
