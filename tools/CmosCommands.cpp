// `cmos show` and `cmos read`.
#include "tools/Commands.h"

#include "tools/CmosView.h"
#include "tools/FirmwareImages.h"
#include "tools/ToolSupport.h"

#include <iostream>

namespace quorvel::tool {

namespace {

std::string ImageSizeText(const CmosImage &Image) {
  return Image.UpperBankOnly ? "128 bytes (the upper bank, 0x80-0xFF)"
                             : "256 bytes (the whole CMOS)";
}

// The result keeps the order of Paths. No paths give an empty list, which PrintCmos takes to mean
// that records are not to be matched with files.
std::vector<LoadedImage> SoundImages(const std::vector<std::string> &Paths) {
  std::vector<LoadedImage> Images;
  for (const std::string &Path : Paths) {
    Images.push_back(ScanImageFile(Path));
    RequireSoundImage(Images.back(), false); // its files' names, not their flash addresses
  }
  return Images;
}

void PrintCmos(const std::string &Source, const CmosImage &Image,
               const std::vector<LoadedImage> &Images, bool Json, bool Explain, bool Map,
               ColourMode Colour) {
  const std::vector<KnownFile> Files = KnownFilesOf(Images);
  // Without images DecodeProgress gets null rather than an empty list, and the reports get Resolve
  // false, so "no images given" stays distinct from "images given, nothing matched".
  const bool Resolve = !Images.empty();
  const ProgressView View = DecodeProgress(Image.Bytes, Resolve ? &Files : nullptr);
  // This branch returns before the text report, so Explain, Map and Colour have no effect on the
  // JSON.
  if (Json) {
    nlohmann::ordered_json Report = ProgressJson(View, Resolve);
    Report["file"] = Source;
    Report["size"] = Image.UpperBankOnly ? 128 : 256;
    nlohmann::ordered_json Names = nlohmann::ordered_json::array();
    for (const LoadedImage &Loaded : Images) {
      Names.push_back(Loaded.Name);
    }
    Report["images"] = Names;
    PrintJson(Report);
    return;
  }
  std::cout << "CMOS image " << Source << ": " << ImageSizeText(Image) << "\n"
            << ProgressText(View, Resolve, Explain);
  if (Map) {
    std::cout << "\n" << CmosMapText(Image, UseColour(Colour));
  }
}

} // namespace

int RunCmosShow(const CmosShowOptions &Options) {
  const CmosImage Image = LoadCmosImage(Options.File);
  const std::vector<LoadedImage> Images = SoundImages(Options.Images);
  PrintCmos(Options.File, Image, Images, Options.Json, Options.Explain, Options.Map,
            Options.Colour);
  return kExitSuccess;
}

int RunCmosRead(const CmosReadOptions &Options) {
  // The images are checked first, so a bad one costs no port access.
  const std::vector<LoadedImage> Images = SoundImages(Options.Images);
  // Left unset here, because each path that reads it comes after ReadUpperBank has returned; the
  // catch leaves the function.
  std::array<std::uint8_t, 128> Bank;
  try {
    Bank = ReadUpperBank(Options.Device);
  } catch (const PortDeviceError &Error) {
    return ReportError(std::string("cmos read: ") + Error.what(), {{"file", Options.Device}},
                       kExitFailure);
  }
  // 128 bytes are taken as the upper bank alone, and the device path stands where a file name
  // would.
  const CmosImage Image = CmosImageFromBytes(Options.Device, Bank);
  // Saving replaces the progress report: only a confirmation, and the map if asked for in text
  // mode, is printed. The images were still checked above.
  if (Options.Out) {
    // The raw 128 bytes are written with no header, a size that `cmos show` accepts as an
    // upper-bank file.
    WriteFileReplacing(*Options.Out, Bank);
    if (Options.Json) {
      PrintJson({{"device", Options.Device}, {"out", *Options.Out}, {"size", Bank.size()}});
    } else {
      std::cout << "read CMOS 0x80-0xFF (128 bytes) through " << Options.Device << ", saved to "
                << *Options.Out << "\n";
      if (Options.Map) {
        std::cout << "\n" << CmosMapText(Image, UseColour(Options.Colour));
      }
    }
    return kExitSuccess;
  }
  PrintCmos(Options.Device, Image, Images, Options.Json, Options.Explain, Options.Map,
            Options.Colour);
  return kExitSuccess;
}

} // namespace quorvel::tool
