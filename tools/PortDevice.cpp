/*
 * Reads 128 bytes of CMOS through an index and data port pair, reached as offsets in a device
 * file. ReadUpperBank opens the device for the length of one call and, for each index, writes it
 * to one port and then reads the other. Each transfer seeks first and must move exactly one byte.
 * A failed step throws PortDeviceError, so the caller gets the whole bank or none of it.
 */
#include "tools/PortDevice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quorvel::tool {

namespace {

constexpr off_t kIndexPort = 0x72;
constexpr off_t kDataPort = 0x73;

class PortFile {
public:
  explicit PortFile(const std::string &Device) : Path(Device) {
    // Read and write access are both needed, as selecting an index is itself a write. If the open
    // fails the constructor throws, the destructor does not run, and there is no descriptor to
    // close.
    Fd = ::open(Device.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (Fd < 0) {
      const int Error = errno;
      if (Error == ENOENT) {
        throw PortDeviceError(Path + ": not present (this machine or kernel has no port device)");
      }
      throw PortDeviceError(Path + ": cannot open: " + std::strerror(Error));
    }
  }
  ~PortFile() { ::close(Fd); }
  PortFile(const PortFile &) = delete;
  PortFile &operator=(const PortFile &) = delete;

  // The port device maps the file offset to the port number: one byte at that offset is one
  // byte-wide access of that port.
  void Write(off_t Port, std::uint8_t Value) {
    Seek(Port);
    ssize_t Done;
    do {
      Done = ::write(Fd, &Value, 1);
    } while (Done < 0 && errno == EINTR);
    if (Done != 1) {
      Broken("write to", Port, Done);
    }
  }

  std::uint8_t Read(off_t Port) {
    Seek(Port);
    std::uint8_t Value = 0;
    ssize_t Done;
    do {
      Done = ::read(Fd, &Value, 1);
    } while (Done < 0 && errno == EINTR);
    if (Done != 1) {
      Broken("read from", Port, Done);
    }
    return Value;
  }

private:
  void Seek(off_t Port) {
    errno = 0;
    const off_t At = ::lseek(Fd, Port, SEEK_SET);
    if (At == Port) {
      return;
    }
    if (At < 0) {
      Broken("seek to", Port, -1);
    }
    // The seek "worked" but left the offset elsewhere (/dev/null does that): no errno to show.
    char Text[96];
    std::snprintf(Text, sizeof Text, "seek to port 0x%02X left the device at offset 0x%llX",
                  static_cast<unsigned>(Port), static_cast<unsigned long long>(At));
    throw PortDeviceError(Path + ": " + Text + ", so it is not a port device");
  }

  // Done tells the two failures apart: a negative value means errno holds the reason, while zero
  // means the call succeeded without moving a byte.
  [[noreturn]] void Broken(const char *What, off_t Port, ssize_t Done) {
    char PortText[8];
    std::snprintf(PortText, sizeof PortText, "0x%02X", static_cast<unsigned>(Port));
    throw PortDeviceError(Path + ": " + What + " port " + PortText +
                          " failed: " + (Done < 0 ? std::strerror(errno) : "no byte transferred"));
  }

  std::string Path;
  int Fd = -1;
};

} // namespace

std::array<std::uint8_t, 128> ReadUpperBank(const std::string &Device) {
  // The check compares the path text, so only the default path asks for root up front.
  if (Device == kDefaultPortDevice && ::geteuid() != 0) {
    throw PortDeviceError(std::string(kDefaultPortDevice) +
                          ": reading the CMOS through the port device needs root (run as root, "
                          "for example with sudo)");
  }
  PortFile Ports(Device);
  std::array<std::uint8_t, 128> Bank{};
  // Index is wider than a byte on purpose: an 8-bit counter would wrap from 0xFF to 0 and the loop
  // would never end. Index 0x80 fills Bank[0] and 0xFF fills Bank[127].
  for (unsigned Index = 0x80; Index <= 0xFF; ++Index) {
    Ports.Write(kIndexPort, static_cast<std::uint8_t>(Index));
    Bank[Index - 0x80] = Ports.Read(kDataPort);
  }
  return Bank;
}

} // namespace quorvel::tool
