// The engine against the host's snprintf on generated formats from the part of the two directive
// languages that means the same thing. Seeded, so a failure names a case that can be rerun.
//
// What is generated, and why the rest is left out:
// - 'd', 'u' and upper-case hexadecimal, each with or without 'l' (64-bit on both sides), flags
//   '-' and '0', width and precision as digits or '*', literal text and "%%".
// - The engine's 'x' prints upper-case digits: it is compared with the host's 'X'.
// - The engine's 'X' fills to the width with zeros by itself; the host needs the '0' flag for
//   that. The host ignores '0' exactly where the engine's fill does not apply (with '-' or a
//   precision), so the host format always carries '0' for an engine 'X'.
// - '+' and ' ' only with 'd': the engine prints ' ' for 'u' and both for hexadecimal, while
//   the host ignores them for unsigned conversions.
// - No '.' without digits: the engine keeps the default precision of 1, the host takes 0.
// - No negative '*' values: the host reads them as a '-' flag or as no precision, the engine as a
//   huge unsigned number.
// - Flags, width, precision and length only in the host's order; the engine takes any order.
// - No ',' (the host's grouping is locale-bound), no 'p', 'c', 's', 'a' (different meanings),
//   no line ends (the engine writes "\r\n" for "\n").
// - Int-sized directives get random upper slot halves, which the engine must ignore; the host gets
//   the low 32 bits as int or unsigned.
// - The host returns the length the text would have had; the engine returns what it wrote, so
//   the engine's count is compared with the host's length capped at the capacity less one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "FormatTestSupport.h"
#include "print/FormatText.h"

namespace {

using formattest::FormatGuarded;
using formattest::Visible;

constexpr uint64_t Seed = 0x51A7E5EEDull;
constexpr int CaseCount = 20000;

enum class Kind { Literal, Percent, Number };

struct Piece {
  Kind What = Kind::Literal;
  std::string EngineFormat;
  std::string HostFormat;
  char Conversion = 'd'; // 'd', 'u' or 'X' on the host side
  bool Long = false;
  int StarWidth = -1; // -1: no '*' width
  int StarPrecision = -1;
  uint64_t Value = 0;
};

class Generator {
public:
  explicit Generator(uint64_t CaseSeed) : Random_(CaseSeed) {}

  uint64_t Below(uint64_t Bound) { return Random_() % Bound; }
  bool OneIn(uint64_t N) { return Below(N) == 0; }

  uint64_t Value() {
    static const uint64_t Edges[] = {0,
                                     1,
                                     7,
                                     9,
                                     10,
                                     255,
                                     999,
                                     1000,
                                     0x7FFFFFFFull,
                                     0x80000000ull,
                                     0xFFFFFFFFull,
                                     0x100000000ull,
                                     0x7FFFFFFFFFFFFFFFull,
                                     0x8000000000000000ull,
                                     ~0ull,
                                     static_cast<uint64_t>(-1),
                                     static_cast<uint64_t>(-42),
                                     static_cast<uint64_t>(-1000000)};
    switch (Below(3)) {
    case 0:
      return Edges[Below(sizeof Edges / sizeof Edges[0])];
    case 1:
      return Random_() >> Below(64); // any magnitude
    default: {
      const uint64_t Small = Below(100000);
      return OneIn(2) ? Small : 0 - Small;
    }
    }
  }

  Piece Literal() {
    static const char Characters[] = "abcXYZ019 .:-+#[]()/_=";
    Piece P;
    const size_t Length = 1 + Below(6);
    for (size_t I = 0; I < Length; I++) {
      P.EngineFormat += Characters[Below(sizeof Characters - 1)];
    }
    P.HostFormat = P.EngineFormat;
    return P;
  }

  Piece Number() {
    Piece P;
    P.What = Kind::Number;
    const char EngineConversions[] = {'d', 'u', 'x', 'X'};
    const char Engine = EngineConversions[Below(4)];
    P.Conversion = (Engine == 'x') ? 'X' : Engine;
    P.Long = OneIn(2);

    std::string Flags;
    const size_t FlagCount = Below(4);
    for (size_t I = 0; I < FlagCount; I++) {
      const char Choices[] = {'-', '0', '+', ' '};
      const char Flag = Choices[Below(Engine == 'd' ? 4 : 2)];
      Flags += Flag;
    }
    std::string Width;
    switch (Below(3)) {
    case 0:
      break;
    case 1:
      Width = std::to_string(1 + Below(40));
      break;
    default:
      Width = "*";
      P.StarWidth = static_cast<int>(Below(41));
    }
    std::string Precision;
    switch (Below(3)) {
    case 0:
      break;
    case 1:
      Precision = "." + std::to_string(Below(31));
      break;
    default:
      Precision = ".*";
      P.StarPrecision = static_cast<int>(Below(31));
    }
    const std::string Length = P.Long ? "l" : "";
    P.EngineFormat = "%" + Flags + Width + Precision + Length + Engine;
    const std::string HostFlags = (Engine == 'X') ? Flags + "0" : Flags;
    P.HostFormat = "%" + HostFlags + Width + Precision + Length + P.Conversion;

    P.Value = Value();
    if (!P.Long && OneIn(2)) {
      // Noise in the upper half of an int-sized slot.
      P.Value = (P.Value & 0xFFFFFFFFull) | (Random_() << 32);
    }
    return P;
  }

  Piece Next() {
    switch (Below(6)) {
    case 0:
    case 1:
      return Literal();
    case 2: {
      Piece P;
      P.What = Kind::Percent;
      P.EngineFormat = P.HostFormat = "%%";
      return P;
    }
    default:
      return Number();
    }
  }

private:
  std::mt19937_64 Random_;
};

template <typename V> std::string HostText(const Piece &P, V Value) {
  char Text[256];
  const char *Format = P.HostFormat.c_str();
  int Length;
  if (P.StarWidth >= 0 && P.StarPrecision >= 0) {
    Length = snprintf(Text, sizeof Text, Format, P.StarWidth, P.StarPrecision, Value);
  } else if (P.StarWidth >= 0) {
    Length = snprintf(Text, sizeof Text, Format, P.StarWidth, Value);
  } else if (P.StarPrecision >= 0) {
    Length = snprintf(Text, sizeof Text, Format, P.StarPrecision, Value);
  } else {
    Length = snprintf(Text, sizeof Text, Format, Value);
  }
  EXPECT_GE(Length, 0);
  EXPECT_LT(static_cast<size_t>(Length), sizeof Text);
  return std::string(Text, static_cast<size_t>(Length));
}

std::string HostPiece(const Piece &P) {
  switch (P.What) {
  case Kind::Literal:
    return P.HostFormat;
  case Kind::Percent:
    return "%";
  case Kind::Number:
    break;
  }
  const uint32_t Low = static_cast<uint32_t>(P.Value);
  if (P.Conversion == 'd') {
    return P.Long ? HostText(P, static_cast<long>(P.Value)) : HostText(P, static_cast<int>(Low));
  }
  return P.Long ? HostText(P, static_cast<unsigned long>(P.Value)) : HostText(P, Low);
}

TEST(FormatDifferential, AgreesWithHostSnprintf) {
  for (int Index = 0; Index < CaseCount; Index++) {
    Generator Generate(Seed + static_cast<uint64_t>(Index));
    std::string EngineFormat;
    std::string HostFormat;
    std::string Expected;
    std::vector<UINT64> Slots;
    const size_t PieceCount = 1 + Generate.Below(5);
    for (size_t I = 0; I < PieceCount; I++) {
      const Piece P = Generate.Next();
      EngineFormat += P.EngineFormat;
      HostFormat += P.HostFormat;
      Expected += HostPiece(P);
      if (P.StarWidth >= 0) {
        Slots.push_back(static_cast<UINT64>(P.StarWidth));
      }
      if (P.StarPrecision >= 0) {
        Slots.push_back(static_cast<UINT64>(P.StarPrecision));
      }
      if (P.What == Kind::Number) {
        Slots.push_back(P.Value);
      }
    }
    const UINTN BufferSize = Generate.OneIn(4) ? 1 + Generate.Below(80) : 255;
    if (Expected.size() > BufferSize - 1) {
      Expected.resize(BufferSize - 1);
    }

    const auto Out = FormatGuarded(BufferSize, EngineFormat.c_str(), Slots);
    if (Out.Text != Expected || Out.Result != Expected.size()) {
      std::string SlotText;
      for (UINT64 S : Slots) {
        char Hex[24];
        snprintf(Hex, sizeof Hex, " 0x%llX", static_cast<unsigned long long>(S));
        SlotText += Hex;
      }
      FAIL() << "case " << Index << " (seed 0x" << std::hex << Seed << std::dec << " + index)\n"
             << "  engine format \"" << Visible(EngineFormat) << "\"\n"
             << "  host format   \"" << Visible(HostFormat) << "\"\n"
             << "  slots        " << SlotText << "\n"
             << "  buffer size   " << BufferSize << "\n"
             << "  engine        \"" << Visible(Out.Text) << "\" (" << Out.Result << ")\n"
             << "  host          \"" << Visible(Expected) << "\" (" << Expected.size() << ")";
    }
  }
}

} // namespace
