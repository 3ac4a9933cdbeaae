// Dependency expressions: the postfix byte code a PEI_DEPEX (or DXE_DEPEX) section holds, written
// from and read back to a small infix language, and evaluated as a PEI core evaluates it.
//
//   expression := term { OR term }
//   term       := factor { AND factor }
//   factor     := NOT factor | TRUE | FALSE | GUID | ( expression )
//
// Keywords are matched in any case; a GUID is in registry form, braces allowed. The byte code uses
// PUSH (followed by the 16-byte GUID), AND, OR, NOT, TRUE, FALSE and END.
#pragma once

#include "base/Base.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::fv {

inline constexpr std::uint8_t kDepexBefore = 0x00; // DXE only
inline constexpr std::uint8_t kDepexAfter = 0x01;  // DXE only
inline constexpr std::uint8_t kDepexPush = 0x02;
inline constexpr std::uint8_t kDepexAnd = 0x03;
inline constexpr std::uint8_t kDepexOr = 0x04;
inline constexpr std::uint8_t kDepexNot = 0x05;
inline constexpr std::uint8_t kDepexSor = 0x09; // DXE only

// Expressions deeper than this (nesting or stack) are refused, and so is byte code longer than
// kMaxDepexSize (some 3,800 GUIDs), so hostile input stays bounded.
inline constexpr std::size_t kMaxDepexDepth = 256;
inline constexpr std::size_t kMaxDepexSize = 64 * 1024;

// The byte code of Text, END included; nothing and the reason (with the character offset) in
// Error when Text is not an expression of the language.
std::optional<std::vector<std::uint8_t>> CompileDepex(std::string_view Text, std::string *Error);

// The infix text of a byte code, parenthesised only where the order of evaluation needs it, so
// CompileDepex gives the same bytes back. Nothing, and why in Error, for byte code a PEI core
// would not evaluate: an unknown or DXE-only opcode, a PUSH cut short, an operator without its
// operands, END missing, more than one value left at END, bytes after END; and, as the compiler
// would refuse its text, byte code nested deeper than kMaxDepexDepth or longer than
// kMaxDepexSize.
std::optional<std::string> DecodeDepex(std::span<const std::uint8_t> Code, std::string *Error);

// The value of a byte code that DecodeDepex accepts, with Installed telling whether a PPI is
// installed; nothing for byte code it refuses.
std::optional<bool> EvaluateDepex(std::span<const std::uint8_t> Code,
                                  const std::function<bool(const EFI_GUID &)> &Installed);

} // namespace quorvel::fv
