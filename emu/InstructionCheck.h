// What the emulator checks in the module's code before it runs: instructions a PEIM never
// executes, and port accesses wider than a byte (whose hook sees only the address of their
// translated block). Code is outside input: nothing outside the bytes given is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorvel::emu {

// The length of the x86-64 instruction Code starts with (legacy and REX prefixes, VEX and EVEX,
// the one-byte, 0F, 0F38 and 0F3A maps), or none when it is not one this decoder knows or it
// runs past Code.
std::optional<std::size_t> InstructionLength(std::span<const std::uint8_t> Code);

struct ForbiddenUse {
  std::string Mnemonic; // "syscall", "mov cr3, rax", "lgdt", ...
  const char *Why;      // "a PEIM does not write control registers", ...
};

// Instruction holds one instruction's bytes: `syscall`, `sysenter`, a write to a control register
// (mov crN, r) or a descriptor-table load (lgdt, lidt, lldt, ltr) is named, anything else not.
std::optional<ForbiddenUse> ForbiddenInstruction(std::span<const std::uint8_t> Instruction);

// Whether Instruction (one instruction's bytes) is a software interrupt: int3, int n or int1, after
// which the CPU's instruction pointer stands past it.
bool SoftwareInterrupt(std::span<const std::uint8_t> Instruction);

// Whether a translated block (its bytes from its first instruction to its end) must run checked,
// one instruction at a time: it holds a forbidden instruction, a port access wider than a byte or
// a software interrupt, or an instruction this decoder does not know, or its instructions do not
// end where it does.
bool BlockNeedsChecks(std::span<const std::uint8_t> Block);

} // namespace quorvel::emu
