// The volume the service probe (emu/testmodule/ServiceProbe) looks for its file in: a PEIM with
// its three RAW sections (the third in a GUID-defined section saying it has an authentication
// status), beside a freeform file and a second PEIM, so file searches by type have something to
// skip.
#pragma once

#include "emu/testmodule/ServiceProbe.h"
#include "fv/FvWriter.h"

#include <cstring>
#include <string_view>

namespace quorvel::test {

inline EFI_GUID ServiceProbeFileGuid() {
  const std::uint8_t Bytes[16] = {PROBE_FILE_GUID_BYTES};
  EFI_GUID Guid;
  std::memcpy(&Guid, Bytes, sizeof Guid);
  return Guid;
}

inline EFI_GUID ServiceProbeCallerGuid() {
  const std::uint8_t Bytes[16] = {PROBE_CALLER_GUID_BYTES};
  EFI_GUID Guid;
  std::memcpy(&Guid, Bytes, sizeof Guid);
  return Guid;
}

inline fv::Bytes ServiceProbeVolume() {
  auto Raw = [](std::string_view Text) {
    return fv::MakeSection(
        fv::kSectionRaw,
        std::span(reinterpret_cast<const std::uint8_t *>(Text.data()), Text.size()));
  };
  constexpr EFI_GUID Signed = {
      0x4C1E2A77, 0x0F3B, 0x4D59, {0xA1, 0x6E, 0x3B, 0x90, 0x57, 0x21, 0xC8, 0x14}};
  const fv::Bytes Inner[] = {Raw(PROBE_RAW_3)};
  fv::FileSpec Probe;
  Probe.Name = ServiceProbeFileGuid();
  Probe.Type = fv::kFileTypePeim;
  Probe.Sections = {Raw(PROBE_RAW_1), Raw(PROBE_RAW_2),
                    fv::MakeGuidDefinedSection(Signed, 0x02, Inner)}; // authentication status valid
  fv::FileSpec Other;
  Other.Name = {0x3D0A3C51, 0x7E2B, 0x4C11, {0x9F, 0x20, 0x61, 0x7A, 0x55, 0x0C, 0x3B, 0x8E}};
  Other.Type = fv::kFileTypeFreeform;
  Other.Sections = {Raw("freeform")};
  fv::FileSpec Second = Other;
  Second.Name.Data1 ^= 1;
  Second.Type = fv::kFileTypePeim;
  fv::VolumeSpec Volume;
  Volume.Files = {fv::MakeFile(Other), fv::MakeFile(Probe), fv::MakeFile(Second)};
  return fv::MakeVolume(Volume);
}

} // namespace quorvel::test
