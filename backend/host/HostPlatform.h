// Host backends of the module's platform seams, and how the simulated platform plugs into them.
//
// The module calls PortRead8/PortWrite8, ReadIdtRegister and ObserveFormattedMessage; on the host
// these land here and are forwarded to whatever the simulation installed. With nothing installed,
// port reads answer 0xFF (an unwired bus), writes are dropped, the IDT register reads as zero and
// messages go unobserved (and one that cannot record is not formatted). Single-threaded, like the
// PEI phase it stands in for.
#pragma once

#include <cstdint>

namespace quorvel::host {

class PortBus {
public:
  virtual ~PortBus() = default;
  virtual std::uint8_t Read8(std::uint16_t Port) = 0;
  virtual void Write8(std::uint16_t Port, std::uint8_t Value) = 0;
};

// Returns the previous bus so a scope can restore it.
PortBus *InstallPortBus(PortBus *Bus);

void SetIdtRegister(std::uint16_t Limit, std::uint64_t Base);

class MessageSink {
public:
  virtual ~MessageSink() = default;
  virtual void OnMessage(std::uint32_t ErrorLevel, const char *Format, const char *Text,
                         std::uint64_t Length) = 0;
};

// Returns the previous sink so a scope can restore it.
MessageSink *InstallMessageSink(MessageSink *Sink);

} // namespace quorvel::host
