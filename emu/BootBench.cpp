// How long a recovery boot takes with QuorvelPei entered as the host build and as the shipped
// image under emulation, and how many instructions the emulated module executes. Run by hand in
// a release build: bench_emulated_boot [--benchmark_filter=...]; not a test.
//
//   RecoveryBoot/*   the whole simulated boot on the sample firmware (announcements included)
//   ModuleOnly/*     the module's part: entry, recovery PPI, notification (Foundation ready)
//   EmulatorSetup    placing the image and opening the emulated CPU, once per boot
//   FileLookup/N     the Foundation's FfsFindFileByName once on each of N empty volumes
//   ManyVolumes/*/N  a recovery boot with N empty volumes before the sample firmware, so both of
//                    the module's searches walk every one of them
//   BoardPhase/*     one PEI phase's messages (emu/testmodule/PhaseMessages.h: the PEI core's
//                    marker, 40 module markers, 280 messages with numbers, statuses and GUIDs,
//                    120 with names as text) through the channel library's variadic C entry:
//                    emulated PhaseProbe.efi with no observer, as on a board (per kind alone and
//                    the whole phase), and the host build of the same C. Counters: emulated
//                    instructions, port accesses, the distinct 64-byte code lines run and the
//                    line fills a board without a code cache makes, per phase and per message;
//                    *_formatted: every text wanted, so each message is formatted
#include "emu/EmulatedRunner.h"
#include "emu/testmodule/PhaseMessages.h"

#include "fv/FvWriter.h"
#include "image/PeImage.h"
#include "recovery/QuorvelPei.h"
#include "sim/BootScenario.h"
#include "sim/SampleFirmware.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

namespace {

using namespace quorvel;

std::vector<std::uint8_t> BuiltFile(const char *Path) {
  auto Read = image::ReadFileBytes(Path);
  if (!Read) {
    throw std::runtime_error(std::string("missing ") + Path);
  }
  return *Read;
}

const std::vector<std::uint8_t> &Shipped() {
  static const std::vector<std::uint8_t> Bytes = BuiltFile(QUORVEL_PEI_EFI);
  return Bytes;
}

// Observed: the emulator shows the messages, so the channel formats every one (as a host run
// with a message sink does); unobserved, the image runs as on a board.
emu::EmulatorOptions Options(bool Observed = true) {
  emu::EmulatorOptions O;
  if (!Observed) {
    return O;
  }
  if (auto Map = image::ReadFileBytes(QUORVEL_PEI_MAP)) {
    emu::ObserveThroughMap(O, std::string(Map->begin(), Map->end()));
  }
  return O;
}

const std::vector<std::uint8_t> &Firmware() {
  static const std::vector<std::uint8_t> Image = sim::MakeSampleFirmware(Shipped()).Image;
  return Image;
}

void RecoveryBoot(benchmark::State &State, bool Emulated, bool Observed = true) {
  sim::HostModuleRunner Host;
  emu::EmulatedModuleRunner Emulator(Shipped(), Options(Observed));
  std::uint64_t Instructions = 0;
  for (auto _ : State) {
    sim::CmosRtc Chip;
    sim::BootOptions Boot;
    Boot.Recovery = true;
    Boot.Clock = sim::RtcDateTime{2024, 3, 15, 12, 30, 0};
    Boot.Firmware = Firmware();
    Boot.Chip = &Chip;
    Boot.Runner = Emulated ? static_cast<sim::ModuleRunner *>(&Emulator) : &Host;
    sim::BootScenario Scenario(Boot);
    benchmark::DoNotOptimize(Scenario.Run());
    if (Emulated) {
      if (Emulator.LastFault()) {
        State.SkipWithError(Emulator.LastFault()->Describe().c_str());
        return;
      }
      Instructions = Emulator.Stats().Instructions;
    }
  }
  State.counters["instructions"] = static_cast<double>(Instructions);
}

void ModuleOnly(benchmark::State &State, bool Emulated) {
  std::uint64_t Instructions = 0;
  for (auto _ : State) {
    State.PauseTiming();
    sim::FoundationOptions Setup;
    Setup.BootMode = BOOT_IN_RECOVERY_MODE;
    auto Foundation = std::make_unique<sim::PeiFoundation>(Setup);
    Foundation->AddImage(Firmware());
    sim::CmosRtc Chip;
    sim::ScopedPortBus Bus(Chip);
    std::unique_ptr<emu::ModuleEmulator> Emulator;
    if (Emulated) {
      Emulator = std::make_unique<emu::ModuleEmulator>(Shipped(), *Foundation, Options());
    }
    State.ResumeTiming();
    if (Emulated) {
      benchmark::DoNotOptimize(Emulator->CallEntry(0));
    } else {
      benchmark::DoNotOptimize(_ModuleEntryPoint(nullptr, Foundation->PeiServices()));
    }
    benchmark::DoNotOptimize(Foundation->InstallRecoveryModePpi());
    State.PauseTiming();
    if (Emulated) {
      if (Emulator->Faulted()) {
        State.SkipWithError(Emulator->LastFault()->Describe().c_str());
        return;
      }
      Instructions = Emulator->Stats().Instructions;
    }
    Emulator.reset();
    Foundation.reset();
    State.ResumeTiming();
  }
  State.counters["instructions"] = static_cast<double>(Instructions);
}

void EmulatorSetup(benchmark::State &State) {
  sim::PeiFoundation Foundation;
  Foundation.AddImage(Firmware());
  for (auto _ : State) {
    emu::ModuleEmulator Emulator(Shipped(), Foundation, Options());
    benchmark::DoNotOptimize(Emulator.Layout());
  }
}

const std::vector<std::uint8_t> &ManyVolumeFirmware(std::size_t Count) {
  static std::map<std::size_t, std::vector<std::uint8_t>> Made;
  std::vector<std::uint8_t> &Image = Made[Count];
  if (Image.empty()) {
    const fv::Bytes Empty = fv::MakeVolume(fv::VolumeSpec{});
    for (std::size_t I = 0; I < Count; I++) {
      Image.insert(Image.end(), Empty.begin(), Empty.end());
    }
    Image.insert(Image.end(), Firmware().begin(), Firmware().end());
  }
  return Image;
}

void ManyVolumes(benchmark::State &State, bool Emulated) {
  const std::vector<std::uint8_t> &Flash =
      ManyVolumeFirmware(static_cast<std::size_t>(State.range(0)));
  sim::HostModuleRunner Host;
  emu::EmulatedModuleRunner Emulator(Shipped(), Options());
  for (auto _ : State) {
    sim::CmosRtc Chip;
    sim::BootOptions Boot;
    Boot.Recovery = true;
    Boot.Clock = sim::RtcDateTime{2024, 3, 15, 12, 30, 0};
    Boot.Firmware = Flash;
    Boot.Chip = &Chip;
    Boot.Runner = Emulated ? static_cast<sim::ModuleRunner *>(&Emulator) : &Host;
    sim::BootScenario Scenario(Boot);
    const sim::BootResult &Result = Scenario.Run();
    if (Emulated && Emulator.LastFault()) {
      State.SkipWithError(Emulator.LastFault()->Describe().c_str());
      return;
    }
    if (Result.Notifications.size() != 1 || EFI_ERROR(Result.Notifications[0].Status)) {
      State.SkipWithError("the recovery notification did not succeed");
      return;
    }
  }
}

// The Foundation's FfsFindFileByName over every one of N empty volumes: the time per volume
// (items) stays the same from 1 to 10,000.
void FileLookup(benchmark::State &State) {
  const std::size_t Count = static_cast<std::size_t>(State.range(0));
  sim::PeiFoundation Foundation;
  const fv::Bytes Empty = fv::MakeVolume(fv::VolumeSpec{});
  for (std::size_t I = 0; I < Count; I++) {
    Foundation.AddVolume(Empty);
  }
  std::vector<EFI_PEI_FV_HANDLE> Handles;
  for (const sim::LoadedVolume &Volume : Foundation.Volumes()) {
    Handles.push_back(reinterpret_cast<EFI_PEI_FV_HANDLE>(Volume.Address));
  }
  const EFI_GUID Name = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  for (auto _ : State) {
    for (EFI_PEI_FV_HANDLE Handle : Handles) {
      EFI_PEI_FILE_HANDLE File = nullptr;
      benchmark::DoNotOptimize(Foundation.FindFileByName(&Name, Handle, &File));
    }
    State.PauseTiming();
    Foundation.ClearCallLog();
    State.ResumeTiming();
  }
  State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations() * Count));
}

const std::vector<std::uint8_t> &PhaseProbe() {
  static const std::vector<std::uint8_t> Bytes = BuiltFile(QUORVEL_PHASE_PROBE_EFI);
  return Bytes;
}

// Messages a phase of these kinds sends.
std::uint64_t PhaseMessages(std::uint32_t Kinds) {
  return ((Kinds & PHASE_MARKERS) != 0 ? 1 + PHASE_MODULES : 0) +
         ((Kinds & PHASE_NUMBERS) != 0 ? 7 * PHASE_MODULES : 0) +
         ((Kinds & PHASE_NAMES) != 0 ? 3 * PHASE_MODULES : 0);
}

// Formatted: the link map's observer answers that every text is wanted, so the channel formats
// each message (what the decision saves); else none is wanted, as on a board.
void BoardPhase(benchmark::State &State, std::uint32_t Kinds, bool Formatted = false) {
  emu::EmulatorOptions Board;
  Board.CountCodeLines = true;
  if (Formatted) {
    if (auto Map = image::ReadFileBytes(QUORVEL_PHASE_PROBE_MAP)) {
      emu::ObserveThroughMap(Board, std::string(Map->begin(), Map->end()));
    }
  }
  emu::EmulatorStats Stats;
  for (auto _ : State) {
    State.PauseTiming();
    sim::PeiFoundation Foundation;
    sim::CmosRtc Chip;
    Chip.SetClock(sim::RtcDateTime{2024, 3, 15, 12, 30, 0});
    sim::ScopedPortBus Bus(Chip);
    emu::ModuleEmulator Emulator(PhaseProbe(), Foundation, Board);
    State.ResumeTiming();
    benchmark::DoNotOptimize(Emulator.CallEntry(Kinds));
    State.PauseTiming();
    if (Emulator.Faulted()) {
      State.SkipWithError(Emulator.LastFault()->Describe().c_str());
      return;
    }
    Stats = Emulator.Stats();
    State.ResumeTiming();
  }
  // The probe's own loop (none: no message sent) is part of each figure.
  const double Messages = static_cast<double>(std::max<std::uint64_t>(PhaseMessages(Kinds), 1));
  State.counters["messages"] = Messages;
  State.counters["instructions"] = static_cast<double>(Stats.Instructions);
  State.counters["port_accesses"] = static_cast<double>(Stats.PortReads + Stats.PortWrites);
  State.counters["code_lines"] = static_cast<double>(Stats.CodeLines);
  State.counters["line_fills"] = static_cast<double>(Stats.CodeLineFills);
  State.counters["instructions_per_message"] = static_cast<double>(Stats.Instructions) / Messages;
  State.counters["line_fills_per_message"] = static_cast<double>(Stats.CodeLineFills) / Messages;
}

// The same C on the host build of the channel library's entries, on the simulated CMOS.
void BoardPhaseHost(benchmark::State &State) {
  for (auto _ : State) {
    State.PauseTiming();
    sim::CmosRtc Chip;
    Chip.SetClock(sim::RtcDateTime{2024, 3, 15, 12, 30, 0});
    sim::ScopedPortBus Bus(Chip);
    State.ResumeTiming();
    LogPhase(PHASE_ALL);
    State.PauseTiming();
    State.counters["port_accesses"] = static_cast<double>(Chip.Trace().size());
    State.ResumeTiming();
  }
  State.counters["messages"] = static_cast<double>(PhaseMessages(PHASE_ALL));
}

BENCHMARK_CAPTURE(RecoveryBoot, host, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RecoveryBoot, emulated, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RecoveryBoot, emulated_as_on_a_board, true, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ModuleOnly, host, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ModuleOnly, emulated, true)->Unit(benchmark::kMicrosecond);
BENCHMARK(EmulatorSetup)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ManyVolumes, host, false)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ManyVolumes, emulated, true)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BoardPhase, phase, PHASE_ALL)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BoardPhase, markers, PHASE_MARKERS)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BoardPhase, numbers, PHASE_NUMBERS)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BoardPhase, names, PHASE_NAMES)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BoardPhase, none, 0u)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BoardPhase, numbers_formatted, PHASE_NUMBERS, true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BoardPhase, names_formatted, PHASE_NAMES, true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BoardPhaseHost)->Unit(benchmark::kMicrosecond);
BENCHMARK(FileLookup)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
