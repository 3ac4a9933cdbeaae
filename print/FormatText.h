// The format engine: printf-like text into a bounded 8-bit buffer.
//
// An accepted call writes at most BufferSize - 1 characters and a zero byte after them, and
// returns the number of characters written. A null Buffer or Format, a BufferSize of 0 or above
// TextLengthLimit, or a Format longer than TextLengthLimit is rejected: nothing is written and the
// result is 0. The engine keeps no state between calls and may call itself once, nested.
#pragma once

#include "base/ArgumentSlots.h"

constexpr UINTN TextLengthLimit = 1000000;

// Bytes before the first zero byte: 0 for a null Text, TextLengthLimit + 1 when the first
// TextLengthLimit + 1 bytes hold no zero (nothing beyond them is read).
UINTN BoundedAsciiLength(const CHAR8 *Text);

// The engine's element loop and terminator, without the checks and the length bound of
// FormatTextCore: for formats already checked, and for the engine's own constant formats, whose
// length is known to be in bounds. Returns the position of the terminator, so the text's length is
// that minus Buffer.
CHAR8 *FormatElements(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format,
                      const ArgumentCursor &Arguments);

// Inline, so that the caller's own frame holds Buffer across the element loop (a channel's text
// is at a fixed place in its frame) and no wrapper frame stands between them. The cursor is read
// through a reference and copied inside: a caller that holds one passes it without another copy
// on its stack.
inline UINTN FormatTextCore(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format,
                            const ArgumentCursor &Arguments) {
  // A BufferSize of 0 wraps around and fails the one compare with the limit.
  if (Buffer == nullptr || Format == nullptr || BufferSize - 1 >= TextLengthLimit) {
    return 0;
  }
  if (BoundedAsciiLength(Format) > TextLengthLimit) {
    return 0;
  }
  return static_cast<UINTN>(FormatElements(Buffer, BufferSize, Format, Arguments) - Buffer);
}

// Arguments is the cursor over the slots that follow Format in the caller's own argument list.
// Inline, so that the caller's call goes straight to the engine: no wrapper frame on the stack.
inline UINTN FormatAsciiText(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format,
                             const ArgumentCursor &Arguments) {
  return FormatTextCore(Buffer, BufferSize, Format, Arguments);
}

template <typename... T>
inline UINTN FormatAsciiTextArgs(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format,
                                 T... Arguments) {
  const auto Packed = PackArguments(Arguments...);
  return FormatTextCore(Buffer, BufferSize, Format, Packed.Cursor());
}

// The argument slots the directives of the whole Format take, as the engine's own directive parse
// counts them: what FormatTextCore takes when the text fits its buffer (a text cut short takes
// fewer). 0 for a null Format or one the engine rejects for its length.
UINTN FormatSlotCount(const CHAR8 *Format);

// For readers of formats (the channel's record decision), as the engine's directive parse reads
// them (the engine checks that its table agrees): whether Character, after a '%', is a flag, width
// or precision character (digits, '.' and '*' included), which the parse reads past.
// Always inline: the channel's decision calls it once a directive byte.
__attribute__((always_inline)) constexpr BOOLEAN IsDirectiveModifier(CHAR8 Character) {
  return (Character >= '0' && Character <= '9') || Character == ' ' || Character == '+' ||
         Character == '-' || Character == ',' || Character == 'l' || Character == 'L' ||
         Character == '.' || Character == '*';
}

// Whether Directive, the character that ends a directive, prints characters the caller passed:
// the only directives that can print any character at all. (The engine checks that its table
// agrees.)
constexpr BOOLEAN PrintsCallerCharacters(CHAR8 Directive) {
  return Directive == 'a' || Directive == 's' || Directive == 'S' || Directive == 'c';
}

// Whether Directive, the character that ends a directive, takes an argument slot (the '*' widths
// and precisions before it take one each as well). (The engine checks that its table agrees.)
constexpr BOOLEAN TakesArgumentSlot(CHAR8 Directive) {
  return Directive == 'X' || Directive == 'd' || Directive == 'x' || Directive == 'u' ||
         Directive == 'p' || PrintsCallerCharacters(Directive) || Directive == 'g' ||
         Directive == 't' || Directive == 'r';
}

// Writes the low 8 bits of Character Count times, stopping when Position reaches End; a Count of
// zero or less writes nothing. Returns the new position.
CHAR8 *FillCharacters(CHAR8 *Position, CHAR8 *End, INT64 Count, UINT16 Character);
