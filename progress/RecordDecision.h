// Whether a message can record, decided from its format alone, before any formatting.
#pragma once

#include "base/Base.h"

// False only when no arguments make the text the engine formats from Format (at most 254
// characters, as the channel's) hold ".ENTRY(" in any case: the channel then need not format it.
// True for a format that may; false for a null Format and one the engine rejects for its length.
BOOLEAN FormatMayRecord(const CHAR8 *Format);
