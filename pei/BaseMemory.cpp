#include "pei/BaseMemory.h"

// These routines back the compiler's own memcpy/memset calls in the firmware image, so they must
// never be turned into such calls themselves: that build compiles this file with -fno-builtin.

VOID *MemCopy(VOID *Target, const VOID *Source, UINTN Length) {
  UINT8 *To = static_cast<UINT8 *>(Target);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  if (To == From || Length == 0) {
    return Target;
  }
  if (From >= To || From + (Length - 1) < To) {
    // Forwards: whole words first, then the tail. Safe for a source above the target even when
    // the areas overlap, since each word is read before the bytes it lands on are needed again.
    UINTN Words = Length / 8;
    for (UINTN I = 0; I < Words; I++) {
      StoreU64(To, LoadU64(From));
      To += 8;
      From += 8;
    }
    for (UINTN I = 0; I < Length % 8; I++) {
      *To++ = *From++;
    }
    return Target;
  }
  // The source starts below the target and overlaps it: backwards, byte by byte.
  for (UINTN I = Length; I > 0; I--) {
    To[I - 1] = From[I - 1];
  }
  return Target;
}

VOID *MemFill(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *To = static_cast<UINT8 *>(Buffer);
  for (UINTN I = 0; I < Length; I++) {
    To[I] = Value;
  }
  return Buffer;
}

UINT16 LoadU16(const VOID *Address) {
  const UINT8 *P = static_cast<const UINT8 *>(Address);
  return static_cast<UINT16>(P[0] | (P[1] << 8));
}

UINT32 LoadU32(const VOID *Address) {
  const UINT8 *P = static_cast<const UINT8 *>(Address);
  return static_cast<UINT32>(P[0]) | (static_cast<UINT32>(P[1]) << 8) |
         (static_cast<UINT32>(P[2]) << 16) | (static_cast<UINT32>(P[3]) << 24);
}

UINT64 LoadU64(const VOID *Address) {
  const UINT8 *P = static_cast<const UINT8 *>(Address);
  return static_cast<UINT64>(LoadU32(P)) | (static_cast<UINT64>(LoadU32(P + 4)) << 32);
}

UINT64 StoreU64(VOID *Address, UINT64 Value) {
  UINT8 *P = static_cast<UINT8 *>(Address);
  for (UINTN I = 0; I < 8; I++) {
    P[I] = static_cast<UINT8>(Value >> (8 * I));
  }
  return Value;
}
