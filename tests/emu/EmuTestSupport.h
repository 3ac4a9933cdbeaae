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

// A PE32+ module of one .text section holding Code at RVA 0x1000 (its entry point), based where
// the emulator loads images and laid out in its file as in memory. With Imports, it also imports
// ExitProcess from KERNEL32.dll, its import directory in .text at RVA 0x1800.
inline std::vector<std::uint8_t> CodeImage(const std::vector<std::uint8_t> &Code,
                                           std::uint16_t Machine = image::kMachineX64,
                                           bool Imports = false) {
  std::vector<std::uint8_t> B(0x2000, 0);
  auto Put = [&B](std::size_t At, std::uint64_t Value, int Width) {
    for (int I = 0; I < Width; ++I) {
      B[At + static_cast<std::size_t>(I)] = static_cast<std::uint8_t>(Value >> (8 * I));
    }
  };
  auto PutText = [&B](std::size_t At, const char *Text) {
    for (std::size_t I = 0; Text[I] != 0; ++I) {
      B[At + I] = static_cast<std::uint8_t>(Text[I]);
    }
  };
  PutText(0, "MZ");
  Put(0x3C, 0x40, 4);
  PutText(0x40, "PE");
  Put(0x44, Machine, 2);
  Put(0x46, 1, 2);    // one section
  Put(0x54, 240, 2);  // SizeOfOptionalHeader
  Put(0x56, 0x22, 2); // executable, large-address aware
  const std::size_t Opt = 0x58;
  Put(Opt, image::kPe32PlusMagic, 2);
  Put(Opt + 16, 0x1000, 4); // entry point
  Put(Opt + 20, 0x1000, 4); // BaseOfCode
  Put(Opt + 24, emu::kDefaultLoadAddress, 8);
  Put(Opt + 32, 0x1000, 4); // SectionAlignment
  Put(Opt + 36, 0x1000, 4); // FileAlignment
  Put(Opt + 56, 0x2000, 4); // SizeOfImage
  Put(Opt + 60, 0x1000, 4); // SizeOfHeaders
  Put(Opt + 68, image::kSubsystemEfiBootServiceDriver, 2);
  Put(Opt + 108, 16, 4);
  const std::size_t Text = Opt + 240;
  PutText(Text, ".text");
  Put(Text + 8, 0x1000, 4);                               // VirtualSize
  Put(Text + 12, 0x1000, 4);                              // VirtualAddress
  Put(Text + 16, 0x1000, 4);                              // SizeOfRawData
  Put(Text + 20, 0x1000, 4);                              // PointerToRawData
  Put(Text + 36, image::kScnMemExecute | 0x40000020u, 4); // code, read, execute
  std::copy(Code.begin(), Code.end(), B.begin() + 0x1000);
  if (Imports) {
    Put(Opt + 112 + 8 * image::kDirImport, 0x1800, 4);
    Put(Opt + 116 + 8 * image::kDirImport, 40, 4);
    Put(0x1800, 0x1840, 4);      // OriginalFirstThunk
    Put(0x1800 + 12, 0x1880, 4); // Name
    Put(0x1800 + 16, 0x1840, 4); // FirstThunk
    Put(0x1840, 0x18A0, 8);      // hint/name
    PutText(0x1880, "KERNEL32.dll");
    PutText(0x18A2, "ExitProcess");
  }
  return B;
}

// A Foundation and a chip, the chip wired to the port seam for the fixture's lifetime.
class PlatformTest : public ::testing::Test {
protected:
  sim::PeiFoundation Foundation;
  sim::CmosRtc Chip;
  sim::ScopedPortBus Bus{Chip};
};

} // namespace quorvel::emutest
