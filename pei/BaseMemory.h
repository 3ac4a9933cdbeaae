// Byte-level helpers shared by every part of the module. They stand in for the C library, which
// the module does not have.
#pragma once

#include "base/Base.h"

VOID *MemCopy(VOID *Target, const VOID *Source, UINTN Length); // overlap-safe
VOID *MemFill(VOID *Buffer, UINTN Length, UINT8 Value);

UINT16 LoadU16(const VOID *Address); // little-endian, any alignment
UINT32 LoadU32(const VOID *Address);
UINT64 LoadU64(const VOID *Address);
UINT64 StoreU64(VOID *Address, UINT64 Value);

// Inline so that a caller with a constant divisor (the engine's radix 10 or 16) gets a shift or
// a multiplication instead of a division instruction.
inline UINT64 DivideWithRemainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
  const UINT64 Quotient = Dividend / Divisor;
  if (Remainder != nullptr) {
    *Remainder = static_cast<UINT32>(Dividend - Quotient * Divisor);
  }
  return Quotient;
}
