/*
 * Assembles a flash image in memory from three volume plans. Every plan gets its file system GUID
 * first and then a list of finished files, since the file maker is handed the plan as it stands at
 * that moment. Once all plans are filled, each is turned into bytes and appended to the image
 * while its offset, size and role are noted. The two record accessors return views of
 * function-local statics, and the same bytes go into the image, so a caller can compare them with
 * what a boot copied.
 */
#include "sim/SampleFirmware.h"

#include "base/Guids.h"
#include "fv/FvWriter.h"
#include "fv/QuorvelPeiFile.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvel::sim {
namespace {

using fv::Bytes;

constexpr std::string_view kFidText =
    "QUORVEL-FID/1.0 BOARD=QV-X64-EVAL REV=B2 BIOS=QV.0.42.0007 DATE=2026-12-22 "
    "OEM=QUORVEL SKU=RECOVERY-SAMPLE ";
constexpr std::string_view kPcdText = "QUORVEL-PCD-RECORD/1 SAMPLE DATA";

// Named after what they hold; the GUIDs are this sample's own.
constexpr EFI_GUID kPeiCoreGuid = {
    0x52C05B14, 0x0B98, 0x496C, {0xBC, 0x3B, 0x04, 0xB5, 0x02, 0x11, 0xD6, 0x80}};
constexpr EFI_GUID kPlatformPeiGuid = {
    0x2D1A2B70, 0x63C4, 0x4E1E, {0x8E, 0x33, 0x5B, 0x7A, 0x11, 0x90, 0x0C, 0x41}};
constexpr EFI_GUID kCpuPeiGuid = {
    0x7F3E9A12, 0x4B0D, 0x4C6A, {0x9D, 0x21, 0x6A, 0xE4, 0x30, 0x5C, 0x88, 0x17}};
constexpr EFI_GUID kMemoryInitPeiGuid = {
    0xA61C44D8, 0x1F2B, 0x47E0, {0xB5, 0x6E, 0x02, 0x9D, 0x7C, 0x3A, 0x51, 0xE9}};
constexpr EFI_GUID kRecoveryPeiGuid = {
    0x3B8E6F05, 0xD27A, 0x4A91, {0x8C, 0x4F, 0xE1, 0x06, 0x2B, 0x9D, 0x73, 0x5A}};
constexpr EFI_GUID kStatusCodePeiGuid = {
    0xC4F0127E, 0x5A63, 0x4D8B, {0xA0, 0x19, 0x7E, 0x22, 0xF5, 0x4B, 0x0D, 0xC6}};
constexpr EFI_GUID kFidSubtypeGuid = {
    0x0E5C7D21, 0x6A4F, 0x4B3C, {0x92, 0x1D, 0x4F, 0x80, 0x6E, 0x2A, 0xB7, 0x35}};
constexpr EFI_GUID kPcdSubtypeGuid = {
    0x91D3A6F4, 0x2C8E, 0x4F07, {0xB3, 0x5A, 0x0C, 0x6D, 0x1E, 0x94, 0x27, 0xB8}};

Bytes Text(std::string_view Value) {
  // Copies the characters alone: a view made from a literal leaves out the terminating null, so
  // none ends up in a section.
  return Bytes(Value.begin(), Value.end());
}

Bytes Peim(const fv::VolumeSpec &Volume, const EFI_GUID &Name, std::u16string_view UiName,
           std::span<const std::uint8_t> Image, std::uint8_t Type = fv::kFileTypePeim) {
  fv::FileSpec File;
  File.Name = Name;
  File.Type = Type;
  // The dependency section goes in for plain PEIMs only, ahead of the image. The PEI core takes
  // the other path, since it is the dispatcher and waits for no dependency.
  if (Type == fv::kFileTypePeim) {
    File.Sections.push_back(fv::MakePeiDepexTrueSection());
  }
  File.Sections.push_back(fv::MakePe32Section(Image));
  File.Sections.push_back(fv::MakeUserInterfaceSection(UiName));
  return fv::MakeFileFor(Volume, File);
}

Bytes PlaceholderImage(std::string_view Module) {
  return Text("placeholder image of " + std::string(Module));
}

} // namespace

std::span<const std::uint8_t, kSampleFidRecordSize> SampleFidRecord() {
  static const auto Record = [] {
    std::array<std::uint8_t, kSampleFidRecordSize> Bytes{};
    // The text is 107 characters long, so 13 dots remain at the end of the 120 bytes. Filling
    // first keeps the whole record printable, and the minimum in the copy cuts a longer text
    // instead of writing past the array.
    Bytes.fill('.');
    std::copy_n(kFidText.begin(), std::min(kFidText.size(), Bytes.size()), Bytes.begin());
    return Bytes;
  }();
  return Record;
}

std::span<const std::uint8_t> SamplePcdRecordData() {
  // Static because the returned span only points at these bytes; a local vector would be gone when
  // the caller reads them.
  static const Bytes Data = Text(kPcdText);
  return Data;
}

SampleFirmwareImage MakeSampleFirmware(std::span<const std::uint8_t> QuorvelPeiImage) {
  // Declared outside the condition because the parameter may be pointed at it below and is read
  // again when the main volume is filled. Inside the block it would be destroyed too early.
  const Bytes QuorvelPlaceholder = PlaceholderImage("QuorvelPei");
  if (QuorvelPeiImage.empty()) {
    QuorvelPeiImage = QuorvelPlaceholder;
  }

  fv::VolumeSpec Boot;
  Boot.FileSystem = fv::kFfs2Guid;
  Boot.Files.push_back(
      Peim(Boot, kPeiCoreGuid, u"PEICORE", PlaceholderImage("PeiCore"), fv::kFileTypePeiCore));
  Boot.Files.push_back(
      Peim(Boot, kPlatformPeiGuid, u"PlatformPei", PlaceholderImage("PlatformPei")));
  Boot.Files.push_back(Peim(Boot, kCpuPeiGuid, u"CpuPei", PlaceholderImage("CpuPei")));
  {
    // A PCD record file that holds no freeform sub-type GUID section: the search goes on.
    fv::FileSpec Pcd;
    Pcd.Name = PcdRecordFileGuid;
    Pcd.Sections.push_back(fv::MakeSection(fv::kSectionRaw, Text("PCD RECORD WITHOUT SUBTYPE")));
    Boot.Files.push_back(fv::MakeFileFor(Boot, Pcd));
  }

  fv::VolumeSpec Main;
  Main.FileSystem = fv::kFfs2Guid;
  Main.Files.push_back(Peim(Main, fv::kQuorvelPeiFileGuid, fv::kQuorvelPeiUiName, QuorvelPeiImage));
  Main.Files.push_back(
      Peim(Main, kMemoryInitPeiGuid, u"MemoryInitPei", PlaceholderImage("MemoryInitPei")));
  Main.Files.push_back(
      Peim(Main, kRecoveryPeiGuid, u"RecoveryPei", PlaceholderImage("RecoveryPei")));
  {
    fv::FileSpec Pcd;
    Pcd.Name = PcdRecordFileGuid;
    Pcd.Sections.push_back(
        fv::MakeFreeformSubtypeGuidSection(kPcdSubtypeGuid, SamplePcdRecordData()));
    Main.Files.push_back(fv::MakeFileFor(Main, Pcd));
  }

  fv::VolumeSpec Data;
  Data.FileSystem = fv::kFfs3Guid;
  Data.Files.push_back(
      Peim(Data, kStatusCodePeiGuid, u"StatusCodePei", PlaceholderImage("StatusCodePei")));
  {
    // The record sits 44 bytes into the file: file header, section header, sub-type GUID.
    fv::FileSpec Fid;
    Fid.Name = FidFileGuid;
    // With a 24-byte file header, a 4-byte section header and a 16-byte GUID ahead of it, the
    // record starts at 24 + 4 + 16 = 44.
    Fid.Sections.push_back(fv::MakeFreeformSubtypeGuidSection(kFidSubtypeGuid, SampleFidRecord()));
    Data.Files.push_back(fv::MakeFileFor(Data, Fid));
  }

  SampleFirmwareImage Firmware;
  const std::pair<const fv::VolumeSpec *, const char *> Volumes[] = {
      {&Boot, "boot: PEI core, platform PEIMs, PCD record file without sub-type section"},
      {&Main, "main: QuorvelPei, PEIMs, PCD record file"},
      {&Data, "data (FFS3): FID file"}};
  for (const auto &[Plan, Role] : Volumes) {
    const Bytes Volume = fv::MakeVolume(*Plan);
    // The image size before the append is this volume's offset, so the entry must be made before
    // the insert. The first volume gets 0, the second the size of the first.
    Firmware.Volumes.push_back({Firmware.Image.size(), Volume.size(), Role});
    Firmware.Image.insert(Firmware.Image.end(), Volume.begin(), Volume.end());
  }
  return Firmware;
}

} // namespace quorvel::sim
