// Host-only hook at the channel boundary: tools and tests see each message the channel formatted.
//
// Contract: called once per message, after formatting and before any CMOS access, with the level,
// the format and the formatted text (Length characters, zero-terminated). It must not call back
// into the module. The firmware image links an empty backend (backend/x64), so it costs nothing
// there.
#pragma once

#include "base/Base.h"

VOID ObserveFormattedMessage(UINT32 ErrorLevel, const CHAR8 *Format, const CHAR8 *Text,
                             UINTN Length);
