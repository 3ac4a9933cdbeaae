// The format engine beside its peers on one corpus of firmware-style messages, in one run: the
// host's snprintf, stb_sprintf and {fmt} format_to_n, each formatting into a 255-byte buffer. The
// peers use equivalent formats that produce the same text (checked before timing; CR LF written
// out, GUID and time fields spelt as their numbers). The engine/peer time ratios are printed at
// the end, for the whole corpus and per message, with the targets beside them. A second part
// times the debug channel on a 254-character message without a marker against the engine alone,
// and the marker scan on its own.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stb/stb_sprintf.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backend/host/HostPlatform.h"
#include "base/DebugChannel.h"
#include "print/FormatText.h"
#include "progress/EntryMarker.h"
#include "progress/RecordDecision.h"

namespace {

// This is the whole capacity each formatter is given. For snprintf it includes the terminator, so
// 254 characters fit, which is exactly the length of LongMessage.
constexpr size_t BufferSize = 255;

const EFI_GUID ModuleGuid = {
    0x609F29FE, 0x8FA7, 0x4C77, {0xA6, 0xF8, 0x18, 0x6F, 0x7E, 0x74, 0xE8, 0x03}};
const EFI_TIME BootTime = {2026, 3, 5, 14, 7, 59, 0, 0, 0, 0, 0};
const unsigned char DumpBytes[16] = {0x4D, 0x5A, 0x90, 0x00, 0x03, 0x00, 0x00, 0x00,
                                     0x04, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
constexpr UINT64 ImageBase = 0xFFE4A000;
constexpr UINT32 DumpOffset = 0x00FF1C40;

// {fmt} writes no terminator and reports the full size; the others do both as C's snprintf does.
template <typename... T> size_t FmtFormat(char *Buffer, fmt::format_string<T...> Format, T &&...A) {
  // One byte is held back for the terminator: at most 254 characters are written, so the zero
  // stored through Result.out lands at index 254 at the latest.
  const auto Result = fmt::format_to_n(Buffer, BufferSize - 1, Format, static_cast<T &&>(A)...);
  *Result.out = 0;
  // The length comes from the write position and not from Result.size, which counts the characters
  // a cut text would have needed.
  return static_cast<size_t>(Result.out - Buffer);
}

// The entry line with a GUID and a 64-bit pointer.
size_t EngineModuleEntry(char *Buffer) {
  // A single %g takes the GUID by address and spells all of it, where the peers need eleven
  // separate numbers.
  return FormatAsciiTextArgs(Buffer, BufferSize, "QuorvelPei.ENTRY(%g) ImageBase=%016p\n",
                             &ModuleGuid, ImageBase);
}
#define MODULE_ENTRY_C                                                                             \
  "QuorvelPei.ENTRY(%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X) ImageBase=%016lX\r\n"
// The GUID's fields are spread into eleven arguments in the order the text shows them, followed by
// the image base. The cast matches the l in %016lX. Being a macro, the list can be dropped into
// three different variadic calls.
#define MODULE_ENTRY_ARGS                                                                          \
  ModuleGuid.Data1, ModuleGuid.Data2, ModuleGuid.Data3, ModuleGuid.Data4[0], ModuleGuid.Data4[1],  \
      ModuleGuid.Data4[2], ModuleGuid.Data4[3], ModuleGuid.Data4[4], ModuleGuid.Data4[5],          \
      ModuleGuid.Data4[6], ModuleGuid.Data4[7], static_cast<unsigned long>(ImageBase)
size_t SnprintfModuleEntry(char *Buffer) {
  return static_cast<size_t>(snprintf(Buffer, BufferSize, MODULE_ENTRY_C, MODULE_ENTRY_ARGS));
}
size_t StbModuleEntry(char *Buffer) {
  return static_cast<size_t>(stbsp_snprintf(Buffer, BufferSize, MODULE_ENTRY_C, MODULE_ENTRY_ARGS));
}
size_t FmtModuleEntry(char *Buffer) {
  return FmtFormat(
      Buffer,
      "QuorvelPei.ENTRY({:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}"
      "{:02X}) ImageBase={:016X}\r\n",
      MODULE_ENTRY_ARGS);
}

// A failure line with a status text.
size_t EngineStatus(char *Buffer) {
  // %r turns a status into its text, so EFI_NOT_FOUND becomes Not Found. The peers are handed that
  // text ready-made, so the cost of finding it falls on the engine only.
  return FormatAsciiTextArgs(Buffer, BufferSize,
                             "[QuorvelPei] FfsFindFileByName on volume %d fails: %r\n", 2,
                             EFI_NOT_FOUND);
}
#define STATUS_C "[QuorvelPei] FfsFindFileByName on volume %d fails: %s\r\n"
size_t SnprintfStatus(char *Buffer) {
  return static_cast<size_t>(snprintf(Buffer, BufferSize, STATUS_C, 2, "Not Found"));
}
size_t StbStatus(char *Buffer) {
  return static_cast<size_t>(stbsp_snprintf(Buffer, BufferSize, STATUS_C, 2, "Not Found"));
}
size_t FmtStatus(char *Buffer) {
  return FmtFormat(Buffer, "[QuorvelPei] FfsFindFileByName on volume {} fails: {}\r\n", 2,
                   "Not Found");
}

// A 16-byte hex dump line.
size_t EngineHexDump(char *Buffer) {
  const unsigned char *B = DumpBytes;
  return FormatAsciiTextArgs(
      Buffer, BufferSize,
      "%08X: %02X %02X %02X %02X %02X %02X %02X %02X-%02X %02X %02X %02X %02X %02X %02X %02X\n",
      DumpOffset, B[0], B[1], B[2], B[3], B[4], B[5], B[6], B[7], B[8], B[9], B[10], B[11], B[12],
      B[13], B[14], B[15]);
}
#define HEX_DUMP_C                                                                                 \
  "%08X: %02X %02X %02X %02X %02X %02X %02X %02X-%02X %02X %02X %02X %02X %02X %02X %02X\r\n"
#define HEX_DUMP_ARGS                                                                              \
  DumpOffset, DumpBytes[0], DumpBytes[1], DumpBytes[2], DumpBytes[3], DumpBytes[4], DumpBytes[5],  \
      DumpBytes[6], DumpBytes[7], DumpBytes[8], DumpBytes[9], DumpBytes[10], DumpBytes[11],        \
      DumpBytes[12], DumpBytes[13], DumpBytes[14], DumpBytes[15]
size_t SnprintfHexDump(char *Buffer) {
  return static_cast<size_t>(snprintf(Buffer, BufferSize, HEX_DUMP_C, HEX_DUMP_ARGS));
}
size_t StbHexDump(char *Buffer) {
  return static_cast<size_t>(stbsp_snprintf(Buffer, BufferSize, HEX_DUMP_C, HEX_DUMP_ARGS));
}
size_t FmtHexDump(char *Buffer) {
  return FmtFormat(Buffer,
                   "{:08X}: {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X}-{:02X} {:02X} "
                   "{:02X} {:02X} {:02X} {:02X} {:02X} {:02X}\r\n",
                   HEX_DUMP_ARGS);
}

// A line with a number and an 8-bit text.
size_t EngineTextAndNumber(char *Buffer) {
  return FormatAsciiTextArgs(Buffer, BufferSize,
                             "[QuorvelPei] Copied %d bytes of the %a record into the HOB\n", 120,
                             "firmware identification");
}
#define TEXT_AND_NUMBER_C "[QuorvelPei] Copied %d bytes of the %s record into the HOB\r\n"
size_t SnprintfTextAndNumber(char *Buffer) {
  return static_cast<size_t>(
      snprintf(Buffer, BufferSize, TEXT_AND_NUMBER_C, 120, "firmware identification"));
}
size_t StbTextAndNumber(char *Buffer) {
  return static_cast<size_t>(
      stbsp_snprintf(Buffer, BufferSize, TEXT_AND_NUMBER_C, 120, "firmware identification"));
}
size_t FmtTextAndNumber(char *Buffer) {
  return FmtFormat(Buffer, "[QuorvelPei] Copied {} bytes of the {} record into the HOB\r\n", 120,
                   "firmware identification");
}

// A line with a time.
size_t EngineTime(char *Buffer) {
  return FormatAsciiTextArgs(Buffer, BufferSize, "[QuorvelPei] Entry recorded at %t\n", &BootTime);
}
// The two spaces between date and time are part of what %t produces; with one space CorpusAgrees
// would fail and nothing would be timed. BootTime gives 03/05/2026  14:07, without the seconds.
#define TIME_C "[QuorvelPei] Entry recorded at %02d/%02d/%04d  %02d:%02d\r\n"
#define TIME_ARGS BootTime.Month, BootTime.Day, BootTime.Year, BootTime.Hour, BootTime.Minute
size_t SnprintfTime(char *Buffer) {
  return static_cast<size_t>(snprintf(Buffer, BufferSize, TIME_C, TIME_ARGS));
}
size_t StbTime(char *Buffer) {
  return static_cast<size_t>(stbsp_snprintf(Buffer, BufferSize, TIME_C, TIME_ARGS));
}
size_t FmtTime(char *Buffer) {
  return FmtFormat(Buffer, "[QuorvelPei] Entry recorded at {:02d}/{:02d}/{:04d}  {:02d}:{:02d}\r\n",
                   TIME_ARGS);
}

// A padded table row.
size_t EngineTableRow(char *Buffer) {
  // The widths pad on both sides: PcdRecordFile has 13 characters and gets seven spaces after it,
  // 4096 gets four before it, and FFS gets three after it.
  return FormatAsciiTextArgs(Buffer, BufferSize, "| %-20a | %8d | %08X | %-6a |\n", "PcdRecordFile",
                             4096, 0xD45F6C15u, "FFS");
}
#define TABLE_ROW_C "| %-20s | %8d | %08X | %-6s |\r\n"
#define TABLE_ROW_ARGS "PcdRecordFile", 4096, 0xD45F6C15u, "FFS"
size_t SnprintfTableRow(char *Buffer) {
  return static_cast<size_t>(snprintf(Buffer, BufferSize, TABLE_ROW_C, TABLE_ROW_ARGS));
}
size_t StbTableRow(char *Buffer) {
  return static_cast<size_t>(stbsp_snprintf(Buffer, BufferSize, TABLE_ROW_C, TABLE_ROW_ARGS));
}
size_t FmtTableRow(char *Buffer) {
  return FmtFormat(Buffer, "| {:<20} | {:8d} | {:08X} | {:<6} |\r\n", TABLE_ROW_ARGS);
}

using FormatFunction = size_t (*)(char *);

// The values index PeerNames and Message::Functions, so the three must keep one order. Engine is
// first so that loops over the peers alone can start at Snprintf, and PeerCount must stay last
// because it sizes the arrays. PrintRatios also writes its columns out by hand in this order.
enum Peer { Engine, Snprintf, Stb, Fmt, PeerCount };
const char *const PeerNames[PeerCount] = {"Engine", "Snprintf", "Stb", "Fmt"};

struct Message {
  // Joined to a peer's name it gives the key, such as Stb/HexDump, under which times and
  // instruction counts are stored and looked up.
  const char *Name;
  FormatFunction Functions[PeerCount];
};

const Message Corpus[] = {
    {"ModuleEntryGuid", {EngineModuleEntry, SnprintfModuleEntry, StbModuleEntry, FmtModuleEntry}},
    {"StatusText", {EngineStatus, SnprintfStatus, StbStatus, FmtStatus}},
    {"HexDump", {EngineHexDump, SnprintfHexDump, StbHexDump, FmtHexDump}},
    {"TextAndNumber",
     {EngineTextAndNumber, SnprintfTextAndNumber, StbTextAndNumber, FmtTextAndNumber}},
    {"Time", {EngineTime, SnprintfTime, StbTime, FmtTime}},
    {"TableRow", {EngineTableRow, SnprintfTableRow, StbTableRow, FmtTableRow}},
};

// The corpus messages without a marker through the channel: none can record, so the channel
// decides from the format and formats nothing (no observer is installed here).
void ChannelStatus() {
  LogDebugMessage(0x40, "[QuorvelPei] FfsFindFileByName on volume %d fails: %r\n", 2,
                  EFI_NOT_FOUND);
}
void ChannelHexDump() {
  const unsigned char *B = DumpBytes;
  // The format is repeated as a literal because only an array reaches the compile-time constructor
  // of DebugFormat; through a pointer the decision would be made at run time. It must stay equal
  // to the one in EngineHexDump, since PrintRatios divides the two times.
  LogDebugMessage(
      0x40,
      "%08X: %02X %02X %02X %02X %02X %02X %02X %02X-%02X %02X %02X %02X %02X %02X %02X %02X\n",
      DumpOffset, B[0], B[1], B[2], B[3], B[4], B[5], B[6], B[7], B[8], B[9], B[10], B[11], B[12],
      B[13], B[14], B[15]);
}
void ChannelTime() {
  LogDebugMessage(0x40, "[QuorvelPei] Entry recorded at %t\n", &BootTime);
}

struct ChannelMessage {
  const char *Name; // the corpus message's
  void (*Send)();
};
// Each name must also exist in Corpus: PrintRatios sets Channel/Time against Engine/Time, and a
// name without a partner would print a ratio of 0.
const ChannelMessage SkippedMessages[] = {
    {"StatusText", ChannelStatus}, {"HexDump", ChannelHexDump}, {"Time", ChannelTime}};

// A 254-character message without a marker: as long as the channel's text can be, with the
// marker's characters ('.', 'E', '(') scattered through it but never in order.
const char LongMessage[] =
    "[QuorvelPei] Volume 2 (FFS3, 0x40000 bytes at 0xFFE40000) holds 17 files. Entries are "
    "checked (ENTRY count 17, ERASE polarity 1). The PCD record file (E-type, 4096 bytes) and the "
    "FID file were found; nothing else is expected in this volume. Entry logged.";
static_assert(sizeof LongMessage - 1 == 254);

// Formats for the run-time decision's cost: literals of 254 and 127 characters, and 16 directives.
std::vector<std::pair<std::string, std::string>> DecisionFormats() {
  std::string Literal;
  while (Literal.size() < 254) {
    Literal += "Entries checked in volume ";
  }
  Literal.resize(254);
  std::string Directives;
  for (int I = 0; I < 16; I++) {
    Directives += "%02X ";
  }
  return {{"Decision/Literal254", Literal},
          {"Decision/Literal127", Literal.substr(0, 127)},
          {"Decision/Directives16", Directives}};
}

// Every peer must produce the engine's text, or the timing compares different work.
bool CorpusAgrees() {
  bool Agrees = true;
  for (const Message &M : Corpus) {
    char Expected[BufferSize];
    const size_t ExpectedLength = M.Functions[Engine](Expected);
    for (int P = Snprintf; P < PeerCount; P++) {
      char Text[BufferSize];
      const size_t Length = M.Functions[P](Text);
      // The lengths are compared first, so memcmp runs only on texts of equal length; the extra
      // byte checks the terminator as well.
      if (Length != ExpectedLength || std::memcmp(Text, Expected, Length + 1) != 0) {
        std::fprintf(stderr, "%s differs:\n  engine   \"%s\"\n  %-8s \"%s\"\n", M.Name, Expected,
                     PeerNames[P], Text);
        Agrees = false;
      }
    }
  }
  return Agrees;
}

// One iteration formats all six messages, so the corpus ratio compares total times and slower
// messages weigh more; it is not the mean of the per-message ratios.
void RunCorpus(benchmark::State &State, int P) {
  char Buffer[BufferSize + 1];
  size_t Bytes = 0;
  for (auto _ : State) {
    for (const Message &M : Corpus) {
      Bytes += M.Functions[P](Buffer);
      // Nothing reads the text, so these two barriers make the compiler treat the buffer as used
      // and its stores as needed.
      benchmark::DoNotOptimize(Buffer);
      benchmark::ClobberMemory();
    }
  }
  State.SetBytesProcessed(static_cast<int64_t>(Bytes));
}

// Every formatter is called through a pointer, so all peers carry the same call cost. The kept
// length and the memory barrier stop the work from being dropped.
void RunMessage(benchmark::State &State, FormatFunction Format) {
  char Buffer[BufferSize + 1];
  for (auto _ : State) {
    benchmark::DoNotOptimize(Format(Buffer));
    benchmark::ClobberMemory();
  }
}

// The channel formats into its own 256-byte text, as the engine alone does here.
void RunChannelMessage(benchmark::State &State, void (*Send)()) {
  for (auto _ : State) {
    Send();
    benchmark::ClobberMemory();
  }
}

void RunChannelLong(benchmark::State &State) {
  // A pointer selects the other DebugFormat constructor, so the message goes to
  // LogDebugMessageArgs and the decision is made anew on each call. That run-time decision is part
  // of what is measured.
  const char *Format = LongMessage;
  for (auto _ : State) {
    benchmark::DoNotOptimize(Format);
    LogDebugMessage(0x40, Format);
    benchmark::ClobberMemory();
  }
}
// With an observer installed, as under the tools: the text is wanted, so the channel formats it
// and scans it for a marker.
class DiscardingSink : public quorvel::host::MessageSink {
public:
  // Does nothing with the text, so the time covers the channel's own formatting and scan plus one
  // virtual call.
  void OnMessage(std::uint32_t, const char *, const char *, std::uint64_t) override {}
};
void RunObservedChannelLong(benchmark::State &State) {
  DiscardingSink Sink;
  quorvel::host::MessageSink *const Previous = quorvel::host::InstallMessageSink(&Sink);
  RunChannelLong(State);
  // The installed sink is one global shared by the whole process. Restoring the previous one keeps
  // later benchmarks unobserved, which matters when runs are interleaved, and leaves no pointer to
  // Sink once it goes out of scope.
  quorvel::host::InstallMessageSink(Previous);
}
// The text has no directives, so this is the engine's plain copying speed, and it is the divisor
// for both the observed and the unobserved channel.
void RunEngineLong(benchmark::State &State) {
  char Buffer[BufferSize + 1];
  const char *Format = LongMessage;
  for (auto _ : State) {
    benchmark::DoNotOptimize(Format);
    benchmark::DoNotOptimize(FormatAsciiTextArgs(Buffer, BufferSize, Format));
    benchmark::ClobberMemory();
  }
}
void RunMarkerScanLong(benchmark::State &State) {
  const char *Text = LongMessage;
  for (auto _ : State) {
    benchmark::DoNotOptimize(Text);
    benchmark::DoNotOptimize(ContainsEntryMarker(Text, sizeof LongMessage - 1));
  }
}

// Instructions per call, counted by callgrind: the program runs itself under valgrind with
// --count-instructions, which calls each function CountedCalls times between two client requests
// and dumps the count under its name; the dumps are read back here.
constexpr int CountedCalls = 100;

// Runs under callgrind and writes one dump per name. A total of 42000 over the 100 calls is later
// divided back to 420 per call in InstructionCounts; the loop's own few instructions are included.
template <typename F> void CountInstructions(const std::string &Name, F Call) {
  Call(); // the first call's misses are not counted
  // Collection is off at the start (--collect-atstart=no), so this toggle turns it on and the one
  // after the loop turns it off. An unpaired toggle would swap the two for every later name.
  CALLGRIND_TOGGLE_COLLECT;
  for (int I = 0; I < CountedCalls; I++) {
    Call();
  }
  CALLGRIND_TOGGLE_COLLECT;
  // Callgrind resets its counters when it dumps, so the next name starts from zero. The name ends
  // up in the dump's trigger line, where InstructionCounts finds it.
  CALLGRIND_DUMP_STATS_AT(Name.c_str());
}

void CountEverything() {
  char Buffer[BufferSize + 1];
  for (const Message &M : Corpus) {
    for (int P = 0; P < PeerCount; P++) {
      CountInstructions(std::string(PeerNames[P]) + "/" + M.Name,
                        [&] { benchmark::DoNotOptimize(M.Functions[P](Buffer)); });
    }
  }
  for (const ChannelMessage &C : SkippedMessages) {
    CountInstructions(std::string("Channel/") + C.Name, C.Send);
  }
  const char *Format = LongMessage;
  CountInstructions("Channel/LongMessage", [&] { LogDebugMessage(0x40, Format); });
  CountInstructions("Engine/LongMessage", [&] {
    benchmark::DoNotOptimize(FormatAsciiTextArgs(Buffer, BufferSize, Format));
  });
  // The run-time decision alone: its cost a byte from two literal lengths (letters and blanks, no
  // '('), a directive's from sixteen "%02X " fields.
  const ArgumentCursor None{nullptr, nullptr};
  for (const auto &[Name, Text] : DecisionFormats()) {
    const char *Decided = Text.c_str();
    CountInstructions(Name, [&] { benchmark::DoNotOptimize(MessageMayRecord(Decided, None)); });
  }
}

// Name -> instructions per call; empty when valgrind is not there or the run failed.
std::map<std::string, double> InstructionCounts(const char *Self) {
  std::map<std::string, double> Counts;
  // An array and not a pointer to a literal, because mkdtemp replaces the X characters in place.
  char Directory[] = "/tmp/bench_format.XXXXXX";
  if (mkdtemp(Directory) == nullptr) {
    return Counts;
  }
  // Run with an argument vector, not through a shell: the paths are passed as they are.
  const std::string OutOption = std::string("--callgrind-out-file=") + Directory + "/callgrind.out";
  // The link is resolved here in the parent, since /proc/self/exe opened by the child would name
  // the child's own program.
  const std::string Program = std::filesystem::read_symlink(Self).string();
  std::vector<char *> Arguments;
  for (const char *Argument : {"valgrind", "--tool=callgrind", "--collect-atstart=no",
                               OutOption.c_str(), Program.c_str(), "--count-instructions"}) {
    // posix_spawnp takes char * but does not change the strings. Two of the pointers lead into
    // OutOption and Program, which must outlive the spawn.
    Arguments.push_back(const_cast<char *>(Argument));
  }
  Arguments.push_back(nullptr);
  posix_spawn_file_actions_t Quiet;
  posix_spawn_file_actions_init(&Quiet);
  posix_spawn_file_actions_addopen(&Quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&Quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t Child = 0;
  // Stays -1 when the spawn itself fails, so the test for 0 below also covers a missing valgrind.
  int Status = -1;
  if (posix_spawnp(&Child, "valgrind", &Quiet, nullptr, Arguments.data(), environ) == 0) {
    waitpid(Child, &Status, 0);
  }
  posix_spawn_file_actions_destroy(&Quiet);
  // This is the raw wait status: 0 means a normal exit with code 0, while an exit code of 1 would
  // read as 256.
  if (Status == 0) {
    for (const auto &Entry : std::filesystem::directory_iterator(Directory)) {
      std::ifstream File(Entry.path());
      std::string Name;
      double Total = -1;
      for (std::string Line; std::getline(File, Line);) {
        const std::string Trigger = "desc: Trigger: Client Request: ";
        if (Line.rfind(Trigger, 0) == 0) {
          Name = Line.substr(Trigger.size());
        } else if (Line.rfind("summary: ", 0) == 0 || Line.rfind("totals: ", 0) == 0) {
          // Skips the label up to its space and reads the number after it, so "summary: 42000"
          // gives 42000.
          Total = std::strtod(Line.c_str() + Line.find(' ') + 1, nullptr);
        }
      }
      // The dump callgrind writes at exit has another trigger, so it leaves Name empty and is
      // passed over.
      if (!Name.empty() && Total >= 0) {
        Counts[Name] = Total / CountedCalls;
      }
    }
  }
  std::filesystem::remove_all(Directory);
  return Counts;
}

// Prints as the console does, and keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  // With repetitions, the fastest repetition of each benchmark (the least disturbed by whatever
  // else runs on the machine) gives the ratios, the median is shown beside it; otherwise the
  // single run gives both.
  void ReportRuns(const std::vector<Run> &Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run &R : Runs) {
      if (R.error_occurred) {
        continue;
      }
      // function_name is the registered name without the aggregate's suffix, for example
      // Engine/Time for both its min and its median, so the three tables share their keys.
      const std::string &Name = R.run_name.function_name;
      // The min aggregate exists only because main registers it under this very name; the library
      // supplies median by itself.
      if (R.run_type == Run::RT_Aggregate && R.aggregate_name == "min") {
        Fastest_[Name] = R.GetAdjustedCPUTime();
      } else if (R.run_type == Run::RT_Aggregate && R.aggregate_name == "median") {
        Median_[Name] = R.GetAdjustedCPUTime();
      } else if (R.run_type == Run::RT_Iteration) {
        Singles_[Name] = R.GetAdjustedCPUTime();
      }
    }
  }

  void PrintRatios(const std::map<std::string, double> &Instructions) const {
    std::printf("\nengine/peer time ratio, fastest (median) (targets: at most 0.50 of Snprintf, "
                "0.90 of Stb, below 1 of Fmt)\n");
    std::printf("  %-16s %15s %15s %15s\n", "", PeerNames[Snprintf], PeerNames[Stb],
                PeerNames[Fmt]);
    PrintRow("Corpus", "Corpus");
    for (const Message &M : Corpus) {
      PrintRow(M.Name, M.Name);
    }

    std::printf("\ninstructions per message (callgrind)\n");
    if (Instructions.empty()) {
      std::printf("  not counted: valgrind is not installed or did not run\n");
    } else {
      std::printf("  %-16s %9s %9s %9s %9s\n", "", PeerNames[Engine], PeerNames[Snprintf],
                  PeerNames[Stb], PeerNames[Fmt]);
      double Totals[PeerCount] = {};
      for (const Message &M : Corpus) {
        std::printf("  %-16s", M.Name);
        for (int P = 0; P < PeerCount; P++) {
          const double Count = Lookup(Instructions, std::string(PeerNames[P]) + "/" + M.Name);
          Totals[P] += Count;
          std::printf(" %9.0f", Count);
        }
        std::printf("\n");
      }
      std::printf("  %-16s %9.0f %9.0f %9.0f %9.0f\n", "Corpus", Totals[0], Totals[1], Totals[2],
                  Totals[3]);
    }

    std::printf("\na message that cannot record, through the channel against the engine formatting "
                "it (target: at most 0.10)\n");
    for (const ChannelMessage &C : SkippedMessages) {
      const double Channel = Time(std::string("Channel/") + C.Name);
      const double Alone = Time(std::string("Engine/") + C.Name);
      const double ChannelCount = Lookup(Instructions, std::string("Channel/") + C.Name);
      const double AloneCount = Lookup(Instructions, std::string("Engine/") + C.Name);
      std::printf("  %-12s time %6.1f ns / %6.1f ns = %.3f", C.Name, Channel, Alone,
                  Alone > 0 ? Channel / Alone : 0.0);
      if (AloneCount > 0) {
        std::printf(", instructions %5.0f / %5.0f = %.3f", ChannelCount, AloneCount,
                    ChannelCount / AloneCount);
      }
      std::printf("\n");
    }

    std::printf("\nchannel on a 254-character message without a marker, against the engine alone "
                "(target: at most 1.20)\n");
    const double Channel = Time("Channel/LongMessage");
    const double Alone = Time("Engine/LongMessage");
    const double Scan = Time("MarkerScan/LongMessage");
    const double Observed = Time("ObservedChannel/LongMessage");
    if (Observed > 0 && Alone > 0) {
      std::printf("  with an observer (formatted and scanned): %.1f ns: %.3f\n", Observed,
                  Observed / Alone);
    }
    if (Channel > 0 && Alone > 0) {
      std::printf("  without an observer (decided from the format, not formatted): %.1f ns, engine "
                  "alone %.1f ns, marker scan alone %.1f ns: %.3f",
                  Channel, Alone, Scan, Channel / Alone);
      const double ChannelCount = Lookup(Instructions, "Channel/LongMessage");
      const double AloneCount = Lookup(Instructions, "Engine/LongMessage");
      if (AloneCount > 0) {
        std::printf("; instructions %.0f / %.0f", ChannelCount, AloneCount);
      }
      std::printf("\n");
    }
    const double Long = Lookup(Instructions, "Decision/Literal254");
    const double Half = Lookup(Instructions, "Decision/Literal127");
    const double Fields = Lookup(Instructions, "Decision/Directives16");
    if (Long > 0 && Half > 0 && Fields > 0) {
      const double PerByte = (Long - Half) / 127;
      const double Fixed = Long - 254 * PerByte;
      std::printf("\nthe run-time decision alone (MessageMayRecord, instructions): %.0f for a "
                  "254-character literal, %.0f for 127: %.2f a byte and %.0f a call; sixteen "
                  "\"%%02X \" fields %.0f: %.1f a directive beyond its bytes\n",
                  Long, Half, PerByte, Fixed, Fields, (Fields - Fixed - 80 * PerByte) / 16);
    }
  }

private:
  // Answers 0 for an unknown name, which the callers read as not measured, hence their tests for
  // more than 0.
  static double Lookup(const std::map<std::string, double> &Table, const std::string &Name) {
    const auto Found = Table.find(Name);
    return Found == Table.end() ? 0 : Found->second;
  }
  double Time(const std::string &Name) const {
    const double Fastest = Lookup(Fastest_, Name);
    return Fastest > 0 ? Fastest : Lookup(Singles_, Name);
  }
  double MedianTime(const std::string &Name) const {
    const double Median = Lookup(Median_, Name);
    return Median > 0 ? Median : Lookup(Singles_, Name);
  }
  void PrintRow(const char *Label, const std::string &Name) const {
    std::printf("  %-16s", Label);
    const std::string E = std::string(PeerNames[Engine]) + "/" + Name;
    for (int P = Snprintf; P < PeerCount; P++) {
      const std::string H = std::string(PeerNames[P]) + "/" + Name;
      if (Time(E) > 0 && Time(H) > 0 && MedianTime(H) > 0) {
        // Below 1 the engine is the faster one: 60 ns against 150 ns for Snprintf prints 0.400.
        // The figure in brackets divides the medians in the same way.
        std::printf("  %5.3f (%5.3f)", Time(E) / Time(H), MedianTime(E) / MedianTime(H));
      } else {
        std::printf(" %15s", "-");
      }
    }
    std::printf("\n");
  }

  // Keyed by names such as Engine/Corpus. This table and the next stay empty without repetitions,
  // and lookups then fall back to Singles_.
  std::map<std::string, double> Fastest_;
  std::map<std::string, double> Median_;
  std::map<std::string, double> Singles_;
};

// The library calls this with one time per repetition. The empty case is answered apart because
// min_element would return the end, which must not be read.
double Fastest(const std::vector<double> &Times) {
  return Times.empty() ? 0 : *std::min_element(Times.begin(), Times.end());
}

} // namespace

// Run with repetitions and interleaving for the ratios, e.g. --benchmark_repetitions=10
// --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true.
// --count-instructions is the run under callgrind (see InstructionCounts); --no-instructions
// leaves the count out.
int main(int argc, char **argv) {
  if (!CorpusAgrees()) {
    return 1;
  }
  bool Count = true;
  for (int I = 1; I < argc; I++) {
    // Both of the program's own options are dealt with before the library sees the arguments,
    // since it would report them as unrecognized.
    if (std::strcmp(argv[I], "--count-instructions") == 0) {
      CountEverything();
      return 0;
    }
    if (std::strcmp(argv[I], "--no-instructions") == 0) {
      Count = false;
      // Shifts the rest down by one, the closing null included. With argc 3 and I 1, entries 2 and
      // 3 move to 1 and 2, and argc becomes 2.
      std::copy(argv + I + 1, argv + argc + 1, argv + I);
      argc--;
      break;
    }
  }
  // The child is run and awaited before any timing, so the two do not compete for the machine.
  const std::map<std::string, double> Instructions =
      Count ? InstructionCounts("/proc/self/exe") : std::map<std::string, double>{};
  std::vector<benchmark::internal::Benchmark *> All;
  for (int P = 0; P < PeerCount; P++) {
    All.push_back(benchmark::RegisterBenchmark((std::string(PeerNames[P]) + "/Corpus").c_str(),
                                               RunCorpus, P));
  }
  for (const Message &M : Corpus) {
    for (int P = 0; P < PeerCount; P++) {
      All.push_back(benchmark::RegisterBenchmark((std::string(PeerNames[P]) + "/" + M.Name).c_str(),
                                                 RunMessage, M.Functions[P]));
    }
  }
  for (const ChannelMessage &C : SkippedMessages) {
    All.push_back(benchmark::RegisterBenchmark((std::string("Channel/") + C.Name).c_str(),
                                               RunChannelMessage, C.Send));
  }
  All.push_back(benchmark::RegisterBenchmark("Channel/LongMessage", RunChannelLong));
  All.push_back(
      benchmark::RegisterBenchmark("ObservedChannel/LongMessage", RunObservedChannelLong));
  All.push_back(benchmark::RegisterBenchmark("Engine/LongMessage", RunEngineLong));
  All.push_back(benchmark::RegisterBenchmark("MarkerScan/LongMessage", RunMarkerScanLong));
  for (benchmark::internal::Benchmark *B : All) {
    // Adds min to the library's own statistics; without it RatioReporter would have nothing to put
    // into Fastest_.
    B->ComputeStatistics("min", Fastest);
  }
  // Removes the flags the library knows from argc and argv, so whatever remains is a mistake and
  // ends the program before any timing.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  // Must follow the run, because the tables it reads are filled by ReportRuns.
  Reporter.PrintRatios(Instructions);
  benchmark::Shutdown();
  return 0;
}
