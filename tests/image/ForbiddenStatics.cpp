// Module-style code that breaks the run-in-place rules on purpose: writable globals and a static
// object with a run-time constructor. The image tests check that the gate rejects what it builds.
#include "base/Base.h"

namespace {
struct Counter {
  Counter();
  UINT64 Value;
};
} // namespace

UINT64 TimesEntered; // zero-initialised, writable
UINT64 Seed = 7;     // initialised, writable
// A volatile read the compiler cannot work out at build time, so the constructor runs at start-up.
Counter::Counter() : Value(*static_cast<volatile UINT64 *>(&TimesEntered) + 1) {}
Counter Started; // constructed at run time

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(VOID *, const VOID *) {
  TimesEntered++;
  return Started.Value + Seed;
}
