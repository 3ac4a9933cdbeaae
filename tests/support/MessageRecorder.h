// Collects every message the channel hands the host observer while it lives, and puts back the
// sink it replaced; and the chip as the channel tests find it. Header-only.
#pragma once

#include "backend/host/HostPlatform.h"
#include "sim/CmosRtc.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

// A recorded message: the level, the format (empty for a null one) and the formatted text.
struct RecordedMessage {
  std::uint32_t Level = 0;
  std::string Format, Text;
  bool operator==(const RecordedMessage &) const = default;
};

// Message is any aggregate of level, format and text, in that order.
template <typename Message = RecordedMessage> class MessageRecorder : public host::MessageSink {
public:
  explicit MessageRecorder(std::vector<Message> &Into)
      : Log(Into), Previous(host::InstallMessageSink(this)) {}
  ~MessageRecorder() override { host::InstallMessageSink(Previous); }
  MessageRecorder(const MessageRecorder &) = delete;
  MessageRecorder &operator=(const MessageRecorder &) = delete;
  void OnMessage(std::uint32_t Level, const char *Format, const char *Text,
                 std::uint64_t Length) override {
    Log.push_back({Level, Format ? Format : "", std::string(Text, Length)});
  }

private:
  std::vector<Message> &Log;
  host::MessageSink *Previous;
};

using CmosContents = std::array<std::uint8_t, sim::kCmosSize>;

// The battery-backed bytes of Start (when given) and a fixed clock, so two runs that start from
// the same chip can be compared byte for byte.
inline void PrepareChip(sim::CmosRtc &Chip, const std::optional<CmosContents> &Start) {
  if (Start) {
    for (std::size_t I = sim::kRtcRegisterCount; I < sim::kCmosSize; I++) {
      Chip.Poke(static_cast<std::uint8_t>(I), (*Start)[I]);
    }
  }
  Chip.SetClock({2024, 3, 15, 12, 30, 0});
}

} // namespace quorvel::test
