/*
 * Routes the module's port, IDT and message calls to the bus, register image and sink held in the
 * globals below. The pointers are only borrowed, so an installed object must stay alive until it
 * is replaced. Setting a sink switches ObserveFormattedMessage and MessageTextWanted together.
 */
#include "backend/host/HostPlatform.h"

#include "pei/IdtRegister.h"
#include "progress/MessageObserver.h"
#include "progress/PortIo.h"

#include <cstring>

namespace quorvel::host {
namespace {
PortBus *CurrentBus = nullptr;
MessageSink *CurrentSink = nullptr;
std::uint8_t IdtImage[IDT_REGISTER_IMAGE_SIZE] = {};
} // namespace

PortBus *InstallPortBus(PortBus *Bus) {
  PortBus *Previous = CurrentBus;
  CurrentBus = Bus;
  return Previous;
}

MessageSink *InstallMessageSink(MessageSink *Sink) {
  MessageSink *Previous = CurrentSink;
  CurrentSink = Sink;
  return Previous;
}

void SetIdtRegister(std::uint16_t Limit, std::uint64_t Base) {
  // Packed as SIDT stores it: a 2-byte limit, then an 8-byte base at offset 2, without the padding
  // a struct would add.
  std::memcpy(IdtImage, &Limit, 2);
  std::memcpy(IdtImage + 2, &Base, 8);
}

} // namespace quorvel::host

UINT8 PortRead8(UINT16 Port) {
  return quorvel::host::CurrentBus ? quorvel::host::CurrentBus->Read8(Port) : 0xFF;
}

UINT8 PortWrite8(UINT16 Port, UINT8 Value) {
  if (quorvel::host::CurrentBus) {
    quorvel::host::CurrentBus->Write8(Port, Value);
  }
  return Value;
}

void ReadIdtRegister(UINT8 *Image) {
  std::memcpy(Image, quorvel::host::IdtImage, IDT_REGISTER_IMAGE_SIZE);
}

VOID ObserveFormattedMessage(UINT32 ErrorLevel, const CHAR8 *Format, const CHAR8 *Text,
                             UINTN Length) {
  if (quorvel::host::CurrentSink) {
    quorvel::host::CurrentSink->OnMessage(ErrorLevel, Format, Text, Length);
  }
}

BOOLEAN MessageTextWanted() {
  return quorvel::host::CurrentSink != nullptr;
}
