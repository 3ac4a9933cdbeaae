// The format engine: the element loop, the directive parse and field emission. Rendering of
// numbers, status codes, GUIDs and times is in RenderValue.h and RenderValue.cpp.
#include "print/FormatText.h"
#include "print/RenderValue.h"

namespace {

const CHAR8 NullStringText[] = "<null string>";
// "\r" at 0, the empty text at 1, "\r\n" at 2.
const CHAR8 LineEndTexts[] = "\r\0\r\n";
const CHAR8 *const CarriageReturnText = LineEndTexts;
const CHAR8 *const EmptyText = LineEndTexts + 1;
const CHAR8 *const LineEndText = LineEndTexts + 2;

// The bytes that are not literal characters: the zero byte that ends the format, line feed,
// carriage return and '%'. All lie below 64, so one bit of a mask tells each.
constexpr UINT64 SpecialBytes = (1ull << 0) | (1ull << '\n') | (1ull << '\r') | (1ull << '%');

bool IsLiteral(UINT8 Character) {
  return Character > '%' || ((SpecialBytes >> Character) & 1) == 0;
}

// The flag each character from ' ' to '/' sets: ' ', '+', '-', ',' and '.'; 'l' and 'L' are told
// apart by a compare.
const UINT16 FlagsFromBlank[16] = {
    ShowBlank,      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ShowPlus, GroupThousands, LeftJustify,
    PrecisionGiven, 0};

UINT32 FlagOf(UINT8 Character) {
  const UINT8 Offset = static_cast<UINT8>(Character - ' ');
  if (Offset < 16) {
    return FlagsFromBlank[Offset];
  }
  return (Character | 0x20) == 'l' ? LongValue : 0;
}

// The directives that take an argument slot: the number directives first, each with the flags
// it clears and then the flags it sets, then the texts.
const CHAR8 SlotDirectives[] = {'X', 'd', 'x', 'u', 'p', 'a', 's', 'S', 'c', 'g', 't', 'r'};
constexpr UINTN NumberDirectiveCount = 5;
const UINT8 NumberClears[NumberDirectiveCount] = {0, 0, 0, ShowPlus, ShowPlus | ShowBlank};
const UINT16 NumberSets[NumberDirectiveCount] = {HexRadix | ZeroFill, 0, HexRadix, UnsignedValue,
                                                 LongValue | ZeroFill | HexRadix};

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
  State.Text = LineEndText;
  if (Format[0] == '\n') {
    if (Format[1] == '\r') {
      Format++;
    }
  } else if (Format[1] == '\n') {
    Format++;
  } else {
    State.Text = CarriageReturnText;
  }
  return Format;
}

const VOID *SlotPointer(UINT64 Slot) {
  return reinterpret_cast<const VOID *>(static_cast<UINTN>(Slot));
}

// FormatSlotCount runs the directive parse below with a SlotCount in place of the cursor: every
// slot the engine would take is counted and nothing is read or rendered.
struct SlotCount {
  UINTN Taken;
};

UINT64 TakeArgumentSlot(SlotCount &Count) {
  Count.Taken++;
  return 0;
}

template <typename Slots> constexpr bool CountsOnly = false;
template <> constexpr bool CountsOnly<SlotCount> = true;

// Directive is the directive's character; takes its argument and resolves its text.
template <typename Slots>
void DispatchDirective(DirectiveState &State, UINT8 Directive, Slots &Arguments, CHAR8 *ValueBuffer,
                       CharacterSlot &Slot) {
  UINTN Index = 0;
  while (Index < sizeof SlotDirectives && static_cast<UINT8>(SlotDirectives[Index]) != Directive) {
    Index++;
  }
  if (Index == sizeof SlotDirectives) {
    // '%' and every character outside the table print as themselves, keeping the flags, width
    // and precision read after the '%'.
    PlaceCharacter(State, Slot, Directive);
    return;
  }
  const UINT64 Argument = TakeArgumentSlot(Arguments);
  if constexpr (CountsOnly<Slots>) {
    return;
  }
  if (Index < NumberDirectiveCount) {
    State.Flags = (State.Flags & ~static_cast<UINT32>(NumberClears[Index])) | NumberSets[Index];
    RenderNumber(State, Argument, ValueBuffer);
  } else if (Directive == 'c') {
    PlaceCharacter(State, Slot, static_cast<UINT16>(Argument));
  } else if (Index > 8) {
    State.Text = RenderSpecial(Directive, Argument, ValueBuffer);
  } else {
    if ((State.Flags & PrecisionGiven) == 0) {
      State.Precision = 0; // the text's own length decides
    }
    State.Text = NullStringText; // 8-bit, also for 's' and 'S'
    if (Argument != 0) {
      State.Text = SlotPointer(Argument);
      if (Directive != 'a') {
        State.Flags |= WideArgument;
      }
    }
  }
}

// Format rests on the '%'; returns the element's last character. The flags are gathered in a
// local word and stored once the directive character is reached.
template <typename Slots>
const CHAR8 *ParseDirective(DirectiveState &State, const CHAR8 *Format, Slots &Arguments,
                            CHAR8 *ValueBuffer, CharacterSlot &Slot) {
  UINT32 Flags = 0;
  for (;;) {
    const UINT8 Character = static_cast<UINT8>(*++Format);
    UINT8 Digit = static_cast<UINT8>(Character - '0');
    if (Digit < 10 || Character == '*') {
      UINT64 Value;
      if (Character == '*') {
        Value = TakeArgumentSlot(Arguments);
      } else {
        if (Digit == 0 && (Flags & PrecisionGiven) == 0) {
          Flags |= ZeroFill;
        }
        // The longest run of digits, in unsigned 64-bit arithmetic.
        Value = Digit;
        while ((Digit = static_cast<UINT8>(Format[1] - '0')) < 10) {
          Format++;
          Value = Value * 10 + Digit;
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
    const UINT32 Flag = FlagOf(Character);
    if (Flag != 0) {
      Flags |= Flag;
      continue;
    }
    State.Flags = Flags;
    if (Character == 0) {
      // The format ends inside the directive: an empty text under the flags and width read so
      // far. Resting on the character before the zero ends the element loop after this element.
      State.Text = EmptyText;
      State.Precision = 0;
      return Format - 1;
    }
    if (Character == '\n' || Character == '\r') {
      return ResolveLineEnd(State, Format);
    }
    DispatchDirective(State, Character, Arguments, ValueBuffer, Slot);
    return Format;
  }
}

// Characters before the text's first zero character, at most Limit.
UINT64 TextLength(const DirectiveState &State, UINT64 Limit) {
  const UINT8 *Text = static_cast<const UINT8 *>(State.Text);
  UINT64 Count = 0;
  if ((State.Flags & WideArgument) != 0) {
    while (Count < Limit && (Text[2 * Count] | Text[2 * Count + 1]) != 0) {
      Count++;
    }
  } else {
    while (Count < Limit && Text[Count] != 0) {
      Count++;
    }
  }
  return Count;
}

// One field: blanks up to the width (on the left unless LeftJustify), the prefix, the inner fill
// ('0' before a number's digits, blanks before a text) and the characters.
CHAR8 *EmitField(DirectiveState &State, CHAR8 *Position, CHAR8 *End, const CHAR8 *ValueBuffer) {
  const UINT32 Flags = State.Flags;
  const UINT8 *Text = static_cast<const UINT8 *>(State.Text);
  UINT64 Characters;
  INTN Step = 1;
  UINT16 Inner = ' ';
  if ((Flags & NumberArgument) != 0) {
    // The digits run downwards from the most significant one.
    Characters = static_cast<UINT64>(reinterpret_cast<const CHAR8 *>(Text) - ValueBuffer);
    Step = -1;
    Inner = '0';
  } else {
    State.Count = TextLength(State, (Flags & PrecisionGiven) != 0 ? State.Precision : ~0ull);
    Characters = State.Count;
    if ((Flags & WideArgument) != 0) {
      Step = 2; // the low 8 bits of each 16-bit unit, its first byte
    }
  }
  if (State.Precision < State.Count) {
    State.Precision = State.Count;
  }
  // Signed: a width not above the precision adds nothing.
  const INT64 Padding =
      (Flags & WidthGiven) != 0 ? static_cast<INT64>(State.Width - State.Precision) : 0;

  if ((Flags & LeftJustify) == 0) {
    Position = FillCharacters(Position, End, Padding, ' ');
  }
  if (State.Prefix != 0) {
    Position = FillCharacters(Position, End, 1, static_cast<UINT8>(State.Prefix));
  }
  Position =
      FillCharacters(Position, End, static_cast<INT64>(State.Precision - State.Count), Inner);

  // Characters stops before the text's first zero character, and a number's digits hold none.
  UINT32 Phase = State.GroupPhase;
  for (; Characters != 0 && Position < End; Characters--) {
    *Position++ = static_cast<CHAR8>(*Text);
    Text += Step;
    if (State.Grouping && ++Phase == 3) {
      Phase = 0;
      if (Characters > 1) {
        Position = FillCharacters(Position, End, 1, ',');
      }
    }
  }

  if ((Flags & LeftJustify) != 0) {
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

// Out of line: the engine's call costs less than a second copy of the loop.
__attribute__((noinline)) UINTN BoundedAsciiLength(const CHAR8 *Text) {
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

UINTN FormatSlotCount(const CHAR8 *Format) {
  if (Format == nullptr || BoundedAsciiLength(Format) > TextLengthLimit) {
    return 0;
  }
  SlotCount Count{0};
  CharacterSlot Slot;
  DirectiveState State;
  // Literal characters and line ends take no slot and never hide a '%'.
  for (; *Format != 0; Format++) {
    if (*Format == '%') {
      ResetDirectiveState(State);
      Format = ParseDirective(State, Format, Count, nullptr, Slot);
    }
  }
  return Count.Taken;
}

UINTN FormatTextCore(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format,
                     ArgumentCursor Arguments) {
  if (Buffer == nullptr || Format == nullptr || BufferSize == 0 || BufferSize > TextLengthLimit) {
    return 0;
  }
  if (BoundedAsciiLength(Format) > TextLengthLimit) {
    return 0;
  }

  CHAR8 *Position = Buffer;
  CHAR8 *const End = Buffer + BufferSize - 1;
  CHAR8 ValueBuffer[ValueBufferSize];
  CharacterSlot Slot;
  DirectiveState State;

  for (;; Format++) {
    // A literal character is a one-character text with no flag, width or precision: its field is
    // that character's byte alone. Runs of them are written in a tight loop.
    UINT8 Character = static_cast<UINT8>(*Format);
    while (IsLiteral(Character) && Position < End) {
      *Position++ = static_cast<CHAR8>(Character);
      Character = static_cast<UINT8>(*++Format);
    }
    if (Character == 0 || Position >= End) {
      break;
    }
    ResetDirectiveState(State);
    Format = Character == '%' ? ParseDirective(State, Format, Arguments, ValueBuffer, Slot)
                              : ResolveLineEnd(State, Format);
    Position = EmitField(State, Position, End, ValueBuffer);
  }

  // Bounded by End + 1, so the terminator always fits.
  FillCharacters(Position, End + 1, 1, 0);
  return static_cast<UINTN>(Position - Buffer);
}
