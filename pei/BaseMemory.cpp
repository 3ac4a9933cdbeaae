#include "pei/BaseMemory.h"

// These routines back the compiler's own memcpy/memset calls in the firmware image, so they must
// never be turned into such calls themselves: that build compiles this file with -fno-builtin.

// Out of line: its few callers share one small copy.
__attribute__((noinline)) VOID *MemCopy(VOID *Target, const VOID *Source, UINTN Length) {
  UINT8 *To = static_cast<UINT8 *>(Target);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  if (To == From || Length == 0) {
    return Target;
  }
  if (From >= To || From + (Length - 1) < To) {
    // Forwards, eight bytes a step at any alignment, then the tail byte by byte. Safe for a
    // source above the target even when the areas overlap: a word is loaded whole before it is
    // stored, and a store reaches no source byte that is still to be read.
    UINTN I = 0;
    for (; Length - I >= 8; I += 8) {
      StoreU64(To + I, LoadU64(From + I));
    }
    for (; I < Length; I++) {
      To[I] = From[I];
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
  // Written out, so that the compiler sees one 64-bit store.
  UINT8 *P = static_cast<UINT8 *>(Address);
  P[0] = static_cast<UINT8>(Value);
  P[1] = static_cast<UINT8>(Value >> 8);
  P[2] = static_cast<UINT8>(Value >> 16);
  P[3] = static_cast<UINT8>(Value >> 24);
  P[4] = static_cast<UINT8>(Value >> 32);
  P[5] = static_cast<UINT8>(Value >> 40);
  P[6] = static_cast<UINT8>(Value >> 48);
  P[7] = static_cast<UINT8>(Value >> 56);
  return Value;
}
