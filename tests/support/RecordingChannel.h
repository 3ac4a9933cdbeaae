// A recording definition of the module's debug channel for tests: every LogDebugMessage call is
// kept with its level, its format and its argument slots, nothing is formatted. Link
// quorvel_test_support instead of quorvel_channel to use it.
#pragma once

#include "base/Base.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::test {

struct RecordedMessage {
  UINT32 ErrorLevel = 0;
  std::string Format;               // "(null)" for a null format
  std::vector<std::uint64_t> Slots; // one per argument, as the module packed them
};

// Every message since the last clear, in order.
const std::vector<RecordedMessage> &RecordedMessages();
void ClearRecordedMessages();

} // namespace quorvel::test
