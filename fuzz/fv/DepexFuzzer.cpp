// Dependency expressions from outside: arbitrary bytes as the byte code of a PEI_DEPEX section
// (what `ffs show` and the dispatcher read from an image) and as the text `ffs pack` compiles.
// Decoding and evaluating agree on what they accept, a decoded expression compiles back to the
// same bytes, and compiled text decodes to text that compiles to the same bytes again.
#include "fv/Depex.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Require(bool Condition) {
  if (!Condition) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  using namespace quorvel::fv;
  const std::span<const std::uint8_t> Code(Data, Size);
  const auto Decoded = DecodeDepex(Code, nullptr);
  const auto Value = EvaluateDepex(Code, [](const EFI_GUID &Guid) { return Guid.Data1 & 1; });
  Require(Decoded.has_value() == Value.has_value());
  if (Decoded) {
    const auto Again = CompileDepex(*Decoded, nullptr);
    Require(Again.has_value() && *Again == std::vector<std::uint8_t>(Data, Data + Size));
  }
  const std::string_view Text(reinterpret_cast<const char *>(Data), Size);
  if (const auto Compiled = CompileDepex(Text, nullptr)) {
    const auto Shown = DecodeDepex(*Compiled, nullptr);
    Require(Shown.has_value());
    Require(CompileDepex(*Shown, nullptr) == Compiled);
  }
  return 0;
}
