// `boot --emulate`: QuorvelPei entered as the shipped firmware image, run in the CPU emulator
// (emu/), instead of the host build linked into the tool. Kept apart from the rest of the boot
// command: only how the module is entered changes, and the report says which way it was.
#pragma once

#include "tools/Commands.h"
#include "tools/FirmwareImages.h"

#include "image/PeImage.h"
#include "image/Rebase.h"

#include "fv/FlashLayout.h"

#include <nlohmann/json.hpp>

namespace quorvel::emu {
struct EmulatorOptions;
struct EmulatorProgress;
struct Fault;
} // namespace quorvel::emu

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::tool {

// The QuorvelPei file of a flash image the boot runs in place: the mapped bytes (the BIOS span of
// Layout) at FlashBase, the PE32 or TE section's data at DataOffset of them.
struct InPlaceTarget {
  std::string ImageName;
  std::vector<std::uint8_t> Flash;
  std::uint64_t FlashBase = 0;
  std::size_t DataOffset = 0;
  std::uint8_t SectionType = 0;
  fv::FlashLayout Layout; // of the whole image
  // False when the image holds no QuorvelPei: the file is then the first of the platform's PEIMs
  // that can run in place, and the emulator is placed on it so that every PEIM is dispatched.
  bool QuorvelPei = true;
};

// For an image without QuorvelPei: the first PEIM (volume order) of the images that can run in
// place (x86-64 code, based where it lies, in the mapped BIOS span), with the index of its image;
// none when no module can run (the boot then only announces them).
std::optional<std::pair<std::size_t, InPlaceTarget>>
PlatformModuleInPlace(const std::vector<LoadedImage> &Images);

// The file's PE32 (else TE) section as a board maps it: the holder's BIOS span at its flash
// address. Throws InputError, naming What ("the QuorvelPei file"), when it holds neither.
InPlaceTarget InPlaceTargetOf(const LoadedImage &Holder, const fv::FileInfo &File,
                              const std::string &What);

// Why the link map MapPath gives no observer address for an image with these headers ("" when it
// does, Emulation then set to observe through it): missing, naming no ObserveFormattedMessage, or
// not this image's.
std::string CheckMap(const std::string &MapPath, const image::PeImage &Pe,
                     emu::EmulatorOptions &Emulation);

// The runner for Options.EmulatedImage (default: the QuorvelPei.efi this build made), with the
// link map beside it (NAME.map) when present so the module's messages are seen; with InPlace the
// module the flash image holds, run where it lies (the build's map is used when the image is
// this build's, rebased or not). Throws InputError for an image that cannot be read, placed or
// run in place, or when the tool was built without the emulator.
std::unique_ptr<sim::ModuleRunner> MakeEmulatedRunner(const BootCommandOptions &Options,
                                                      const InPlaceTarget *InPlace);

// How QuorvelPei was entered, for the report: a text block ending in a line break, and the
// same as JSON (method, and for an emulated run its statistics and fault, if any). A fault also
// shows in the boot's status: the call that faulted answers EFI_ABORTED.
struct EntryReport {
  std::string Text;
  nlohmann::ordered_json Json;
  // Why the boot fails though nothing faulted ("" when nothing is wrong): a module run in place
  // where it is not based does what no board would, however far it gets.
  std::string Failure;
};
EntryReport DescribeEntry(const BootCommandOptions &Options, const sim::ModuleRunner &Runner,
                          const InPlaceTarget *InPlace);

// Runs Boot (the whole emulated boot and its report) in a child process, so that an abort of the
// CPU emulator cannot take the tool down. The child's output and exit code are passed on as they
// are; a child killed by a signal becomes one line on standard error, "quorvel: emulation
// fault: emulator abort at ..." (with --json also one JSON object on standard output: `entry`
// with the fault, `status` EFI_ABORTED), exit 1. Nothing the child had not saved yet is saved.
// ImagePath (a loose PE32+ image, else only named) is where an abort is placed; Json as --json.
int RunEmulatedIsolated(bool Json, const std::string &ImagePath, const std::function<int()> &Run);
// An emulation fault for JSON: kind, address, instruction, where, last_service, detail, text.
nlohmann::ordered_json FaultJson(const emu::Fault &Fault);

// In the child of RunEmulatedIsolated, where the emulator notes how far it got (else null).
emu::EmulatorProgress *IsolatedProgress();
// In the child of RunEmulatedIsolated, what runs in place, so that an abort of the emulator names
// the flash image, the section data and where in the image it was (nothing outside the child).
void ShareInPlace(const InPlaceTarget &InPlace, const image::InPlaceView &View);

} // namespace quorvel::tool
