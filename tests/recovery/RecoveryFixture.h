// Firmware volumes made with the volume writer, and one simulated boot of the module on them.
#pragma once

#include "base/Guids.h"
#include "fv/FvReader.h"
#include "fv/FvWriter.h"
#include "recovery/QuorvelPei.h"
#include "sim/PeiFoundation.h"
#include "tests/recovery/ModuleMessages.h"
#include "tests/support/RecoveryVolumes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace recoverytest {

using namespace quorvel;
using namespace quorvel::testvolumes;

constexpr std::uint8_t kHobFill = 0x5A; // what the Foundation delivers in a new HOB's body
using Record = std::array<std::uint8_t, FID_RECORD_SIZE>;

inline Record MakeRecord(std::uint8_t Seed) {
  Record R{};
  const std::vector<std::uint8_t> Bytes = testvolumes::RecordBytes(Seed);
  std::copy(Bytes.begin(), Bytes.end(), R.begin());
  return R;
}

// The module on a Foundation in recovery boot mode holding the given volumes.
class Boot {
public:
  explicit Boot(const std::vector<fv::Bytes> &Volumes, std::size_t HobMemory = 0x10000)
      : Foundation(Options(HobMemory)) {
    for (const fv::Bytes &Volume : Volumes) {
      EXPECT_TRUE(Foundation.AddVolume(Volume));
    }
    ForgetMessages();
  }

  EFI_STATUS Enter() { return _ModuleEntryPoint(nullptr, Foundation.PeiServices()); }

  // Installs the recovery-mode PPI; the notification's status when it ran.
  std::optional<EFI_STATUS> Recover() {
    const std::size_t Before = Foundation.Notifications().size();
    EXPECT_EQ(Foundation.InstallRecoveryModePpi(), EFI_SUCCESS);
    if (Foundation.Notifications().size() == Before) {
      return std::nullopt;
    }
    EXPECT_EQ(Foundation.Notifications().size(), Before + 1);
    return Foundation.Notifications().back().Status;
  }

  // BrisaQuorvelHob, or null; there is never more than one.
  std::uint8_t *BrisaHob() const {
    const auto Found = Foundation.FindGuidHobs(BrisaQuorvelHobGuid);
    EXPECT_LE(Found.size(), 1u);
    return Found.empty() ? nullptr : reinterpret_cast<std::uint8_t *>(Found[0]);
  }
  // The address the PCD record location HOB holds, when there is one.
  std::optional<std::uint64_t> PcdLocation() const {
    const auto Found = Foundation.FindGuidHobs(PcdRecordFileGuid);
    EXPECT_LE(Found.size(), 1u);
    if (Found.empty()) {
      return std::nullopt;
    }
    const auto *Hob = reinterpret_cast<const std::uint8_t *>(Found[0]);
    EXPECT_EQ(reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob)->HobLength, 32);
    std::uint64_t Value = 0;
    std::memcpy(&Value, Hob + 24, 8);
    return Value;
  }

  // Where a file and a section of it stand in the Foundation's copy of a volume.
  const std::uint8_t *FileIn(std::size_t Volume, const EFI_GUID &Name) const {
    const sim::LoadedVolume &V = Foundation.Volumes().at(Volume);
    const fv::FileInfo *File = fv::FindFile(V.Info, Name);
    return File ? reinterpret_cast<const std::uint8_t *>(V.Address + File->Offset) : nullptr;
  }
  std::uint64_t SectionDataIn(std::size_t Volume, const EFI_GUID &Name, std::uint8_t Type) const {
    const sim::LoadedVolume &V = Foundation.Volumes().at(Volume);
    const fv::FileInfo *File = fv::FindFile(V.Info, Name);
    const fv::SectionInfo *Section = File ? fv::FindSection(*File, Type) : nullptr;
    return Section ? V.Address + Section->DataOffset : 0;
  }

  bool RecordIs(std::span<const std::uint8_t> Expected) const {
    const std::uint8_t *Hob = BrisaHob();
    return Hob &&
           std::equal(Expected.begin(), Expected.end(), Hob + BRISA_QUORVEL_HOB_RECORD_OFFSET);
  }
  bool RecordUntouched() const {
    const std::uint8_t *Hob = BrisaHob();
    return Hob && std::all_of(Hob + 24, Hob + 144, [](std::uint8_t B) { return B == kHobFill; });
  }
  int Flag() const {
    const std::uint8_t *Hob = BrisaHob();
    return Hob ? Hob[BRISA_QUORVEL_HOB_FLAG_OFFSET] : -1;
  }

  sim::PeiFoundation Foundation;

private:
  static sim::FoundationOptions Options(std::size_t HobMemory) {
    sim::FoundationOptions O;
    O.BootMode = BOOT_IN_RECOVERY_MODE;
    O.HobMemoryFill = kHobFill;
    O.HobMemorySize = HobMemory;
    return O;
  }
};

// Three volumes: an unrelated file and a PCD record file without the freeform sub-type GUID
// section; a usable PCD record file; the FID file (FFS3).
inline std::vector<fv::Bytes> StandardVolumes(const Record &Fid) {
  fv::VolumeSpec First, Second, Third;
  Third.FileSystem = fv::kFfs3Guid;
  First.Files = {OtherFile(First), PcdFile(First, false)};
  Second.Files = {PcdFile(Second, true)};
  Third.Files = {FidFile(Third, Fid)};
  return {fv::MakeVolume(First), fv::MakeVolume(Second), fv::MakeVolume(Third)};
}

} // namespace recoverytest
