// Firmware files the recovery scenarios are made of, built with the volume writer: the FID file,
// PCD record files with and without the freeform sub-type section, and an unrelated file. Shared by
// the host recovery tests and the emulator parity tests, so both boot the very same volumes.
#pragma once

#include "base/Guids.h"
#include "fv/FvWriter.h"
#include "recovery/QuorvelPei.h"

#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::testvolumes {

constexpr EFI_GUID kOtherFileGuid = {
    0x6B0E3C55, 0x1D2A, 0x4E77, {0x9A, 0x41, 0x03, 0xC2, 0x8E, 0x55, 0x17, 0xF0}};
constexpr EFI_GUID kSubtypeGuid = {
    0x2F6A9D10, 0x7C41, 0x4B02, {0x8D, 0x13, 0x5E, 0x70, 0xA9, 0x22, 0x6C, 0x4B}};

// Every byte value shows up somewhere across a few seeds, zeros and 0xFF included.
inline std::vector<std::uint8_t> RecordBytes(std::uint8_t Seed,
                                             std::size_t Size = FID_RECORD_SIZE) {
  std::vector<std::uint8_t> R(Size);
  for (std::size_t I = 0; I < Size; I++) {
    R[I] = static_cast<std::uint8_t>(Seed + I * 37);
  }
  return R;
}

// The FID file: a FREEFORM file whose first section is a freeform sub-type GUID section holding
// Data (the record, or something shorter or longer).
inline fv::Bytes FidFile(const fv::VolumeSpec &Volume, std::span<const std::uint8_t> Data,
                         bool Large = false) {
  fv::FileSpec File;
  File.Name = FidFileGuid;
  File.Large = Large;
  File.Sections.push_back(fv::MakeFreeformSubtypeGuidSection(kSubtypeGuid, Data));
  return fv::MakeFileFor(Volume, File);
}

inline fv::Bytes PcdFile(const fv::VolumeSpec &Volume, bool WithSubtypeSection,
                         std::uint8_t Tag = 0x11) {
  fv::FileSpec File;
  File.Name = PcdRecordFileGuid;
  const fv::Bytes Body = {Tag, 0x22, 0x33, 0x44};
  File.Sections.push_back(fv::MakeSection(fv::kSectionRaw, Body));
  if (WithSubtypeSection) {
    File.Sections.push_back(fv::MakeFreeformSubtypeGuidSection(kSubtypeGuid, Body));
  }
  return fv::MakeFileFor(Volume, File);
}

inline fv::Bytes OtherFile(const fv::VolumeSpec &Volume) {
  fv::FileSpec File;
  File.Name = kOtherFileGuid;
  File.Sections.push_back(fv::MakeSection(fv::kSectionRaw, fv::Bytes(300, 0xEE)));
  return fv::MakeFileFor(Volume, File);
}

} // namespace quorvel::testvolumes
