// The format engine: the element loop, the directive parse and field emission. Rendering of
// numbers, status codes, GUIDs and times is in RenderValue.cpp.
#include "print/FormatText.h"
#include "pei/BaseMemory.h"
#include "print/RenderValue.h"

namespace {

const CHAR8 NullStringText[] = "<null string>";
const CHAR8 LineEndText[] = "\r\n";
const CHAR8 CarriageReturnText[] = "\r";
const CHAR8 EmptyText[] = "";

// A 64-bit cell read as a 16-bit text: the character, then a zero unit.
struct CharacterSlot {
  CHAR16 Units[4];
};

void PlaceCharacter(DirectiveState &State, CharacterSlot &Slot, UINT16 Character) {
  Slot.Units[0] = Character;
  Slot.Units[1] = 0;
  State.Text = Slot.Units;
  State.Flags |= WideArgument;
}

// Format rests on a line feed or carriage return; returns the element's last character.
const CHAR8 *ResolveLineEnd(DirectiveState &State, const CHAR8 *Format) {
  if (Format[0] == '\n') {
    State.Text = LineEndText;
    if (Format[1] == '\r') {
      Format++;
    }
  } else if (Format[1] == '\n') {
    State.Text = LineEndText;
    Format++;
  } else {
    State.Text = CarriageReturnText;
  }
  return Format;
}

const VOID *SlotPointer(UINT64 Slot) {
  return reinterpret_cast<const VOID *>(static_cast<UINTN>(Slot));
}

// Format rests on the directive's character; takes its argument and resolves its text.
void DispatchDirective(DirectiveState &State, const CHAR8 *Format, ArgumentCursor &Arguments,
                       CHAR8 *ValueBuffer, CharacterSlot &Slot) {
  const CHAR8 Directive = *Format;
  switch (Directive) {
  case 'a':
  case 's':
  case 'S': {
    const VOID *Text = SlotPointer(TakeArgumentSlot(Arguments));
    if ((State.Flags & PrecisionGiven) == 0) {
      State.Precision = 0; // the text's own length decides
    }
    if (Text == nullptr) {
      State.Text = NullStringText; // 8-bit, also for 's' and 'S'
    } else {
      State.Text = Text;
      if (Directive != 'a') {
        State.Flags |= WideArgument;
      }
    }
    return;
  }
  case 'c':
    PlaceCharacter(State, Slot, static_cast<UINT16>(TakeArgumentSlot(Arguments)));
    return;
  case 'd':
    RenderNumber(State, TakeArgumentSlot(Arguments), ValueBuffer);
    return;
  case 'u':
    State.Flags = (State.Flags & ~ShowPlus) | UnsignedValue;
    RenderNumber(State, TakeArgumentSlot(Arguments), ValueBuffer);
    return;
  case 'x':
    State.Flags |= HexRadix;
    RenderNumber(State, TakeArgumentSlot(Arguments), ValueBuffer);
    return;
  case 'X':
    State.Flags |= HexRadix | ZeroFill;
    RenderNumber(State, TakeArgumentSlot(Arguments), ValueBuffer);
    return;
  case 'p':
    State.Flags = (State.Flags & ~(ShowPlus | ShowBlank)) | LongValue | ZeroFill | HexRadix;
    RenderNumber(State, TakeArgumentSlot(Arguments), ValueBuffer);
    return;
  case 'g':
    State.Text = RenderGuid(static_cast<const EFI_GUID *>(SlotPointer(TakeArgumentSlot(Arguments))),
                            ValueBuffer);
    return;
  case 't':
    State.Text = RenderTime(static_cast<const EFI_TIME *>(SlotPointer(TakeArgumentSlot(Arguments))),
                            ValueBuffer);
    return;
  case 'r':
    State.Text = RenderStatus(TakeArgumentSlot(Arguments), ValueBuffer);
    return;
  default:
    // '%' and every character outside the table print as themselves, keeping the flags, width
    // and precision read after the '%'.
    PlaceCharacter(State, Slot, static_cast<UINT8>(Directive));
    return;
  }
}

// Format rests on the '%'; returns the element's last character. The flags are gathered in a
// local word and stored once the directive character is reached.
const CHAR8 *ParseDirective(DirectiveState &State, const CHAR8 *Format, ArgumentCursor &Arguments,
                            CHAR8 *ValueBuffer, CharacterSlot &Slot) {
  UINT32 Flags = State.Flags;
  for (Format++;; Format++) {
    const CHAR8 Character = *Format;
    const UINT8 Digit = static_cast<UINT8>(Character - '0');
    if (Digit < 10 || Character == '*') {
      UINT64 Value = 0;
      if (Character == '*') {
        Value = TakeArgumentSlot(Arguments);
      } else {
        if (Digit == 0 && (Flags & PrecisionGiven) == 0) {
          Flags |= ZeroFill;
        }
        // The longest run of digits, in unsigned 64-bit arithmetic.
        Value = Digit;
        while (static_cast<UINT8>(Format[1] - '0') < 10) {
          Format++;
          Value = Value * 10 + static_cast<UINT8>(*Format - '0');
        }
      }
      if ((Flags & PrecisionGiven) != 0) {
        State.Precision = Value;
      } else {
        State.Width = Value;
        Flags |= WidthGiven;
      }
      continue;
    }
    switch (Character) {
    case ' ':
      Flags |= ShowBlank;
      break;
    case '+':
      Flags |= ShowPlus;
      break;
    case '-':
      Flags |= LeftJustify;
      break;
    case ',':
      Flags |= GroupThousands;
      break;
    case 'l':
    case 'L':
      Flags |= LongValue;
      break;
    case '.':
      Flags |= PrecisionGiven;
      break;
    case 0:
      // The format ends inside the directive: an empty text under the flags and width read so
      // far. Resting on the character before the zero ends the element loop after this element.
      State.Flags = Flags;
      State.Text = EmptyText;
      State.Precision = 0;
      return Format - 1;
    case '\n':
    case '\r':
      State.Flags = Flags;
      return ResolveLineEnd(State, Format);
    default:
      State.Flags = Flags;
      DispatchDirective(State, Format, Arguments, ValueBuffer, Slot);
      return Format;
    }
  }
}

// Which bytes are literal characters: all but '%', line feed and carriage return, which start
// elements of their own, and the zero byte that ends the format. A table, so that telling costs
// one load in the literal loop.
struct CharacterClasses {
  BOOLEAN Literal[256];
};

constexpr CharacterClasses MakeCharacterClasses() {
  CharacterClasses Classes = {};
  for (UINTN Byte = 0; Byte < 256; Byte++) {
    Classes.Literal[Byte] = Byte != 0 && Byte != '%' && Byte != '\n' && Byte != '\r';
  }
  return Classes;
}

constexpr CharacterClasses Classes = MakeCharacterClasses();

bool IsLiteral(CHAR8 Character) {
  return Classes.Literal[static_cast<UINT8>(Character)];
}

// Format rests on the first character of a line end or directive; returns the element's last
// character.
const CHAR8 *ResolveElement(DirectiveState &State, const CHAR8 *Format, ArgumentCursor &Arguments,
                            CHAR8 *ValueBuffer, CharacterSlot &Slot) {
  if (*Format == '%') {
    return ParseDirective(State, Format, Arguments, ValueBuffer, Slot);
  }
  return ResolveLineEnd(State, Format);
}

// Characters before the text's first zero character, at most Limit.
UINT64 TextLength(const DirectiveState &State, UINT64 Limit) {
  UINT64 Count = 0;
  if ((State.Flags & WideArgument) != 0) {
    const UINT8 *Units = static_cast<const UINT8 *>(State.Text);
    while (Count < Limit && LoadU16(Units + 2 * Count) != 0) {
      Count++;
    }
  } else {
    const CHAR8 *Text = static_cast<const CHAR8 *>(State.Text);
    while (Count < Limit && Text[Count] != 0) {
      Count++;
    }
  }
  return Count;
}

// At most Count, and no more than fit before End.
UINT64 Fitting(UINT64 Count, const CHAR8 *Position, const CHAR8 *End) {
  const UINT64 Room = static_cast<UINT64>(End - Position);
  return Count < Room ? Count : Room;
}

// A number's prefix, zeros and digits.
CHAR8 *EmitNumber(const DirectiveState &State, UINT64 Zeros, CHAR8 *Position, CHAR8 *End) {
  UINT64 Index = 0;
  if (State.Prefix != 0) {
    Position = FillCharacters(Position, End, 1, static_cast<UINT8>(State.Prefix));
    Index = 1; // Count includes the prefix's position
  }
  Position = FillCharacters(Position, End, static_cast<INT64>(Zeros), '0');

  // Digits run downwards from the most significant one to the zero byte at ValueBuffer[0].
  const CHAR8 *Digit = static_cast<const CHAR8 *>(State.Text);
  if (!State.Grouping) {
    // Count less the prefix is exactly the number of digits, none of them a zero byte.
    const UINT64 Digits = Fitting(State.Count - Index, Position, End);
    for (UINT64 I = 0; I < Digits; I++) {
      Position = FillCharacters(Position, End, 1, static_cast<UINT8>(*(Digit - I)));
    }
    return Position;
  }
  UINT32 Phase = State.GroupPhase;
  while (Index < State.Count && Position < End && *Digit != 0) {
    Position = FillCharacters(Position, End, 1, static_cast<UINT8>(*Digit));
    Digit--;
    Index++;
    if (++Phase == 3) {
      Phase = 0;
      Index++;
      if (Index < State.Count) {
        Position = FillCharacters(Position, End, 1, ',');
      }
    }
  }
  return Position;
}

// The Count characters of a text. Count stops before the text's first zero character, so each of
// them is written, as far as the room goes.
CHAR8 *EmitText(const DirectiveState &State, CHAR8 *Position, CHAR8 *End) {
  const UINT64 Characters = Fitting(State.Count, Position, End);
  if ((State.Flags & WideArgument) != 0) {
    const UINT8 *Units = static_cast<const UINT8 *>(State.Text);
    for (UINT64 I = 0; I < Characters; I++) {
      Position = FillCharacters(Position, End, 1, LoadU16(Units + 2 * I));
    }
  } else {
    const CHAR8 *Text = static_cast<const CHAR8 *>(State.Text);
    for (UINT64 I = 0; I < Characters; I++) {
      Position = FillCharacters(Position, End, 1, static_cast<UINT8>(Text[I]));
    }
  }
  return Position;
}

CHAR8 *EmitField(DirectiveState &State, CHAR8 *Position, CHAR8 *End) {
  const UINT32 Flags = State.Flags;
  const bool Number = (Flags & NumberArgument) != 0;
  if (!Number) {
    State.Count = TextLength(State, (Flags & PrecisionGiven) != 0 ? State.Precision : ~0ull);
  }
  if (State.Precision < State.Count) {
    State.Precision = State.Count;
  }
  // Signed: a width not above the precision adds nothing.
  const INT64 Padding = static_cast<INT64>(State.Width - State.Precision);
  const UINT64 Inner = State.Precision - State.Count;

  if ((Flags & (WidthGiven | LeftJustify)) == WidthGiven) {
    Position = FillCharacters(Position, End, Padding, ' ');
  }
  if (Number) {
    Position = EmitNumber(State, Inner, Position, End);
  } else {
    // For a text, a precision above its length works as an inner width.
    Position = FillCharacters(Position, End, static_cast<INT64>(Inner), ' ');
    Position = EmitText(State, Position, End);
  }
  if ((Flags & (WidthGiven | LeftJustify)) == (WidthGiven | LeftJustify)) {
    Position = FillCharacters(Position, End, Padding, ' ');
  }
  return Position;
}

} // namespace

CHAR8 *FillCharacters(CHAR8 *Position, CHAR8 *End, INT64 Count, UINT16 Character) {
  for (; Count > 0 && Position < End; Count--) {
    *Position++ = static_cast<CHAR8>(Character);
  }
  return Position;
}

UINTN BoundedAsciiLength(const CHAR8 *Text) {
  if (Text == nullptr) {
    return 0;
  }
  constexpr UINTN Bound = TextLengthLimit + 1;
  UINTN Length = 0;
  // Eight bytes per bound check, then the rest one by one; never a byte past the bound.
  for (; Length + 8 <= Bound; Length += 8) {
    for (UINTN I = 0; I < 8; I++) {
      if (Text[Length + I] == 0) {
        return Length + I;
      }
    }
  }
  while (Length < Bound && Text[Length] != 0) {
    Length++;
  }
  return Length;
}

UINTN FormatTextCore(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format,
                     ArgumentCursor Arguments) {
  if (Buffer == nullptr || Format == nullptr || BufferSize == 0 || BufferSize > TextLengthLimit ||
      BoundedAsciiLength(Format) > TextLengthLimit) {
    return 0;
  }

  CHAR8 *Position = Buffer;
  CHAR8 *const End = Buffer + BufferSize - 1;
  CHAR8 ValueBuffer[ValueBufferSize];
  CharacterSlot Slot;
  DirectiveState State;

  for (;;) {
    // A literal character is a one-character text with no flag, width or precision: its field is
    // that character's byte alone. Runs of them are written in a tight loop.
    while (IsLiteral(*Format) && Position < End) {
      Position = FillCharacters(Position, End, 1, static_cast<UINT8>(*Format));
      Format++;
    }
    if (*Format == 0 || Position >= End) {
      break;
    }
    ResetDirectiveState(State);
    Format = ResolveElement(State, Format, Arguments, ValueBuffer, Slot);
    Position = EmitField(State, Position, End);
    Format++;
  }

  // Bounded by End + 1, so the terminator always fits.
  FillCharacters(Position, End + 1, 1, 0);
  return static_cast<UINTN>(Position - Buffer);
}

UINTN FormatAsciiText(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format,
                      ArgumentCursor Arguments) {
  return FormatTextCore(Buffer, BufferSize, Format, Arguments);
}
