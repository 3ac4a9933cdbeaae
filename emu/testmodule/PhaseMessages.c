/* The PhaseProbe module's messages: see PhaseMessages.h. Freestanding C. */
#include "emu/testmodule/PhaseMessages.h"

#include "progress/QuorvelChannel.h"

/* Sends a repeatable stream of debug messages through the channel library's variadic entry.
   LogPhase sends the core's marker, then calls LogModule once per index; names, GUIDs, addresses
   and statuses are all computed from that index, so equal Kinds give equal messages. LogModule
   tests the Kinds bits group by group, which keeps the groups interleaved in one order whichever
   are selected. No state is kept between calls. */
typedef struct {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} PHASE_GUID;

static const PHASE_GUID PeiCoreGuid = {
    0x52C05B14, 0x0B98, 0x496C, {0xBC, 0x3B, 0x04, 0xB5, 0x02, 0x11, 0xD6, 0x80}};

static const char *const Names[8] = {"PlatformInit", "MemoryInit", "CpuInit",  "SmbusInit",
                                     "PchInit",      "SaInit",     "Recovery", "Variable"};

#define EFI_SUCCESS_CODE 0ull
#define EFI_NOT_FOUND_CODE 0x800000000000000Eull
#define EFI_UNSUPPORTED_CODE 0x8000000000000003ull

static void LogModule(uint32_t Kinds, uint32_t Index) {
  /* Names repeat every eight modules: indexes 0 and 8 are both PlatformInit, and only their GUIDs
     tell them apart. */
  const char *Name = Names[Index % 8];
  /* Index changes four parts of the GUID's content; for example, Index 1 gives a Data1 of
     0x7C1E6F22 and a Data2 of 0x3A4D. */
  PHASE_GUID Guid = {0x7B1D6E21u + Index * 0x01010101u,
                     (uint16_t)(0x3A4C + Index),
                     0x4F0D,
                     {0x91, 0x8E, 0x2C, 0x55, 0x0A, 0xB3, (uint8_t)Index, 0x19}};
  const uint64_t Base = 0xFFE40000ull + (uint64_t)Index * 0x3000;
  const uint64_t Status = (Index % 3 == 0) ? EFI_NOT_FOUND_CODE : EFI_SUCCESS_CODE;

  if (Kinds & PHASE_MARKERS) {
    QuorvelLogDebugMessage(QUORVEL_DEBUG_INFO, "%a.ENTRY([%g])\n", Name, &Guid);
  }
  if (Kinds & PHASE_NAMES) {
    QuorvelLogDebugMessage(QUORVEL_DEBUG_INFO, "%a started by %a\n", Name, "PeiCore");
  }
  if (Kinds & PHASE_NUMBERS) {
    QuorvelLogDebugMessage(QUORVEL_DEBUG_INFO, "Install PPI %g\n", &Guid);
    /* A variadic call converts nothing to the directive's type, so the casts must match: int for
       %d, 64 bits for %lx. */
    QuorvelLogDebugMessage(QUORVEL_DEBUG_VERBOSE, "Allocate %d pages at 0x%lx\n", (int)(4 + Index),
                           (uint64_t)0x7F000000 + Index * 0x4000ull);
    QuorvelLogDebugMessage(QUORVEL_DEBUG_INFO, "Locate PPI %g: %r\n", &Guid, Status);
    /* Ranges are 1 MiB each and adjoin: Index 2 gives 0x200000-0x2FFFFF. */
    QuorvelLogDebugMessage(QUORVEL_DEBUG_VERBOSE, "Memory range 0x%016lx-0x%016lx\n",
                           (uint64_t)0x100000 * Index, (uint64_t)0x100000 * Index + 0xFFFFF);
  }
  if (Kinds & PHASE_NAMES) {
    QuorvelLogDebugMessage(QUORVEL_DEBUG_INFO, "Loading PEIM %a at 0x%lx\n", Name, Base);
  }
  if (Kinds & PHASE_NUMBERS) {
    QuorvelLogDebugMessage(QUORVEL_DEBUG_VERBOSE, "Notify %g registered, %d pending\n", &Guid,
                           (int)(Index % 5));
    QuorvelLogDebugMessage(QUORVEL_DEBUG_VERBOSE, "Register 0x%08X = 0x%08X\n",
                           (unsigned)(0xFED00000u + Index * 4), (unsigned)(0x1000u * Index + 7));
    /* This status is independent of Status above: module 7 is located with success, yet its image
       reports unsupported. */
    QuorvelLogDebugMessage(QUORVEL_DEBUG_INFO, "Image at 0x%p, %d bytes, %r\n", (uint64_t)Base,
                           (int)(0x2000 + Index * 16),
                           Index % 7 == 0 ? EFI_UNSUPPORTED_CODE : EFI_SUCCESS_CODE);
  }
  if (Kinds & PHASE_NAMES) {
    QuorvelLogDebugMessage(QUORVEL_DEBUG_INFO, "%a: entry point returned %r\n", Name, Status);
  }
}

void LogPhase(uint32_t Kinds) {
  uint32_t Index;
  if (Kinds & PHASE_MARKERS) {
    QuorvelLogDebugMessage(QUORVEL_DEBUG_INFO, "PEICORE.ENTRY([%g])\n", &PeiCoreGuid);
  }
  for (Index = 0; Index < PHASE_MODULES; Index++) {
    LogModule(Kinds, Index);
  }
}
