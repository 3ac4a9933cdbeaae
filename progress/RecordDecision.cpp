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

// The decision bytes of the aligned 8-byte word at Address, those below the address From (at most
// seven bytes on) left out. A word never crosses a page boundary, so the one that holds the
// format's zero lies in the zero's page, and the first one in the page of the format's first byte:
// their bytes outside the format are read but never used. The bytes left out are taken as 0xFF,
// which is none of the three and borrows nothing in ZeroBytes. Those reads are outside the
// format's object, so the address checker does not instrument it, nor the scan it is inlined into
// (ScanFormat; the caller texts are read outside it, checked).
__attribute__((no_sanitize("address"), always_inline)) inline UINT64 WordHits(UINTN Address,
                                                                              UINTN From) {
  UINT64 Word;
  __builtin_memcpy(&Word, reinterpret_cast<const VOID *>(Address), sizeof Word);
  return DecisionBytes(Word | ((1ull << (8 * (From - Address))) - 1));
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
    // Letters, digits and most punctuation lie above '(': one compare passes them.
    for (UINT64 Count = 0; Count < Bound; Count++) {
      const UINT8 Character = Text[Count];
      if (Character <= '(') {
        if (Character == 0) {
          return false;
        }
        if (Character == '(') {
          return true;
        }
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

// A caller-text directive whose characters are still to be read: where its '%' stands, and the
// slots the directives before it take.
struct PendingText {
  UINTN Percent;
  UINTN Taken;
};
constexpr UINTN PendingLimit = 4;
struct PendingTexts {
  PendingText Texts[PendingLimit];
  UINTN Count;
};

// Out of line: the caller texts are read with the address checker's instrumentation, which the
// format scan lacks. The directive at Text.Percent is parsed again as the engine parses it: a '.'
// makes the digits or '*' after it the precision (1 when none follows), and each '*' takes a slot.
__attribute__((noinline)) BOOLEAN PendingTextMayHoldParenthesis(const CHAR8 *Format,
                                                                const PendingText &Text,
                                                                const ArgumentCursor &Arguments) {
  UINTN Index = Text.Percent;
  UINTN Taken = Text.Taken;
  BOOLEAN PrecisionGiven = false;
  UINT64 Precision = 1;
  UINTN PrecisionSlot = NoSlot;
  UINT8 Directive;
  while (IsDirectiveModifier(static_cast<CHAR8>(Directive = static_cast<UINT8>(Format[++Index])))) {
    if (Directive == '.') {
      PrecisionGiven = true;
    } else if (Directive == '*') {
      if (PrecisionGiven) {
        PrecisionSlot = Taken;
      }
      Taken++;
    } else if (PrecisionGiven && Directive >= '0' && Directive <= '9') {
      // The whole run of digits, in unsigned 64-bit arithmetic (a width's are passed one by one).
      UINT64 Value = Directive - '0';
      for (UINT8 Digit; (Digit = static_cast<UINT8>(Format[Index + 1] - '0')) < 10; Index++) {
        Value = Value * 10 + Digit;
      }
      Precision = Value;
      PrecisionSlot = NoSlot;
    }
  }
  UINT64 Bound = TextRoom;
  if (PrecisionGiven) {
    const UINT64 Given = PrecisionSlot != NoSlot ? SlotAt(Arguments, PrecisionSlot) : Precision;
    if (Given < Bound) {
      Bound = Given;
    }
  }
  return CallerTextMayHoldParenthesis(Directive, SlotAt(Arguments, Taken), Bound);
}

// The decision's scan, as FormatMayRecord's, with each caller-text directive noted in Pending
// (CallerTexts when nothing else may record): a marker message is decided without reading its
// texts, and a text is read only once the whole format is known to lie within the length the
// engine accepts, so the slots it takes lie below FormatSlotCount(Format). A format with more
// caller texts than Pending holds may record. The format is read a word at a time; the hits of one
// word are taken in order, each checked against its byte (a hit above a true one may be false), and
// those a directive's bytes cover are dropped. A directive's modifiers are only skipped here (each
// '*' counted): a caller text's precision is parsed once the scan is over.
__attribute__((no_sanitize("address"))) Scanned ScanFormat(const CHAR8 *Format,
                                                           PendingTexts &Pending) {
  const UINTN Start = reinterpret_cast<UINTN>(Format);
  UINTN Address = Start & ~static_cast<UINTN>(7);
  UINT64 Hits = WordHits(Address, Start);
  // As FormatMayRecord: where the bytes after the last directive start, 0 before the first.
  UINTN Plain = 0;
  UINTN Taken = 0; // slots the directives so far take, '*' included
  for (;;) {
    while (Hits == 0) {
      Address += 8;
      if (Address - Start > TextLengthLimit) {
        return Scanned::NoMarker; // longer than the engine accepts
      }
      Hits = WordHits(Address, Address);
    }
    // Unsigned: the first word may start below Format, and its hits lie at or past it.
    UINTN Index = Address - Start + static_cast<UINTN>(__builtin_ctzll(Hits)) / 8;
    Hits &= Hits - 1;
    if (Index > TextLengthLimit) {
      return Scanned::NoMarker;
    }
    const UINT8 Character = static_cast<UINT8>(Format[Index]);
    if (Character == 0) {
      return Pending.Count != 0 ? Scanned::CallerTexts : Scanned::NoMarker;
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
    if (Character != '%') {
      continue; // a false hit
    }
    // A directive: its bytes are read up to the directive character (the format's zero ends the
    // run at the latest); a directive that runs past TextLengthLimit is then found where its next
    // hit lies past it.
    const UINTN Percent = Index;
    const UINTN TakenBefore = Taken;
    UINT8 Directive;
    while (
        IsDirectiveModifier(static_cast<CHAR8>(Directive = static_cast<UINT8>(Format[++Index])))) {
      Taken += Directive == '*' ? 1 : 0;
    }
    if (Index > TextLengthLimit) {
      return Scanned::NoMarker;
    }
    if (Directive == 0) {
      // The format ends inside the directive: the engine prints nothing for it.
      return Pending.Count != 0 ? Scanned::CallerTexts : Scanned::NoMarker;
    }
    if (Directive == '(') {
      return Scanned::MayRecord;
    }
    if (PrintsCallerCharacters(static_cast<CHAR8>(Directive))) {
      if (Pending.Count == PendingLimit) {
        return Scanned::MayRecord;
      }
      Pending.Texts[Pending.Count++] = {Percent, TakenBefore};
    }
    if (TakesArgumentSlot(static_cast<CHAR8>(Directive))) {
      Taken++;
    }
    Plain = Index + 1;
    // On from the byte after the directive: in this word, or from the one that holds it.
    const UINTN Next = Start + Plain;
    if (Next - Address >= 8) {
      Address = Next & ~static_cast<UINTN>(7);
      Hits = WordHits(Address, Next);
    } else {
      Hits &= ~0ull << (8 * (Next - Address));
    }
  }
}

} // namespace

BOOLEAN MessageMayRecord(const CHAR8 *Format, const ArgumentCursor &Arguments) {
  if (Format == nullptr) {
    return false;
  }
  PendingTexts Pending;
  Pending.Count = 0;
  const Scanned First = ScanFormat(Format, Pending);
  if (First != Scanned::CallerTexts) {
    return First == Scanned::MayRecord;
  }
  // Nothing but the caller texts may record, and the format ended at its zero: read them.
  for (UINTN Text = 0; Text < Pending.Count; Text++) {
    if (PendingTextMayHoldParenthesis(Format, Pending.Texts[Text], Arguments)) {
      return true;
    }
  }
  return false;
}
