// An output buffer with canary bytes on both sides, for code that must not write outside what it
// was given. Header-only, so tests that link the real channel can use it too.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::test {

template <std::size_t Size, std::size_t Guard = 32> class CanaryBuffer {
public:
  static constexpr std::uint8_t kCanary = 0xA5;

  explicit CanaryBuffer(std::uint8_t Fill = 0xCC) {
    Storage.fill(kCanary);
    std::fill_n(Storage.begin() + Guard, Size, Fill);
  }

  std::uint8_t *data() { return Storage.data() + Guard; }
  const std::uint8_t *data() const { return Storage.data() + Guard; }
  static constexpr std::size_t size() { return Size; }
  std::span<const std::uint8_t, Size> bytes() const {
    return std::span<const std::uint8_t, Size>(data(), Size);
  }

  // True while nothing outside the buffer has been written.
  bool CanariesIntact() const {
    const auto Intact = [](auto First, auto Last) {
      return std::all_of(First, Last, [](std::uint8_t B) { return B == kCanary; });
    };
    return Intact(Storage.begin(), Storage.begin() + Guard) &&
           Intact(Storage.end() - Guard, Storage.end());
  }

private:
  std::array<std::uint8_t, Guard + Size + Guard> Storage{};
};

} // namespace quorvel::test
