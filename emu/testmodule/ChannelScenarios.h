// The debug channel's scenarios as one module routine: entry markers with a GUID, the PEI-core
// marker, messages without a marker and texts at and past the 254-character limit, plus a
// message that exercises the format engine's directives. Module code (freestanding): the
// ChannelProbe firmware module runs it as shipped code, the emulator tests run it on the host
// too and compare.
#pragma once

#include "base/Base.h"

// One pass over every scenario, in a fixed order.
VOID LogChannelScenarios();
