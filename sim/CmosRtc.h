// Simulated MC146818-style CMOS/RTC chip behind I/O ports 0x70..0x73, for host runs of the module.
//
// Ports:
//   0x70  RTC/lower-bank index. Bit 7 of the byte written is the NMI mask and is kept apart; the
//         index is the low 7 bits (0x00..0x7F). Reading 0x70 answers the byte last written.
//   0x71  data of CMOS[lower index].
//   0x72  upper-bank index, taken whole (0x00..0xFF; 0x80..0xFF is the upper bank, a lower value
//         reaches the lower bank). Reading 0x72 answers the byte last written.
//   0x73  data of CMOS[upper index].
//   Any other port is unwired: reads answer 0xFF, writes are dropped.
// Both index registers keep their value until rewritten (power-on value 0).
//
// CMOS is one 256-byte array. Its first 14 bytes are the RTC registers: 0 seconds, 2 minutes,
// 4 hours, 6 day of week (1 = Sunday), 7 day of month, 8 month, 9 year (two digits), 0x0A..0x0D
// status A..D. The clock does not run on its own: SetClock stores a date and time into the time
// registers in BCD, as status B's power-on state (0x02: 24-hour, BCD) says; Poke can plant any
// raw byte in a clock register (non-BCD readings). Port writes to the clock registers are
// stored like any other CMOS byte.
//
// Every port access, wired or not, is appended to a trace (port, read/write, value) until the
// trace is cleared or tracing switched off. Peek/Poke/Fill/Contents bypass the ports and the
// trace.
//
// Images: SaveImage writes all 256 bytes through sim::SaveFileReplacing (sim/SafeFile.h).
// LoadImage accepts a 256-byte image, or a 128-byte one holding only the upper bank
// (0x80..0xFF), from a regular file only. Loading never replaces the clock and status registers
// 0x00..0x0D: they belong to the chip, not to the battery-backed RAM, so set the clock before or
// after loading alike. Load and save throw std::runtime_error (with the path and reason) and
// change nothing on error. CmosImageFile is the locked load-then-save of one run, which writes
// back only the bytes the run changed.
//
// Typical use:
//   quorvel::sim::CmosRtc Chip;
//   Chip.SetClock({2024, 3, 15, 12, 30, 0});
//   quorvel::sim::ScopedPortBus Bus(Chip);   // module port I/O now reaches Chip
//   ... run module code ...
//   EXPECT_EQ(Chip.Trace(), (std::vector<quorvel::sim::PortAccess>{
//                               PortAccess::Write(0x72, 0x98), PortAccess::Read(0x73, 0)}));
//
// Single-threaded, like the PEI phase.
#pragma once

#include "backend/host/HostPlatform.h"
#include "sim/SafeFile.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::sim {

constexpr std::uint16_t kRtcIndexPort = 0x70;
constexpr std::uint16_t kRtcDataPort = 0x71;
constexpr std::uint16_t kCmosUpperIndexPort = 0x72;
constexpr std::uint16_t kCmosUpperDataPort = 0x73;

constexpr std::size_t kCmosSize = 256;
constexpr std::size_t kCmosBankSize = 128;

// RTC register numbers.
constexpr std::uint8_t kRtcSeconds = 0x00;
constexpr std::uint8_t kRtcMinutes = 0x02;
constexpr std::uint8_t kRtcHours = 0x04;
constexpr std::uint8_t kRtcDayOfWeek = 0x06;
constexpr std::uint8_t kRtcDay = 0x07;
constexpr std::uint8_t kRtcMonth = 0x08;
constexpr std::uint8_t kRtcYear = 0x09;
constexpr std::uint8_t kRtcStatusA = 0x0A;
constexpr std::uint8_t kRtcStatusB = 0x0B;
constexpr std::uint8_t kRtcStatusC = 0x0C;
constexpr std::uint8_t kRtcStatusD = 0x0D;
constexpr std::uint8_t kRtcRegisterCount = 0x0E; // registers 0x00..0x0D belong to the clock

// Power-on status values: A = 32.768 kHz time base, 1024 Hz rate; B = 24-hour, BCD;
// D = valid RAM and time.
constexpr std::uint8_t kStatusAPowerOn = 0x26;
constexpr std::uint8_t kStatusBPowerOn = 0x02;
constexpr std::uint8_t kStatusCPowerOn = 0x00;
constexpr std::uint8_t kStatusDPowerOn = 0x80;

// One port access as the trace records it.
struct PortAccess {
  std::uint16_t Port = 0;
  bool IsWrite = false;
  std::uint8_t Value = 0; // the byte written, or the byte the read answered

  static PortAccess Read(std::uint16_t Port, std::uint8_t Value) { return {Port, false, Value}; }
  static PortAccess Write(std::uint16_t Port, std::uint8_t Value) { return {Port, true, Value}; }
  bool operator==(const PortAccess &) const = default;
};

// Prints "out 0x72 <- 0x98" / "in 0x73 -> 0x00", so failing trace comparisons read well.
std::ostream &operator<<(std::ostream &Stream, const PortAccess &Access);

// A calendar date and time, plain numbers (not BCD).
struct RtcDateTime {
  std::uint16_t Year = 2000; // full year; the year register holds Year % 100
  std::uint8_t Month = 1;    // 1..12
  std::uint8_t Day = 1;      // 1..31
  std::uint8_t Hour = 0;     // 0..23
  std::uint8_t Minute = 0;   // 0..59
  std::uint8_t Second = 0;   // 0..59
  bool operator==(const RtcDateTime &) const = default;
};

std::uint8_t ToBcd(std::uint8_t Value);   // 0..99 -> packed BCD
std::uint8_t FromBcd(std::uint8_t Value); // packed BCD -> number, (V >> 4) * 10 + (V & 0x0F)

class CmosRtc : public host::PortBus {
public:
  // CMOS RAM all zero (as after a lost battery), status A..D at their power-on values, the
  // clock at 2000-01-01 00:00:00, both index registers 0, NMI unmasked, tracing on.
  CmosRtc();

  // PortBus: the ports described at the top of this file. Each call appends one trace entry.
  std::uint8_t Read8(std::uint16_t Port) override;
  void Write8(std::uint16_t Port, std::uint8_t Value) override;

  // Direct CMOS access, bypassing ports and trace.
  std::uint8_t Peek(std::uint8_t Index) const { return Cmos[Index]; }
  void Poke(std::uint8_t Index, std::uint8_t Value) { Cmos[Index] = Value; }
  void Fill(std::uint8_t Value); // every byte, clock and status registers included
  const std::array<std::uint8_t, kCmosSize> &Contents() const { return Cmos; }

  // Stores Time into registers 0, 2, 4, 6 (computed weekday), 7, 8, 9 in BCD. Throws
  // std::invalid_argument when a field is out of the range given in RtcDateTime.
  void SetClock(const RtcDateTime &Time);
  // The host's local time, for tools that want a real stamp.
  static RtcDateTime HostLocalTime();

  // Index registers as last written (RtcIndex without the NMI bit).
  std::uint8_t RtcIndex() const { return LowerIndex; }
  bool NmiMasked() const { return NmiMask; }
  std::uint8_t UpperIndex() const { return HighIndex; }

  const std::vector<PortAccess> &Trace() const { return Accesses; }
  void ClearTrace() { Accesses.clear(); }
  void SetTracing(bool Enabled) { Tracing = Enabled; } // off: accesses are not recorded

  void SaveImage(const std::filesystem::path &Path) const;
  void LoadImage(const std::filesystem::path &Path);
  // As LoadImage, from bytes already read (Name is used in errors).
  void LoadImageBytes(std::span<const std::uint8_t> Bytes, const std::string &Name);

private:
  void Record(std::uint16_t Port, bool IsWrite, std::uint8_t Value);

  std::array<std::uint8_t, kCmosSize> Cmos{};
  std::uint8_t LowerIndex = 0;
  bool NmiMask = false;
  std::uint8_t LastRtcIndexWrite = 0;
  std::uint8_t HighIndex = 0;
  bool Tracing = true;
  std::vector<PortAccess> Accesses;
};

// What saving over an image file should write after a run: the old file's bytes with only those
// that changed between Baseline and Now put in (for a 128-byte file, changes in the upper bank
// alone); nothing when none changed. Without an old file, all 256 bytes of Now.
std::optional<std::vector<std::uint8_t>>
CmosImageUpdate(const std::optional<std::vector<std::uint8_t>> &Old,
                const std::array<std::uint8_t, kCmosSize> &Baseline,
                const std::array<std::uint8_t, kCmosSize> &Now);

// One run's use of a CMOS image file: from construction to destruction the file is locked
// against other runs (FileUpdateLock), so runs on one file follow each other and none loses
// another's update. The file is read once, when locked.
//
//   CmosImageFile File("cmos.bin");
//   File.LoadInto(Chip);            // when the file exists
//   Chip.SetClock(...);
//   const auto Baseline = Chip.Contents();
//   ... run ...
//   File.Save(Chip, Baseline);      // the changed bytes only; the file keeps its size
class CmosImageFile {
public:
  explicit CmosImageFile(const std::filesystem::path &Path); // throws std::runtime_error
  ~CmosImageFile();
  CmosImageFile(const CmosImageFile &) = delete;
  CmosImageFile &operator=(const CmosImageFile &) = delete;

  bool Exists() const { return Old.has_value(); }
  void LoadInto(CmosRtc &Chip) const; // nothing when the file does not exist
  void Save(const CmosRtc &Chip, const std::array<std::uint8_t, kCmosSize> &Baseline) const;

private:
  std::string Name;
  std::unique_ptr<FileUpdateLock> Lock;
  std::optional<std::vector<std::uint8_t>> Old;
};

// Installs a port bus for the lifetime of the object and restores the previous one afterwards.
class ScopedPortBus {
public:
  explicit ScopedPortBus(host::PortBus &Bus) : Previous(host::InstallPortBus(&Bus)) {}
  ~ScopedPortBus() { host::InstallPortBus(Previous); }
  ScopedPortBus(const ScopedPortBus &) = delete;
  ScopedPortBus &operator=(const ScopedPortBus &) = delete;

private:
  host::PortBus *Previous;
};

} // namespace quorvel::sim
