// `fv list`: what the volume reader (and so the simulated Foundation) sees in an image.
#include "tools/Commands.h"

#include "tools/FirmwareImages.h"
#include "tools/FvEdit.h"
#include "tools/ToolSupport.h"

#include <iostream>

namespace quorvel::tool {

int RunFvList(const FvListOptions &Options) {
  LoadedImage Image = ScanImageFile(Options.File);
  Image.Scan.Layout = LayoutOption(Options.FlashBase, Image.Scan, Image.Bytes.size());
  const fv::FlashLayout &Layout = Image.Scan.Layout;
  // The listing is the point of the command, so it is printed in full; a malformed image still
  // ends as an input error, with its problems on standard error (and as the listing's "error").
  const std::vector<std::string> Problems = ImageProblems(Image);
  const std::vector<fv::Problem> Found = AllProblems(Image);
  std::string Message;
  for (const std::string &Line : Problems) {
    Message += (Message.empty() ? "" : "\n") + Line;
  }
  if (Options.Json) {
    PrintVolumeListJson(Image, Layout,
                        {{"error", Problems.empty() ? nlohmann::ordered_json()
                                                    : ErrorJson(Message,
                                                                {{"file", Options.File},
                                                                 {"offset", Found.front().Offset}},
                                                                kExitUsage)}});
  } else {
    PrintVolumeListText(Image, Layout);
  }
  if (!Problems.empty()) {
    std::cerr << ErrorLines(Message);
  }
  return Problems.empty() ? kExitSuccess : kExitUsage;
}

} // namespace quorvel::tool
