// The format engine against the host's snprintf on a fixed corpus of firmware-style messages,
// each formatted into a 255-byte buffer. The snprintf side uses an equivalent format that
// produces the same text (checked before timing); the ratio engine/snprintf is printed at the
// end, for the whole corpus and for each message.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "print/FormatText.h"

namespace {

constexpr size_t BufferSize = 255;

const EFI_GUID ModuleGuid = {
    0x609F29FE, 0x8FA7, 0x4C77, {0xA6, 0xF8, 0x18, 0x6F, 0x7E, 0x74, 0xE8, 0x03}};
const EFI_TIME BootTime = {2026, 3, 5, 14, 7, 59, 0, 0, 0, 0, 0};
const unsigned char DumpBytes[16] = {0x4D, 0x5A, 0x90, 0x00, 0x03, 0x00, 0x00, 0x00,
                                     0x04, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
constexpr UINT64 ImageBase = 0xFFE4A000;
constexpr UINT32 DumpOffset = 0x00FF1C40;

size_t EngineModuleEntry(char *Buffer) {
  return FormatAsciiTextArgs(Buffer, BufferSize, "QuorvelPei.ENTRY(%g) ImageBase=%016p\n",
                             &ModuleGuid, ImageBase);
}
size_t HostModuleEntry(char *Buffer) {
  const EFI_GUID &G = ModuleGuid;
  return static_cast<size_t>(snprintf(
      Buffer, BufferSize,
      "QuorvelPei.ENTRY(%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X) ImageBase=%016lX\r\n",
      G.Data1, G.Data2, G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4],
      G.Data4[5], G.Data4[6], G.Data4[7], static_cast<unsigned long>(ImageBase)));
}

size_t EngineStatus(char *Buffer) {
  return FormatAsciiTextArgs(Buffer, BufferSize,
                             "[QuorvelPei] FfsFindFileByName on volume %d fails: %r\n", 2,
                             EFI_NOT_FOUND);
}
size_t HostStatus(char *Buffer) {
  return static_cast<size_t>(snprintf(Buffer, BufferSize,
                                      "[QuorvelPei] FfsFindFileByName on volume %d fails: %s\r\n",
                                      2, "Not Found"));
}

size_t EngineHexDump(char *Buffer) {
  const unsigned char *B = DumpBytes;
  return FormatAsciiTextArgs(
      Buffer, BufferSize,
      "%08X: %02X %02X %02X %02X %02X %02X %02X %02X-%02X %02X %02X %02X %02X %02X %02X %02X\n",
      DumpOffset, B[0], B[1], B[2], B[3], B[4], B[5], B[6], B[7], B[8], B[9], B[10], B[11], B[12],
      B[13], B[14], B[15]);
}
size_t HostHexDump(char *Buffer) {
  const unsigned char *B = DumpBytes;
  return static_cast<size_t>(snprintf(
      Buffer, BufferSize,
      "%08X: %02X %02X %02X %02X %02X %02X %02X %02X-%02X %02X %02X %02X %02X %02X %02X %02X\r\n",
      DumpOffset, B[0], B[1], B[2], B[3], B[4], B[5], B[6], B[7], B[8], B[9], B[10], B[11], B[12],
      B[13], B[14], B[15]));
}

size_t EngineTextAndNumber(char *Buffer) {
  return FormatAsciiTextArgs(Buffer, BufferSize,
                             "[QuorvelPei] Copied %d bytes of the %a record into the HOB\n", 120,
                             "firmware identification");
}
size_t HostTextAndNumber(char *Buffer) {
  return static_cast<size_t>(
      snprintf(Buffer, BufferSize, "[QuorvelPei] Copied %d bytes of the %s record into the HOB\r\n",
               120, "firmware identification"));
}

size_t EngineTime(char *Buffer) {
  return FormatAsciiTextArgs(Buffer, BufferSize, "[QuorvelPei] Entry recorded at %t\n", &BootTime);
}
size_t HostTime(char *Buffer) {
  const EFI_TIME &T = BootTime;
  return static_cast<size_t>(
      snprintf(Buffer, BufferSize, "[QuorvelPei] Entry recorded at %02d/%02d/%04d  %02d:%02d\r\n",
               T.Month, T.Day, T.Year, T.Hour, T.Minute));
}

size_t EngineTableRow(char *Buffer) {
  return FormatAsciiTextArgs(Buffer, BufferSize, "| %-20a | %8d | %08X | %-6a |\n", "PcdRecordFile",
                             4096, 0xD45F6C15u, "FFS");
}
size_t HostTableRow(char *Buffer) {
  return static_cast<size_t>(snprintf(Buffer, BufferSize, "| %-20s | %8d | %08X | %-6s |\r\n",
                                      "PcdRecordFile", 4096, 0xD45F6C15u, "FFS"));
}

struct Message {
  const char *Name;
  size_t (*Engine)(char *);
  size_t (*Host)(char *);
};

const Message Corpus[] = {
    {"ModuleEntryGuid", EngineModuleEntry, HostModuleEntry},
    {"StatusText", EngineStatus, HostStatus},
    {"HexDump", EngineHexDump, HostHexDump},
    {"TextAndNumber", EngineTextAndNumber, HostTextAndNumber},
    {"Time", EngineTime, HostTime},
    {"TableRow", EngineTableRow, HostTableRow},
};

// Both sides must produce the same text, or the timing compares different work.
bool CorpusAgrees() {
  bool Agrees = true;
  for (const Message &M : Corpus) {
    char Engine[BufferSize];
    char Host[BufferSize];
    const size_t EngineLength = M.Engine(Engine);
    const size_t HostLength = M.Host(Host);
    if (EngineLength != HostLength || std::memcmp(Engine, Host, EngineLength + 1) != 0) {
      std::fprintf(stderr, "%s differs:\n  engine \"%s\"\n  host   \"%s\"\n", M.Name, Engine, Host);
      Agrees = false;
    }
  }
  return Agrees;
}

void RunCorpus(benchmark::State &State, bool Engine) {
  char Buffer[BufferSize + 1];
  size_t Bytes = 0;
  for (auto _ : State) {
    for (const Message &M : Corpus) {
      Bytes += (Engine ? M.Engine : M.Host)(Buffer);
      benchmark::DoNotOptimize(Buffer);
      benchmark::ClobberMemory();
    }
  }
  State.SetBytesProcessed(static_cast<int64_t>(Bytes));
}

void RunMessage(benchmark::State &State, size_t (*Format)(char *)) {
  char Buffer[BufferSize + 1];
  for (auto _ : State) {
    benchmark::DoNotOptimize(Format(Buffer));
    benchmark::ClobberMemory();
  }
}

// Prints as the console does, and keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  // With repetitions, the median of each benchmark is taken; otherwise its single run.
  void ReportRuns(const std::vector<Run> &Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run &R : Runs) {
      if (R.error_occurred) {
        continue;
      }
      const std::string &Name = R.run_name.function_name;
      if (R.run_type == Run::RT_Aggregate && R.aggregate_name == "median") {
        Medians_[Name] = R.GetAdjustedCPUTime();
      } else if (R.run_type == Run::RT_Iteration) {
        Singles_[Name] = R.GetAdjustedCPUTime();
      }
    }
  }

  void PrintRatios() const {
    std::printf("\nengine/snprintf time ratio (target: at most 0.50)\n");
    PrintRatio("Corpus", "Engine/Corpus", "Snprintf/Corpus");
    for (const Message &M : Corpus) {
      PrintRatio(M.Name, std::string("Engine/") + M.Name, std::string("Snprintf/") + M.Name);
    }
  }

private:
  double Time(const std::string &Name) const {
    const auto Median = Medians_.find(Name);
    if (Median != Medians_.end()) {
      return Median->second;
    }
    const auto Single = Singles_.find(Name);
    return Single == Singles_.end() ? 0 : Single->second;
  }
  void PrintRatio(const char *Label, const std::string &Engine, const std::string &Host) const {
    const double E = Time(Engine);
    const double H = Time(Host);
    if (E > 0 && H > 0) {
      std::printf("  %-16s %.3f\n", Label, E / H);
    }
  }

  std::map<std::string, double> Medians_;
  std::map<std::string, double> Singles_;
};

} // namespace

int main(int argc, char **argv) {
  if (!CorpusAgrees()) {
    return 1;
  }
  benchmark::RegisterBenchmark("Engine/Corpus", RunCorpus, true);
  benchmark::RegisterBenchmark("Snprintf/Corpus", RunCorpus, false);
  for (const Message &M : Corpus) {
    benchmark::RegisterBenchmark((std::string("Engine/") + M.Name).c_str(), RunMessage, M.Engine);
    benchmark::RegisterBenchmark((std::string("Snprintf/") + M.Name).c_str(), RunMessage, M.Host);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  Reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
