// The channel's record decisions against what the engine makes: for arbitrary formats and
// arguments, a message either decision says cannot record never formats (into the channel's
// 255-byte text) to one that holds an entry marker. The input is the format, a zero byte, then the
// bytes the arguments are drawn from; each argument suits the directive that takes it, so a GUID
// or time directive gets a GUID or time (or null), a status directive every kind of status, and a
// caller text (%a %s %S %c) a text of its width: built from marker pieces with '(' at any
// position, or taken from the input, each in an allocation of its own that ends at its zero. '*'
// widths and precisions are small often, so they cut texts before and after a '('. The decision
// from the format alone (compile time) must also agree with the run-time one where it skips.
#include "print/FormatText.h"
#include "progress/EntryMarker.h"
#include "progress/RecordDecision.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kChannelTextSize = 255;

struct ArgumentBytes {
  const std::uint8_t *Next;
  const std::uint8_t *End;
  std::uint8_t Byte() { return Next < End ? *Next++ : 0; }
  std::uint64_t Word() {
    std::uint64_t Value = 0;
    for (int I = 0; I < 8; I++) {
      Value = Value << 8 | Byte();
    }
    return Value;
  }
};

// GUIDs and times the directives read; their bytes come from the input too.
struct Objects {
  std::uint8_t Guid[16];
  std::uint8_t Time[16];
};

// Caller texts, each in its own allocation of exactly its length and zero: a read past the zero
// is caught.
struct Texts {
  std::vector<std::unique_ptr<std::uint8_t[]>> Held;

  // Units of Width bytes (1 or 2), from Bytes: a piece list with '(' at a chosen place, or raw.
  std::uint64_t Make(ArgumentBytes &Bytes, int Width) {
    static const char *const Pieces[] = {".ENTRY", ".entry", "PEICORE", "(",  "[", "]",
                                         "x",      ".E",     "NTRY",    "((", " "};
    std::string Text;
    const std::uint8_t Kind = Bytes.Byte();
    if (Kind % 8 == 0) {
      return 0; // the null text
    }
    if (Kind % 2 == 0) {
      const std::size_t Count = Bytes.Byte() % 6;
      for (std::size_t I = 0; I < Count; I++) {
        Text += Pieces[Bytes.Byte() % (sizeof Pieces / sizeof Pieces[0])];
      }
      const std::size_t At = Bytes.Byte() % (Text.size() + 1);
      if (Kind % 4 == 2) {
        Text.insert(At, 1, '('); // '(' anywhere, the end included
      }
    } else {
      const std::size_t Length = Bytes.Byte() % 48;
      for (std::size_t I = 0; I < Length; I++) {
        const std::uint8_t B = Bytes.Byte();
        Text += static_cast<char>(B == 0 ? '(' : B);
      }
    }
    std::unique_ptr<std::uint8_t[]> Units(new std::uint8_t[(Text.size() + 1) * Width]);
    for (std::size_t I = 0; I <= Text.size(); I++) {
      const std::uint8_t Low = I < Text.size() ? static_cast<std::uint8_t>(Text[I]) : 0;
      Units[I * Width] = Low;
      if (Width == 2) {
        // A high byte never ends the text early: it is set only below a nonzero low byte.
        Units[I * Width + 1] = Low != 0 && (Kind & 0x10) != 0 ? 0x01 : 0;
      }
    }
    Held.push_back(std::move(Units));
    return reinterpret_cast<std::uintptr_t>(Held.back().get());
  }
};

std::uint64_t ArgumentFor(char Directive, ArgumentBytes &Bytes, const Objects &Pointees,
                          Texts &Made) {
  switch (Directive) {
  case 'a':
    return Made.Make(Bytes, 1);
  case 's':
  case 'S':
    return Made.Make(Bytes, 2);
  default:
    break;
  }
  const std::uint8_t Kind = Bytes.Byte();
  switch (Directive) {
  case 'c':
    // '(' as itself and with a high byte the engine does not print.
    return Kind % 3 == 0 ? '(' : Kind % 3 == 1 ? 0x128 : Bytes.Word();
  case 'g':
    return Kind % 4 == 0 ? 0 : reinterpret_cast<std::uintptr_t>(Pointees.Guid);
  case 't':
    return Kind % 4 == 0 ? 0 : reinterpret_cast<std::uintptr_t>(Pointees.Time);
  case 'r':
    // Warnings, errors (the reserved texts with their parentheses among them), and any value.
    if (Kind % 3 == 0) {
      return Kind / 3 % 9;
    }
    if (Kind % 3 == 1) {
      return 0x8000000000000000ull | (Kind / 3 % 40);
    }
    return Bytes.Word();
  default:
    return Bytes.Word();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  const std::uint8_t *Zero = static_cast<const std::uint8_t *>(std::memchr(Data, 0, Size));
  const std::size_t FormatLength = Zero != nullptr ? static_cast<std::size_t>(Zero - Data) : Size;
  // The format in an allocation of its own, ending at its zero.
  std::unique_ptr<char[]> Format(new char[FormatLength + 1]);
  std::memcpy(Format.get(), Data, FormatLength);
  Format[FormatLength] = 0;
  const bool FromFormat = FormatMayRecord(Format.get());

  ArgumentBytes Bytes{Data + FormatLength, Data + Size};
  Objects Pointees;
  for (std::uint8_t &B : Pointees.Guid) {
    B = Bytes.Byte();
  }
  for (std::uint8_t &B : Pointees.Time) {
    B = Bytes.Byte();
  }
  // One argument per slot, in the order the directive parse takes them: a '*' width or precision
  // first, then the directive's own.
  Texts Made;
  std::vector<std::uint64_t> Slots;
  for (std::size_t I = 0; I < FormatLength; I++) {
    if (Format[I] != '%') {
      continue;
    }
    while (++I < FormatLength && IsDirectiveModifier(Format[I])) {
      if (Format[I] == '*') {
        const std::uint8_t Kind = Bytes.Byte();
        Slots.push_back(Kind % 2 == 0 ? Kind / 2 % 12 : Bytes.Word() % 300);
      }
    }
    if (I == FormatLength) {
      break;
    }
    if (TakesArgumentSlot(Format[I])) {
      Slots.push_back(ArgumentFor(Format[I], Bytes, Pointees, Made));
    }
  }

  const ArgumentCursor Cursor{Slots.data(), Slots.data() + Slots.size()};
  const bool FromMessage = MessageMayRecord(Format.get(), Cursor) != 0;
  if (!FromFormat && FromMessage) {
    std::abort(); // the run-time decision differs where it only reads the format
  }
  if (FromMessage) {
    return 0; // nothing is claimed
  }
  char Text[kChannelTextSize + 1];
  const UINTN Length = FormatAsciiText(Text, kChannelTextSize, Format.get(), Cursor);
  if (ContainsEntryMarker(Text, Length)) {
    std::abort(); // a message the channel skips would have recorded
  }
  return 0;
}
