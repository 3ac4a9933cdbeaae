// The firmware image has no observer: messages end at the channel, and nothing reads the text of
// one that cannot record. Both stay real functions: the emulator finds them in the link map.
#include "progress/MessageObserver.h"

VOID ObserveFormattedMessage(UINT32, const CHAR8 *, const CHAR8 *, UINTN) {}

BOOLEAN MessageTextWanted() {
  return false;
}
