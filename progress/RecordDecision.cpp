// The channel's run-time record decision (progress/RecordDecision.h): the format scanned a word at
// a time, caller texts decided by their characters.
#include "progress/RecordDecision.h"

namespace {

constexpr UINTN MarkerLead = ENTRY_MARKER_LENGTH - 1; // the characters before the '('
// The characters the channel's text holds at most: no caller text prints more.
constexpr UINT64 TextRoom = 254;
constexpr UINTN NoSlot = ~static_cast<UINTN>(0);

constexpr UINT64 OneInEachByte = 0x0101010101010101ull;

// The high bit of each zero byte of Word, exact up to its first zero byte (a borrow may set bits
// above it).
inline UINT64 ZeroBytes(UINT64 Word) {
  return (Word - OneInEachByte) & ~Word & (OneInEachByte << 7);
}

// The bytes the scan stops at: the format's zero, '%' and '('. The lowest bit of the union is
// exact: each part's lowest bit is.
inline UINT64 DecisionBytes(UINT64 Word) {
  return ZeroBytes(Word) | ZeroBytes(Word ^ (OneInEachByte * '%')) |
         ZeroBytes(Word ^ (OneInEachByte * '('));
}

// The position of the first zero, '%' or '(' from Index on, or a position past TextLengthLimit
// for a format that holds none up to there. Format[Index] is a byte of the format (every byte
// before it is not its zero). The format is read in aligned words: a word never crosses a page
// boundary, so the one that holds the zero lies in the zero's page, and the first one in the page
// of Format[Index]. Their bytes outside the format are read but never used: the bytes before
// Format[Index] are taken as 0xFF, which is none of the three and borrows nothing in ZeroBytes,
// so the lowest hit stays exact. Those reads are outside the format's object, so the address
// checker is told not to instrument this function (it is then not inlined into one that is).
__attribute__((no_sanitize("address"), always_inline)) inline UINTN
NextDecisionByte(const CHAR8 *Format, UINTN Index) {
  const UINTN Start = reinterpret_cast<UINTN>(Format);
  UINTN Address = Start + Index;
  const UINTN Lead = Address & 7;
  Address -= Lead;
  UINT64 Word;
  __builtin_memcpy(&Word, __builtin_assume_aligned(reinterpret_cast<const VOID *>(Address), 8),
                   sizeof Word);
  Word |= (1ull << (8 * Lead)) - 1;
  for (;;) {
    const UINT64 Hits = DecisionBytes(Word);
    if (Hits != 0) {
      // Unsigned: for the first word Address may lie below Start, and the hit lies past Index.
      return Address - Start + static_cast<UINTN>(__builtin_ctzll(Hits)) / 8;
    }
    Address += 8;
    if (Address - Start > TextLengthLimit) {
      return Address - Start;
    }
    __builtin_memcpy(&Word, __builtin_assume_aligned(reinterpret_cast<const VOID *>(Address), 8),
                     sizeof Word);
  }
}

// The slot at Position of Arguments, 0 past its last one (as the engine's cursor reads).
UINT64 SlotAt(const ArgumentCursor &Arguments, UINTN Position) {
  const UINTN Count = static_cast<UINTN>(Arguments.End - Arguments.Next);
  return Arguments.Next < Arguments.End && Position < Count ? Arguments.Next[Position] : 0;
}

// Whether the characters the engine prints for a caller-text directive (Directive, its argument
// Slot, at most Bound characters) may hold '('. A text is read up to its zero (an 8-bit one) or
// zero unit (a 16-bit one, whose units print as their low bytes), and no further than Bound.
BOOLEAN CallerTextMayHoldParenthesis(UINT8 Directive, UINT64 Slot, UINT64 Bound) {
  if (Bound == 0) {
    return false;
  }
  if (Directive == 'c') {
    return static_cast<UINT8>(Slot) == '(';
  }
  const UINT8 *Text = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Slot));
  if (Text == nullptr) {
    return false; // "<null string>"
  }
  if (Directive == 'a') {
    for (UINT64 Count = 0; Count < Bound && Text[Count] != 0; Count++) {
      if (Text[Count] == '(') {
        return true;
      }
    }
    return false;
  }
  for (UINT64 Count = 0; Count < Bound && (Text[Count * 2] | Text[Count * 2 + 1]) != 0; Count++) {
    if (Text[Count * 2] == '(') {
      return true;
    }
  }
  return false;
}

// What one scan of a format found.
enum class Scanned { NoMarker, MayRecord, CallerTexts };

// The decision's scan, as FormatMayRecord's, with the caller-text directives read (ReadTexts: each
// directive parsed for its slots and precision) or only noted (CallerTexts when nothing else may
// record): a marker message is decided without reading its texts, and a text is read only once the
// whole format is known to lie within the length the engine accepts, so the slots it takes lie
// below FormatSlotCount(Format).
template <bool ReadTexts> Scanned ScanFormat(const CHAR8 *Format, const ArgumentCursor &Arguments) {
  // As FormatMayRecord: where the bytes after the last directive start, 0 before the first.
  UINTN Plain = 0;
  UINTN Taken = 0; // slots the directives so far take, '*' included
  BOOLEAN Texts = false;
  for (UINTN Index = NextDecisionByte(Format, 0); Index <= TextLengthLimit;
       Index = NextDecisionByte(Format, Index + 1)) {
    const UINT8 Character = static_cast<UINT8>(Format[Index]);
    if (Character == 0) {
      return Texts ? Scanned::CallerTexts : Scanned::NoMarker;
    }
    if (Character == '(') {
      if (Index >= Plain + MarkerLead) {
        if (EntryMarkerEndsAt(Format, Index)) {
          return Scanned::MayRecord;
        }
      } else if (Plain != 0) {
        return Scanned::MayRecord; // a directive among the six: its characters are not known here
      }
      continue;
    }
    // A directive, parsed as the engine parses it: a '.' makes the digits or '*' after it the
    // precision (1 when none follows), and each '*' takes a slot. The first scan only passes it.
    BOOLEAN PrecisionGiven = false;
    UINT64 Precision = 1;
    UINTN PrecisionSlot = NoSlot;
    UINT8 Directive;
    for (;;) {
      if (++Index > TextLengthLimit) {
        return Scanned::NoMarker;
      }
      Directive = static_cast<UINT8>(Format[Index]);
      if (!IsDirectiveModifier(static_cast<CHAR8>(Directive))) {
        break;
      }
      if constexpr (ReadTexts) {
        if (Directive == '.') {
          PrecisionGiven = true;
        } else if (Directive == '*') {
          if (PrecisionGiven) {
            PrecisionSlot = Taken;
          }
          Taken++;
        } else if (Directive >= '0' && Directive <= '9') {
          // The whole run of digits, in unsigned 64-bit arithmetic.
          UINT64 Value = Directive - '0';
          for (UINT8 Digit; (Digit = static_cast<UINT8>(Format[Index + 1] - '0')) < 10;) {
            if (++Index > TextLengthLimit) {
              return Scanned::NoMarker;
            }
            Value = Value * 10 + Digit;
          }
          if (PrecisionGiven) {
            Precision = Value;
            PrecisionSlot = NoSlot;
          }
        }
      }
    }
    if (Directive == 0) {
      // The format ends inside the directive: the engine prints nothing for it.
      return Texts ? Scanned::CallerTexts : Scanned::NoMarker;
    }
    if (Directive == '(') {
      return Scanned::MayRecord;
    }
    if (PrintsCallerCharacters(static_cast<CHAR8>(Directive))) {
      Texts = true;
      if constexpr (ReadTexts) {
        UINT64 Bound = TextRoom;
        if (PrecisionGiven) {
          const UINT64 Given =
              PrecisionSlot != NoSlot ? SlotAt(Arguments, PrecisionSlot) : Precision;
          if (Given < Bound) {
            Bound = Given;
          }
        }
        if (CallerTextMayHoldParenthesis(Directive, SlotAt(Arguments, Taken), Bound)) {
          return Scanned::MayRecord;
        }
      }
    }
    if constexpr (ReadTexts) {
      if (TakesArgumentSlot(static_cast<CHAR8>(Directive))) {
        Taken++;
      }
    }
    Plain = Index + 1;
  }
  return Scanned::NoMarker; // longer than the engine accepts
}

} // namespace

BOOLEAN MessageMayRecord(const CHAR8 *Format, const ArgumentCursor &Arguments) {
  if (Format == nullptr) {
    return false;
  }
  const Scanned First = ScanFormat<false>(Format, Arguments);
  if (First != Scanned::CallerTexts) {
    return First == Scanned::MayRecord;
  }
  // Nothing but the caller texts may record, and the format ended at its zero: read them.
  return ScanFormat<true>(Format, Arguments) == Scanned::MayRecord;
}
