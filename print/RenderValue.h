// Internal to the format engine: the per-element directive state and the steps that turn a
// number, a status code, a GUID or a time into text. Only print/ includes this header.
#pragma once

#include "base/Base.h"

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
constexpr UINT32 UnsignedValue = 0x4000;

// Everything one element of the format (a literal character, a line end or a directive) needs to
// be written. Reset before every element.
struct DirectiveState {
  UINT32 Flags;
  UINT64 Width;
  UINT64 Precision;
  // 8-bit characters, or 16-bit units when WideArgument is set. For a number it points at the
  // most significant digit in the ValueBuffer, and the digits run downwards from there.
  const VOID *Text;
  UINT64 Count;
  CHAR8 Prefix; // 0: none
  BOOLEAN Grouping;
  UINT32 GroupPhase;
};

inline void ResetDirectiveState(DirectiveState &State) {
  State.Flags = 0;
  State.Width = 0;
  State.Precision = 1;
  State.Text = nullptr;
  State.Count = 0;
  State.Prefix = 0;
  State.Grouping = false;
  State.GroupPhase = 0;
}

extern const CHAR8 DigitTable[16];
extern const CHAR8 WarningStatusTexts[8][25];
extern const CHAR8 ErrorStatusTexts[35][21];

// Stores a zero byte at Digits[0], then Value's digits in base Radix (10 or 16), least significant
// first, from Digits[1] on; at least one digit. Returns the address of the last digit written.
CHAR8 *ValueToReversedDigits(CHAR8 *Digits, UINT64 Value, UINT32 Radix);

// Turns the directive's argument Slot into digits in ValueBuffer and sets Count, Prefix,
// Precision, Grouping, GroupPhase and NumberArgument (and may clear ZeroFill).
void RenderNumber(DirectiveState &State, UINT64 Slot, CHAR8 *ValueBuffer);

// Each yields the 8-bit text to print: a constant text, or ValueBuffer holding a nested rendering.
const CHAR8 *RenderStatus(EFI_STATUS Status, CHAR8 *ValueBuffer);
const CHAR8 *RenderGuid(const EFI_GUID *Guid, CHAR8 *ValueBuffer);
const CHAR8 *RenderTime(const EFI_TIME *Time, CHAR8 *ValueBuffer);
