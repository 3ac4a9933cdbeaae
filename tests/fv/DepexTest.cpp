// The dependency-expression language: what compiles to which byte code, what the decoder gives
// back (and refuses), and how a PEI core's evaluation comes out against installed PPIs.
#include "fv/Depex.h"
#include "fv/FvWriter.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quorvel::fv {
namespace {

constexpr const char *kA = "11111111-2222-3333-4444-555555555555";
constexpr const char *kB = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

std::vector<std::uint8_t> Push(const char *Guid) {
  const EFI_GUID Value = ParseGuid(Guid);
  std::vector<std::uint8_t> Code{kDepexPush};
  Code.resize(17);
  std::memcpy(Code.data() + 1, &Value, 16);
  return Code;
}

std::vector<std::uint8_t> Cat(std::initializer_list<std::vector<std::uint8_t>> Parts) {
  std::vector<std::uint8_t> Out;
  for (const auto &Part : Parts) {
    Out.insert(Out.end(), Part.begin(), Part.end());
  }
  return Out;
}

TEST(Depex, CompilesToPostfixAndDecodesToTheSameBytes) {
  const std::vector<std::uint8_t> And{kDepexAnd}, Or{kDepexOr}, Not{kDepexNot}, True{kDepexTrue},
      False{kDepexFalse}, End{kDepexEnd};
  struct Case {
    std::string Text;
    std::vector<std::uint8_t> Code;
    std::string Decoded;
  };
  const std::string A = kA, B = kB;
  const Case Cases[] = {
      {"TRUE", Cat({True, End}), "TRUE"},
      {" false ", Cat({False, End}), "FALSE"},
      {A, Cat({Push(kA), End}), A},
      {"{" + A + "}", Cat({Push(kA), End}), A},
      {A + " and " + B, Cat({Push(kA), Push(kB), And, End}), A + " AND " + B},
      // AND binds tighter than OR; NOT tighter than both; left to right otherwise.
      {"TRUE OR FALSE AND " + A, Cat({True, False, Push(kA), And, Or, End}),
       "TRUE OR FALSE AND " + A},
      {"(TRUE OR FALSE) AND " + A, Cat({True, False, Or, Push(kA), And, End}),
       "(TRUE OR FALSE) AND " + A},
      {"TRUE AND (FALSE AND TRUE)", Cat({True, False, True, And, And, End}),
       "TRUE AND (FALSE AND TRUE)"},
      {"TRUE AND FALSE AND TRUE", Cat({True, False, And, True, And, End}),
       "TRUE AND FALSE AND TRUE"},
      {"NOT NOT (" + A + " or " + B + ")", Cat({Push(kA), Push(kB), Or, Not, Not, End}),
       "NOT NOT (" + A + " OR " + B + ")"},
      {"NOT TRUE AND FALSE", Cat({True, Not, False, And, End}), "NOT TRUE AND FALSE"},
      {"((((TRUE))))", Cat({True, End}), "TRUE"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Text);
    std::string Error;
    const auto Code = CompileDepex(C.Text, &Error);
    ASSERT_TRUE(Code.has_value()) << Error;
    EXPECT_EQ(*Code, C.Code);
    const auto Decoded = DecodeDepex(*Code, &Error);
    ASSERT_TRUE(Decoded.has_value()) << Error;
    EXPECT_EQ(*Decoded, C.Decoded);
    EXPECT_EQ(CompileDepex(*Decoded, nullptr), Code);
  }
}

TEST(Depex, RefusesTextThatIsNoExpressionSayingWhere) {
  const std::pair<std::string, std::string> Cases[] = {
      {"", "the expression ends where an operand is expected at offset 0"},
      {"AND TRUE", "'AND' where an operand is expected at offset 0"},
      {"TRUE FALSE", "unexpected 'FALSE' at offset 5"},
      {"(TRUE", "')' expected at offset 5"},
      {"TRUE)", "unexpected ')' at offset 4"},
      {"NOT", "the expression ends where an operand is expected at offset 3"},
      {"TRUE OR 1234", "'1234' is neither TRUE, FALSE, NOT, a parenthesis nor a GUID at offset 8"},
      {std::string(300, '(') + "TRUE" + std::string(300, ')'),
       "expression nested deeper than 256 at offset 256"},
      // Two operands pending per level: the stack the decoder allows runs out before the nesting.
      {[] {
         std::string Text;
         for (int I = 0; I < 150; ++I) {
           Text += "TRUE OR TRUE AND (";
         }
         return Text + "TRUE" + std::string(150, ')');
       }(),
       "more than 256 operands pending at offset 2304"},
  };
  for (const auto &[Text, Why] : Cases) {
    std::string Error;
    EXPECT_FALSE(CompileDepex(Text, &Error).has_value()) << Text;
    EXPECT_EQ(Error, Why) << Text;
  }
}

TEST(Depex, DecoderRefusesWhatAPeiCoreWouldNotEvaluate) {
  const std::pair<std::vector<std::uint8_t>, std::string> Cases[] = {
      {{}, "no END at byte 0"},
      {{kDepexTrue}, "no END at byte 1"},
      {{kDepexEnd}, "END with no value at byte 0"},
      {{kDepexTrue, kDepexTrue, kDepexEnd},
       "END with 2 values left (an operator is missing) at byte 2"},
      {{kDepexTrue, kDepexAnd, kDepexEnd}, "AND without two operands at byte 1"},
      {{kDepexNot, kDepexEnd}, "NOT without an operand at byte 0"},
      {{kDepexTrue, kDepexEnd, kDepexEnd}, "1 byte(s) after END at byte 2"},
      {{kDepexPush, 1, 2, 3}, "PUSH cut short: its GUID needs 16 bytes at byte 0"},
      {{kDepexSor, kDepexTrue, kDepexEnd},
       "opcode 0x09 (BEFORE, AFTER or SOR) belongs to the DXE phase, not to a PEI one at byte 0"},
      {{kDepexTrue, 0x42, kDepexEnd}, "unknown opcode 0x42 at byte 1"},
  };
  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> Bounded = {
      // What the compiler would refuse to read back: too deep, too long.
      {std::vector<std::uint8_t>(300, kDepexNot), "expression nested deeper than 256 at byte 256"},
      {std::vector<std::uint8_t>(kMaxDepexSize + 1, kDepexTrue),
       "byte code longer than 65536 bytes at byte 65536"},
  };
  Bounded[0].first.front() = kDepexTrue;
  Bounded[0].first.back() = kDepexEnd;
  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> All(std::begin(Cases),
                                                                     std::end(Cases));
  All.insert(All.end(), Bounded.begin(), Bounded.end());
  for (const auto &[Code, Why] : All) {
    std::string Error;
    EXPECT_FALSE(DecodeDepex(Code, &Error).has_value()) << Why;
    EXPECT_EQ(Error, Why);
    EXPECT_FALSE(EvaluateDepex(Code, [](const EFI_GUID &) { return true; }).has_value()) << Why;
  }
}

TEST(Depex, EvaluatesAgainstTheInstalledPpis) {
  const EFI_GUID A = ParseGuid(kA);
  const std::string SA = kA, SB = kB;
  struct Case {
    std::string Text;
    bool OnlyA; // with A installed, B not
    bool None;  // with nothing installed
  };
  const Case Cases[] = {
      {"TRUE", true, true},
      {"FALSE", false, false},
      {SA, true, false},
      {SB, false, false},
      {SA + " AND " + SB, false, false},
      {SA + " OR " + SB, true, false},
      {"NOT " + SB, true, true},
      {"NOT (" + SA + " AND NOT " + SB + ")", false, true},
  };
  for (const Case &C : Cases) {
    const auto Code = CompileDepex(C.Text, nullptr);
    ASSERT_TRUE(Code.has_value()) << C.Text;
    EXPECT_EQ(EvaluateDepex(*Code, [&](const EFI_GUID &G) { return std::memcmp(&G, &A, 16) == 0; }),
              C.OnlyA)
        << C.Text;
    EXPECT_EQ(EvaluateDepex(*Code, [](const EFI_GUID &) { return false; }), C.None) << C.Text;
  }
}

} // namespace
} // namespace quorvel::fv
