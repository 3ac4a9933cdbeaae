// Message arguments given on the command line as TYPE:VALUE, one 64-bit slot each, and the check
// that they suit the format's directives before anything is formatted.
#pragma once

#include "base/Base.h"

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tool {

enum class ArgumentKind { Int, Str, WStr, Guid, Time, Status, Null };

struct FormatArgument {
  ArgumentKind Kind = ArgumentKind::Int;
  std::string Source; // as written on the command line
  std::uint64_t Number = 0;
  std::string Text;    // str: zero-terminated by std::string
  std::u16string Wide; // wstr: zero-terminated by std::u16string
  EFI_GUID Guid{};
  EFI_TIME Time{};
};

// The arguments in order. The pointer slots point into this object, so it must outlive the call
// that formats with them.
class FormatArguments {
public:
  // Throws InputError for an unknown type or a malformed value, naming the argument.
  static FormatArguments Parse(const std::vector<std::string> &Arguments);

  std::vector<std::uint64_t> Slots() const;
  const std::deque<FormatArgument> &Items() const { return Items_; }

private:
  std::deque<FormatArgument> Items_; // a deque keeps element addresses stable as it grows
};

// What the engine takes from one slot.
enum class SlotUse { Number, Text8, Text16, Guid, Time, Status, Pointer };

struct SlotDemand {
  SlotUse Use = SlotUse::Number;
  std::size_t Offset = 0; // of the directive's '%' in the format
  std::string Directive;  // the directive as written, "%-8.*a"
  bool Star = false;      // a '*' width or precision, not the directive's own argument
};

// Walks the format's directives as the engine parses them (flags, '*', widths, precisions,
// 'l'/'L', directive letters) and lists the slots they take, in order. Literal, when given, gets
// each directive whose letter the engine knows not and writes as it stands ("%z" gives "z").
std::vector<SlotDemand> ScanDirectives(std::string_view Format,
                                       std::vector<SlotDemand> *Literal = nullptr);

// Throws InputError for too few arguments or an argument of the wrong kind for its directive.
void CheckArguments(const std::vector<SlotDemand> &Demands, const FormatArguments &Arguments);

} // namespace quorvel::tool
