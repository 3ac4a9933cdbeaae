#include "emu/InstructionCheck.h"

#include <array>

namespace quorvel::emu {
namespace {

bool IsLegacyPrefix(std::uint8_t B) {
  return B == 0x66 || B == 0x67 || B == 0xF0 || B == 0xF2 || B == 0xF3 || B == 0x2E || B == 0x36 ||
         B == 0x3E || B == 0x26 || B == 0x64 || B == 0x65;
}

// Bytes a ModRM byte (at Code[At]) brings with its SIB byte and displacement, in 64-bit mode
// (32-bit addressing under 0x67 has the same forms), or none past Code.
std::optional<std::size_t> ModRmBytes(std::span<const std::uint8_t> Code, std::size_t At) {
  if (At >= Code.size()) {
    return std::nullopt;
  }
  const std::uint8_t ModRm = Code[At];
  const unsigned Mod = ModRm >> 6;
  const unsigned Rm = ModRm & 7;
  std::size_t Length = 1;
  if (Mod == 3) {
    return Length;
  }
  if (Rm == 4) {
    if (At + 1 >= Code.size()) {
      return std::nullopt;
    }
    Length++;
    if (Mod == 0 && (Code[At + 1] & 7) == 5) {
      Length += 4;
    }
  } else if (Mod == 0 && Rm == 5) {
    Length += 4; // RIP-relative
  }
  Length += Mod == 1 ? 1 : Mod == 2 ? 4 : 0;
  return Length;
}

// The one-byte map: whether an opcode has a ModRM byte; 0 for none, 1 for one, 2 for an opcode
// this decoder does not take (invalid in 64-bit mode, or an escape handled apart).
constexpr std::array<std::uint8_t, 256> kOneByteModRm = [] {
  std::array<std::uint8_t, 256> T{};
  for (unsigned Op = 0; Op < 0x40; Op++) {
    T[Op] = (Op & 7) < 4 ? 1 : 0;
  }
  for (unsigned Op :
       {0x06u, 0x07u, 0x0Eu, 0x16u, 0x17u, 0x1Eu, 0x1Fu, 0x27u, 0x2Fu, 0x37u, 0x3Fu, 0x60u,
        0x61u, 0x62u, 0x82u, 0x9Au, 0xC4u, 0xC5u, 0xCEu, 0xD4u, 0xD5u, 0xD6u, 0xEAu, 0x0Fu}) {
    T[Op] = 2;
  }
  for (unsigned Op : {0x63u, 0x69u, 0x6Bu, 0xC0u, 0xC1u, 0xC6u, 0xC7u, 0xD0u, 0xD1u, 0xD2u, 0xD3u,
                      0xF6u, 0xF7u, 0xFEu, 0xFFu}) {
    T[Op] = 1;
  }
  for (unsigned Op = 0x80; Op <= 0x8F; Op++) {
    T[Op] = Op == 0x82 ? 2 : 1;
  }
  for (unsigned Op = 0xD8; Op <= 0xDF; Op++) {
    T[Op] = 1; // x87
  }
  return T;
}();

// The immediate bytes of a one-byte-map opcode: Operand is 2 under 0x66, else 4.
std::size_t OneByteImmediate(std::uint8_t Op, std::uint8_t ModRm, std::size_t Operand, bool RexW,
                             bool Address32) {
  if (Op < 0x40) {
    return (Op & 7) == 4 ? 1 : (Op & 7) == 5 ? Operand : 0;
  }
  switch (Op) {
  case 0x68:
  case 0x69:
  case 0x81:
  case 0xA9:
  case 0xC7:
    return Operand;
  case 0x6A:
  case 0x6B:
  case 0x80:
  case 0x83:
  case 0xA8:
  case 0xC0:
  case 0xC1:
  case 0xC6:
  case 0xCD:
  case 0xE4:
  case 0xE5:
  case 0xE6:
  case 0xE7:
  case 0xEB:
    return 1;
  case 0xC2:
  case 0xCA:
    return 2;
  case 0xC8:
    return 3;
  case 0xE8:
  case 0xE9:
    return 4;
  case 0xA0:
  case 0xA1:
  case 0xA2:
  case 0xA3:
    return Address32 ? 4 : 8; // moffs
  case 0xF6:
    return ((ModRm >> 3) & 7) < 2 ? 1 : 0;
  case 0xF7:
    return ((ModRm >> 3) & 7) < 2 ? Operand : 0;
  default:
    break;
  }
  if ((Op >= 0x70 && Op <= 0x7F) || (Op >= 0xE0 && Op <= 0xE3) || (Op >= 0xB0 && Op <= 0xB7)) {
    return 1;
  }
  if (Op >= 0xB8 && Op <= 0xBF) {
    return RexW ? 8 : Operand;
  }
  return 0;
}

// The 0F map: opcodes without a ModRM byte.
bool TwoByteHasModRm(std::uint8_t Op) {
  switch (Op) {
  case 0x05: // syscall
  case 0x06: // clts
  case 0x07: // sysret
  case 0x08: // invd
  case 0x09: // wbinvd
  case 0x0B: // ud2
  case 0x0E: // femms
  case 0x77: // emms
  case 0xA0: // push fs
  case 0xA1: // pop fs
  case 0xA2: // cpuid
  case 0xA8: // push gs
  case 0xA9: // pop gs
  case 0xAA: // rsm
    return false;
  default:
    break;
  }
  return !((Op >= 0x30 && Op <= 0x37) || (Op >= 0x80 && Op <= 0x8F) || (Op >= 0xC8 && Op <= 0xCF));
}

bool TwoByteTakes(std::uint8_t Op) {
  return !(Op == 0x04 || Op == 0x0A || Op == 0x0C || Op == 0x24 || Op == 0x25 || Op == 0x26 ||
           Op == 0x27 || Op == 0x36 || (Op >= 0x39 && Op <= 0x3F && Op != 0x3A) || Op == 0xFF);
}

std::size_t TwoByteImmediate(std::uint8_t Op) {
  if (Op >= 0x80 && Op <= 0x8F) {
    return 4; // jcc rel32
  }
  switch (Op) {
  case 0x0F: // 3DNow!: its opcode comes as a suffix byte
  case 0x70:
  case 0x71:
  case 0x72:
  case 0x73:
  case 0xA4:
  case 0xAC:
  case 0xBA:
  case 0xC2:
  case 0xC4:
  case 0xC5:
  case 0xC6:
    return 1;
  default:
    return 0;
  }
}

// Map 1 (0F), 2 (0F38) or 3 (0F3A) under a VEX or EVEX prefix: always a ModRM byte; an imm8 in
// map 3 and for the 0F opcodes that take one.
std::optional<std::size_t> VectorTail(std::span<const std::uint8_t> Code, std::size_t At,
                                      unsigned Map) {
  if (Map < 1 || Map > 3 || At >= Code.size()) {
    return std::nullopt;
  }
  const std::uint8_t Op = Code[At];
  const auto ModRm = ModRmBytes(Code, At + 1);
  if (!ModRm) {
    return std::nullopt;
  }
  const bool Imm8 =
      Map == 3 || (Map == 1 && ((Op >= 0x70 && Op <= 0x73) || (Op >= 0xC2 && Op <= 0xC6)));
  return At + 1 + *ModRm + (Imm8 ? 1 : 0);
}

struct Opcode {
  std::size_t Length = 0;
  std::size_t At = 0; // of the opcode byte (of 0x0F for the 0F maps)
  bool Legacy = true; // not VEX or EVEX
};

std::optional<Opcode> Decode(std::span<const std::uint8_t> Code) {
  std::size_t I = 0;
  bool OperandSize = false;
  bool Address32 = false;
  std::uint8_t Rex = 0;
  // A REX byte counts only right before the opcode; one a legacy prefix follows is ignored.
  while (I < Code.size() && I < 15 && (IsLegacyPrefix(Code[I]) || (Code[I] & 0xF0) == 0x40)) {
    OperandSize |= Code[I] == 0x66;
    Address32 |= Code[I] == 0x67;
    Rex = (Code[I] & 0xF0) == 0x40 ? Code[I] : 0;
    I++;
  }
  const bool RexW = (Rex & 8) != 0;
  if (I >= Code.size()) {
    return std::nullopt;
  }
  const std::uint8_t Op = Code[I];
  std::optional<std::size_t> End;
  bool Legacy = true;
  if (Op == 0xC5 || Op == 0xC4 || Op == 0x62) {
    Legacy = false;
    const std::size_t Prefix = Op == 0xC5 ? 2 : Op == 0xC4 ? 3 : 4;
    if (I + Prefix > Code.size()) {
      return std::nullopt;
    }
    const unsigned Map = Op == 0xC5 ? 1 : Op == 0xC4 ? (Code[I + 1] & 0x1F) : (Code[I + 1] & 7);
    End = VectorTail(Code, I + Prefix, Map);
  } else if (Op == 0x0F) {
    if (I + 1 >= Code.size()) {
      return std::nullopt;
    }
    const std::uint8_t Second = Code[I + 1];
    if (Second == 0x38 || Second == 0x3A) {
      const auto ModRm = ModRmBytes(Code, I + 3);
      if (I + 2 >= Code.size() || !ModRm) {
        return std::nullopt;
      }
      End = I + 3 + *ModRm + (Second == 0x3A ? 1 : 0);
    } else if (TwoByteTakes(Second)) {
      std::size_t Length = 2;
      if (TwoByteHasModRm(Second)) {
        const auto ModRm = ModRmBytes(Code, I + 2);
        if (!ModRm) {
          return std::nullopt;
        }
        Length += *ModRm;
      }
      End = I + Length + TwoByteImmediate(Second);
    }
  } else if (kOneByteModRm[Op] != 2) {
    std::size_t Length = 1;
    std::uint8_t ModRm = 0;
    if (kOneByteModRm[Op] == 1) {
      const auto Bytes = ModRmBytes(Code, I + 1);
      if (!Bytes) {
        return std::nullopt;
      }
      ModRm = Code[I + 1];
      Length += *Bytes;
    }
    End = I + Length + OneByteImmediate(Op, ModRm, OperandSize ? 2 : 4, RexW, Address32);
  }
  if (!End || *End > Code.size() || *End > 15) {
    return std::nullopt;
  }
  return Opcode{*End, I, Legacy};
}

} // namespace

std::optional<std::size_t> InstructionLength(std::span<const std::uint8_t> Code) {
  const auto Found = Decode(Code);
  return Found ? std::optional<std::size_t>(Found->Length) : std::nullopt;
}

std::optional<ForbiddenUse> ForbiddenInstruction(std::span<const std::uint8_t> Instruction) {
  std::size_t I = 0;
  bool Lock = false;
  std::uint8_t Rex = 0;
  while (I < Instruction.size() &&
         (IsLegacyPrefix(Instruction[I]) || (Instruction[I] & 0xF0) == 0x40)) {
    Lock |= Instruction[I] == 0xF0;
    Rex = (Instruction[I] & 0xF0) == 0x40 ? Instruction[I] : 0;
    I++;
  }
  if (I + 1 >= Instruction.size() || Instruction[I] != 0x0F) {
    return std::nullopt;
  }
  const std::uint8_t Op = Instruction[I + 1];
  if (Op == 0x05 || Op == 0x34) {
    return ForbiddenUse{Op == 0x05 ? "syscall" : "sysenter", "a PEIM makes no system calls"};
  }
  if (I + 2 >= Instruction.size()) {
    return std::nullopt;
  }
  const std::uint8_t ModRm = Instruction[I + 2];
  const unsigned Reg = (ModRm >> 3) & 7;
  if (Op == 0x22) {
    static constexpr const char *kNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp",
                                               "rsi", "rdi", "r8",  "r9",  "r10", "r11",
                                               "r12", "r13", "r14", "r15"};
    // REX.R, or a lock prefix, reaches CR8.
    const unsigned Cr = Reg | ((Rex & 4) != 0 || Lock ? 8u : 0u);
    const unsigned From = (ModRm & 7) | ((Rex & 1) != 0 ? 8u : 0u);
    return ForbiddenUse{"mov cr" + std::to_string(Cr) + ", " + kNames[From],
                        "a PEIM does not write control registers"};
  }
  if (Op == 0x01 && (ModRm >> 6) != 3 && (Reg == 2 || Reg == 3)) {
    return ForbiddenUse{Reg == 2 ? "lgdt" : "lidt", "a PEIM does not load descriptor tables"};
  }
  if (Op == 0x00 && (Reg == 2 || Reg == 3)) {
    return ForbiddenUse{Reg == 2 ? "lldt" : "ltr", "a PEIM does not load descriptor tables"};
  }
  return std::nullopt;
}

bool SoftwareInterrupt(std::span<const std::uint8_t> Instruction) {
  const auto Found = Decode(Instruction);
  if (!Found || !Found->Legacy || Found->Length != Instruction.size()) {
    return false;
  }
  const std::uint8_t Op = Instruction[Found->At];
  return Op == 0xCC || Op == 0xCD || Op == 0xF1;
}

bool BlockNeedsChecks(std::span<const std::uint8_t> Block) {
  std::size_t At = 0;
  while (At < Block.size()) {
    const auto Found = Decode(Block.subspan(At));
    if (!Found) {
      return true;
    }
    const std::span<const std::uint8_t> Instruction = Block.subspan(At, Found->Length);
    const std::uint8_t Op = Instruction[Found->At];
    if (Found->Legacy &&
        (Op == 0xE5 || Op == 0xE7 || Op == 0xED || Op == 0xEF || Op == 0x6D || Op == 0x6F)) {
      return true; // in, out, ins or outs of 16 or 32 bits
    }
    if (Found->Legacy && (ForbiddenInstruction(Instruction) || SoftwareInterrupt(Instruction))) {
      return true;
    }
    At += Found->Length;
  }
  return At != Block.size();
}

} // namespace quorvel::emu
