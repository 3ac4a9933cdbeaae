// `format` (the engine alone) and `log` (the channel on the simulated CMOS/RTC).
#include "tools/Commands.h"

#include "tools/CmosView.h"
#include "tools/FormatArguments.h"
#include "tools/ToolSupport.h"

#include "backend/host/HostPlatform.h"
#include "base/DebugChannel.h"
#include "print/FormatText.h"
#include "progress/EntryMarker.h"
#include "sim/CmosRtc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace quorvel::tool {

namespace {

// Parses and checks the arguments against the format; nothing is formatted when they do not fit.
FormatArguments CheckedArguments(const std::string &Format,
                                 const std::vector<std::string> &Arguments) {
  FormatArguments Parsed = FormatArguments::Parse(Arguments);
  // Both commands get their arguments through this check, so the engine is only reached with
  // arguments that passed against the directives scanned from the same format.
  CheckArguments(ScanDirectives(Format), Parsed);
  return Parsed;
}

// A directive letter the engine does not know is written as it stands, its '%' and flags
// dropped: legal, but seldom meant, so said on standard error (and as JSON "notes").
std::vector<std::string> LiteralDirectiveNotes(const std::string &Format) {
  std::vector<SlotDemand> Literal;
  (void)ScanDirectives(Format, &Literal);
  std::vector<std::string> Notes;
  for (const SlotDemand &Directive : Literal) {
    // The note quotes the whole directive but names only its last character as what is written:
    // for a reported "%-5q" that is "q". This needs a directive of at least one character, since
    // the substr start is its size less one.
    Notes.push_back("format offset " + std::to_string(Directive.Offset) + ": \"" +
                    EchoText(Directive.Directive) +
                    "\" is no directive of the engine, which writes \"" +
                    EchoText(Directive.Directive.substr(Directive.Directive.size() - 1)) +
                    "\" in its place (%% writes a percent sign)");
  }
  for (const std::string &Note : Notes) {
    // Standard error keeps the notes out of standard output, which carries the formatted bytes or
    // the JSON.
    std::cerr << ErrorLines("note: " + Note);
  }
  return Notes;
}

// The cursor holds bare pointers into Slots, from the first slot to one past the last. The vector
// must outlive the cursor and must not be resized meanwhile, which is why both callers keep it in
// a named local.
ArgumentCursor CursorOver(const std::vector<std::uint64_t> &Slots) {
  return ArgumentCursor{Slots.data(), Slots.data() + Slots.size()};
}

} // namespace

namespace {

// A format file longer than this is surely not a format.
constexpr std::size_t kFormatFileLimit = 1u << 20;

// Reads to the end of the input in chunks of up to 64 KiB; empty input gives an empty vector. A
// read error or too long an input ends in a failure, so a partial format is never returned.
std::vector<std::uint8_t> ReadStandardInput(std::size_t Limit) {
  std::vector<std::uint8_t> Bytes;
  std::uint8_t Chunk[65536];
  for (;;) {
    const ssize_t Got = ::read(STDIN_FILENO, Chunk, sizeof Chunk);
    // A signal may interrupt a read before it delivers anything; the read is simply tried again.
    if (Got < 0 && errno == EINTR) {
      continue;
    }
    if (Got < 0) {
      Fail(std::string("standard input: cannot read: ") + std::strerror(errno));
    }
    if (Got == 0) {
      return Bytes;
    }
    // Tested before the chunk is appended, so Bytes never grows past Limit, while exactly Limit
    // bytes still pass. With a limit of 1048576 and 1048570 bytes held, a read of 6 is kept and
    // one of 7 fails.
    if (Bytes.size() + static_cast<std::size_t>(Got) > Limit) {
      FailAt("standard input", Limit,
             "longer than the " + std::to_string(Limit) + " bytes a format may have");
    }
    Bytes.insert(Bytes.end(), Chunk, Chunk + Got);
  }
}

// The format and its arguments: FORMAT and the ARGs, or with --format-file the file's bytes and
// every positional as an ARG.
struct FormatRequest {
  std::string Format;
  std::vector<std::string> Arguments;
};

// Without a format file, FORMAT is required and used as given. With one, the command line's first
// positional has still landed in Format, so it is put back in front of the others: positionals 7
// and 8 give the arguments 7, 8 in that order.
FormatRequest RequestOf(const std::optional<std::string> &Format,
                        const std::optional<std::string> &FormatFile,
                        const std::vector<std::string> &Arguments) {
  FormatRequest Request;
  if (!FormatFile) {
    if (!Format) {
      Fail("a FORMAT is required (or --format-file FILE)");
    }
    Request.Format = *Format;
    Request.Arguments = Arguments;
    return Request;
  }
  const bool Standard = *FormatFile == "-";
  const std::string Name = Standard ? "standard input" : *FormatFile;
  const std::vector<std::uint8_t> Bytes =
      Standard ? ReadStandardInput(kFormatFileLimit) : ReadInputFile(*FormatFile, kFormatFileLimit);
  // The engine reads the format up to its first zero byte; what follows would be lost unseen.
  const auto Zero = std::find(Bytes.begin(), Bytes.end(), 0);
  // Refusing the zero byte here keeps the scan, which sees the whole string, and the engine, which
  // gets c_str(), working on the same text.
  if (Zero != Bytes.end()) {
    FailAt(Name, static_cast<std::size_t>(Zero - Bytes.begin()),
           "a zero byte, which would end the format there");
  }
  Request.Format.assign(Bytes.begin(), Bytes.end());
  if (Format) {
    Request.Arguments.push_back(*Format);
  }
  Request.Arguments.insert(Request.Arguments.end(), Arguments.begin(), Arguments.end());
  return Request;
}

} // namespace

// The size is settled first, then the arguments are checked, and only then is the buffer made and
// filled. The output buffer has exactly the size asked for, so --size shows how the engine behaves
// with a buffer of that length.
int RunFormat(const FormatOptions &Options) {
  const auto Size = ParseNumber(Options.Size);
  const std::string Range = "1 to " + std::to_string(kMaxFormatBufferSize);
  if (!Size) {
    Fail("--size \"" + EchoText(Options.Size) + "\": not a whole number; expected a number of " +
         "bytes from " + Range + ", decimal or 0x-hexadecimal");
  }
  // A leading minus sign is refused by its text, whatever number the parser made of it. The upper
  // bound also keeps the buffer allocation below within reason.
  if (*Size < 1 || *Size > kMaxFormatBufferSize || Options.Size[0] == '-') {
    Fail("--size " + Options.Size + ": out of range; expected a number of bytes from " + Range);
  }
  const FormatRequest Request = RequestOf(Options.Format, Options.FormatFile, Options.Arguments);
  const FormatArguments Arguments = CheckedArguments(Request.Format, Request.Arguments);
  const std::vector<std::string> Notes = LiteralDirectiveNotes(Request.Format);
  const std::vector<std::uint64_t> Slots = Arguments.Slots();
  std::vector<CHAR8> Buffer(static_cast<std::size_t>(*Size), 0);
  const UINTN Count =
      FormatAsciiText(Buffer.data(), Buffer.size(), Request.Format.c_str(), CursorOver(Slots));
  // The length comes from the engine's count, not from a search for a terminator, so a zero byte
  // among the counted characters would be kept.
  const std::string Text(Buffer.data(), Count);
  if (Options.Json) {
    PrintJson({{"text", Latin1ToUtf8(Text)}, {"count", Count}, {"notes", Notes}});
  } else {
    // The bytes go out unchanged and with no newline added; only the JSON form converts them to
    // UTF-8.
    std::cout.write(Text.data(), static_cast<std::streamsize>(Text.size()));
    std::cout.flush();
  }
  return kExitSuccess;
}

int RunLog(const LogOptions &Options) {
  const auto Level = ParseNumber(Options.Level);
  // The upper bound makes the later cast to UINT32 lossless: 0xFFFFFFFF passes, 0x100000000 is
  // refused.
  if (!Level || *Level > 0xFFFFFFFFu) {
    Fail("--level " + EchoText(Options.Level) +
         ": expected a 32-bit number, decimal or 0x-hexadecimal");
  }
  const FormatRequest Request = RequestOf(Options.Format, Options.FormatFile, Options.Arguments);
  const FormatArguments Arguments = CheckedArguments(Request.Format, Request.Arguments);
  const std::vector<std::string> Notes = LiteralDirectiveNotes(Request.Format);
  const std::vector<std::uint64_t> Slots = Arguments.Slots();

  sim::CmosRtc Chip;
  std::optional<sim::CmosImageFile> CmosFile;
  if (Options.Cmos) {
    OpenCmosFile(CmosFile, *Options.Cmos);
    CmosFile->LoadInto(Chip);
  }
  // The clock is set after the CMOS file is loaded, so it has the last word on the time. Before is
  // taken after both, and the trace cleared, so that this preparation is not reported as the
  // message's doing.
  Chip.SetClock(ClockOption(Options.Time));
  const auto Before = Chip.Contents();
  Chip.ClearTrace();

  MessageLog Log;
  {
    // The chip is on the bus only for this block; the trace and contents are read once the bus
    // object is gone.
    sim::ScopedPortBus Bus(Chip);
    LogDebugMessageArgs(static_cast<UINT32>(*Level), Request.Format.c_str(), CursorOver(Slots));
  }
  const std::vector<sim::PortAccess> Trace = Chip.Trace();
  const auto After = Chip.Contents();

  // The last message logged is the one reported; if none was logged, the text is empty and the
  // kind comes out as "none".
  const std::string Formatted = Log.Messages.empty() ? "" : Log.Messages.back().second;
  const CHAR8 *Text = Formatted.c_str();
  const UINTN Length = Formatted.size();
  // The general marker test comes first, and the PEI-core test only divides the texts that passed
  // it into "core" and "entry".
  const char *Kind = !ContainsEntryMarker(Text, Length)         ? "none"
                     : ContainsPeiCoreEntryMarker(Text, Length) ? "core"
                                                                : "entry";
  // Saving comes before any report, so a failed save is not preceded by output that looks like
  // success.
  if (CmosFile) {
    try {
      CmosFile->Save(Chip, Before); // only the bytes the message changed
    } catch (const std::exception &Error) {
      Fail(Error.what());
    }
  }

  if (Options.Json) {
    nlohmann::ordered_json Json = {
        {"text", Latin1ToUtf8(Formatted)}, {"count", Length}, {"level", *Level}, {"kind", Kind},
        {"port_accesses", Trace.size()},   {"notes", Notes}};
    if (Options.Trace) {
      Json["ports"] = PortTraceJson(Trace);
    }
    Json["changed"] = CmosChangesJson(Before, After);
    PrintJson(Json);
    return kExitSuccess;
  }
  std::cout << "text: " << QuotedText(Formatted) << " (" << Length << " characters)\n";
  // The first letter is enough to choose the explanation, as "none", "core" and "entry" all begin
  // differently; a new kind must keep that true.
  std::cout << "kind: " << Kind
            << (Kind[0] == 'n'   ? " (no entry marker: no port access)"
                : Kind[0] == 'c' ? " (PEI-core entry: history rotated, then the record written)"
                                 : " (module entry: the current record written)")
            << "\n";
  // As boot does, the accesses themselves only with --trace.
  std::cout << "ports: " << Trace.size() << " accesses"
            << (Options.Trace   ? "\n" + PortTraceText(Trace, "  ")
                : Trace.empty() ? "\n"
                                : " (--trace lists them)\n");
  std::cout << CmosChangesText(Before, After);
  return kExitSuccess;
}

} // namespace quorvel::tool
