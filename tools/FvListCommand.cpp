// `fv list`: what the volume reader (and so the simulated Foundation) sees in an image.
#include "tools/Commands.h"

#include "tools/FirmwareImages.h"
#include "tools/FvEdit.h"
#include "tools/ToolSupport.h"

#include <iostream>

namespace quorvel::tool {

int RunFvList(const FvListOptions &Options) {
  const LoadedImage Image = ScanImageFile(Options.File);
  const std::uint64_t FlashBase = FlashBaseOption(Options.FlashBase, Image.Bytes.size());
  if (Options.Json) {
    PrintJson(VolumeListJson(Image, FlashBase));
  } else {
    std::cout << VolumeListText(Image, FlashBase);
  }
  // The listing is the point of the command, so it is printed in full; a malformed image still
  // ends as an input error, with its problems on standard error.
  const std::vector<std::string> Problems = ImageProblems(Image);
  for (const std::string &Line : Problems) {
    std::cerr << ErrorLines(Line);
  }
  return Problems.empty() ? kExitSuccess : kExitUsage;
}

} // namespace quorvel::tool
