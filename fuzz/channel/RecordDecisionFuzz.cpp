// The channel's record decision against what the engine makes: for arbitrary formats and
// arguments, a format the decision says cannot record never formats (into the channel's 255-byte
// text) to one that holds an entry marker. The input is the format, a zero byte, then the bytes
// the arguments are drawn from; each argument suits the directive that takes it, so a GUID or
// time directive gets a GUID or time (or null) and a status directive every kind of status.
#include "print/FormatText.h"
#include "progress/EntryMarker.h"
#include "progress/RecordDecision.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

std::uint64_t ArgumentFor(char Directive, ArgumentBytes &Bytes, const Objects &Pointees) {
  const std::uint8_t Kind = Bytes.Byte();
  switch (Directive) {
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
  const std::string Format(reinterpret_cast<const char *>(Data), FormatLength);
  if (FormatMayRecord(Format.c_str())) {
    return 0; // nothing is claimed
  }

  ArgumentBytes Bytes{Data + FormatLength, Data + Size};
  Objects Pointees;
  for (std::uint8_t &B : Pointees.Guid) {
    B = Bytes.Byte();
  }
  for (std::uint8_t &B : Pointees.Time) {
    B = Bytes.Byte();
  }
  // One argument per slot, in the order the directive parse takes them: a '*' width or precision
  // first, then the directive's own. The decision said no directive prints caller characters.
  std::vector<std::uint64_t> Slots;
  for (std::size_t I = 0; I < Format.size(); I++) {
    if (Format[I] != '%') {
      continue;
    }
    while (++I < Format.size() && IsDirectiveModifier(Format[I])) {
      if (Format[I] == '*') {
        Slots.push_back(Bytes.Word() % 300);
      }
    }
    if (I == Format.size()) {
      break;
    }
    if (PrintsCallerCharacters(Format[I])) {
      std::abort(); // the decision should have said the message may record
    }
    // The directives of the language that take a slot, less those that print caller characters.
    if (Format[I] != 0 && std::strchr("Xdxupgtr", Format[I]) != nullptr) {
      Slots.push_back(ArgumentFor(Format[I], Bytes, Pointees));
    }
  }

  char Text[kChannelTextSize + 1];
  const ArgumentCursor Cursor{Slots.data(), Slots.data() + Slots.size()};
  const UINTN Length = FormatAsciiText(Text, kChannelTextSize, Format.c_str(), Cursor);
  if (ContainsEntryMarker(Text, Length)) {
    std::abort(); // a message the channel skips would have recorded
  }
  return 0;
}
