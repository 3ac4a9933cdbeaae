// Shared by the image tests: where the firmware build put its outputs.
#pragma once

#include "image/PeImage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace quorvel::image::test {

inline const std::filesystem::path kImageDir = QUORVEL_IMAGE_DIR;
inline const std::filesystem::path kInputs = QUORVEL_TEST_INPUTS;

// The build's QuorvelPei.efi, the loose PE32+ image; empty, with a failure noted, when unreadable.
inline std::vector<std::uint8_t> LoosePe() {
  auto Bytes = ReadFileBytes((kImageDir / "QuorvelPei.efi").string());
  EXPECT_TRUE(Bytes.has_value()) << "QuorvelPei.efi";
  return Bytes.value_or(std::vector<std::uint8_t>{});
}

} // namespace quorvel::image::test
