// Decodes arbitrary bytes as the emulator decodes a translated block. Each instruction is copied
// out to a buffer of exactly its length before it is decoded again, so a read past what the
// decoder says it takes is caught by AddressSanitizer; a block holding an instruction the checks
// look for, or one the walk cannot cross, always runs checked.
#include "emu/InstructionCheck.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void Require(bool Condition) {
  if (!Condition) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  using namespace quorvel::emu;
  const std::span<const std::uint8_t> Code(Data, Size);
  bool Walked = true;
  bool Flagged = false;
  std::size_t At = 0;
  while (At < Size) {
    const auto Length = InstructionLength(Code.subspan(At));
    if (!Length) {
      Walked = false;
      break;
    }
    Require(*Length >= 1 && *Length <= 15 && *Length <= Size - At);
    const std::vector<std::uint8_t> Alone(Data + At, Data + At + *Length);
    Require(InstructionLength(Alone) == Length);
    Flagged |= ForbiddenInstruction(Alone).has_value() || SoftwareInterrupt(Alone);
    At += *Length;
  }
  // A block the walk crosses without a stop holds nothing forbidden; one it cannot cross runs
  // checked.
  if (Flagged || !Walked) {
    Require(BlockNeedsChecks(Code));
  }
  if (const auto Found = ForbiddenInstruction(Code)) {
    Require(!Found->Mnemonic.empty() && Found->Why != nullptr);
  }
  return 0;
}
