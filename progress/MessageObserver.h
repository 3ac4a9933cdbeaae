// Host-only hook at the channel boundary: tools and tests see each message the channel formatted.
//
// Contract: ObserveFormattedMessage is called once per formatted message, after formatting and
// before any CMOS access, with the level, the format and the formatted text (Length characters,
// zero-terminated). It must not call back into the module. MessageTextWanted tells the channel
// whether anything reads the text of a message that cannot record: when not, the channel does
// not format it. The firmware image links an empty backend (backend/x64: nothing is wanted), so
// the hook costs nothing there.
#pragma once

#include "base/Base.h"

VOID ObserveFormattedMessage(UINT32 ErrorLevel, const CHAR8 *Format, const CHAR8 *Text,
                             UINTN Length);
BOOLEAN MessageTextWanted();
