#include "tools/ToolSupport.h"

#include "fv/FvWriter.h"
#include "print/FormatText.h"
#include "sim/SafeFile.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

namespace quorvel::tool {

void FailAt(const std::string &File, std::size_t Offset, const std::string &What) {
  throw InputError(File + ": offset 0x" + Hex(Offset, 0) + ": " + What);
}

void Fail(const std::string &Message) {
  throw InputError(Message);
}

std::vector<std::uint8_t> ReadInputFile(const std::string &Path, std::size_t Limit) {
  try {
    return *sim::ReadRegularFile(Path, Limit);
  } catch (const sim::FileError &Error) {
    Fail(Error.what());
  }
}

std::optional<std::vector<std::uint8_t>> ReadInputFileIfPresent(const std::string &Path,
                                                                std::size_t Limit) {
  try {
    return sim::ReadRegularFile(Path, Limit, true);
  } catch (const sim::FileError &Error) {
    Fail(Error.what());
  }
}

void WriteFileReplacing(const std::string &Path, std::span<const std::uint8_t> Bytes) {
  try {
    sim::SaveFileReplacing(Path, Bytes);
  } catch (const sim::FileError &Error) {
    Fail(Error.what());
  }
}

std::string Hex(std::uint64_t Value, int Digits) {
  static const char DigitText[] = "0123456789ABCDEF";
  std::string Text;
  do {
    Text.insert(Text.begin(), DigitText[Value & 0xF]);
    Value >>= 4;
  } while (Value != 0);
  while (static_cast<int>(Text.size()) < Digits) {
    Text.insert(Text.begin(), '0');
  }
  return Text;
}

std::string HexBytes(std::span<const std::uint8_t> Bytes) {
  std::string Text;
  for (const std::uint8_t Byte : Bytes) {
    Text += Hex(Byte, 2);
  }
  return Text;
}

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
      Text += static_cast<char>(0xC0 | (Byte >> 6));
      Text += static_cast<char>(0x80 | (Byte & 0x3F));
    }
  }
  return Text;
}

namespace {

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
    Value = ~Value + 1;
  }
  return Value;
}

std::optional<EFI_GUID> ParseRegistryGuid(std::string_view Text, bool AllowBraces) {
  if (AllowBraces && Text.size() == 38 && Text.front() == '{' && Text.back() == '}') {
    Text = Text.substr(1, 36);
  }
  if (Text.size() != 36) {
    return std::nullopt;
  }
  std::uint8_t Bytes[16];
  std::size_t Position = 0;
  for (int Index = 0; Index < 16; ++Index) {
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
  std::memcpy(Guid.Data4, Bytes + 8, 8);
  return Guid;
}

std::optional<sim::RtcDateTime> ParseClockTime(std::string_view Text) {
  // YYYY-MM-DD HH:MM[:SS]
  if ((Text.size() != 16 && Text.size() != 19) || Text[4] != '-' || Text[7] != '-' ||
      Text[10] != ' ' || Text[13] != ':' || (Text.size() == 19 && Text[16] != ':')) {
    return std::nullopt;
  }
  const auto Year = ParseDecimalField(Text.substr(0, 4), 4);
  const auto Month = ParseDecimalField(Text.substr(5, 2), 2);
  const auto Day = ParseDecimalField(Text.substr(8, 2), 2);
  const auto Hour = ParseDecimalField(Text.substr(11, 2), 2);
  const auto Minute = ParseDecimalField(Text.substr(14, 2), 2);
  const auto Second = Text.size() == 19 ? ParseDecimalField(Text.substr(17, 2), 2) : 0u;
  if (!Year || !Month || !Day || !Hour || !Minute || !Second || *Month < 1 || *Month > 12 ||
      *Hour > 23 || *Minute > 59 || *Second > 59) {
    return std::nullopt;
  }
  static const unsigned DaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool Leap = (*Year % 4 == 0 && *Year % 100 != 0) || *Year % 400 == 0;
  const unsigned LastDay = DaysIn[*Month - 1] + (*Month == 2 && Leap ? 1 : 0);
  if (*Day < 1 || *Day > LastDay) {
    return std::nullopt;
  }
  return sim::RtcDateTime{static_cast<std::uint16_t>(*Year),  static_cast<std::uint8_t>(*Month),
                          static_cast<std::uint8_t>(*Day),    static_cast<std::uint8_t>(*Hour),
                          static_cast<std::uint8_t>(*Minute), static_cast<std::uint8_t>(*Second)};
}

sim::RtcDateTime ClockOption(const std::optional<std::string> &Time) {
  if (!Time) {
    return sim::CmosRtc::HostLocalTime();
  }
  const auto Parsed = ParseClockTime(*Time);
  if (!Parsed) {
    Fail("--time \"" + *Time +
         "\": expected YYYY-MM-DD HH:MM (or HH:MM:SS), a real date and time of day");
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
      if (Byte < 0x20 || Byte >= 0x7F) {
        Text += "\\x" + Hex(Byte, 2);
      } else {
        Text += Character;
      }
    }
  }
  return Text + "\"";
}

void PrintJson(const nlohmann::ordered_json &Json) {
  std::cout << Json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

std::string PortTraceText(const std::vector<sim::PortAccess> &Trace, const char *Indent) {
  std::ostringstream Text;
  for (const sim::PortAccess &Access : Trace) {
    Text << Indent << Access << "\n";
  }
  return Text.str();
}

nlohmann::ordered_json PortTraceJson(const std::vector<sim::PortAccess> &Trace) {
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
  return std::string(Text, Length);
}

} // namespace quorvel::tool
