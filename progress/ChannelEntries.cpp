// The channel's C entries (progress/QuorvelChannel.h), for PEI modules of the platform that are
// not this module's C++: a variadic one with the platform convention and a bounded slot array.
#include "progress/QuorvelChannel.h"

#include "base/DebugChannel.h"
#include "print/FormatText.h"
#include "progress/MessageObserver.h"
#include "progress/RecordDecision.h"

namespace {

// The end of SlotCount slots from Slots, or the last one Slots + SlotCount may name: the sum must
// not pass the end of the address space or step further than a signed byte offset reaches (either
// is undefined; the wrapped one put the end before the first slot).
const UINT64 *SlotsEnd(const UINT64 *Slots, UINT64 SlotCount) {
  const UINTN Left = ~static_cast<UINTN>(0) - reinterpret_cast<UINTN>(Slots);
  const UINTN Reach = ~static_cast<UINTN>(0) >> 1;
  const UINTN Room = (Left < Reach ? Left : Reach) / sizeof(UINT64);
  return Slots + (SlotCount > Room ? Room : SlotCount);
}

} // namespace

// Each entry decides once, as the channel does, and hands a message it formats straight to the
// channel's formatting part.
extern "C" VOID EFIAPI QuorvelLogDebugMessage(UINT32 ErrorLevel, const CHAR8 *Format, ...) {
  if (Format == nullptr) {
    return;
  }
  // On the Microsoft x64 convention the variable arguments are consecutive 8-byte slots from
  // va_start on (the prologue homes the register ones beside those on the stack), so they are read
  // in place. Neither the decision nor the engine needs a count: the decision reads only slots
  // below the count of the engine's own directive parse (and only those of caller texts), and the
  // engine takes each slot in that parse, in order, so it reads no slot past that count either.
  __builtin_ms_va_list List;
  __builtin_ms_va_start(List, Format);
  const UINT64 *const Slots = reinterpret_cast<const UINT64 *>(List);
  const ArgumentCursor Arguments{Slots, SlotsEnd(Slots, ~0ull)};
  if (MessageTextWanted() || MessageMayRecord(Format, Arguments)) {
    FormatDecidedMessage(ErrorLevel, Format, Arguments);
  }
  __builtin_ms_va_end(List);
}

extern "C" VOID EFIAPI QuorvelLogDebugMessageSlots(UINT32 ErrorLevel, const CHAR8 *Format,
                                                   const UINT64 *Slots, UINT64 SlotCount) {
  if (Format == nullptr) {
    return;
  }
  if (Slots == nullptr) {
    SlotCount = 0;
  }
  // A count past what the address space holds stops there. The engine reads no more slots than
  // the format takes.
  const ArgumentCursor Arguments{Slots, SlotsEnd(Slots, SlotCount)};
  if (MessageTextWanted() || MessageMayRecord(Format, Arguments)) {
    FormatDecidedMessage(ErrorLevel, Format, Arguments);
  }
}

extern "C" UINT64 EFIAPI QuorvelFormatSlotCount(const CHAR8 *Format) {
  return FormatSlotCount(Format);
}
