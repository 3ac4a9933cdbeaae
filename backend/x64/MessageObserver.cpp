// The firmware image has no observer: messages end at the channel.
#include "progress/MessageObserver.h"

VOID ObserveFormattedMessage(UINT32, const CHAR8 *, const CHAR8 *, UINTN) {}
