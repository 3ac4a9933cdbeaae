// Whether a message can record, decided from its format alone, before any formatting: where a
// literal format is written (at compile time, see base/DebugChannel.h) or at the channel.
//
// A marker ends in '(', and a text holds '(' only where its format does: as a literal character
// or a directive character printed as itself. The directives that print the caller's characters (%a
// %s %S %c) can print anything; of the others, only %r prints
// '(' at all ("Reserved (29)"), and always after a blank, so never at a marker's end. A literal
// '(' ends a marker only when the six characters before it are ".ENTRY": when no directive lies
// among the six format bytes before it, those bytes are those characters (a line end among them
// puts a CR or LF there), so they alone decide; otherwise the message may record.
#pragma once

#include "print/FormatText.h"
#include "progress/EntryMarker.h"

// False only when no arguments make the text the engine formats from Format (at most 254
// characters, as the channel's) hold ".ENTRY(" in any case: the channel then need not format it.
// True for a format that may; false for a null Format and one the engine rejects for its length.
constexpr BOOLEAN FormatMayRecord(const CHAR8 *Format) {
  if (Format == nullptr) {
    return false;
  }
  constexpr UINTN MarkerLead = ENTRY_MARKER_LENGTH - 1; // the characters before the '('
  // Where the bytes that follow the last directive start; 0 before the first, where fewer than
  // MarkerLead bytes before a '(' are fewer characters, too few for a marker.
  UINTN Plain = 0;
  // Every byte read lies within the bound the engine reads a format to, and before its zero.
  for (UINTN Index = 0; Index <= TextLengthLimit; Index++) {
    const UINT8 Character = static_cast<UINT8>(Format[Index]);
    // Letters, digits and most punctuation lie above '(': one compare passes them.
    if (Character > '(') {
      continue;
    }
    if (Character == '(') {
      if (Index >= Plain + MarkerLead) {
        if (EntryMarkerEndsAt(Format, Index)) {
          return true;
        }
      } else if (Plain != 0) {
        return true; // a directive among the six: its characters are not known here
      }
    } else if (Character == '%') {
      do {
        if (++Index > TextLengthLimit) {
          return false;
        }
      } while (IsDirectiveModifier(Format[Index]));
      const CHAR8 Directive = Format[Index];
      if (Directive == 0) {
        return false;
      }
      if (Directive == '(' || PrintsCallerCharacters(Directive)) {
        return true;
      }
      Plain = Index + 1;
    } else if (Character == 0) {
      return false;
    }
  }
  return false;
}
