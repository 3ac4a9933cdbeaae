// Calls a function that nothing defines: the firmware link must fail on it.
#include "base/Base.h"

EFI_STATUS NothingDefinesThis();

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(VOID *, const VOID *) {
  return NothingDefinesThis();
}
