// The built-in sample firmware: a flash image of several PI firmware volumes, made with the
// volume writer, holding a PEI core, a handful of named PEIMs (QuorvelPei among them), the FID
// file and two PCD record files. Tools and tests boot it on the simulated Foundation.
//
// Layout (volume instance in flash order):
//   0  FFS2: PEI core, platform PEIMs, a PCD record file WITHOUT a freeform sub-type GUID section
//   1  FFS2: QuorvelPei, more PEIMs, the PCD record file WITH one (a freeform sub-type GUID
//   section) 2  FFS3: the FID file (its first section a freeform sub-type GUID section with the
//   record)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorvel::sim {

inline constexpr std::size_t kSampleFidRecordSize = 120;

struct SampleVolume {
  std::size_t Offset = 0; // in the flash image
  std::size_t Size = 0;
  std::string Role; // what the volume is for, for listings
};

struct SampleFirmwareImage {
  std::vector<std::uint8_t> Image; // every volume, back to back
  std::vector<SampleVolume> Volumes;
};

// QuorvelPeiImage is the body of QuorvelPei's PE32 section; empty puts a placeholder there.
SampleFirmwareImage MakeSampleFirmware(std::span<const std::uint8_t> QuorvelPeiImage = {});

// The 120 printable bytes of the sample FID record (what a recovery boot copies into the HOB).
std::span<const std::uint8_t, kSampleFidRecordSize> SampleFidRecord();

// The freeform sub-type GUID section data of the second volume's PCD record file (after its
// 16-byte sub-type GUID), recognisable in a dump.
std::span<const std::uint8_t> SamplePcdRecordData();

} // namespace quorvel::sim
