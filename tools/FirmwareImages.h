// Firmware images named on the command line (or the built-in sample), scanned with the volume
// reader the simulated Foundation uses, and the `fv list` report of what it sees.
#pragma once

#include "tools/CmosView.h"

#include "fv/FvReader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::tool {

inline constexpr const char *kSampleImageName = "(built-in sample firmware)";
inline constexpr std::size_t kImageSizeLimit = 256u << 20; // larger than any PC flash part

struct LoadedImage {
  std::string Name; // the path, or kSampleImageName
  // The flash image: the file's bytes, or of an update file with a capsule header the image
  // inside it, whose offsets every report gives.
  std::vector<std::uint8_t> Bytes;
  fv::ImageScan Scan;
  std::optional<fv::CapsuleHeader> Capsule; // the file's capsule header, if it has one
};

// The flash image inside a file: past its capsule header (which Capsule then holds), else the
// whole file. A capsule header that does not hold adds a problem and the file is the image.
std::span<const std::uint8_t> FlashImageOf(std::span<const std::uint8_t> File,
                                           std::optional<fv::CapsuleHeader> &Capsule,
                                           std::vector<fv::Problem> &Problems);
// The capsule header as fv list and the edits show it, "capsule" in their JSON.
std::string CapsuleText(const fv::CapsuleHeader &Capsule);
nlohmann::ordered_json CapsuleJson(const std::optional<fv::CapsuleHeader> &Capsule);

// The firmware files this quorvel goes with (QuorvelPei.efi, .map, .ffs): where an installed
// tree keeps them (DIR/firmware/NAME beside DIR/bin/quorvel, wherever DIR was installed), else
// the build tree's image directory. Nothing when the tool was built without the firmware.
std::optional<std::string> BuiltFirmwareFile(const std::string &Name);

LoadedImage ScanImageFile(const std::string &Path);
LoadedImage SampleImage();

// Every problem the reader found, in byte order; an image without a single volume gets one too.
// With Mapping, a flash mapping that cannot be known is one (a command that needs no flash
// address, such as naming files, leaves it out).
std::vector<fv::Problem> AllProblems(const LoadedImage &Image, bool Mapping = true);
// The same as "NAME: offset 0x..: what" lines.
std::vector<std::string> ImageProblems(const LoadedImage &Image);
// Throws InputError listing the image's problems, if it has any (with Mapping as above).
void RequireSoundImage(const LoadedImage &Image, bool Mapping = true);

// The live files of the images with their names, for resolving progress records; a PEI-core file
// is named PEICORE, as it is announced. When no image holds a PEI core, the GUID the simulated
// Foundation announces for it is added, marked as in no image.
std::vector<KnownFile> KnownFilesOf(const std::vector<LoadedImage> &Images);

std::string FileTypeName(std::uint8_t Type);
std::string SectionTypeName(std::uint8_t Type);

// Layout maps the image to flash: where each PE32/TE image's data lies, and so whether an image
// the PEI phase runs in place is based to run there.
// Both are written to standard output as they are made, one file at a time, so that a listing of
// many thousands of files needs no more memory than the files' own; Extra's fields (an "error")
// end the JSON object.
void PrintVolumeListText(const LoadedImage &Image, const fv::FlashLayout &Layout);
void PrintVolumeListJson(const LoadedImage &Image, const fv::FlashLayout &Layout,
                         const nlohmann::ordered_json &Extra);

} // namespace quorvel::tool
