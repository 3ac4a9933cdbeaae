// Whether a message can record, decided before any formatting: from its format alone where a
// literal format is written (at compile time, see base/DebugChannel.h), and from the format and
// the characters of its caller texts at the channel (MessageMayRecord, at run time).
//
// A marker ends in '(', and a text holds '(' only where its format does: as a literal character
// or a directive character printed as itself. The directives that print the caller's characters (%a
// %s %S %c) can print anything; of the others, only %r prints
// '(' at all ("Reserved (29)"), and always after a blank, so never at a marker's end. A literal
// '(' ends a marker only when the six characters before it are ".ENTRY": when no directive lies
// among the six format bytes before it, those bytes are those characters (a line end among them
// puts a CR or LF there), so they alone decide; otherwise the message may record.
//
// At run time a caller text is read, bounded as the engine bounds what it prints (its precision,
// the 254 characters of the channel's text, its terminating zero): one with no '(' among those
// characters cannot end a marker there, and when a literal '(' follows it within six format
// bytes the message may record, as after any other directive, so a text ending in ".ENTRY" is
// never trusted.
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

// The channel's decision at run time, for Format with the slots it takes from Arguments: false
// only when no text the engine formats from them (at most 254 characters) holds ".ENTRY(" in any
// case. As FormatMayRecord, except that a %a %s %S %c directive is decided by its argument's
// printed characters. The format is read in aligned 8-byte words, so no word read crosses into a
// page the format does not reach. The caller texts (up to four; a format with more may record) are
// read after the scan, only when nothing else may record and the format ended within the length
// the engine accepts: no slot past FormatSlotCount(Format) is read, whatever Arguments' end, and
// a text no further than the engine would read it.
BOOLEAN MessageMayRecord(const CHAR8 *Format, const ArgumentCursor &Arguments);
