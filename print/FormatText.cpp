// The format engine: the element loop, the directive parse and field emission. Rendering of
// numbers, status codes, GUIDs and times is in RenderValue.h and RenderValue.cpp.
//
// Speed comes from the inner loops and one fast path: literal characters are copied in runs up
// to the next special byte, the directive parse reads one table entry per character, the field
// numbers stay in registers, the nested renderings skip the length bound of their own constant
// formats and hand back their length, and the two-digit hexadecimal field of a dump line ("%02X")
// skips the parse.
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
// carriage return and '%'. All lie at or below '%', so one bit of a mask tells each.
constexpr UINT64 SpecialBytes = (1ull << 0) | (1ull << '\n') | (1ull << '\r') | (1ull << '%');

// Letters, digits and most punctuation lie above '%': one compare passes them, and that compare is
// the copy loop's back edge for a run of them.
inline bool IsLiteral(UINT8 Character) {
  return Character > '%' || ((SpecialBytes >> Character) & 1) == 0;
}

// The directive parse reads one entry per character from ' ' to 'x'. An entry below DigitEntry
// is a flag (0 for a character that ends the parse and prints as itself); PrecisionEntry stands
// for PrecisionGiven, which does not fit a byte. DigitEntry and StarEntry begin a width or a
// precision; from SlotEntry on, the entry is SlotEntry plus the directive's row below.
constexpr UINT8 PrecisionEntry = 0x40;
constexpr UINT8 DigitEntry = 0x80;
constexpr UINT8 StarEntry = 0x81;
constexpr UINT8 SlotEntry = 0xA0;
constexpr UINT8 FirstParseCharacter = ' ';

// The directives that take an argument slot, in row order: the number directives first, each
// with the flags it clears and the flags it sets, then the texts.
constexpr CHAR8 SlotDirectives[] = {'X', 'd', 'x', 'u', 'p', 'a', 's', 'S', 'c', 'g', 't', 'r'};
constexpr UINT8 NumberRows = 5;
constexpr UINT8 TextRow = 5;      // 'a'; 's' and 'S' follow
constexpr UINT8 CharacterRow = 8; // 'c'; the special renderings follow
const UINT8 NumberClears[NumberRows] = {0, 0, 0, ShowPlus, ShowPlus | ShowBlank};
const UINT16 NumberSets[NumberRows] = {HexRadix | ZeroFill, 0, HexRadix, UnsignedValue,
                                       LongValue | ZeroFill | HexRadix};

struct ParseTable {
  UINT8 Entries['x' - FirstParseCharacter + 1];
};

constexpr ParseTable MakeParseTable() {
  ParseTable Table{};
  Table.Entries[' ' - FirstParseCharacter] = ShowBlank;
  Table.Entries['+' - FirstParseCharacter] = ShowPlus;
  Table.Entries['-' - FirstParseCharacter] = LeftJustify;
  Table.Entries[',' - FirstParseCharacter] = GroupThousands;
  Table.Entries['l' - FirstParseCharacter] = LongValue;
  Table.Entries['L' - FirstParseCharacter] = LongValue;
  Table.Entries['.' - FirstParseCharacter] = PrecisionEntry;
  Table.Entries['*' - FirstParseCharacter] = StarEntry;
  for (CHAR8 Digit = '0'; Digit <= '9'; Digit++) {
    Table.Entries[Digit - FirstParseCharacter] = DigitEntry;
  }
  for (UINT8 Row = 0; Row < sizeof SlotDirectives; Row++) {
    Table.Entries[SlotDirectives[Row] - FirstParseCharacter] = SlotEntry + Row;
  }
  return Table;
}

// Byte-aligned, as its bytes are read: the compiler would otherwise start it on 16 bytes.
alignas(1) constexpr ParseTable DirectiveTable = MakeParseTable();
static_assert((LeftJustify | ShowPlus | ShowBlank | GroupThousands | LongValue) < PrecisionEntry);
static_assert(PrecisionGiven == static_cast<UINT32>(PrecisionEntry) << 5);

// PrintsCallerCharacters names exactly the text rows from 'a' to 'c'.
constexpr bool CallerCharacterRowsAgree() {
  for (UINT8 Row = 0; Row < sizeof SlotDirectives; Row++) {
    if (PrintsCallerCharacters(SlotDirectives[Row]) != (Row >= TextRow && Row <= CharacterRow)) {
      return false;
    }
  }
  return true;
}
static_assert(CallerCharacterRowsAgree());

// TakesArgumentSlot names exactly the characters whose entry is a slot row.
constexpr bool SlotRowsAgree() {
  for (UINTN Character = 0; Character < 256; Character++) {
    const UINTN Offset = Character - FirstParseCharacter;
    const UINT8 Entry = Offset < sizeof DirectiveTable.Entries ? DirectiveTable.Entries[Offset] : 0;
    if (TakesArgumentSlot(static_cast<CHAR8>(Character)) != (Entry >= SlotEntry)) {
      return false;
    }
  }
  return true;
}
static_assert(SlotRowsAgree());

// IsDirectiveModifier names exactly the characters the parse reads past.
constexpr bool ModifiersAgree() {
  for (UINTN Character = 0; Character < 256; Character++) {
    const UINTN Offset = Character - FirstParseCharacter;
    const UINT8 Entry = Offset < sizeof DirectiveTable.Entries ? DirectiveTable.Entries[Offset] : 0;
    if (IsDirectiveModifier(static_cast<CHAR8>(Character)) != (Entry != 0 && Entry < SlotEntry)) {
      return false;
    }
  }
  return true;
}
static_assert(ModifiersAgree());

UINT8 ParseEntryOf(UINT8 Character) {
  const UINT8 Offset = static_cast<UINT8>(Character - FirstParseCharacter);
  return Offset < sizeof DirectiveTable.Entries ? DirectiveTable.Entries[Offset] : 0;
}

// A character to print is placed at the start of ValueBuffer, which no element needs for
// anything else at the same time, as a 16-bit text: the character, then a zero unit. It is read
// as bytes, low byte first, and written in one little-endian store (the engine's targets are
// little-endian).
void PlaceCharacter(DirectiveState &State, CHAR8 *ValueBuffer, UINT16 Character) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "one store places the units in order");
  const UINT32 Units = Character;
  __builtin_memcpy(ValueBuffer, &Units, sizeof Units);
  State.Text = ValueBuffer;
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
// slot the engine would take is counted and nothing is read.
struct SlotCount {
  UINTN Taken;
};

inline UINT64 TakeArgumentSlot(SlotCount &Count) {
  Count.Taken++;
  return 0;
}

// The parse of one directive's flags, widths and precisions. Format rests on the '%' and is left
// on the directive character, which is not consumed; the flags read are left in State.Flags. A
// '*' takes its slot from Arguments. Returns the directive character's table entry.
template <typename Slots>
inline UINT8 ParseDirective(DirectiveState &State, const CHAR8 *&Format, Slots &Arguments) {
  UINT32 Flags = 0;
  UINT8 Entry;
  for (;;) {
    const UINT8 Character = static_cast<UINT8>(*++Format);
    Entry = ParseEntryOf(Character);
    if (Entry < DigitEntry) {
      if (Entry == 0) {
        break;
      }
      Flags |= (Entry & (PrecisionEntry - 1)) | (static_cast<UINT32>(Entry & PrecisionEntry) << 5);
      continue;
    }
    if (Entry >= SlotEntry) {
      break;
    }
    UINT64 Value;
    if (Entry == StarEntry) {
      Value = TakeArgumentSlot(Arguments);
    } else {
      UINT8 Digit = static_cast<UINT8>(Character - '0');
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
  }
  State.Flags = Flags;
  return Entry;
}

// Format rests on the directive character after ParseDirective, whose table entry is Entry;
// takes its argument, resolves its text and returns the element's last character.
inline const CHAR8 *DispatchDirective(DirectiveState &State, const CHAR8 *Format, UINT8 Entry,
                                      ArgumentCursor &Arguments, CHAR8 *ValueBuffer) {
  const UINT8 Directive = static_cast<UINT8>(*Format);
  if (Entry < SlotEntry) {
    if (Directive == 0) {
      // The format ends inside the directive: an empty text under the flags and width read so
      // far. Resting on the character before the zero ends the element loop after this element.
      State.Text = EmptyText;
      State.Precision = 0;
      return Format - 1;
    }
    if (Directive == '\n' || Directive == '\r') {
      return ResolveLineEnd(State, Format);
    }
    // '%' and every character outside the table print as themselves, keeping the flags, width
    // and precision read after the '%'.
    PlaceCharacter(State, ValueBuffer, Directive);
    return Format;
  }
  const UINT8 Row = static_cast<UINT8>(Entry - SlotEntry);
  const UINT64 Argument = TakeArgumentSlot(Arguments);
  if (Row < NumberRows) {
    State.Flags = (State.Flags & ~static_cast<UINT32>(NumberClears[Row])) | NumberSets[Row];
    RenderNumber(State, Argument, ValueBuffer);
  } else if (Row == CharacterRow) {
    PlaceCharacter(State, ValueBuffer, static_cast<UINT16>(Argument));
  } else {
    // A text: 'a', 's' and 'S' from the argument, 'g', 't' and 'r' rendered, all printed alike.
    if ((State.Flags & PrecisionGiven) == 0) {
      State.Precision = 0; // the text's own length decides
    }
    if (Row > CharacterRow) {
      // A nested rendering's length is known: the field counts no further.
      const CHAR8 *const Stop = RenderSpecial(Directive, Argument, ValueBuffer);
      State.Text = ValueBuffer;
      if (Stop == nullptr) {
        State.Text = ConstantTextIn(ValueBuffer);
      } else {
        const UINT64 Length = static_cast<UINT64>(Stop - ValueBuffer);
        State.Count = Length;
        if ((State.Flags & PrecisionGiven) != 0 && State.Precision < Length) {
          State.Count = State.Precision;
        }
        State.Flags |= KnownLength;
      }
    } else {
      State.Text = NullStringText; // 8-bit, also for 's' and 'S'
      if (Argument != 0) {
        State.Text = SlotPointer(Argument);
        if (Row != TextRow) {
          State.Flags |= WideArgument;
        }
      }
    }
  }
  return Format;
}

// Characters before the text's first zero character, at most Limit.
UINT64 TextLength(const DirectiveState &State, UINT64 Limit) {
  const UINT8 *Text = static_cast<const UINT8 *>(State.Text);
  UINT64 Count = 0;
  if ((State.Flags & WideArgument) == 0) {
    while (Count < Limit && Text[Count] != 0) {
      Count++;
    }
    return Count;
  }
  // A 16-bit unit is zero when both its bytes are.
  while (Count < Limit && (Text[Count * 2] | Text[Count * 2 + 1]) != 0) {
    Count++;
  }
  return Count;
}

// Blanks or zeros: Count taken as signed, so zero or less writes nothing; stops at End.
inline CHAR8 *Fill(CHAR8 *Position, CHAR8 *End, INT64 Count, CHAR8 Character) {
  for (; Count > 0 && Position < End; Count--) {
    *Position++ = Character;
  }
  return Position;
}

// One field: blanks up to the width (on the left unless LeftJustify), the prefix, the inner fill
// ('0' before a number's digits, blanks before a text) and the characters.
inline CHAR8 *EmitField(DirectiveState &State, CHAR8 *Position, CHAR8 *End,
                        const CHAR8 *ValueBuffer) {
  const UINT32 Flags = State.Flags;
  const UINT8 *Text = static_cast<const UINT8 *>(State.Text);
  UINT64 Characters;
  INTN Step = 1;
  CHAR8 Inner = ' ';
  if ((Flags & NumberArgument) != 0) {
    // The digits run from the most significant one to the end of ValueBuffer.
    Characters =
        static_cast<UINT64>(ValueBuffer + ValueBufferSize - reinterpret_cast<const CHAR8 *>(Text));
    Inner = '0';
  } else {
    if ((Flags & KnownLength) == 0) {
      State.Count = TextLength(State, (Flags & PrecisionGiven) != 0 ? State.Precision : ~0ull);
    }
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
    Position = Fill(Position, End, Padding, ' ');
  }
  if (State.Prefix != 0 && Position < End) {
    *Position++ = State.Prefix;
  }
  Position = Fill(Position, End, static_cast<INT64>(State.Precision - State.Count), Inner);

  // Characters stops before the text's first zero character, and a number's digits hold none.
  // Within the room, an 8-bit text is copied eight bytes a step while eight remain.
  const UINT64 Room = static_cast<UINT64>(End - Position);
  if (Characters > Room) {
    Characters = Room;
  }
  if (Step == 1) {
    for (; Characters >= 8; Characters -= 8) {
      UINT64 Word;
      __builtin_memcpy(&Word, Text, sizeof Word);
      __builtin_memcpy(Position, &Word, sizeof Word);
      Text += 8;
      Position += 8;
    }
  }
  for (; Characters != 0; Characters--) {
    *Position++ = static_cast<CHAR8>(*Text);
    Text += Step;
  }

  if ((Flags & LeftJustify) != 0) {
    Position = Fill(Position, End, Padding, ' ');
  }
  return Position;
}

} // namespace

CHAR8 *FillCharacters(CHAR8 *Position, CHAR8 *End, INT64 Count, UINT16 Character) {
  return Fill(Position, End, Count, static_cast<CHAR8>(Character));
}

// Out of line: the engine's call costs less than a second copy of the loop. Four bytes per bound
// check, each byte read only once the one before it is known not to be the zero; the four that
// hold the zero, and the bound's last bytes, are then counted byte by byte.
__attribute__((noinline)) UINTN BoundedAsciiLength(const CHAR8 *Text) {
  if (Text == nullptr) {
    return 0;
  }
  constexpr UINTN Bound = TextLengthLimit + 1;
  const CHAR8 *const Start = Text;
  const CHAR8 *const Last = Text + (Bound - Bound % 4);
  // Written out: both compilers keep the four tests in one pass, two instructions a byte.
  while (Text < Last && Text[0] != 0 && Text[1] != 0 && Text[2] != 0 && Text[3] != 0) {
    Text += 4;
  }
  UINTN Length = static_cast<UINTN>(Text - Start);
  while (Length < Bound && Start[Length] != 0) {
    Length++;
  }
  return Length;
}

CHAR8 *FormatElements(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format,
                      const ArgumentCursor &Cursor) {
  CHAR8 *Position = Buffer;
  CHAR8 *const End = Buffer + BufferSize - 1;
  ArgumentCursor Arguments = Cursor;
  CHAR8 ValueBuffer[ValueBufferSize];
  DirectiveState State;

  while (Position < End) {
    UINT8 Character = static_cast<UINT8>(*Format);
    if (IsLiteral(Character)) {
      // A literal character is a one-character text with no flag, width or precision: its field
      // is that character's byte alone. A run of them, up to the next special byte or the end of
      // the room, is copied in one loop; each byte is read only after the one before it.
      do {
        *Position++ = static_cast<CHAR8>(Character);
        Character = static_cast<UINT8>(*++Format);
      } while (Position != End && IsLiteral(Character));
      continue;
    }
    if (Character == 0) {
      break;
    }
    if (Character != '%') {
      // A line end outside a directive has no flag, width or precision: "\r", and "\n" after it
      // when the element is a line feed or a carriage return followed by one.
      const UINT8 Next = static_cast<UINT8>(Format[1]);
      *Position++ = '\r';
      if (Character == '\n' || Next == '\n') {
        if ((Character == '\n' && Next == '\r') || Character == '\r') {
          Format++;
        }
        if (Position < End) {
          *Position++ = '\n';
        }
      }
      Format++;
      continue;
    }
    // The fast path: "%02X" or "%02x" (the same field) of a value below 256 with room for its
    // two digits is those two digits. The format's bytes are read in order, each only after the
    // one before it is known not to be its zero.
    if (Format[1] == '0' && Format[2] == '2' && (Format[3] | 0x20) == 'x' && End - Position >= 2) {
      const UINT32 Value =
          Arguments.Next < Arguments.End ? static_cast<UINT32>(*Arguments.Next) : 0;
      if (Value < 256) {
        TakeArgumentSlot(Arguments);
        Position = WriteHexPair(Position, static_cast<UINT8>(Value));
        Format += 4;
        continue;
      }
    }
    ResetDirectiveState(State);
    const UINT8 Entry = ParseDirective(State, Format, Arguments);
    Format = DispatchDirective(State, Format, Entry, Arguments, ValueBuffer);
    Position = EmitField(State, Position, End, ValueBuffer);
    Format++;
  }

  // Position never passes End, so the terminator always fits.
  *Position = 0;
  return Position;
}

UINTN FormatSlotCount(const CHAR8 *Format) {
  if (Format == nullptr || BoundedAsciiLength(Format) > TextLengthLimit) {
    return 0;
  }
  SlotCount Count{0};
  DirectiveState State;
  // Literal characters and line ends take no slot and never hide a '%'.
  for (; *Format != 0; Format++) {
    if (*Format != '%') {
      continue;
    }
    ResetDirectiveState(State);
    const UINT8 Entry = ParseDirective(State, Format, Count);
    if (*Format == 0) {
      break;
    }
    // As DispatchDirective: a directive of the slot rows takes one slot.
    if (Entry >= SlotEntry) {
      TakeArgumentSlot(Count);
    }
  }
  return Count.Taken;
}
