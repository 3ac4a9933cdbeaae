// A text placed at the very end of readable memory: the page after it is PROT_NONE, so reading
// one byte past the text faults at once (with or without a sanitizer).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace quorvel::test {

class GuardedText {
public:
  static constexpr std::size_t kCapacity = 4096; // the longest text this can hold

  GuardedText() {
    Page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    Readable = ((kCapacity + Page - 1) / Page) * Page;
    void *Memory =
        mmap(nullptr, Readable + Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Memory == MAP_FAILED) {
      throw std::runtime_error("GuardedText: mmap failed");
    }
    Base = static_cast<char *>(Memory);
    if (mprotect(Base + Readable, Page, PROT_NONE) != 0) {
      munmap(Base, Readable + Page);
      throw std::runtime_error("GuardedText: mprotect failed");
    }
  }
  ~GuardedText() { munmap(Base, Readable + Page); }
  GuardedText(const GuardedText &) = delete;
  GuardedText &operator=(const GuardedText &) = delete;

  // Copies Text so that its last character is the last readable byte; no terminating zero
  // follows. The result stays valid until the next Place.
  const char *Place(std::string_view Text) {
    if (Text.size() > kCapacity) {
      throw std::length_error("GuardedText: text too long");
    }
    char *Start = Base + Readable - Text.size();
    if (!Text.empty()) {
      std::memcpy(Start, Text.data(), Text.size());
    }
    return Start;
  }

private:
  std::size_t Page = 0;
  std::size_t Readable = 0;
  char *Base = nullptr;
};

} // namespace quorvel::test
