// Internal to the format engine: the per-element directive state and the steps that turn a
// number, a status code, a GUID or a time into text. Only print/ includes this header.
#pragma once

#include "base/ArgumentSlots.h"
#include "pei/BaseMemory.h"
#include "print/FormatText.h"

// Working space of one engine call: a number's digits, or a nested rendering of at most 37
// characters and its zero byte.
constexpr UINTN ValueBufferSize = 38;

// Flag word of a directive.
constexpr UINT32 LeftJustify = 0x0001;
constexpr UINT32 ShowPlus = 0x0002;
constexpr UINT32 ShowBlank = 0x0004;
constexpr UINT32 GroupThousands = 0x0008;
constexpr UINT32 LongValue = 0x0010;
constexpr UINT32 ZeroFill = 0x0020;
constexpr UINT32 HexRadix = 0x0080;
constexpr UINT32 WidthGiven = 0x0200;
constexpr UINT32 WideArgument = 0x0400;
constexpr UINT32 PrecisionGiven = 0x0800;
constexpr UINT32 NumberArgument = 0x1000;
constexpr UINT32 KnownLength = 0x2000; // Count is already the text's length (a rendering)
constexpr UINT32 UnsignedValue = 0x4000;

// Everything one element of the format (a literal character, a line end or a directive) needs to
// be written. Reset before every element. Kept small: it lives in every engine frame, the nested
// one included.
struct DirectiveState {
  UINT64 Width;
  UINT64 Precision;
  // 8-bit characters, or 16-bit units when WideArgument is set. For a number it points at the
  // most significant digit in the ValueBuffer, and the digits run up to the buffer's end.
  const VOID *Text;
  UINT64 Count;
  UINT32 Flags;
  CHAR8 Prefix; // 0: none
};

inline void ResetDirectiveState(DirectiveState &State) {
  State.Width = 0;
  State.Precision = 1;
  State.Text = nullptr;
  State.Count = 0;
  State.Flags = 0;
  State.Prefix = 0;
}

extern const CHAR8 DigitTable[16];

// Writes Value's digits in base Radix (10 or 16) so that they end just before DigitsEnd, the
// least significant one last; at least one digit. With Grouping (decimal only), a ',' stands
// between each group of three digits and the one before it: the commas are part of the text the
// field copies. Returns the address of the first (most significant) character, so the text reads
// forwards. One loop per radix, so each divides by a constant (a shift, or a multiplication).
inline CHAR8 *ValueToDigits(CHAR8 *DigitsEnd, UINT64 Value, UINT32 Radix, bool Grouping) {
  CHAR8 *Digits = DigitsEnd;
  UINT32 Remainder;
  if (Radix == 16) {
    do {
      Value = DivideWithRemainder(Value, 16, &Remainder);
      *--Digits = DigitTable[Remainder];
    } while (Value != 0);
    return Digits;
  }
  // Digits still to write before the next comma; never reaches 0 without grouping.
  UINT32 GroupLeft = Grouping ? 3 : ~0u;
  do {
    if (GroupLeft == 0) {
      *--Digits = ',';
      GroupLeft = 3;
    }
    GroupLeft--;
    Value = DivideWithRemainder(Value, 10, &Remainder);
    *--Digits = DigitTable[Remainder];
  } while (Value != 0);
  return Digits;
}

// Writes Byte as two hexadecimal digits from Position on, the high one first; returns the
// position after them. The engine's fast path for "%02X" and the GUID rendering share it; inline,
// two table loads and two stores.
inline CHAR8 *WriteHexPair(CHAR8 *Position, UINT8 Byte) {
  Position[0] = DigitTable[Byte >> 4];
  Position[1] = DigitTable[Byte & 15];
  return Position + 2;
}

// Turns the directive's argument Slot into digits (and commas) in ValueBuffer and sets Count,
// Prefix, Precision and NumberArgument (and may clear ZeroFill). Inline: the engine
// is its one caller, and a call here would add a frame under the nested engine call.
inline void RenderNumber(DirectiveState &State, UINT64 Slot, CHAR8 *ValueBuffer) {
  UINT32 Flags = State.Flags;
  CHAR8 Prefix = 0;
  if ((Flags & ShowPlus) != 0) {
    Prefix = '+';
  } else if ((Flags & ShowBlank) != 0) {
    Prefix = ' ';
  }

  // Int-sized unless LongValue: the low 32 bits, sign-extended for a signed decimal and cut to
  // unsigned for 'u' and hexadecimal.
  UINT64 Value = Slot;
  if ((Flags & LongValue) == 0) {
    Value = (Flags & (HexRadix | UnsignedValue)) != 0
                ? static_cast<UINT32>(Slot)
                : static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(Slot)));
  }
  UINT32 Radix = 16;
  bool Grouping = false;
  if ((Flags & HexRadix) == 0) {
    Radix = 10;
    if ((Flags & GroupThousands) != 0) {
      Grouping = true;
      Flags &= ~ZeroFill;
      State.Precision = 1;
    }
    if ((Flags & UnsignedValue) == 0 && static_cast<INT64>(Value) < 0) {
      Prefix = '-';
      // Unsigned negation: the most negative value stays as it is, which read unsigned is its
      // own magnitude.
      Value = 0 - Value;
    }
  }

  CHAR8 *const DigitsEnd = ValueBuffer + ValueBufferSize;
  const CHAR8 *Text = ValueToDigits(DigitsEnd, Value, Radix, Grouping);
  // A grouped number has a Precision of 1, so it always keeps its digits.
  if (Value == 0 && State.Precision == 0) {
    Text = DigitsEnd;
  }
  const UINT64 Digits = static_cast<UINT64>(DigitsEnd - Text);

  UINT64 Count = Digits;
  if (Prefix != 0) {
    State.Precision++;
    Count++;
  }
  if ((Flags & (ZeroFill | WidthGiven | PrecisionGiven | LeftJustify)) == (ZeroFill | WidthGiven)) {
    State.Precision = State.Width;
  }

  State.Prefix = Prefix;
  State.Count = Count;
  State.Flags = Flags | NumberArgument;
  State.Text = Text;
}

// The nested call of the renderings: the engine formats into ValueBuffer (BufferSize 38).
template <typename... T>
inline CHAR8 *FormatValueText(CHAR8 *ValueBuffer, const CHAR8 *Format, T... Arguments) {
  const auto Packed = PackArguments(Arguments...);
  return FormatElements(ValueBuffer, ValueBufferSize, Format, Packed.Cursor());
}

// A constant text's address, kept in ValueBuffer's first eight bytes: the renderings hand it back
// there, in place of a text, so that the engine keeps no extra local across the nested call.
// A copy of constant size: one store or load in every build, never a call.
inline CHAR8 *PlaceConstantText(const CHAR8 *Text, CHAR8 *ValueBuffer) {
  __builtin_memcpy(ValueBuffer, &Text, sizeof Text);
  return nullptr;
}
inline const CHAR8 *ConstantTextIn(const CHAR8 *ValueBuffer) {
  const CHAR8 *Text;
  __builtin_memcpy(&Text, ValueBuffer, sizeof Text);
  return Text;
}

// Each yields the 8-bit text to print: a nested rendering in ValueBuffer, returning the position
// of its terminator (a rendering is never empty), or a constant text of the module, returning
// null with the text's address placed in ValueBuffer by PlaceConstantText.
CHAR8 *RenderStatus(EFI_STATUS Status, CHAR8 *ValueBuffer);
CHAR8 *RenderGuid(const EFI_GUID *Guid, CHAR8 *ValueBuffer);
CHAR8 *RenderTime(const EFI_TIME *Time, CHAR8 *ValueBuffer);
// The text of 'g', 't' or 'r' (Directive) for the directive's argument Slot.
CHAR8 *RenderSpecial(UINT8 Directive, UINT64 Slot, CHAR8 *ValueBuffer);
