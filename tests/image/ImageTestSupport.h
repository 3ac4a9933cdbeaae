// Shared by the image tests: where the firmware build put its outputs.
#pragma once

#include <filesystem>

namespace quorvel::image::test {

inline const std::filesystem::path kImageDir = QUORVEL_IMAGE_DIR;
inline const std::filesystem::path kInputs = QUORVEL_TEST_INPUTS;

} // namespace quorvel::image::test
