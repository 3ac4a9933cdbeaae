// The C library routines the compiler may emit calls to on its own (block copies and clears of
// structures and buffers), forwarded to the module's helpers. The firmware build compiles this
// file and pei/BaseMemory.cpp with -fno-builtin, so neither these bodies nor the helpers they call
// can be turned back into calls to memcpy/memset; the image check verifies that no call path
// leads from any of them back to itself.
#include "pei/BaseMemory.h"

extern "C" {

void *memcpy(void *Target, const void *Source, size_t Length) {
  return MemCopy(Target, Source, Length);
}

void *memmove(void *Target, const void *Source, size_t Length) {
  return MemCopy(Target, Source, Length);
}

void *memset(void *Buffer, int Value, size_t Length) {
  return MemFill(Buffer, Length, static_cast<UINT8>(Value));
}

} // extern "C"
