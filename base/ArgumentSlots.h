// Message arguments: every argument occupies one 64-bit slot.
//
// A C variadic call would leave the upper half of an int's slot undefined on the host ABI, so the
// module never uses C varargs. Callers go through variadic templates that pack each argument into
// a UINT64 array on their own stack; consumers walk it with an ArgumentCursor. A cursor never reads
// past its last slot: a format that takes more arguments than were passed reads zeros.
#pragma once

#include "base/Base.h"

struct ArgumentCursor {
  const UINT64 *Next;
  const UINT64 *End;
};

// Takes the next slot whole; 0 once the slots are used up.
inline UINT64 TakeArgumentSlot(ArgumentCursor &Arguments) {
  if (Arguments.Next >= Arguments.End) {
    return 0;
  }
  return *Arguments.Next++;
}

// Integers are widened to 64 bits the way C converts them (signed values sign-extend), so an
// int-sized directive sees its value in the low 32 bits and 'l' directives see the full value.
template <typename T> inline UINT64 ToArgumentSlot(T Value) {
  return static_cast<UINT64>(Value);
}
template <typename T> inline UINT64 ToArgumentSlot(T *Pointer) {
  return static_cast<UINT64>(reinterpret_cast<UINTN>(Pointer));
}
inline UINT64 ToArgumentSlot(decltype(nullptr)) {
  return 0;
}

// Packs a call's arguments into slots that live as long as the full expression using them.
template <UINTN Count> struct ArgumentSlots {
  UINT64 Slots[Count == 0 ? 1 : Count];
  ArgumentCursor Cursor() const { return ArgumentCursor{Slots, Slots + Count}; }
};

template <typename... T> inline ArgumentSlots<sizeof...(T)> PackArguments(T... Arguments) {
  return ArgumentSlots<sizeof...(T)>{{ToArgumentSlot(Arguments)...}};
}
