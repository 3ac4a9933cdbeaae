/*
 * Turns command-line words of the form TYPE:VALUE into typed arguments, finds which argument slots
 * a print format reads, and checks the one against the other. Parsing and format scanning do not
 * depend on each other; CheckArguments then pairs them by position and stops at the first
 * mismatch. Slots hands the arguments on as 64-bit values, in which texts, GUIDs and times are
 * addresses into the FormatArguments object. That object therefore has to stay alive and unchanged
 * for as long as the slots are used.
 */
#include "tools/FormatArguments.h"

#include "tools/ToolSupport.h"

namespace quorvel::tool {

namespace {

// Has to stay in the order of ArgumentKind, because KindName and ParseOne cast between an index
// here and the enum. The count of 7 in ParseOne's loop goes with it.
const char *const kKindNames[] = {"int", "str", "wstr", "guid", "time", "status", "null"};

const char *KindName(ArgumentKind Kind) {
  return kKindNames[static_cast<int>(Kind)];
}

// The argument as given, with control characters and bytes that are not UTF-8 escaped: it is
// echoed to a terminal.
std::string ArgumentLabel(std::size_t Index, const std::string &Source) {
  // Index counts from 0 but the message counts from 1, so index 0 is "argument 1".
  return "argument " + std::to_string(Index + 1) + " (\"" + EchoText(Source) + "\")";
}

// UTF-8 to 16-bit units (surrogate pairs beyond the BMP); false for malformed UTF-8.
bool Utf8ToUtf16(std::string_view Text, std::u16string &Wide) {
  for (std::size_t Position = 0; Position < Text.size();) {
    std::uint32_t Code = 0;
    const std::size_t Length = DecodeUtf8(Text, Position, Code);
    if (Length == 0) {
      return false;
    }
    if (Code >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600; its upper bits, 0x3D, give 0xD83D and its lower ten,
      // 0x200, give 0xDE00.
      Code -= 0x10000;
      Wide += static_cast<char16_t>(0xD800 + (Code >> 10));
      Wide += static_cast<char16_t>(0xDC00 + (Code & 0x3FF));
    } else {
      Wide += static_cast<char16_t>(Code);
    }
    Position += Length;
  }
  return true;
}

// Splits at the first colon only, so a value may hold more of them: "str:a:b" is the type str with
// the value "a:b".
FormatArgument ParseOne(std::size_t Index, const std::string &Source) {
  FormatArgument Argument;
  Argument.Source = Source;
  const std::size_t Colon = Source.find(':');
  const std::string Type = Source.substr(0, Colon);
  const std::string Value = Colon == std::string::npos ? "" : Source.substr(Colon + 1);
  // Does not return, since Fail throws; the cases below dereference their optional after it
  // without another test.
  const auto Malformed = [&](const std::string &Expected) {
    Fail(ArgumentLabel(Index, Source) + ": malformed " + EchoText(Type) + ": value \"" +
         EchoText(Value) + "\": expected " + Expected);
  };
  int Kind = -1;
  for (int Candidate = 0; Candidate < 7; ++Candidate) {
    // Without a colon Type is the whole word, so the colon is tested too; otherwise a bare "int"
    // would pass as a type with an empty value.
    if (Colon != std::string::npos && Type == kKindNames[Candidate]) {
      Kind = Candidate;
    }
  }
  if (Kind < 0) {
    Fail(ArgumentLabel(Index, Source) + ": " +
         (Colon == std::string::npos ? std::string("no TYPE: prefix")
                                     : "unknown type \"" + EchoText(Type) + ":\"") +
         "; expected one of int:, str:, wstr:, guid:, time:, status:, null:");
  }
  Argument.Kind = static_cast<ArgumentKind>(Kind);
  switch (Argument.Kind) {
  case ArgumentKind::Int:
  case ArgumentKind::Status: {
    const auto Number = ParseNumber(Value);
    if (!Number) {
      Malformed("a decimal or 0x-hexadecimal number, '-' allowed, within 64 bits");
    }
    Argument.Number = *Number;
    break;
  }
  case ArgumentKind::Str:
    Argument.Text = Value;
    break;
  case ArgumentKind::WStr:
    if (!Utf8ToUtf16(Value, Argument.Wide)) {
      Malformed("a UTF-8 text");
    }
    break;
  case ArgumentKind::Guid: {
    const auto Guid = ParseRegistryGuid(Value, false);
    if (!Guid) {
      Malformed("a GUID in registry form without braces, XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX");
    }
    Argument.Guid = *Guid;
    break;
  }
  case ArgumentKind::Time: {
    std::string Wrong;
    const auto Time = ParseClockTime(Value, &Wrong);
    if (!Time) {
      Malformed("a date and time, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS (" + Wrong + ")");
    }
    Argument.Time.Year = Time->Year;
    Argument.Time.Month = Time->Month;
    Argument.Time.Day = Time->Day;
    Argument.Time.Hour = Time->Hour;
    Argument.Time.Minute = Time->Minute;
    Argument.Time.Second = Time->Second;
    Argument.Time.TimeZone = 0x07FF; // unspecified
    break;
  }
  case ArgumentKind::Null:
    // "null:" takes no value, so "null:0" is refused rather than having its 0 ignored.
    if (!Value.empty()) {
      Malformed("nothing after \"null:\"");
    }
    break;
  }
  return Argument;
}

} // namespace

FormatArguments FormatArguments::Parse(const std::vector<std::string> &Arguments) {
  FormatArguments Parsed;
  for (std::size_t Index = 0; Index < Arguments.size(); ++Index) {
    Parsed.Items_.push_back(ParseOne(Index, Arguments[Index]));
  }
  return Parsed;
}

// Gives one slot per argument, in order. The addresses point into Items_, so destroying or growing
// it leaves them dangling. An empty "str:" gives the address of an empty string, while "null:"
// gives 0.
std::vector<std::uint64_t> FormatArguments::Slots() const {
  std::vector<std::uint64_t> Slots;
  for (const FormatArgument &Argument : Items_) {
    switch (Argument.Kind) {
    case ArgumentKind::Int:
    case ArgumentKind::Status:
      Slots.push_back(Argument.Number);
      break;
    case ArgumentKind::Str:
      Slots.push_back(reinterpret_cast<std::uintptr_t>(Argument.Text.c_str()));
      break;
    case ArgumentKind::WStr:
      Slots.push_back(reinterpret_cast<std::uintptr_t>(Argument.Wide.c_str()));
      break;
    case ArgumentKind::Guid:
      Slots.push_back(reinterpret_cast<std::uintptr_t>(&Argument.Guid));
      break;
    case ArgumentKind::Time:
      Slots.push_back(reinterpret_cast<std::uintptr_t>(&Argument.Time));
      break;
    case ArgumentKind::Null:
      Slots.push_back(0);
      break;
    }
  }
  return Slots;
}

// Returns one demand per slot, in the order the format reads them. A '*' takes a slot of its own
// ahead of its directive's value, so "%*d" gives two number demands.
std::vector<SlotDemand> ScanDirectives(std::string_view Format, std::vector<SlotDemand> *Literal) {
  std::vector<SlotDemand> Demands;
  for (std::size_t Position = 0; Position < Format.size(); ++Position) {
    if (Format[Position] != '%') {
      continue;
    }
    const std::size_t Start = Position;
    // End is the index of the last character taken, hence the + 1: "%5d" starting at offset 3 ends
    // at 5 and is three characters long.
    const auto Demand = [&](SlotUse Use, std::size_t End, bool Star) {
      Demands.push_back({Use, Start, std::string(Format.substr(Start, End - Start + 1)), Star});
    };
    // Moves the same Position as the outer loop, which then steps past the conversion character.
    // Flags, digits and dots are skipped in any order.
    for (++Position;; ++Position) {
      if (Position >= Format.size()) {
        return Demands; // the format ends inside the directive, and the text with it
      }
      const char Character = Format[Position];
      if (Character == ' ' || Character == '+' || Character == '-' || Character == ',' ||
          Character == 'l' || Character == 'L' || Character == '.' ||
          (Character >= '0' && Character <= '9')) {
        continue;
      }
      if (Character == '*') {
        // Recorded at once, so the demand counts even if the format ends before a conversion
        // character; its text then stops at the '*'.
        Demand(SlotUse::Number, Position, true);
        continue;
      }
      switch (Character) {
      case 'a':
        Demand(SlotUse::Text8, Position, false);
        break;
      case 's':
      case 'S':
        Demand(SlotUse::Text16, Position, false);
        break;
      case 'c':
      case 'd':
      case 'u':
      case 'x':
      case 'X':
        Demand(SlotUse::Number, Position, false);
        break;
      case 'p':
        Demand(SlotUse::Pointer, Position, false);
        break;
      case 'g':
        Demand(SlotUse::Guid, Position, false);
        break;
      case 't':
        Demand(SlotUse::Time, Position, false);
        break;
      case 'r':
        Demand(SlotUse::Status, Position, false);
        break;
      default:
        // Takes nothing: '%', a line end, or a character that prints as itself.
        if (Literal != nullptr && Character != '%' && Character != '\n' && Character != '\r') {
          // Tells the caller of a directive such as "%q" that reads no argument. SlotUse::Number
          // is only a filler in this entry.
          Literal->push_back({SlotUse::Number, Start,
                              std::string(Format.substr(Start, Position - Start + 1)), false});
        }
        break;
      }
      // The star demands of this directive were recorded with the text up to the '*'; name them
      // by the whole directive.
      for (auto Item = Demands.rbegin(); Item != Demands.rend() && Item->Offset == Start; ++Item) {
        Item->Directive = std::string(Format.substr(Start, Position - Start + 1));
      }
      // Leaves the inner loop. The breaks in the switch leave only the switch, so each conversion
      // passes through the renaming above.
      break;
    }
  }
  return Demands;
}

namespace {

// Numbers and statuses stand in for each other, but a pointer takes int: and not status:. "null:"
// fits where an address is read and is refused where a number is.
bool Accepts(SlotUse Use, ArgumentKind Kind) {
  switch (Use) {
  case SlotUse::Number:
  case SlotUse::Status:
    return Kind == ArgumentKind::Int || Kind == ArgumentKind::Status;
  case SlotUse::Pointer:
    return Kind == ArgumentKind::Int || Kind == ArgumentKind::Null;
  case SlotUse::Text8:
    return Kind == ArgumentKind::Str || Kind == ArgumentKind::Null;
  case SlotUse::Text16:
    return Kind == ArgumentKind::WStr || Kind == ArgumentKind::Null;
  case SlotUse::Guid:
    return Kind == ArgumentKind::Guid || Kind == ArgumentKind::Null;
  case SlotUse::Time:
    return Kind == ArgumentKind::Time || Kind == ArgumentKind::Null;
  }
  return false;
}

std::string Expected(const SlotDemand &Demand) {
  // Tested first because a star's Use is Number, which would describe it like the directive's own
  // value. The kinds named here have to match what Accepts allows.
  if (Demand.Star) {
    return "a number for its '*' (int: or status:)";
  }
  switch (Demand.Use) {
  case SlotUse::Number:
    return "a number (int: or status:)";
  case SlotUse::Status:
    return "a status (status: or int:)";
  case SlotUse::Pointer:
    return "a pointer value (int: or null:)";
  case SlotUse::Text8:
    return "an 8-bit text (str: or null:)";
  case SlotUse::Text16:
    return "a 16-bit text (wstr: or null:)";
  case SlotUse::Guid:
    return "a GUID (guid: or null:)";
  case SlotUse::Time:
    return "a time (time: or null:)";
  }
  return "";
}

std::string DirectiveLabel(const SlotDemand &Demand) {
  return "directive \"" + Demand.Directive + "\" at format offset " + std::to_string(Demand.Offset);
}

} // namespace

// The counts are compared before the kinds, so the last loop can index both lists with one index.
void CheckArguments(const std::vector<SlotDemand> &Demands, const FormatArguments &Arguments) {
  const auto &Items = Arguments.Items();
  if (Demands.size() > Items.size()) {
    // The first demand without an argument: with three demands and one argument it is Demands[1],
    // reported as argument 2.
    const SlotDemand &First = Demands[Items.size()];
    Fail("too few arguments: the format takes " + std::to_string(Demands.size()) +
         (Demands.size() == 1 ? " argument" : " arguments") + " and " +
         std::to_string(Items.size()) + (Items.size() == 1 ? " was" : " were") +
         " given; argument " + std::to_string(Items.size() + 1) + " is missing for " +
         DirectiveLabel(First) + ", which reads " + Expected(First));
  }
  // Names only the first surplus argument: with two demands and four arguments that is index 2,
  // shown as argument 3.
  if (Items.size() > Demands.size()) {
    // An argument no directive reads is a mistake in the format or in the command line.
    Fail("too many arguments: the format takes " + std::to_string(Demands.size()) +
         (Demands.size() == 1 ? " argument" : " arguments") + " and " +
         std::to_string(Items.size()) + (Items.size() == 1 ? " was" : " were") + " given; " +
         ArgumentLabel(Demands.size(), Items[Demands.size()].Source) + " is read by no directive");
  }
  for (std::size_t Index = 0; Index < Demands.size(); ++Index) {
    if (!Accepts(Demands[Index].Use, Items[Index].Kind)) {
      Fail(ArgumentLabel(Index, Items[Index].Source) + " is " + KindName(Items[Index].Kind) +
           ":, but " + DirectiveLabel(Demands[Index]) + " reads " + Expected(Demands[Index]));
    }
  }
}

} // namespace quorvel::tool
