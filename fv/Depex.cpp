// The dependency-expression language: a recursive-descent compiler to postfix byte code, and a
// stack walk of the byte code that both decodes it to text and evaluates it.
#include "fv/Depex.h"

#include "fv/FvFormat.h"
#include "fv/FvWriter.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace quorvel::fv {
namespace {

// Operator precedence of a decoded subexpression: what needs parentheses when it stands as the
// operand of a tighter operator.
enum Precedence : int { kOr = 1, kAnd = 2, kUnary = 3 };

class Compiler {
public:
  explicit Compiler(std::string_view Text) : Text(Text) {}

  std::vector<std::uint8_t> Run() {
    Expression(0);
    Skip();
    if (At != Text.size()) {
      Fail("unexpected '" + std::string(Word()) + "'");
    }
    Code.push_back(kDepexEnd);
    return Code;
  }

  [[noreturn]] void Fail(const std::string &What) const {
    throw std::invalid_argument(What + " at offset " + std::to_string(Start));
  }

private:
  void Skip() {
    while (At < Text.size() && std::isspace(static_cast<unsigned char>(Text[At]))) {
      ++At;
    }
    Start = At;
  }
  // The next token, not consumed: "(", ")", or a run of anything else up to a blank or a
  // parenthesis (a keyword or a GUID).
  std::string_view Word() {
    Skip();
    if (At == Text.size()) {
      return {};
    }
    if (Text[At] == '(' || Text[At] == ')') {
      return Text.substr(At, 1);
    }
    std::size_t End = At;
    while (End < Text.size() && !std::isspace(static_cast<unsigned char>(Text[End])) &&
           Text[End] != '(' && Text[End] != ')') {
      ++End;
    }
    return Text.substr(At, End - At);
  }
  static bool Is(std::string_view Token, const char *Keyword) {
    if (Token.size() != std::strlen(Keyword)) {
      return false;
    }
    for (std::size_t I = 0; I < Token.size(); ++I) {
      if (std::toupper(static_cast<unsigned char>(Token[I])) != Keyword[I]) {
        return false;
      }
    }
    return true;
  }
  void Take(std::string_view Token) { At += Token.size(); }
  // One opcode, with the values it leaves on the evaluation stack counted: the decoder takes no
  // more than kMaxDepexDepth, so neither does the compiler.
  void Emit(std::uint8_t Op) {
    Code.push_back(Op);
    if (Op == kDepexAnd || Op == kDepexOr) {
      --Values;
    } else if (Op != kDepexNot) {
      if (++Values > kMaxDepexDepth) {
        Fail("more than " + std::to_string(kMaxDepexDepth) + " operands pending");
      }
    }
  }

  void Expression(std::size_t Depth) {
    Term(Depth);
    while (Is(Word(), "OR")) {
      Take(Word());
      Term(Depth);
      Emit(kDepexOr);
    }
  }
  void Term(std::size_t Depth) {
    Factor(Depth);
    while (Is(Word(), "AND")) {
      Take(Word());
      Factor(Depth);
      Emit(kDepexAnd);
    }
  }
  void Factor(std::size_t Depth) {
    const std::string_view Token = Word();
    if (Depth >= kMaxDepexDepth) {
      Fail("expression nested deeper than " + std::to_string(kMaxDepexDepth));
    }
    if (Token.empty()) {
      Fail("the expression ends where an operand is expected");
    }
    Take(Token);
    if (Is(Token, "NOT")) {
      Factor(Depth + 1);
      Emit(kDepexNot);
    } else if (Is(Token, "TRUE")) {
      Emit(kDepexTrue);
    } else if (Is(Token, "FALSE")) {
      Emit(kDepexFalse);
    } else if (Token == "(") {
      Expression(Depth + 1);
      if (Word() != ")") {
        Fail("')' expected");
      }
      Take(Word());
    } else if (Token == ")" || Is(Token, "AND") || Is(Token, "OR")) {
      At = Start;
      Fail("'" + std::string(Token) + "' where an operand is expected");
    } else {
      EFI_GUID Guid{};
      try {
        Guid = ParseGuid(Token);
      } catch (const std::invalid_argument &) {
        At = Start;
        Fail("'" + std::string(Token) + "' is neither TRUE, FALSE, NOT, a parenthesis nor a GUID");
      }
      Emit(kDepexPush);
      const std::size_t Place = Code.size();
      Code.resize(Place + sizeof Guid);
      std::memcpy(Code.data() + Place, &Guid, sizeof Guid);
    }
  }

  std::string_view Text;
  std::size_t At = 0;
  std::size_t Start = 0;
  std::size_t Values = 0;
  std::vector<std::uint8_t> Code;
};

struct Operand {
  std::string Text;
  int Tightness = kUnary;
  bool Value = false;
  std::size_t Nesting = 0; // NOTs and parentheses around the deepest operand of Text
};

// Walks the byte code once: with Installed null it decodes (the text built), else it evaluates
// (no text). Both accept and refuse the same byte code.
std::optional<Operand> Walk(std::span<const std::uint8_t> Code,
                            const std::function<bool(const EFI_GUID &)> *Installed,
                            std::string *Error) {
  auto Fail = [Error](std::size_t At, const std::string &What) -> std::optional<Operand> {
    if (Error != nullptr) {
      *Error = What + " at byte " + std::to_string(At);
    }
    return std::nullopt;
  };
  const bool Decoding = Installed == nullptr;
  if (Code.size() > kMaxDepexSize) {
    return Fail(kMaxDepexSize, "byte code longer than " + std::to_string(kMaxDepexSize) + " bytes");
  }
  std::vector<Operand> Stack;
  std::size_t At = 0;
  auto Push = [&](Operand O) -> bool {
    if (Stack.size() >= kMaxDepexDepth) {
      return false;
    }
    Stack.push_back(std::move(O));
    return true;
  };
  while (At < Code.size()) {
    const std::uint8_t Op = Code[At];
    switch (Op) {
    case kDepexPush: {
      if (Code.size() - At < 1 + sizeof(EFI_GUID)) {
        return Fail(At, "PUSH cut short: its GUID needs 16 bytes");
      }
      EFI_GUID Guid;
      std::memcpy(&Guid, Code.data() + At + 1, sizeof Guid);
      if (!Push({Decoding ? GuidToString(Guid) : std::string(), kUnary,
                 !Decoding && (*Installed)(Guid), 0})) {
        return Fail(At, "more than " + std::to_string(kMaxDepexDepth) + " values on the stack");
      }
      At += 1 + sizeof Guid;
      continue;
    }
    case kDepexTrue:
    case kDepexFalse:
      if (!Push({Decoding ? (Op == kDepexTrue ? "TRUE" : "FALSE") : "", kUnary, Op == kDepexTrue,
                 0})) {
        return Fail(At, "more than " + std::to_string(kMaxDepexDepth) + " values on the stack");
      }
      break;
    case kDepexNot: {
      if (Stack.empty()) {
        return Fail(At, "NOT without an operand");
      }
      Operand &Top = Stack.back();
      const bool Wrap = Top.Tightness < kUnary;
      if (Decoding) {
        Top.Text = "NOT " + (Wrap ? "(" + Top.Text + ")" : Top.Text);
      }
      Top.Nesting += Wrap ? 2 : 1;
      Top.Tightness = kUnary;
      Top.Value = !Top.Value;
      break;
    }
    case kDepexAnd:
    case kDepexOr: {
      const bool IsAnd = Op == kDepexAnd;
      if (Stack.size() < 2) {
        return Fail(At, std::string(IsAnd ? "AND" : "OR") + " without two operands");
      }
      Operand Right = std::move(Stack.back());
      Stack.pop_back();
      Operand &Left = Stack.back();
      const int Tightness = IsAnd ? kAnd : kOr;
      // Left-associative: a left operand of the same operator needs no parentheses, a right one
      // does (it was grouped on purpose).
      const bool WrapLeft = Left.Tightness < Tightness;
      const bool WrapRight = Right.Tightness <= Tightness;
      if (Decoding) {
        if (WrapLeft) {
          Left.Text = "(" + Left.Text + ")";
        }
        Left.Text += IsAnd ? " AND " : " OR ";
        Left.Text += WrapRight ? "(" + Right.Text + ")" : Right.Text;
      }
      Left.Nesting =
          std::max(Left.Nesting + (WrapLeft ? 1 : 0), Right.Nesting + (WrapRight ? 1 : 0));
      Left.Tightness = Tightness;
      Left.Value = IsAnd ? (Left.Value && Right.Value) : (Left.Value || Right.Value);
      break;
    }
    case kDepexEnd:
      if (At + 1 != Code.size()) {
        return Fail(At + 1, std::to_string(Code.size() - At - 1) + " byte(s) after END");
      }
      if (Stack.size() != 1) {
        return Fail(At, Stack.empty() ? "END with no value"
                                      : "END with " + std::to_string(Stack.size()) +
                                            " values left (an operator is missing)");
      }
      return std::move(Stack.back());
    case kDepexBefore:
    case kDepexAfter:
    case kDepexSor:
      return Fail(At, "opcode 0x0" + std::to_string(Op) +
                          " (BEFORE, AFTER or SOR) belongs to the DXE phase, not to a PEI one");
    default: {
      static const char Digits[] = "0123456789ABCDEF";
      return Fail(At, std::string("unknown opcode 0x") + Digits[Op >> 4] + Digits[Op & 15]);
    }
    }
    if (!Stack.empty() && Stack.back().Nesting >= kMaxDepexDepth) {
      return Fail(At, "expression nested deeper than " + std::to_string(kMaxDepexDepth));
    }
    ++At;
  }
  return Fail(At, "no END");
}

} // namespace

std::optional<std::vector<std::uint8_t>> CompileDepex(std::string_view Text, std::string *Error) {
  try {
    return Compiler(Text).Run();
  } catch (const std::invalid_argument &Why) {
    if (Error != nullptr) {
      *Error = Why.what();
    }
    return std::nullopt;
  }
}

std::optional<std::string> DecodeDepex(std::span<const std::uint8_t> Code, std::string *Error) {
  auto Result = Walk(Code, nullptr, Error);
  if (!Result) {
    return std::nullopt;
  }
  return std::move(Result->Text);
}

std::optional<bool> EvaluateDepex(std::span<const std::uint8_t> Code,
                                  const std::function<bool(const EFI_GUID &)> &Installed) {
  const auto Result = Walk(Code, &Installed, nullptr);
  if (!Result) {
    return std::nullopt;
  }
  return Result->Value;
}

} // namespace quorvel::fv
