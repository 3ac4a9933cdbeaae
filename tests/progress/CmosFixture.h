// Shared by the progress tests: a simulated CMOS/RTC chip installed as the port bus, and
// builders for the port traffic one CMOS access makes.
#pragma once

#include "sim/CmosRtc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace quorvel::test {

using sim::PortAccess;
using Trace = std::vector<PortAccess>;

inline void AppendCmosWrite(Trace &Expected, std::uint8_t Index, std::uint8_t Value) {
  Expected.push_back(PortAccess::Write(0x72, Index));
  Expected.push_back(PortAccess::Write(0x73, Value));
}

inline void AppendCmosRead(Trace &Expected, std::uint8_t Index, std::uint8_t Value) {
  Expected.push_back(PortAccess::Write(0x72, Index));
  Expected.push_back(PortAccess::Read(0x73, Value));
}

inline void AppendCmosZeros(Trace &Expected, std::initializer_list<std::uint8_t> Indices) {
  for (std::uint8_t Index : Indices) {
    AppendCmosWrite(Expected, Index, 0);
  }
}

inline std::size_t CountWrites(const Trace &Accesses, std::uint16_t Port) {
  std::size_t Count = 0;
  for (const PortAccess &Access : Accesses) {
    Count += Access.IsWrite && Access.Port == Port;
  }
  return Count;
}

class ChipTest : public ::testing::Test {
protected:
  sim::CmosRtc Chip;
  sim::ScopedPortBus Bus{Chip};
};

} // namespace quorvel::test
