// Shared by the emulator tests: the built firmware images and a fresh Foundation with a CMOS/RTC
// chip on the port bus.
#pragma once

#include "emu/ModuleEmulator.h"
#include "image/PeImage.h"
#include "sim/CmosRtc.h"
#include "sim/PeiFoundation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::emutest {

inline std::vector<std::uint8_t> ReadBuilt(const char *Path) {
  auto Bytes = image::ReadFileBytes(Path);
  if (!Bytes) {
    throw std::runtime_error(std::string("missing build output ") + Path);
  }
  return *Bytes;
}

inline std::string ReadBuiltText(const char *Path) {
  const std::vector<std::uint8_t> Bytes = ReadBuilt(Path);
  return std::string(Bytes.begin(), Bytes.end());
}

// Options for a built module whose messages the tests watch: the observer found through its map.
inline emu::EmulatorOptions ObservedOptions(const char *MapPath) {
  emu::EmulatorOptions Options;
  emu::ObserveThroughMap(Options, ReadBuiltText(MapPath));
  EXPECT_TRUE(Options.ObserverRva) << MapPath << " names ObserveFormattedMessage";
  EXPECT_TRUE(Options.TextWantedRva) << MapPath << " names MessageTextWanted";
  return Options;
}

// A built module keeps the image rules and has no writable data.
inline void ExpectBuiltToTheImageRules(const char *EfiPath) {
  std::string Error;
  const auto Image = image::ReadPeImage(ReadBuilt(EfiPath), &Error);
  ASSERT_TRUE(Image) << Error;
  EXPECT_EQ(image::CheckFirmwareImage(*Image), std::vector<std::string>{});
  EXPECT_EQ(image::WritableBytes(*Image), 0u);
}

// A Foundation and a chip, the chip wired to the port seam for the fixture's lifetime.
class PlatformTest : public ::testing::Test {
protected:
  sim::PeiFoundation Foundation;
  sim::CmosRtc Chip;
  sim::ScopedPortBus Bus{Chip};
};

} // namespace quorvel::emutest
