// The module's one way of reporting: LogDebugMessage(ErrorLevel, Format, ...).
//
// Contract: ErrorLevel is a 32-bit mask (DEBUG_ERROR, DEBUG_INFO, DEBUG_VERBOSE); Format is an
// 8-bit text in the engine's directive language or null; each following argument takes one 64-bit
// slot. The channel returns nothing and never fails.
//
// A literal format is decided where the message is written: whether any text it formats to can
// hold an entry marker (progress/RecordDecision.h, at compile time). One that cannot goes to
// LogUnrecordableMessageArgs, which formats nothing unless the text is wanted; any other format,
// and every format that is not a literal, goes to LogDebugMessageArgs, which decides at run time.
//
// Only the declarations live here. The definitions are linked separately: the real channel
// (progress/DebugChannel.cpp) for the firmware image and the tools, or a recording one for tests
// that watch what the module says.
#pragma once

#include "base/ArgumentSlots.h"
#include "progress/RecordDecision.h"

void LogDebugMessageArgs(UINT32 ErrorLevel, const CHAR8 *Format, ArgumentCursor Arguments);
// Format is one that cannot record, whatever its arguments.
void LogUnrecordableMessageArgs(UINT32 ErrorLevel, const CHAR8 *Format, ArgumentCursor Arguments);
// The channel past its decision, for a message decided to be formatted (it may record, or its text
// is wanted): formats, shows and records it. The channel's C entries decide once and call it.
void FormatDecidedMessage(UINT32 ErrorLevel, const CHAR8 *Format, const ArgumentCursor &Arguments);

template <typename A, typename B> constexpr bool SameFormatType = false;
template <typename A> constexpr bool SameFormatType<A, A> = true;
template <typename P>
concept FormatPointer = SameFormatType<P, const CHAR8 *> || SameFormatType<P, CHAR8 *> ||
    SameFormatType<P, decltype(nullptr)>;

// A message's format, with the decision for a literal one.
struct DebugFormat {
  const CHAR8 *Text;
  BOOLEAN Unrecordable; // decided: no text of this format can record

  // A literal (or a constexpr array): decided here, at compile time.
  template <UINTN N>
  consteval DebugFormat(const CHAR8 (&Literal)[N])
      : Text(Literal), Unrecordable(!FormatMayRecord(Literal)) {}
  // Any other: the channel decides.
  template <typename P>
  requires FormatPointer<P>
  constexpr DebugFormat(P Format) : Text(Format), Unrecordable(false) {}
};

// Always inline: at the call the decision is a constant, so one call remains.
template <typename... T>
__attribute__((always_inline)) inline void LogDebugMessage(UINT32 ErrorLevel, DebugFormat Format,
                                                           T... Arguments) {
  const auto Packed = PackArguments(Arguments...);
  if (Format.Unrecordable) {
    LogUnrecordableMessageArgs(ErrorLevel, Format.Text, Packed.Cursor());
  } else {
    LogDebugMessageArgs(ErrorLevel, Format.Text, Packed.Cursor());
  }
}
