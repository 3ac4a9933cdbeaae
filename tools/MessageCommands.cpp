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

#include <iostream>

namespace quorvel::tool {

namespace {

// Parses and checks the arguments against the format; nothing is formatted when they do not fit.
FormatArguments CheckedArguments(const std::string &Format,
                                 const std::vector<std::string> &Arguments) {
  FormatArguments Parsed = FormatArguments::Parse(Arguments);
  CheckArguments(ScanDirectives(Format), Parsed);
  return Parsed;
}

ArgumentCursor CursorOver(const std::vector<std::uint64_t> &Slots) {
  return ArgumentCursor{Slots.data(), Slots.data() + Slots.size()};
}

// Keeps the last message the channel formatted.
class LastMessage : public host::MessageSink {
public:
  LastMessage() : Previous(host::InstallMessageSink(this)) {}
  ~LastMessage() override { host::InstallMessageSink(Previous); }
  LastMessage(const LastMessage &) = delete;
  LastMessage &operator=(const LastMessage &) = delete;

  void OnMessage(std::uint32_t, const char *, const char *Formatted,
                 std::uint64_t Length) override {
    Text.assign(Formatted, Length);
    Seen = true;
  }

  std::string Text;
  bool Seen = false;

private:
  host::MessageSink *Previous;
};

} // namespace

namespace {

// Locked until the message is recorded and saved, so runs on one file follow each other.
void OpenCmosFile(std::optional<sim::CmosImageFile> &File, const std::string &Path) {
  CheckCmosFileIfPresent(Path);
  try {
    File.emplace(Path);
  } catch (const std::runtime_error &Error) {
    Fail(Error.what());
  }
}

} // namespace

int RunFormat(const FormatOptions &Options) {
  if (Options.Size < 1 || Options.Size > kMaxFormatBufferSize) {
    Fail("--size " + std::to_string(Options.Size) + ": expected 1 to " +
         std::to_string(kMaxFormatBufferSize));
  }
  const FormatArguments Arguments = CheckedArguments(Options.Format, Options.Arguments);
  const std::vector<std::uint64_t> Slots = Arguments.Slots();
  std::vector<CHAR8> Buffer(Options.Size, 0);
  const UINTN Count =
      FormatAsciiText(Buffer.data(), Buffer.size(), Options.Format.c_str(), CursorOver(Slots));
  const std::string Text(Buffer.data(), Count);
  if (Options.Json) {
    PrintJson({{"text", Latin1ToUtf8(Text)}, {"count", Count}});
  } else {
    std::cout.write(Text.data(), static_cast<std::streamsize>(Text.size()));
    std::cout.flush();
  }
  return kExitSuccess;
}

int RunLog(const LogOptions &Options) {
  const auto Level = ParseNumber(Options.Level);
  if (!Level || *Level > 0xFFFFFFFFu) {
    Fail("--level " + Options.Level + ": expected a 32-bit number, decimal or 0x-hexadecimal");
  }
  const FormatArguments Arguments = CheckedArguments(Options.Format, Options.Arguments);
  const std::vector<std::uint64_t> Slots = Arguments.Slots();

  sim::CmosRtc Chip;
  std::optional<sim::CmosImageFile> CmosFile;
  if (Options.Cmos) {
    OpenCmosFile(CmosFile, *Options.Cmos);
    CmosFile->LoadInto(Chip);
  }
  Chip.SetClock(ClockOption(Options.Time));
  const auto Before = Chip.Contents();
  Chip.ClearTrace();

  LastMessage Message;
  {
    sim::ScopedPortBus Bus(Chip);
    LogDebugMessageArgs(static_cast<UINT32>(*Level), Options.Format.c_str(), CursorOver(Slots));
  }
  const std::vector<sim::PortAccess> Trace = Chip.Trace();
  const auto After = Chip.Contents();

  const CHAR8 *Text = Message.Text.c_str();
  const UINTN Length = Message.Text.size();
  const char *Kind = !ContainsEntryMarker(Text, Length)         ? "none"
                     : ContainsPeiCoreEntryMarker(Text, Length) ? "core"
                                                                : "entry";
  if (CmosFile) {
    try {
      CmosFile->Save(Chip, Before); // only the bytes the message changed
    } catch (const std::exception &Error) {
      Fail(Error.what());
    }
  }

  if (Options.Json) {
    nlohmann::ordered_json Changed = nlohmann::ordered_json::array();
    for (std::size_t Index = 0; Index < Before.size(); ++Index) {
      if (Before[Index] != After[Index]) {
        Changed.push_back({{"index", Index}, {"old", Before[Index]}, {"new", After[Index]}});
      }
    }
    PrintJson({{"text", Latin1ToUtf8(Message.Text)},
               {"count", Length},
               {"level", *Level},
               {"kind", Kind},
               {"ports", PortTraceJson(Trace)},
               {"changed", Changed}});
    return kExitSuccess;
  }
  std::cout << "text: " << QuotedText(Message.Text) << " (" << Length << " characters)\n";
  std::cout << "kind: " << Kind
            << (Kind[0] == 'n'   ? " (no entry marker: no port access)"
                : Kind[0] == 'c' ? " (PEI-core entry: history rotated, then the record written)"
                                 : " (module entry: the current record written)")
            << "\n";
  std::cout << "ports: " << Trace.size() << " accesses\n" << PortTraceText(Trace, "  ");
  std::string Changes;
  std::size_t ChangeCount = 0;
  for (std::size_t Index = 0; Index < Before.size(); ++Index) {
    if (Before[Index] != After[Index]) {
      ++ChangeCount;
      Changes += "  0x" + Hex(Index, 2) + ": 0x" + Hex(Before[Index], 2) + " -> 0x" +
                 Hex(After[Index], 2) + "\n";
    }
  }
  std::cout << "changed: " << ChangeCount << " CMOS bytes\n" << Changes;
  return kExitSuccess;
}

} // namespace quorvel::tool
