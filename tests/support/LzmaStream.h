// LZMA "alone" streams for test images, as firmware builds store them: the encoder's "size
// unknown" replaced by a stated size (the real one, or another to make a stream that lies).
#pragma once

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <vector>

namespace quorvel::test {

inline std::vector<std::uint8_t> LzmaAlone(const std::vector<std::uint8_t> &Data,
                                           std::uint64_t Declared,
                                           std::uint32_t Dictionary = 1u << 16) {
  lzma_options_lzma Options;
  EXPECT_FALSE(lzma_lzma_preset(&Options, 6));
  Options.dict_size = Dictionary;
  lzma_stream Stream = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_encoder(&Stream, &Options), LZMA_OK);
  std::vector<std::uint8_t> Out(Data.size() + Data.size() / 2 + 4096);
  Stream.next_in = Data.data();
  Stream.avail_in = Data.size();
  Stream.next_out = Out.data();
  Stream.avail_out = Out.size();
  EXPECT_EQ(lzma_code(&Stream, LZMA_FINISH), LZMA_STREAM_END);
  Out.resize(Out.size() - Stream.avail_out);
  lzma_end(&Stream);
  for (int I = 0; I < 8; ++I) {
    Out[5 + static_cast<std::size_t>(I)] = static_cast<std::uint8_t>(Declared >> (8 * I));
  }
  return Out;
}

} // namespace quorvel::test
