// The format engine: printf-like text into a bounded 8-bit buffer.
#pragma once

#include "base/ArgumentSlots.h"

constexpr UINTN TextLengthLimit = 1000000;
constexpr UINTN VALUE_BUFFER_SIZE = 38;

// Flag word of a directive.
constexpr UINTN LeftJustify = 0x0001;
constexpr UINTN ShowPlus = 0x0002;
constexpr UINTN ShowBlank = 0x0004;
constexpr UINTN GroupThousands = 0x0008;
constexpr UINTN LongValue = 0x0010;
constexpr UINTN ZeroFill = 0x0020;
constexpr UINTN HexRadix = 0x0080;
constexpr UINTN WidthGiven = 0x0200;
constexpr UINTN WideArgument = 0x0400;
constexpr UINTN PrecisionGiven = 0x0800;
constexpr UINTN NumberArgument = 0x1000;
constexpr UINTN UnsignedValue = 0x4000;

UINTN FormatTextCore(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format,
                     ArgumentCursor Arguments);

UINTN FormatAsciiText(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format,
                      ArgumentCursor Arguments);

template <typename... T>
inline UINTN FormatAsciiTextArgs(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format,
                                 T... Arguments) {
  const auto Packed = PackArguments(Arguments...);
  return FormatTextCore(Buffer, BufferSize, Format, Packed.Cursor());
}

CHAR8 *FillCharacters(CHAR8 *Position, CHAR8 *End, INT64 Count, UINT16 Character);
UINTN BoundedAsciiLength(const CHAR8 *Text);
