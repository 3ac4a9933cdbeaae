/*
 * Both logging entry points append to one shared list, which tests read by reference and can
 * empty.
 */
#include "tests/support/RecordingChannel.h"

#include "base/DebugChannel.h"

namespace quorvel::test {
namespace {
std::vector<RecordedMessage> &Store() {
  // Built on first use, so even a message logged during static initialization finds it ready.
  static std::vector<RecordedMessage> Messages;
  return Messages;
}
} // namespace

const std::vector<RecordedMessage> &RecordedMessages() {
  return Store();
}
void ClearRecordedMessages() {
  Store().clear();
}

} // namespace quorvel::test

void LogDebugMessageArgs(UINT32 ErrorLevel, const CHAR8 *Format, ArgumentCursor Arguments) {
  quorvel::test::RecordedMessage Message;
  Message.ErrorLevel = ErrorLevel;
  Message.Format = Format != nullptr ? Format : "(null)";
  // End is exclusive; a pointer argument is kept as its address, without the text behind it.
  for (const UINT64 *Slot = Arguments.Next; Slot < Arguments.End; ++Slot) {
    Message.Slots.push_back(*Slot);
  }
  quorvel::test::Store().push_back(std::move(Message));
}

void LogUnrecordableMessageArgs(UINT32 ErrorLevel, const CHAR8 *Format, ArgumentCursor Arguments) {
  LogDebugMessageArgs(ErrorLevel, Format, Arguments);
}
