// Reading the real upper CMOS bank of a Linux PC through its port device (/dev/port): for each
// index, one byte written at offset 0x72 (the index port) and one byte read at offset 0x73 (the
// data port). No other port is touched.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorvel::tool {

inline constexpr const char *kDefaultPortDevice = "/dev/port";

// Why the bank could not be read (no root, no device, a failed access); exit 1.
class PortDeviceError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// CMOS bytes 0x80..0xFF, in index order. Root is required for the machine's own /dev/port; another
// device path is opened as it is.
std::array<std::uint8_t, 128> ReadUpperBank(const std::string &Device);

} // namespace quorvel::tool
