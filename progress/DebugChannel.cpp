// The debug channel: formats each message that can record or whose text an observer wants, and
// turns a module-entry announcement into the progress record in CMOS. It prints nothing.
#include "base/DebugChannel.h"
#include "print/FormatText.h"
#include "progress/EntryMarker.h"
#include "progress/MessageObserver.h"
#include "progress/RecordDecision.h"

namespace {

constexpr UINTN MESSAGE_TEXT_SIZE = 256;
constexpr UINTN MESSAGE_TEXT_CAPACITY = MESSAGE_TEXT_SIZE - 1; // at most 254 characters

// The entry record and the time stamp live in this frame, taken only after formatting, so the
// channel's own frame under the engine holds the text and little else.
__attribute__((noinline)) void RecordEntry(const CHAR8 *Text, UINTN Length) {
  if (ContainsPeiCoreEntryMarker(Text, Length)) {
    RotateBootHistory();
  }

  EntryRecord Record;
  ParseEntryGuid(Text, Length, &Record);
  WriteEntryIdentity(&Record);

  RtcStamp Stamp;
  ReadRtcStamp(&Stamp);
  WriteEntryTime(&Stamp);
  ClearEntryScratch();
}

} // namespace

// The formatting part, once a message is decided: out of line, the one copy the channel's calls
// and the C entries share. It is the frame the stack report follows under the channel.
__attribute__((noinline)) void FormatDecidedMessage(UINT32 ErrorLevel, const CHAR8 *Format,
                                                    const ArgumentCursor &Arguments) {
  CHAR8 Text[MESSAGE_TEXT_SIZE];
  // A format the engine rejects leaves the buffer unwritten; the observer still gets a text.
  Text[0] = 0;
  const UINTN Length = FormatAsciiText(Text, MESSAGE_TEXT_CAPACITY, Format, Arguments);
  ObserveFormattedMessage(ErrorLevel, Format, Text, Length);

  if (!ContainsEntryMarker(Text, Length)) {
    return;
  }
  RecordEntry(Text, Length);
}

// Out of line even with one caller in an image: it is the channel the stack report names.
// ErrorLevel is passed to the observer only: every message is scanned alike.
__attribute__((noinline)) void LogDebugMessageArgs(UINT32 ErrorLevel, const CHAR8 *Format,
                                                   ArgumentCursor Arguments) {
  // A message that cannot record leaves nothing behind unless its text is wanted: the firmware
  // does not format it at all.
  if (Format == nullptr || (!MessageTextWanted() && !MessageMayRecord(Format, Arguments))) {
    return;
  }
  FormatDecidedMessage(ErrorLevel, Format, Arguments);
}

// A literal format decided where it was written: nothing to do unless its text is wanted, and then
// what the channel does with any message (it finds no marker), without deciding again. Out of
// line: one call per message.
__attribute__((noinline)) void LogUnrecordableMessageArgs(UINT32 ErrorLevel, const CHAR8 *Format,
                                                          ArgumentCursor Arguments) {
  if (MessageTextWanted()) {
    FormatDecidedMessage(ErrorLevel, Format, Arguments);
  }
}
