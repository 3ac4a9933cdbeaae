// The channel's C entries (progress/QuorvelChannel.h), for PEI modules of the platform that are
// not this module's C++: a variadic one with the platform convention and a bounded slot array.
#include "progress/QuorvelChannel.h"

#include "base/DebugChannel.h"
#include "print/FormatText.h"
#include "progress/MessageObserver.h"
#include "progress/RecordDecision.h"

extern "C" VOID EFIAPI QuorvelLogDebugMessage(UINT32 ErrorLevel, const CHAR8 *Format, ...) {
  // As the channel decides, before the slots are counted for a message it would not format.
  if (Format == nullptr || (!MessageTextWanted() && !FormatMayRecord(Format))) {
    return;
  }
  // On the Microsoft x64 convention the variable arguments are consecutive 8-byte slots from
  // va_start on (the prologue homes the register ones beside those on the stack), so the engine
  // reads them in place, bounded by the count of its own directive parse.
  __builtin_ms_va_list List;
  __builtin_ms_va_start(List, Format);
  const UINT64 *const Slots = reinterpret_cast<const UINT64 *>(List);
  LogDebugMessageArgs(ErrorLevel, Format, ArgumentCursor{Slots, Slots + FormatSlotCount(Format)});
  __builtin_ms_va_end(List);
}

extern "C" VOID EFIAPI QuorvelLogDebugMessageSlots(UINT32 ErrorLevel, const CHAR8 *Format,
                                                   const UINT64 *Slots, UINT64 SlotCount) {
  if (Slots == nullptr) {
    SlotCount = 0;
  }
  // Slots + SlotCount must not pass the end of the address space or step further than a signed
  // byte offset reaches (either sum is undefined; the wrapped one put the end before the first
  // slot): a larger count stops there. The engine reads no more slots than the format takes.
  const UINTN Left = ~static_cast<UINTN>(0) - reinterpret_cast<UINTN>(Slots);
  const UINTN Reach = ~static_cast<UINTN>(0) >> 1;
  const UINTN Room = (Left < Reach ? Left : Reach) / sizeof(UINT64);
  if (SlotCount > Room) {
    SlotCount = Room;
  }
  LogDebugMessageArgs(ErrorLevel, Format, ArgumentCursor{Slots, Slots + SlotCount});
}

extern "C" UINT64 EFIAPI QuorvelFormatSlotCount(const CHAR8 *Format) {
  return FormatSlotCount(Format);
}
