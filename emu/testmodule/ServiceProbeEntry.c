/* The ServiceProbe firmware module's entry point: the checks of ServiceProbe.c. */
#include "emu/testmodule/ServiceProbe.h"

uint64_t PROBE_EFIAPI _ModuleEntryPoint(const void *FileHandle, const void *PeiServices) {
  return RunServiceProbe(FileHandle, PeiServices);
}
