// Shared pieces of the quorvel tool: exit codes, input errors, safe file reading and writing,
// and the small text helpers every command uses.
#pragma once

#include "backend/host/HostPlatform.h"
#include "base/Base.h"
#include "sim/CmosRtc.h"
#include "sim/PeiFoundation.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tool {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1; // the module or the boot reported a failure
inline constexpr int kExitUsage = 2;   // bad command line or bad input file

// A problem with the command line or with a file named on it. The message is complete (it names
// the file and the byte offset where there is one); Fields holds what of it applies as JSON
// ("file", "offset", "problems"), for the error object --json prints. main reports it and exits
// with kExitUsage.
class InputError : public std::runtime_error {
public:
  explicit InputError(const std::string &Message,
                      nlohmann::ordered_json Fields = nlohmann::ordered_json::object())
      : std::runtime_error(Message), ErrorFields(std::move(Fields)) {}
  const nlohmann::ordered_json &Fields() const { return ErrorFields; }

private:
  nlohmann::ordered_json ErrorFields;
};

// "FILE: offset 0x1C: WHAT"
[[noreturn]] void FailAt(const std::string &File, std::size_t Offset, const std::string &What);
// "FILE: WHAT"
[[noreturn]] void FailIn(const std::string &File, const std::string &What);
[[noreturn]] void Fail(const std::string &Message,
                       nlohmann::ordered_json Fields = nlohmann::ordered_json::object());

// With --json on the command line every error is also one JSON object on standard output,
// {"error": {"message": ..., FIELDS}}, unless the command has printed its object already.
void SetJsonErrors(bool On);
// Standard error's lines for Message, and with --json the error object; returns ExitCode.
int ReportError(const std::string &Message, const nlohmann::ordered_json &Fields, int ExitCode);
// The error object's inside: "message" (each line made safe as EchoText does), Fields,
// "exit_code". A report that stands despite a failure carries it as its "error" field.
nlohmann::ordered_json ErrorJson(const std::string &Message, const nlohmann::ordered_json &Fields,
                                 int ExitCode);

// Reads a whole file named on the command line, at most Limit bytes (a longer file is an error,
// so a huge file cannot exhaust memory); a FIFO, device or directory is refused unread.
std::vector<std::uint8_t> ReadInputFile(const std::string &Path, std::size_t Limit);
// As ReadInputFile, but a file that does not exist gives nothing instead of an error.
std::optional<std::vector<std::uint8_t>> ReadInputFileIfPresent(const std::string &Path,
                                                                std::size_t Limit);

// Every output file of the tools is written here (sim::SaveFileReplacing, sim/SafeFile.h): a
// unique temporary file created exclusively beside the target, flushed, then renamed over it; a
// link's target is updated, the mode kept, a read-only or non-regular target refused. A failure
// is an InputError naming the file; the target is then as it was.
void WriteFileReplacing(const std::string &Path, std::span<const std::uint8_t> Bytes);

std::string Hex(std::uint64_t Value, int Digits); // upper case, zero-filled, no 0x
// "1 service call", "2 service calls": the count and the noun, plural when it is not one.
std::string Counted(std::uint64_t Count, const char *What);
std::string PortAccesses(std::uint64_t Count); // "1 port access", "2 port accesses"
std::string HexField(std::uint64_t Value);     // "0x" and 16 digits ("0x800000000000000E")
std::string HexBytes(std::span<const std::uint8_t> Bytes);      // "0A1B..." without blanks
std::string PrintableText(std::span<const std::uint8_t> Bytes); // other bytes as '.'
std::string GuidText(const EFI_GUID &Guid);                     // registry form, no braces
// The 8-bit texts the engine produces are bytes, not UTF-8: for JSON each byte becomes the code
// point of the same value (Latin-1), so no byte is lost or replaced.
std::string Latin1ToUtf8(std::string_view Bytes);

// A decimal or 0x-hexadecimal number, with an optional leading '-' (two's complement in 64 bits).
// Nothing for anything else or a value beyond 64 bits.
std::optional<std::uint64_t> ParseNumber(std::string_view Text);

// A registry-form GUID: 8-4-4-4-12 hexadecimal digits, with or without braces.
std::optional<EFI_GUID> ParseRegistryGuid(std::string_view Text, bool AllowBraces);

// "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS", each field in its calendar range. When it fails
// and Wrong is given, Wrong says what is wrong ("hour 24 is not 00 to 23").
std::optional<sim::RtcDateTime> ParseClockTime(std::string_view Text, std::string *Wrong = nullptr);
// The clock a --time option asks for, or the host's local time without one; a malformed time
// is an input error.
sim::RtcDateTime ClockOption(const std::optional<std::string> &Time);
// --boot-mode: a name of sim::BootModeNames() or a value (decimal or 0x hex, 32 bits); none is
// full configuration, or recovery with Recovery (--recovery), which a named other mode contradicts.
std::uint32_t BootModeOption(const std::optional<std::string> &Mode, bool Recovery = false);
// "recovery (0x20)", "0x41" for a value without a name.
std::string BootModeLabel(std::uint32_t Mode);
std::string ClockTimeText(const sim::RtcDateTime &Time); // "YYYY-MM-DD HH:MM:SS"

// A text as a C-style quoted string: CR, LF, tab, quote and backslash escaped, other control and
// non-ASCII bytes as \xNN.
std::string QuotedText(std::string_view Bytes);

// The code point of the UTF-8 sequence at Text[Position] in Code, and the sequence's length; 0
// when the bytes there are not UTF-8 (overlong, surrogate, past U+10FFFF, cut off).
std::size_t DecodeUtf8(std::string_view Text, std::size_t Position, std::uint32_t &Code);

// Outside text (arguments, file contents) made safe to show on a terminal: control characters and
// bytes that are not part of valid UTF-8 become \xNN; everything else is kept.
std::string EchoText(std::string_view Text);
// A message for standard error: each line starts with "quorvel: " and is made safe as EchoText
// does; the result ends with a line feed.
std::string ErrorLines(std::string_view Message);

// A 64-bit value for JSON: an address, a status, a base, a field the formats hold in 64 bits.
// Put it where the number goes ({"address", Wide(Address)}); PrintJson writes the number and,
// right after it, the field of the same name ending in "_hex" with HexField's text, since JSON
// readers that hold numbers as doubles lose the low bits above 2^53. An absent value is null in
// both fields; WideList gives an array of numbers and an array of texts. No command writes a
// "_hex" field by hand. A Wide value anywhere but as a field's value is a logic_error.
nlohmann::ordered_json Wide(std::uint64_t Value);
nlohmann::ordered_json Wide(const std::optional<std::uint64_t> &Value);
nlohmann::ordered_json WideList(std::span<const std::uint64_t> Values);
// The JSON as printed: every Wide field expanded into its two fields.
nlohmann::ordered_json ExpandWide(const nlohmann::ordered_json &Json);

// One JSON object on standard output (ExpandWide applied); text that is not valid UTF-8 is
// replaced, never a crash.
void PrintJson(const nlohmann::ordered_json &Json);

// One JSON object on standard output written piece by piece, laid out as PrintJson lays out a
// whole one: for output too large to build in memory first (a listing of many thousands of
// files). Values and fields are expanded as ExpandWide does; the caller nests Begin/End calls.
class JsonStream {
public:
  JsonStream(); // what follows is the one JSON object of the run
  void BeginObject();
  void EndObject(); // the outermost one ends the output's line too
  void BeginArray();
  void EndArray();
  void Key(const std::string &Name);
  void Value(const nlohmann::ordered_json &Json);
  void Fields(const nlohmann::ordered_json &Object); // Key and Value for each field

private:
  void Item(); // the separator before an object field or an array element
  void Open(char Bracket);
  void Close(char Bracket);
  std::vector<bool> Empty_; // per open bracket: nothing written inside it yet
  bool AfterKey_ = false;
};

// Every message the channel formats while it exists, in order (level, text), for commands that
// run the channel or a module.
class MessageLog : public host::MessageSink {
public:
  MessageLog() : Previous(host::InstallMessageSink(this)) {}
  ~MessageLog() override { host::InstallMessageSink(Previous); }
  MessageLog(const MessageLog &) = delete;
  MessageLog &operator=(const MessageLog &) = delete;

  void OnMessage(std::uint32_t Level, const char *, const char *Text,
                 std::uint64_t Length) override {
    Messages.emplace_back(Level, std::string(Text, Length));
  }

  std::vector<std::pair<std::uint32_t, std::string>> Messages;

private:
  host::MessageSink *Previous;
};

// Port accesses, in order: "out 0x72 <- 0x98" lines, and {"port", "direction", "value"} objects.
std::string PortTraceText(const std::vector<sim::PortAccess> &Trace, const char *Indent);
nlohmann::ordered_json PortTraceJson(const std::vector<sim::PortAccess> &Trace);

// The status as the module's engine renders it with %r ("Success", "Not Found", ...).
std::string StatusText(EFI_STATUS Status);
// A reset a module asked for: "reset requested: cold reset (ResetSystem)", with ResetSystem2's
// type and status when it gave them; as JSON service, type, type_text, status, status_text.
std::string ResetText(const sim::ResetRequest &Reset);
nlohmann::ordered_json ResetJson(const sim::ResetRequest &Reset);

// ReportStatusCode calls as run and boot report them: JSON `type`, `value`, `instance`,
// `caller`, `data`; text a "Status codes (N):" heading and a line each.
nlohmann::ordered_json StatusCodesJson(const std::vector<sim::StatusCodeRecord> &Codes);
std::string StatusCodesText(const std::vector<sim::StatusCodeRecord> &Codes);

} // namespace quorvel::tool
