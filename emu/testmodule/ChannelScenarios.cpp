#include "emu/testmodule/ChannelScenarios.h"

#include "base/DebugChannel.h"
#include "base/Guids.h"

namespace {

#define DASHES_10 "----------"
#define DASHES_50 DASHES_10 DASHES_10 DASHES_10 DASHES_10 DASHES_10
#define DASHES_200 DASHES_50 DASHES_50 DASHES_50 DASHES_50
#define HOB_GUID_TEXT "609F29FE-8FA7-4C77-A6F8-186F7E74E803"

const EFI_GUID CountingGuid = {
    0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};

const EFI_TIME SampleTime = {2024, 3, 15, 12, 30, 45, 0, 0, 0, 0, 0};

const CHAR16 WideText[] = u"wide text";

// Exactly 254 characters: the most a message can hold, marker and GUID included at the end.
constexpr CHAR8 AtTheLimit[] = DASHES_200 "-------A.ENTRY([" HOB_GUID_TEXT "])";
static_assert(sizeof(AtTheLimit) - 1 == 254);
// 255 characters: the closing parenthesis is dropped, the bracketed GUID still fits.
constexpr CHAR8 OnePast[] = DASHES_200 "--------A.ENTRY([" HOB_GUID_TEXT "])";
static_assert(sizeof(OnePast) - 1 == 255);
// 250 dashes, then the marker: the 254-character text keeps only ".ENT".
const CHAR8 MarkerCut[] = DASHES_200 DASHES_50 ".ENTRY([" HOB_GUID_TEXT "])";
// The GUID's closing bracket falls past the limit: a record of zeros.
const CHAR8 BracketCut[] = DASHES_200 "--------------------A.ENTRY([" HOB_GUID_TEXT "])";

// Formats that come close to a marker without being one; a table of pointers, so the image
// also carries base relocations to apply.
const CHAR8 *const NearMisses[] = {"QuorvelPei.ENTRY ([%g])", "QuorvelPeiENTRY([%g])",
                                   "PEICOREENTRY([%g])", ""};

} // namespace

VOID LogChannelScenarios() {
  // %p prints an address, which differs between builds; this one is the same in both.
  const VOID *CountingGuidPointer = reinterpret_cast<const VOID *>(UINTN{0x12345678ABCD});

  // Entry markers with a GUID, in the engine's %g form and as literal text in either case.
  LogDebugMessage(DEBUG_INFO, "QuorvelPei.entry([%g])\n", &BrisaQuorvelHobGuid);
  LogDebugMessage(DEBUG_INFO, "%a", "quorvelpei.ENTRY([609f29fe-8fa7-4c77-a6f8-186f7e74e803])");
  LogDebugMessage(DEBUG_VERBOSE, "Some text before.EnTrY([%g]) and after", &CountingGuid);
  LogDebugMessage(DEBUG_INFO, "A.ENTRY([boot [%g] [%g])", &CountingGuid, &BrisaQuorvelHobGuid);
  LogDebugMessage(DEBUG_INFO, "A.ENTRY([G09F29FE-8FA7-4C77-A6F8-186F7E74E803])");
  LogDebugMessage(DEBUG_INFO, "A.ENTRY(" HOB_GUID_TEXT ")");

  // The PEI core's marker: initialises a fresh history, then rotates it on each later entry.
  LogDebugMessage(DEBUG_INFO, "PEICORE.ENTRY([%g])", &BrisaQuorvelHobGuid);
  LogDebugMessage(DEBUG_INFO, "Some.ENTRY([%g])", &CountingGuid);
  LogDebugMessage(DEBUG_INFO, "PeiCore.eNTRY([%g])", &CountingGuid);
  LogDebugMessage(DEBUG_INFO, "peicore.entry()");
  for (UINTN Boot = 0; Boot < 4; Boot++) {
    LogDebugMessage(DEBUG_INFO, "PEICORE.ENTRY([%g])", &CountingGuid);
    LogDebugMessage(DEBUG_INFO, "%a.ENTRY([%g])", "Later", &BrisaQuorvelHobGuid);
  }

  // Messages without a usable marker: formatted, observed, nothing recorded.
  LogDebugMessage(DEBUG_ERROR, "[QuorvelPei] CreateHob fails for BrisaQuorvelHob %r\n",
                  EFI_OUT_OF_RESOURCES);
  for (const CHAR8 *Format : NearMisses) {
    LogDebugMessage(DEBUG_INFO, Format, &BrisaQuorvelHobGuid);
  }
  LogDebugMessage(DEBUG_ERROR, nullptr, &BrisaQuorvelHobGuid);

  // At and past the length limit.
  LogDebugMessage(DEBUG_INFO, AtTheLimit);
  LogDebugMessage(DEBUG_INFO, OnePast);
  LogDebugMessage(DEBUG_INFO, "%a", MarkerCut);
  LogDebugMessage(DEBUG_INFO, "%a", BracketCut);
  LogDebugMessage(DEBUG_INFO, DASHES_200 "%a.ENTRY([%g])", "Tail", &BrisaQuorvelHobGuid);

  // The engine's directives, as the module's own messages and beyond.
  LogDebugMessage(DEBUG_VERBOSE, "[QuorvelPei]FfsFindFileByName FileHandle->Name =%g, FvNum= %d\n",
                  &FidFileGuid, UINTN{2});
  LogDebugMessage(DEBUG_ERROR, "[QuorvelPei]FfsFindNextVolume Status =%r, FvNum= %d\n",
                  EFI_NOT_FOUND, UINTN{3});
  LogDebugMessage(DEBUG_ERROR, "PcdPeiGetFid fails: %r\n", EncodeError(0x55));
  LogDebugMessage(DEBUG_INFO, "%d %i %u %x %X %lx %LX %ld|%5d|%-5d|%05d|%+d|% d|%,d\n", -42,
                  INT32{7}, 0xFFFFFFFFu, 0xBEEFu, 0xCAFEu, 0x123456789ABCDEFull,
                  0xFEDCBA9876543210ull, INT64{-1234567890123}, 17, 17, 17, 17, 17, 1234567);
  LogDebugMessage(DEBUG_INFO, "%p %c %a %s %S %.3a %-8a| %*d %.*a %t %%\n", CountingGuidPointer,
                  u'Z', "ascii", WideText, WideText, "truncate", "pad", 6, 99, 2, "xyz",
                  &SampleTime);
  LogDebugMessage(DEBUG_INFO, "%r %r %r %a %g\n", EFI_SUCCESS, EFI_VOLUME_CORRUPTED, UINT64{0x2},
                  nullptr, nullptr);
}
