// Shared by the format engine tests: runs FormatAsciiText into a buffer guarded by canaries and
// checks what every accepted call must leave behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "print/FormatText.h"

namespace formattest {

constexpr size_t CanarySize = 32;
constexpr unsigned char Canary = 0xA5;
constexpr unsigned char Untouched = 0xCC;

inline UINT64 Slot(const void *Pointer) {
  return reinterpret_cast<uintptr_t>(Pointer);
}

struct Formatted {
  std::string Text; // the bytes before the returned count (zero bytes included)
  UINTN Result = 0;
};

// Formats into BufferSize bytes that sit between two canary areas. Fails the test if anything is
// written outside the buffer, if the text does not end with a zero byte at the result, or if any
// byte after that terminator was touched.
inline Formatted FormatGuarded(UINTN BufferSize, const char *Format,
                               const std::vector<UINT64> &Slots) {
  std::vector<unsigned char> Storage(BufferSize + 2 * CanarySize, Canary);
  std::fill(Storage.begin() + CanarySize, Storage.end() - CanarySize, Untouched);
  CHAR8 *Buffer = reinterpret_cast<CHAR8 *>(Storage.data() + CanarySize);
  const ArgumentCursor Cursor{Slots.data(), Slots.data() + Slots.size()};

  Formatted Out;
  Out.Result = FormatAsciiText(Buffer, BufferSize, Format, Cursor);

  for (size_t I = 0; I < CanarySize; I++) {
    EXPECT_EQ(Storage[I], Canary) << "written before the buffer at " << I;
    EXPECT_EQ(Storage[CanarySize + BufferSize + I], Canary) << "written past the buffer at " << I;
  }
  EXPECT_LE(Out.Result + 1, BufferSize) << "count beyond the capacity";
  if (Out.Result + 1 > BufferSize) {
    return Out;
  }
  EXPECT_EQ(Buffer[Out.Result], 0) << "no terminator at the count";
  for (UINTN I = Out.Result + 1; I < BufferSize; I++) {
    if (static_cast<unsigned char>(Buffer[I]) != Untouched) {
      ADD_FAILURE() << "byte " << I << " written after the terminator";
      break;
    }
  }
  Out.Text.assign(Buffer, Out.Result);
  return Out;
}

// Makes the bytes of an expected text readable in a failure message.
inline std::string Visible(const std::string &Text) {
  std::string Out;
  for (unsigned char C : Text) {
    if (C >= 0x20 && C < 0x7F && C != '\\') {
      Out += static_cast<char>(C);
    } else {
      char Hex[8];
      snprintf(Hex, sizeof Hex, "\\x%02X", C);
      Out += Hex;
    }
  }
  return Out;
}

} // namespace formattest
