// The module's one way of reporting: LogDebugMessage(ErrorLevel, Format, ...).
//
// Contract: ErrorLevel is a 32-bit mask (DEBUG_ERROR, DEBUG_INFO, DEBUG_VERBOSE); Format is an
// 8-bit text in the engine's directive language or null; each following argument takes one 64-bit
// slot. The channel returns nothing and never fails.
//
// Only the declaration lives here. The definition, LogDebugMessageArgs, is linked separately:
// the real channel (progress/DebugChannel.cpp) for the firmware image and the tools, or a recording
// one for tests that watch what the module says.
#pragma once

#include "base/ArgumentSlots.h"

void LogDebugMessageArgs(UINT32 ErrorLevel, const CHAR8 *Format, ArgumentCursor Arguments);

template <typename... T>
inline void LogDebugMessage(UINT32 ErrorLevel, const CHAR8 *Format, T... Arguments) {
  const auto Packed = PackArguments(Arguments...);
  LogDebugMessageArgs(ErrorLevel, Format, Packed.Cursor());
}
