#include "tools/ToolSupport.h"

#include "fv/FvWriter.h"
#include "print/FormatText.h"
#include "sim/PeiFoundation.h"
#include "sim/SafeFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

namespace quorvel::tool {

void FailAt(const std::string &File, std::size_t Offset, const std::string &What) {
  throw InputError(File + ": offset 0x" + Hex(Offset, 0) + ": " + What,
                   {{"file", File}, {"offset", Offset}});
}

void FailIn(const std::string &File, const std::string &What) {
  throw InputError(File + ": " + What, {{"file", File}});
}

void Fail(const std::string &Message, nlohmann::ordered_json Fields) {
  throw InputError(Message, std::move(Fields));
}

namespace {

bool JsonErrors = false;
// Set by PrintJson and by the JsonStream constructor and not cleared again, so that standard
// output carries at most one object even if an error follows a finished or half-written one.
bool JsonPrinted = false;

} // namespace

void SetJsonErrors(bool On) {
  JsonErrors = On;
}

nlohmann::ordered_json ErrorJson(const std::string &Message, const nlohmann::ordered_json &Fields,
                                 int ExitCode) {
  std::string Text;
  // The message is split before EchoText sees it, because EchoText would turn the line feeds
  // themselves into \x0A. A final line feed is dropped: "a\nb\n" gives "a\nb".
  for (std::string_view Rest = Message; !Rest.empty();) {
    const std::size_t End = Rest.find('\n');
    Text += (Text.empty() ? "" : "\n") + EchoText(Rest.substr(0, End));
    Rest.remove_prefix(End == std::string_view::npos ? Rest.size() : End + 1);
  }
  nlohmann::ordered_json Error = {{"message", Text}};
  // Anything but an object, such as null, adds no fields. A field called "message" would replace
  // the text set above.
  if (Fields.is_object()) {
    for (const auto &[Key, Value] : Fields.items()) {
      Error[Key] = Value;
    }
  }
  // Assigned after the caller's fields so that the ExitCode argument wins over a field of the same
  // name.
  Error["exit_code"] = ExitCode;
  return Error;
}

int ReportError(const std::string &Message, const nlohmann::ordered_json &Fields, int ExitCode) {
  std::cerr << ErrorLines(Message);
  // PrintJson sets JsonPrinted, so a second error in the same run reaches standard error only.
  if (JsonErrors && !JsonPrinted) {
    PrintJson({{"error", ErrorJson(Message, Fields, ExitCode)}});
  }
  return ExitCode;
}

std::vector<std::uint8_t> ReadInputFile(const std::string &Path, std::size_t Limit) {
  try {
    // The dereference relies on ReadRegularFile giving a value whenever its third argument is left
    // out. Fail does not return, so the catch block needs no return value.
    return *sim::ReadRegularFile(Path, Limit);
  } catch (const sim::FileError &Error) {
    Fail(Error.what(), {{"file", Path}});
  }
}

std::optional<std::vector<std::uint8_t>> ReadInputFileIfPresent(const std::string &Path,
                                                                std::size_t Limit) {
  try {
    // With true as the third argument an empty optional can come back, and it is passed on as it
    // is; a FileError still becomes an InputError.
    return sim::ReadRegularFile(Path, Limit, true);
  } catch (const sim::FileError &Error) {
    Fail(Error.what(), {{"file", Path}});
  }
}

void WriteFileReplacing(const std::string &Path, std::span<const std::uint8_t> Bytes) {
  try {
    sim::SaveFileReplacing(Path, Bytes);
  } catch (const sim::FileError &Error) {
    Fail(Error.what(), {{"file", Path}});
  }
}

std::string Counted(std::uint64_t Count, const char *What) {
  return std::to_string(Count) + " " + What + (Count == 1 ? "" : "s");
}

std::string PortAccesses(std::uint64_t Count) {
  return std::to_string(Count) + (Count == 1 ? " port access" : " port accesses");
}

// Digits is a minimum width, not a limit: Hex(0xA, 2) gives "0A", Hex(0x1C, 0) gives "1C" and
// Hex(0x123, 2) gives "123".
std::string Hex(std::uint64_t Value, int Digits) {
  static const char DigitText[] = "0123456789ABCDEF";
  std::string Text;
  // The body runs once even for zero, so zero gives "0" rather than an empty text. The lowest four
  // bits come first, hence each digit is inserted at the front.
  do {
    Text.insert(Text.begin(), DigitText[Value & 0xF]);
    Value >>= 4;
  } while (Value != 0);
  while (static_cast<int>(Text.size()) < Digits) {
    Text.insert(Text.begin(), '0');
  }
  return Text;
}

std::string HexField(std::uint64_t Value) {
  return "0x" + Hex(Value, 16);
}

std::string HexBytes(std::span<const std::uint8_t> Bytes) {
  std::string Text;
  for (const std::uint8_t Byte : Bytes) {
    Text += Hex(Byte, 2);
  }
  return Text;
}

// Gives exactly one character per byte, so positions in the text match offsets in Bytes.
std::string PrintableText(std::span<const std::uint8_t> Bytes) {
  std::string Text;
  for (const std::uint8_t Byte : Bytes) {
    Text += (Byte >= 0x20 && Byte < 0x7F) ? static_cast<char>(Byte) : '.';
  }
  return Text;
}

std::string GuidText(const EFI_GUID &Guid) {
  return fv::GuidToString(Guid);
}

std::string Latin1ToUtf8(std::string_view Bytes) {
  std::string Text;
  for (const char Character : Bytes) {
    const auto Byte = static_cast<std::uint8_t>(Character);
    if (Byte < 0x80) {
      Text += Character;
    } else {
      // The top two bits go into the lead byte and the low six into the continuation byte: 0xE9
      // becomes 0xC3 0xA9.
      Text += static_cast<char>(0xC0 | (Byte >> 6));
      Text += static_cast<char>(0x80 | (Byte & 0x3F));
    }
  }
  return Text;
}

namespace {

// Returns -1 for a character that is no hexadecimal digit, so callers must test the sign before
// using the result. ParseNumber also uses it for decimal text and compares the result with the
// radix.
int HexValue(char Character) {
  if (Character >= '0' && Character <= '9') {
    return Character - '0';
  }
  if (Character >= 'a' && Character <= 'f') {
    return Character - 'a' + 10;
  }
  if (Character >= 'A' && Character <= 'F') {
    return Character - 'A' + 10;
  }
  return -1;
}

// The length must match exactly and signs or blanks are refused. There is no overflow check; the
// fields ParseClockTime passes are two or four digits long.
std::optional<unsigned> ParseDecimalField(std::string_view Text, std::size_t Digits) {
  if (Text.size() != Digits) {
    return std::nullopt;
  }
  unsigned Value = 0;
  for (const char Character : Text) {
    if (Character < '0' || Character > '9') {
      return std::nullopt;
    }
    Value = Value * 10 + static_cast<unsigned>(Character - '0');
  }
  return Value;
}

} // namespace

std::optional<std::uint64_t> ParseNumber(std::string_view Text) {
  bool Negative = false;
  if (!Text.empty() && Text.front() == '-') {
    Negative = true;
    Text.remove_prefix(1);
  }
  unsigned Radix = 10;
  // Requires a character after the prefix. A bare "0x" therefore stays decimal and is refused at
  // the 'x', while "-0x10" works because the sign is already removed.
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Radix = 16;
    Text.remove_prefix(2);
  }
  if (Text.empty()) {
    return std::nullopt;
  }
  std::uint64_t Value = 0;
  for (const char Character : Text) {
    const int Digit = HexValue(Character);
    if (Digit < 0 || static_cast<unsigned>(Digit) >= Radix) {
      return std::nullopt;
    }
    // Tests before multiplying, since unsigned arithmetic would wrap silently. For
    // 18446744073709551615 the last step compares 1844674407370955161 with (UINT64_MAX - 5) / 10,
    // which is equal and passes; a final 6 lowers the bound by one and is refused.
    if (Value > (UINT64_MAX - static_cast<unsigned>(Digit)) / Radix) {
      return std::nullopt;
    }
    Value = Value * Radix + static_cast<unsigned>(Digit);
  }
  if (Negative) {
    // Down to the most negative 64-bit value; a larger magnitude does not fit.
    if (Value > (std::uint64_t{1} << 63)) {
      return std::nullopt;
    }
    // Two's complement negation in unsigned arithmetic: 1 becomes 0xFFFFFFFFFFFFFFFF, 2^63 maps to
    // itself and 0 stays 0.
    Value = ~Value + 1;
  }
  return Value;
}

std::optional<EFI_GUID> ParseRegistryGuid(std::string_view Text, bool AllowBraces) {
  // Braces are removed only as a pair around exactly 36 characters. A text with one brace, or with
  // braces where they are not allowed, fails the length test below.
  if (AllowBraces && Text.size() == 38 && Text.front() == '{' && Text.back() == '}') {
    Text = Text.substr(1, 36);
  }
  if (Text.size() != 36) {
    return std::nullopt;
  }
  std::uint8_t Bytes[16];
  std::size_t Position = 0;
  for (int Index = 0; Index < 16; ++Index) {
    // Position reaches 8, 13, 18 and 23 after 4, 6, 8 and 10 bytes, and the hyphen there is
    // skipped. The last pair read is at 34 and 35, so the length check above keeps every index in
    // range. A hyphen anywhere else fails in HexValue.
    if (Position == 8 || Position == 13 || Position == 18 || Position == 23) {
      if (Text[Position] != '-') {
        return std::nullopt;
      }
      ++Position;
    }
    const int High = HexValue(Text[Position]);
    const int Low = HexValue(Text[Position + 1]);
    if (High < 0 || Low < 0) {
      return std::nullopt;
    }
    Bytes[Index] = static_cast<std::uint8_t>(High * 16 + Low);
    Position += 2;
  }
  // Bytes are in text order: Data1, Data2 and Data3 stand most significant byte first.
  EFI_GUID Guid{};
  Guid.Data1 = (std::uint32_t{Bytes[0]} << 24) | (std::uint32_t{Bytes[1]} << 16) |
               (std::uint32_t{Bytes[2]} << 8) | Bytes[3];
  Guid.Data2 = static_cast<std::uint16_t>((Bytes[4] << 8) | Bytes[5]);
  Guid.Data3 = static_cast<std::uint16_t>((Bytes[6] << 8) | Bytes[7]);
  // Data4 is a byte array, so it keeps the text order and needs no assembling as the three
  // integers do.
  std::memcpy(Guid.Data4, Bytes + 8, 8);
  return Guid;
}

std::optional<sim::RtcDateTime> ParseClockTime(std::string_view Text, std::string *Wrong) {
  // Common exit for every refusal: stores the reason if the caller wants one and yields the empty
  // result. On success Wrong is left untouched.
  const auto Refuse = [Wrong](const std::string &Why) -> std::optional<sim::RtcDateTime> {
    if (Wrong) {
      *Wrong = Why;
    }
    return std::nullopt;
  };
  // YYYY-MM-DD HH:MM[:SS]
  if ((Text.size() != 16 && Text.size() != 19) || Text[4] != '-' || Text[7] != '-' ||
      Text[10] != ' ' || Text[13] != ':' || (Text.size() == 19 && Text[16] != ':')) {
    return Refuse("not of the form YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS");
  }
  struct Field {
    const char *Name;
    std::size_t Position, Digits;
    unsigned Low, High;
  };
  static const Field Fields[] = {{"year", 0, 4, 0, 9999},  {"month", 5, 2, 1, 12},
                                 {"day", 8, 2, 1, 31},     {"hour", 11, 2, 0, 23},
                                 {"minute", 14, 2, 0, 59}, {"second", 17, 2, 0, 59}};
  unsigned Values[6] = {};
  for (std::size_t Index = 0; Index < 6; ++Index) {
    const Field &Item = Fields[Index];
    // The 16-character form ends before position 17, so the seconds keep their initial 0.
    if (Item.Position >= Text.size()) {
      break; // no seconds
    }
    const std::string_view Digits = Text.substr(Item.Position, Item.Digits);
    const auto Value = ParseDecimalField(Digits, Item.Digits);
    if (!Value) {
      return Refuse(std::string(Item.Name) + " \"" + EchoText(Digits) + "\" is not " +
                    std::to_string(Item.Digits) + " digits");
    }
    if (*Value < Item.Low || *Value > Item.High) {
      char Range[16];
      // The field's digit count serves as the zero-filled width, so an hour of 24 reports "00 to
      // 23" and a month of 13 reports "01 to 12".
      std::snprintf(Range, sizeof Range, "%0*u to %0*u", static_cast<int>(Item.Digits), Item.Low,
                    static_cast<int>(Item.Digits), Item.High);
      return Refuse(std::string(Item.Name) + " " + std::string(Digits) + " is not " + Range);
    }
    Values[Index] = *Value;
  }
  static const unsigned DaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const unsigned Year = Values[0], Month = Values[1], Day = Values[2];
  // A century year is leap only when 400 divides it: 2000 has a 29 February, 1900 has none.
  const bool Leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
  // The index is within the table because the loop above has already held Month to 1 to 12. The
  // per-field limit of 31 cannot catch 2023-04-31; this check does.
  const unsigned LastDay = DaysIn[Month - 1] + (Month == 2 && Leap ? 1 : 0);
  if (Day > LastDay) {
    return Refuse("day " + std::to_string(Day) + " is past the end of the month (" +
                  std::to_string(Year) + "-" + (Month < 10 ? "0" : "") + std::to_string(Month) +
                  " has " + std::to_string(LastDay) + " days)");
  }
  return sim::RtcDateTime{
      static_cast<std::uint16_t>(Year),     static_cast<std::uint8_t>(Month),
      static_cast<std::uint8_t>(Day),       static_cast<std::uint8_t>(Values[3]),
      static_cast<std::uint8_t>(Values[4]), static_cast<std::uint8_t>(Values[5])};
}

std::uint32_t BootModeOption(const std::optional<std::string> &Mode, bool Recovery) {
  constexpr std::uint32_t kRecovery = 0x20;
  if (!Mode) {
    return Recovery ? kRecovery : 0;
  }
  std::optional<std::uint32_t> Value;
  for (const sim::BootModeName &Known : sim::BootModeNames()) {
    if (*Mode == Known.Name) {
      Value = Known.Value;
    }
  }
  if (!Value && !Mode->empty() && Mode->size() <= 10) {
    const bool Hex =
        Mode->size() > 2 && (*Mode)[0] == '0' && ((*Mode)[1] == 'x' || (*Mode)[1] == 'X');
    const std::string Digits = Hex ? Mode->substr(2) : *Mode;
    const bool Sound = !Digits.empty() && std::all_of(Digits.begin(), Digits.end(), [&](char C) {
      return Hex ? std::isxdigit(static_cast<unsigned char>(C)) != 0
                 : std::isdigit(static_cast<unsigned char>(C)) != 0;
    });
    if (Sound) {
      const unsigned long long Parsed = std::stoull(Digits, nullptr, Hex ? 16 : 10);
      if (Parsed <= 0xFFFFFFFFull) {
        Value = static_cast<std::uint32_t>(Parsed);
      }
    }
  }
  if (!Value) {
    std::string Names;
    for (const sim::BootModeName &Known : sim::BootModeNames()) {
      Names += std::string(Names.empty() ? "" : ", ") + Known.Name;
    }
    Fail("--boot-mode \"" + EchoText(*Mode) + "\": not a boot mode; give one of " + Names +
         ", or a 32-bit value (decimal or 0x hex)");
  }
  if (Recovery && *Value != kRecovery) {
    Fail("--recovery and --boot-mode \"" + EchoText(*Mode) +
         "\" disagree: a recovery boot has boot mode recovery (0x20)");
  }
  return *Value;
}

std::string BootModeLabel(std::uint32_t Mode) {
  const std::string Name = sim::BootModeText(Mode);
  return Name.empty() ? "0x" + Hex(Mode, 0) : Name + " (0x" + Hex(Mode, 0) + ")";
}

// Fail throws, so Parsed holds a value at the final return. The option's text passes through
// EchoText because it may hold control characters.
sim::RtcDateTime ClockOption(const std::optional<std::string> &Time) {
  if (!Time) {
    return sim::CmosRtc::HostLocalTime();
  }
  std::string Wrong;
  const auto Parsed = ParseClockTime(*Time, &Wrong);
  if (!Parsed) {
    Fail("--time \"" + EchoText(*Time) + "\": " + Wrong +
         "; expected YYYY-MM-DD HH:MM (or HH:MM:SS), a real date and time of day");
  }
  return *Parsed;
}

std::string ClockTimeText(const sim::RtcDateTime &Time) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{Time.Year},
                unsigned{Time.Month}, unsigned{Time.Day}, unsigned{Time.Hour},
                unsigned{Time.Minute}, unsigned{Time.Second});
  return Text;
}

std::string QuotedText(std::string_view Bytes) {
  std::string Text = "\"";
  for (const char Character : Bytes) {
    const auto Byte = static_cast<std::uint8_t>(Character);
    switch (Character) {
    case '\r':
      Text += "\\r";
      break;
    case '\n':
      Text += "\\n";
      break;
    case '\t':
      Text += "\\t";
      break;
    case '"':
      Text += "\\\"";
      break;
    case '\\':
      Text += "\\\\";
      break;
    default:
      // Works byte by byte without decoding UTF-8, so a two-byte character such as C3 A9 appears
      // as \xC3\xA9, unlike in EchoText.
      if (Byte < 0x20 || Byte >= 0x7F) {
        Text += "\\x" + Hex(Byte, 2);
      } else {
        Text += Character;
      }
    }
  }
  return Text + "\"";
}

// Position must be less than Text.size(), as the lead byte is read unchecked. Code may already be
// overwritten when 0 is returned, so use it only with a nonzero length.
std::size_t DecodeUtf8(std::string_view Text, std::size_t Position, std::uint32_t &Code) {
  const auto Lead = static_cast<std::uint8_t>(Text[Position]);
  std::size_t Length = 0;
  if (Lead < 0x80) {
    Length = 1, Code = Lead;
  } else if ((Lead & 0xE0) == 0xC0) {
    Length = 2, Code = Lead & 0x1F;
  } else if ((Lead & 0xF0) == 0xE0) {
    Length = 3, Code = Lead & 0x0F;
  } else if ((Lead & 0xF8) == 0xF0) {
    Length = 4, Code = Lead & 0x07;
  } else {
    // Reached by a stray continuation byte (0x80 to 0xBF) and by 0xF8 and above, neither of which
    // can start a sequence.
    return 0;
  }
  if (Position + Length > Text.size()) {
    return 0;
  }
  for (std::size_t Index = 1; Index < Length; ++Index) {
    const auto Next = static_cast<std::uint8_t>(Text[Position + Index]);
    if ((Next & 0xC0) != 0x80) {
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    Code = (Code << 6) | (Next & 0x3F);
  }
  // Indexed by sequence length, the lowest code point that needs that many bytes. C0 80 decodes to
  // 0, which is below 0x80, and is refused.
  static const std::uint32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms, code points past U+10FFFF and surrogates are not UTF-8.
  if (Code < Smallest[Length] || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) {
    return 0;
  }
  return Length;
}

namespace {

// Length of the valid UTF-8 sequence at Text[Position] that is no control character, else 0.
std::size_t PrintableUtf8Length(std::string_view Text, std::size_t Position) {
  std::uint32_t Code = 0;
  const std::size_t Length = DecodeUtf8(Text, Position, Code);
  // C0 controls, DEL, and the C1 controls (U+0080..U+009F), which act on terminals as the 7-bit
  // ones do.
  if (Length == 0 || Code < 0x20 || (Code >= 0x7F && Code < 0xA0)) {
    return 0;
  }
  return Length;
}

} // namespace

std::string EchoText(std::string_view Text) {
  std::string Safe;
  for (std::size_t Position = 0; Position < Text.size();) {
    const std::size_t Length = PrintableUtf8Length(Text, Position);
    if (Length == 0) {
      Safe += "\\x" + Hex(static_cast<std::uint8_t>(Text[Position]), 2);
      // Advances by a single byte so that decoding resumes at the next one and no valid character
      // after a bad byte is lost. U+0085, bytes C2 85, is escaped in two rounds as \xC2\x85.
      ++Position;
    } else {
      Safe.append(Text.substr(Position, Length));
      Position += Length;
    }
  }
  return Safe;
}

std::string ErrorLines(std::string_view Message) {
  std::string Lines;
  for (;;) {
    const std::size_t End = Message.find('\n');
    Lines += "quorvel: " + EchoText(Message.substr(0, End)) + "\n";
    // A final line feed ends the last line instead of starting an empty one. An empty message
    // still gives one line with the bare prefix.
    if (End == std::string_view::npos || End + 1 == Message.size()) {
      return Lines;
    }
    Message.remove_prefix(End + 1);
  }
}

namespace {

// Wide values travel as binary JSON values with these subtypes until ExpandWide: 8 bytes for a
// value, none for an absent one, 8 per element for a list. No command puts binary values in its
// JSON otherwise.
constexpr std::uint8_t kWideValue = 0x64;
constexpr std::uint8_t kWideList = 0x65;

// Copies the values in the machine's own byte order. WideValues reads them back the same way, so
// these bytes must be expanded before they leave the process.
nlohmann::ordered_json WideBytes(std::span<const std::uint64_t> Values, std::uint8_t Subtype) {
  std::vector<std::uint8_t> Bytes(Values.size() * 8);
  if (!Values.empty()) {
    std::memcpy(Bytes.data(), Values.data(), Bytes.size());
  }
  return nlohmann::ordered_json::binary(std::move(Bytes), Subtype);
}

// The subtype is what tells these values apart, so binary data without one, or with another, is
// not expanded.
bool IsWide(const nlohmann::ordered_json &Json) {
  return Json.is_binary() && Json.get_binary().has_subtype() &&
         (Json.get_binary().subtype() == kWideValue || Json.get_binary().subtype() == kWideList);
}

std::vector<std::uint64_t> WideValues(const nlohmann::ordered_json &Json) {
  const auto &Bytes = Json.get_binary();
  std::vector<std::uint64_t> Values(Bytes.size() / 8);
  if (!Values.empty()) {
    std::memcpy(Values.data(), Bytes.data(), Values.size() * 8);
  }
  return Values;
}

} // namespace

nlohmann::ordered_json Wide(std::uint64_t Value) {
  return WideBytes(std::span(&Value, 1), kWideValue);
}

nlohmann::ordered_json Wide(const std::optional<std::uint64_t> &Value) {
  return Value ? Wide(*Value) : WideBytes({}, kWideValue);
}

nlohmann::ordered_json WideList(std::span<const std::uint64_t> Values) {
  return WideBytes(Values, kWideList);
}

// Walks the tree and returns a copy. A wide value needs a key to derive its "_hex" name from, so
// one found as a list element or at the top level throws.
nlohmann::ordered_json ExpandWide(const nlohmann::ordered_json &Json) {
  if (Json.is_array()) {
    nlohmann::ordered_json List = nlohmann::ordered_json::array();
    for (const auto &Element : Json) {
      if (IsWide(Element)) {
        throw std::logic_error("JSON: a 64-bit value in a list; WideList gives a list of them");
      }
      List.push_back(ExpandWide(Element));
    }
    return List;
  }
  if (!Json.is_object()) {
    if (IsWide(Json)) {
      throw std::logic_error("JSON: a 64-bit value that is no field's value");
    }
    return Json;
  }
  nlohmann::ordered_json Object = nlohmann::ordered_json::object();
  for (const auto &[Key, Value] : Json.items()) {
    if (!IsWide(Value)) {
      Object[Key] = ExpandWide(Value);
      continue;
    }
    const std::vector<std::uint64_t> Values = WideValues(Value);
    // The list test comes before the empty test: an empty list must become two empty arrays,
    // whereas an empty single value means absent and becomes two nulls.
    if (Value.get_binary().subtype() == kWideList) {
      nlohmann::ordered_json Numbers = nlohmann::ordered_json::array();
      nlohmann::ordered_json Texts = nlohmann::ordered_json::array();
      for (const std::uint64_t Item : Values) {
        Numbers.push_back(Item);
        Texts.push_back(HexField(Item));
      }
      Object[Key] = Numbers;
      Object[Key + "_hex"] = Texts;
    } else if (Values.empty()) {
      Object[Key] = nullptr;
      Object[Key + "_hex"] = nullptr;
    } else {
      Object[Key] = Values[0];
      // ordered_json keeps insertion order, so the text lands right after its number unless the
      // key was already present.
      Object[Key + "_hex"] = HexField(Values[0]);
    }
  }
  return Object;
}

void PrintJson(const nlohmann::ordered_json &Json) {
  JsonPrinted = true;
  // The replace handler substitutes invalid UTF-8; the default one would throw in the middle of
  // the output.
  std::cout << ExpandWide(Json).dump(2, ' ', false,
                                     nlohmann::ordered_json::error_handler_t::replace)
            << "\n";
}

JsonStream::JsonStream() {
  JsonPrinted = true;
}

// Runs before every key, value and opening bracket. After a key it writes nothing, as the value
// belongs on the same line; at the outermost level there is nothing to separate. Otherwise it
// writes a comma, except before the first item, then a new line with two blanks per open bracket.
void JsonStream::Item() {
  if (AfterKey_) {
    AfterKey_ = false;
    return;
  }
  if (Empty_.empty()) {
    return;
  }
  std::cout << (Empty_.back() ? "" : ",") << "\n" << std::string(2 * Empty_.size(), ' ');
  Empty_.back() = false;
}

void JsonStream::Open(char Bracket) {
  Item();
  std::cout << Bracket;
  Empty_.push_back(true);
}

// Needs a matching Open, since it reads the last entry of Empty_. An empty container closes on the
// same line, as "{}" or "[]", and a filled one puts its bracket at the outer level's indent.
void JsonStream::Close(char Bracket) {
  const bool WasEmpty = Empty_.back();
  Empty_.pop_back();
  if (!WasEmpty) {
    std::cout << "\n" << std::string(2 * Empty_.size(), ' ');
  }
  std::cout << Bracket;
  if (Empty_.empty()) {
    std::cout << "\n";
  }
}

void JsonStream::BeginObject() {
  Open('{');
}
void JsonStream::EndObject() {
  Close('}');
}
void JsonStream::BeginArray() {
  Open('[');
}
void JsonStream::EndArray() {
  Close(']');
}

void JsonStream::Key(const std::string &Name) {
  Item();
  std::cout << nlohmann::ordered_json(Name).dump() << ": ";
  AfterKey_ = true;
}

// Json itself must not be a wide value, because ExpandWide sees no key here and throws; pass such
// a value through Fields. Wide fields inside an object are fine.
void JsonStream::Value(const nlohmann::ordered_json &Json) {
  Item();
  const std::string Text =
      ExpandWide(Json).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const std::string Indent(2 * Empty_.size(), ' ');
  std::string Indented;
  Indented.reserve(Text.size());
  for (const char C : Text) {
    Indented += C;
    // dump escapes line feeds within strings, so each one found here is layout and can take the
    // extra indent of the enclosing brackets.
    if (C == '\n') {
      Indented += Indent;
    }
  }
  std::cout << Indented;
}

void JsonStream::Fields(const nlohmann::ordered_json &Object) {
  // Expanded as a whole before the loop, while the names are still attached, so each "_hex"
  // companion is written as a field of its own.
  const nlohmann::ordered_json Expanded = ExpandWide(Object);
  for (const auto &[Name, Json] : Expanded.items()) {
    Key(Name);
    Value(Json);
  }
}

std::string PortTraceText(const std::vector<sim::PortAccess> &Trace, const char *Indent) {
  std::ostringstream Text;
  for (const sim::PortAccess &Access : Trace) {
    Text << Indent << Access << "\n";
  }
  return Text.str();
}

nlohmann::ordered_json PortTraceJson(const std::vector<sim::PortAccess> &Trace) {
  // Starts as an explicit array so that an empty trace gives [] and not null.
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  for (const sim::PortAccess &Access : Trace) {
    List.push_back({{"port", Access.Port},
                    {"direction", Access.IsWrite ? "write" : "read"},
                    {"value", Access.Value}});
  }
  return List;
}

std::string StatusText(EFI_STATUS Status) {
  CHAR8 Text[64];
  const UINTN Length = FormatAsciiTextArgs(Text, sizeof Text, "%r", Status);
  // Uses the length the formatter returns instead of searching for a terminator.
  return std::string(Text, Length);
}

nlohmann::ordered_json StatusCodesJson(const std::vector<sim::StatusCodeRecord> &Codes) {
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  for (const sim::StatusCodeRecord &Code : Codes) {
    List.push_back({{"type", Code.Type},
                    {"value", Code.Value},
                    {"instance", Code.Instance},
                    {"caller", Code.Caller ? nlohmann::ordered_json(GuidText(*Code.Caller))
                                           : nlohmann::ordered_json()},
                    {"data", Code.HasData}});
  }
  return List;
}

std::string StatusCodesText(const std::vector<sim::StatusCodeRecord> &Codes) {
  std::string Text = "Status codes (" + std::to_string(Codes.size()) + "):\n";
  for (const sim::StatusCodeRecord &Code : Codes) {
    Text += "  type 0x" + Hex(Code.Type, 8) + " value 0x" + Hex(Code.Value, 8) + " instance " +
            std::to_string(Code.Instance) + " caller " +
            (Code.Caller ? "{" + GuidText(*Code.Caller) + "}" : std::string("none")) +
            (Code.HasData ? ", with data" : "") + "\n";
  }
  return Text;
}

// "reset requested: cold reset (ResetSystem)", with ResetSystem2's status when it gave one.
std::string ResetText(const sim::ResetRequest &Reset) {
  std::string Text = std::string("reset requested: ") + sim::ResetTypeName(Reset.Type) + " (" +
                     sim::PeiServiceName(Reset.Service);
  if (Reset.Service == sim::PeiService::ResetSystem2) {
    Text += ", type " + std::to_string(Reset.Type) + ", status " + StatusText(Reset.Status);
  }
  return Text + ")";
}

nlohmann::ordered_json ResetJson(const sim::ResetRequest &Reset) {
  return {{"service", sim::PeiServiceName(Reset.Service)},
          {"type", Reset.Type},
          {"type_text", sim::ResetTypeName(Reset.Type)},
          {"status", Wide(Reset.Status)},
          {"status_text", StatusText(Reset.Status)}};
}

} // namespace quorvel::tool
