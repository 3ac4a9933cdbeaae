/* The TrailProbe module's messages: see TrailMessages.h. Freestanding C. */
#include "emu/testmodule/TrailMessages.h"

#include "progress/QuorvelChannel.h"

/* The platform's own PI structures, as its C code declares them. */
typedef struct {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} TRAIL_GUID;

/* The fields add up to 16 bytes with each one on its natural boundary, so the compiler inserts no
   padding of its own. */
typedef struct {
  uint16_t Year;
  uint8_t Month;
  uint8_t Day;
  uint8_t Hour;
  uint8_t Minute;
  uint8_t Second;
  uint8_t Pad1;
  uint32_t Nanosecond;
  int16_t TimeZone;
  uint8_t Daylight;
  uint8_t Pad2;
} TRAIL_TIME;

typedef struct {
  const char *Name;
  TRAIL_GUID FileGuid;
} TRAIL_PEIM;

static const TRAIL_GUID PeiCoreGuid = {
    0x52C05B14, 0x0B98, 0x496C, {0xBC, 0x3B, 0x04, 0xB5, 0x02, 0x11, 0xD6, 0x80}};

/* A table of pointers: the image carries base relocations, as a real dispatcher's would. */
static const TRAIL_PEIM Peims[TRAIL_PEIM_COUNT] = {
    {"PlatformInit",
     {0x7B1D6E21, 0x3A4C, 0x4F0D, {0x91, 0x8E, 0x2C, 0x55, 0x0A, 0xB3, 0x47, 0x19}}},
    {"MemoryInit", {0xC4E20F3A, 0x8B61, 0x4D27, {0xA5, 0x1F, 0x6E, 0x90, 0x3C, 0x28, 0xD7, 0x42}}},
    {"CpuInit", {0x0F9A3B58, 0x2E77, 0x4A93, {0x8C, 0x04, 0xB1, 0x6D, 0x59, 0xE3, 0x20, 0xAF}}},
    {"SmbusInit", {0xE83C7D06, 0x5F12, 0x4B88, {0x9D, 0x6A, 0x13, 0xC7, 0x84, 0x0E, 0xF2, 0x5B}}},
    {"Recovery", {0x36A8F1C9, 0xD04B, 0x4E5E, {0xB7, 0x92, 0x58, 0x1A, 0xE6, 0x3D, 0x0C, 0x71}}},
};

/* 0x141 does not fit in one byte, so the wide directives also meet a character above the 8-bit
   range. */
static const uint16_t WideName[] = {'P', 'E', 'I', 'M', ' ', 0x141, 0};
static const TRAIL_TIME BuildTime = {2024, 3, 15, 12, 30, 45, 0, 0, 0, 0, 0};

/* Index wraps instead of running off the table: 7 gives entry 2, "CpuInit". */
const char *TrailPeimName(uint64_t Index) {
  return Peims[Index % TRAIL_PEIM_COUNT].Name;
}

/* Points into the static table, so the caller must not free it. Data1 to Data3 lie in the CPU's
   byte order: on x86-64 entry 0 starts 21 6E 1D 7B. */
const uint8_t *TrailPeimGuidBytes(uint64_t Index) {
  return (const uint8_t *)&Peims[Index % TRAIL_PEIM_COUNT].FileGuid;
}

const uint8_t *TrailPeiCoreGuidBytes(void) {
  return (const uint8_t *)&PeiCoreGuid;
}

static void SlotsOf(uint64_t *Slots, const void *A, const void *B) {
  Slots[0] = (uint64_t)(uintptr_t)A;
  Slots[1] = (uint64_t)(uintptr_t)B;
}

/* Ordinary messages: every directive kind, through the variadic entry and the slot array. */
static void LogOrdinary(uint64_t Boot, uint64_t Index) {
  /* Index is not wrapped here, so the caller must keep it below TRAIL_PEIM_COUNT. */
  const TRAIL_PEIM *Peim = &Peims[Index];
  /* Uninitialised until filled below; a count passed with it must not exceed the slots set so far. */
  uint64_t Slots[12];

  QuorvelLogDebugMessage(QUORVEL_DEBUG_INFO, "Install PPI %g for %a (%S), boot %d\n",
                         &Peim->FileGuid, Peim->Name, WideName, (int)Boot);
  /* 4000000000 is above the signed 32-bit maximum, so reading it as signed would turn it into
     -294967296. */
  QuorvelLogDebugMessage(QUORVEL_DEBUG_VERBOSE,
                         "%d %u %x %X %ld %lx|%5d|%-5d|%05d|%+d|% d|%,d|%c%c\n", -42, 4000000000u,
                         0xBEEFu, 0xCAFEu, (int64_t)-1234567890123, 0x123456789ABCDEFull, 17, 17,
                         17, 17, 17, 1234567, 'o', 'k');
  /* Variadic arguments are not converted to a parameter type, hence the 64-bit casts on widths and
     precisions. Each * takes its argument before the value: 6, then 99. %% and %y have none here. */
  QuorvelLogDebugMessage(QUORVEL_DEBUG_INFO, "%p %*d|%.*a|%-*a|%s|%t|%r|%r|%r %% %y\r\n",
                         (void *)(uintptr_t)0x12345678ABCDull, (uint64_t)6, 99, (uint64_t)2, "xyz",
                         (uint64_t)5, "ab", WideName, &BuildTime, (uint64_t)0,
                         0x8000000000000005ull, (uint64_t)2);
  /* The null pointers are cast because a bare 0 would be passed as an int. */
  QuorvelLogDebugMessage(QUORVEL_DEBUG_ERROR, "%a %s %g %t |%c|\n", (const char *)0,
                         (const uint16_t *)0, (const void *)0, (const void *)0, 0);

  SlotsOf(Slots, Peim->Name, &Peim->FileGuid);
  QuorvelLogDebugMessageSlots(QUORVEL_DEBUG_INFO, "Slots: %a at %g\n", Slots, 2);
  Slots[0] = (uint64_t)-7;
  Slots[1] = 0xFFFFFFFF00000010ull; /* %x reads only the low 32 bits */
  Slots[2] = 0x8000000000000000ull | 14;
  Slots[3] = 'Z';
  /* The * in %*a takes this slot as its width and the text follows in slot 5, so seven directives
     use eight slots. */
  Slots[4] = 8;
  Slots[5] = (uint64_t)(uintptr_t) "width";
  Slots[6] = (uint64_t)(uintptr_t)WideName;
  Slots[7] = (uint64_t)(uintptr_t)&BuildTime;
  QuorvelLogDebugMessageSlots(QUORVEL_DEBUG_INFO, "%d %x %r %c %*a %S %t\n", Slots, 8);
  /* Refilled in directive order. %% and %y get no slot, while %*.*a takes the last three: width 3,
     precision 5, then the text. */
  Slots[0] = 4000000000u;
  Slots[1] = 0xCAFE;
  Slots[2] = 0x12345678ABCDull;
  Slots[3] = (uint64_t)(uintptr_t)WideName;
  Slots[4] = (uint64_t)-1234567890123;
  Slots[5] = (uint64_t)(uintptr_t) "pad";
  Slots[6] = 1234567;
  Slots[7] = 3;
  Slots[8] = 5;
  Slots[9] = (uint64_t)(uintptr_t) "precision";
  QuorvelLogDebugMessageSlots(QUORVEL_DEBUG_VERBOSE, "%u %X %p %s %ld %%|%-6a|%,d|%*.*a|%y\n",
                              Slots, 10);
  /* More directives than slots: the missing ones read as zeros. */
  QuorvelLogDebugMessageSlots(QUORVEL_DEBUG_ERROR, "%d %a %g %r [%d]\n", Slots, 1);
  /* The count claims four slots but there is no array, so the pointer has to be checked before the
     count is used. */
  QuorvelLogDebugMessageSlots(QUORVEL_DEBUG_ERROR, "no slots %a %d\n", (const uint64_t *)0, 4);
  QuorvelLogDebugMessageSlots(QUORVEL_DEBUG_ERROR, (const char *)0, Slots, 2);
  QuorvelLogDebugMessage(QUORVEL_DEBUG_ERROR, (const char *)0, 1, 2, 3);
}

/* Boot 7 gives Last = 2: the core reports 3 PEIMs and entries 0, 1 and 2 are announced. Boot 5
   starts over with entry 0 alone. */
void LogTrailBoot(uint64_t Boot) {
  uint64_t Last = Boot % TRAIL_PEIM_COUNT;
  uint64_t Index;

  /* Has to precede the PEIM markers, since the core's marker is what rotates the history for a new
     boot. */
  QuorvelLogDebugMessage(QUORVEL_DEBUG_INFO, "PEICORE.ENTRY([%g])\n", &PeiCoreGuid);
  QuorvelLogDebugMessage(QUORVEL_DEBUG_INFO, "PEI core at boot %d: %d PEIMs to dispatch\n",
                         (int)Boot, (int)(Last + 1));
  for (Index = 0; Index <= Last; Index++) {
    const TRAIL_PEIM *Peim = &Peims[Index];
    /* Every other PEIM is announced in lower case, which the channel matches as well. */
    QuorvelLogDebugMessage(QUORVEL_DEBUG_INFO,
                           (Index & 1) ? "%a.entry([%g])\n" : "%a.ENTRY([%g])\n", Peim->Name,
                           &Peim->FileGuid);
    LogOrdinary(Boot, Index);
  }
}
