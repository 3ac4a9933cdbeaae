/*
 * Models a 256-byte CMOS with its real-time clock behind two index/data port pairs, and keeps its
 * contents in image files. An index write selects the byte that later data accesses on the same
 * pair reach, so the index must come first. Both pairs and the clock setter work on one array;
 * time does not advance between reads. For files, the old image is read under a lock and loaded
 * into the chip, and saving merges in only the bytes that differ from a baseline.
 */
#include "sim/CmosRtc.h"

#include <ctime>
#include <iomanip>
#include <ios>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quorvel::sim {
namespace {

constexpr std::uint8_t kNmiMaskBit = 0x80;

// 1 = Sunday .. 7 = Saturday, as the RTC's day-of-week register counts.
std::uint8_t DayOfWeek(int Year, int Month, int Day) {
  // January and February count as months of the year before, so a leap day comes last and one
  // table of offsets serves all years. Month indexes that table and must be 1..12, which SetClock
  // checks first.
  static constexpr int kMonthOffset[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (Month < 3) {
    Year -= 1;
  }
  // For 15 March 2024 the sum is 2024 + 506 - 20 + 5 + 2 + 15 = 2532, which is 5 modulo 7 and
  // gives 6, a Friday.
  int Weekday = (Year + Year / 4 - Year / 100 + Year / 400 + kMonthOffset[Month - 1] + Day) % 7;
  return static_cast<std::uint8_t>(Weekday + 1);
}

std::runtime_error ImageError(const std::filesystem::path &Path, const std::string &Reason) {
  return std::runtime_error("CMOS image " + Path.string() + ": " + Reason);
}

} // namespace

std::ostream &operator<<(std::ostream &Stream, const PortAccess &Access) {
  std::ios_base::fmtflags Flags = Stream.flags();
  // Value is cast because a uint8_t would print as a character. A write of 0x98 to port 0x72
  // prints as "out 0x72 <- 0x98".
  Stream << (Access.IsWrite ? "out 0x" : "in 0x") << std::hex << std::uppercase << std::setfill('0')
         << std::setw(2) << Access.Port << (Access.IsWrite ? " <- 0x" : " -> 0x") << std::setw(2)
         << static_cast<unsigned>(Access.Value);
  Stream.flags(Flags);
  return Stream;
}

// 59 gives 5 << 4 | 9 = 0x59. Only two digits fit, so Value must be at most 99.
std::uint8_t ToBcd(std::uint8_t Value) {
  return static_cast<std::uint8_t>(((Value / 10) << 4) | (Value % 10));
}

std::uint8_t FromBcd(std::uint8_t Value) {
  return static_cast<std::uint8_t>((Value >> 4) * 10 + (Value & 0x0F));
}

CmosRtc::CmosRtc() {
  Cmos[kRtcStatusA] = kStatusAPowerOn;
  Cmos[kRtcStatusB] = kStatusBPowerOn;
  Cmos[kRtcStatusC] = kStatusCPowerOn;
  Cmos[kRtcStatusD] = kStatusDPowerOn;
  SetClock(RtcDateTime{});
}

void CmosRtc::Record(std::uint16_t Port, bool IsWrite, std::uint8_t Value) {
  if (Tracing) {
    Accesses.push_back({Port, IsWrite, Value});
  }
}

std::uint8_t CmosRtc::Read8(std::uint16_t Port) {
  // A port the chip does not decode reads as 0xFF and is still traced.
  std::uint8_t Value = 0xFF;
  switch (Port) {
  case kRtcIndexPort:
    // Gives back the byte as last written, bit 7 included, not the masked index.
    Value = LastRtcIndexWrite;
    break;
  case kRtcDataPort:
    Value = Cmos[LowerIndex];
    break;
  case kCmosUpperIndexPort:
    Value = HighIndex;
    break;
  case kCmosUpperDataPort:
    Value = Cmos[HighIndex];
    break;
  default:
    break;
  }
  Record(Port, false, Value);
  return Value;
}

void CmosRtc::Write8(std::uint16_t Port, std::uint8_t Value) {
  Record(Port, true, Value);
  switch (Port) {
  case kRtcIndexPort:
    LastRtcIndexWrite = Value;
    // Bit 7 is the NMI mask and not part of the index: 0x8A sets the mask and selects register
    // 0x0A.
    NmiMask = (Value & kNmiMaskBit) != 0;
    LowerIndex = static_cast<std::uint8_t>(Value & ~kNmiMaskBit);
    break;
  case kRtcDataPort:
    Cmos[LowerIndex] = Value;
    break;
  case kCmosUpperIndexPort:
    // The whole byte is the index here, so values below 0x80 reach the same bytes as the lower
    // pair.
    HighIndex = Value;
    break;
  case kCmosUpperDataPort:
    Cmos[HighIndex] = Value;
    break;
  default:
    break;
  }
}

void CmosRtc::Fill(std::uint8_t Value) {
  Cmos.fill(Value);
}

void CmosRtc::SetClock(const RtcDateTime &Time) {
  // The fields are checked before the first write, so a rejected time leaves the clock as it was.
  if (Time.Month < 1 || Time.Month > 12 || Time.Day < 1 || Time.Day > 31 || Time.Hour > 23 ||
      Time.Minute > 59 || Time.Second > 59) {
    throw std::invalid_argument("RTC date or time out of range");
  }
  Cmos[kRtcSeconds] = ToBcd(Time.Second);
  Cmos[kRtcMinutes] = ToBcd(Time.Minute);
  Cmos[kRtcHours] = ToBcd(Time.Hour);
  Cmos[kRtcDayOfWeek] = DayOfWeek(Time.Year, Time.Month, Time.Day);
  Cmos[kRtcDay] = ToBcd(Time.Day);
  Cmos[kRtcMonth] = ToBcd(Time.Month);
  // Only two digits are kept: 2024 is stored as 0x24, without its century.
  Cmos[kRtcYear] = ToBcd(static_cast<std::uint8_t>(Time.Year % 100));
}

RtcDateTime CmosRtc::HostLocalTime() {
  std::time_t Now = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Now, &Local);
  RtcDateTime Time;
  Time.Year = static_cast<std::uint16_t>(Local.tm_year + 1900);
  Time.Month = static_cast<std::uint8_t>(Local.tm_mon + 1);
  Time.Day = static_cast<std::uint8_t>(Local.tm_mday);
  Time.Hour = static_cast<std::uint8_t>(Local.tm_hour);
  Time.Minute = static_cast<std::uint8_t>(Local.tm_min);
  // A leap second (60) is shown as 59: the register holds 0..59.
  Time.Second = static_cast<std::uint8_t>(Local.tm_sec > 59 ? 59 : Local.tm_sec);
  return Time;
}

void CmosRtc::SaveImage(const std::filesystem::path &Path) const {
  try {
    SaveFileReplacing(Path.string(), Cmos);
  } catch (const FileError &Error) {
    throw std::runtime_error(std::string("CMOS image ") + Error.what());
  }
}

void CmosRtc::LoadImage(const std::filesystem::path &Path) {
  std::vector<std::uint8_t> Bytes;
  try {
    // Enough to tell a wrong size apart; a longer file is refused before it is read whole.
    Bytes = *ReadRegularFile(Path.string(), 65536);
  } catch (const FileError &Error) {
    throw std::runtime_error(std::string("CMOS image ") + Error.what());
  }
  LoadImageBytes(Bytes, Path.string());
}

void CmosRtc::LoadImageBytes(std::span<const std::uint8_t> Bytes, const std::string &Name) {
  const std::size_t Size = Bytes.size();
  std::size_t First;
  // A whole image skips the first kRtcRegisterCount bytes, so the chip keeps its own clock
  // registers; a 128-byte image holds the upper bank alone. Other sizes throw before a byte is
  // written.
  if (Size == kCmosSize) {
    First = kRtcRegisterCount;
  } else if (Size == kCmosBankSize) {
    First = kCmosBankSize;
  } else {
    throw ImageError(Name, "size is not 256 or 128 bytes");
  }
  std::size_t Offset = kCmosSize - Size; // where byte 0 of the file lands in CMOS
  for (std::size_t Index = First; Index < kCmosSize; ++Index) {
    Cmos[Index] = Bytes[Index - Offset];
  }
}

std::optional<std::vector<std::uint8_t>>
CmosImageUpdate(const std::optional<std::vector<std::uint8_t>> &Old,
                const std::array<std::uint8_t, kCmosSize> &Baseline,
                const std::array<std::uint8_t, kCmosSize> &Now) {
  if (!Old) {
    return std::vector<std::uint8_t>(Now.begin(), Now.end());
  }
  // Starting from the old file keeps its values wherever the boot changed nothing. For a 128-byte
  // file Offset is 128, so a change at index 0x99 goes to byte 0x19, and changes below 0x80 are
  // not stored. Old must not be longer than kCmosSize, or Offset would wrap; CmosImageFile checks
  // the size on opening.
  std::vector<std::uint8_t> Bytes = *Old;
  const std::size_t Offset = kCmosSize - Bytes.size(); // CMOS index of the file's byte 0
  bool Changed = false;
  for (std::size_t Index = Offset; Index < kCmosSize; ++Index) {
    if (Baseline[Index] != Now[Index]) {
      Bytes[Index - Offset] = Now[Index];
      Changed = true;
    }
  }
  if (!Changed) {
    return std::nullopt;
  }
  return Bytes;
}

CmosImageFile::CmosImageFile(const std::filesystem::path &Path) : Name(Path.string()) {
  try {
    // The lock is taken before the read and kept as a member, so it covers the load and the later
    // save.
    Lock = std::make_unique<FileUpdateLock>(Name);
    Old = Lock->Read(65536);
  } catch (const FileError &Error) {
    throw std::runtime_error(std::string("CMOS image ") + Error.what());
  }
  if (Old && Old->size() != kCmosSize && Old->size() != kCmosBankSize) {
    throw ImageError(Name, "size is not 256 or 128 bytes");
  }
}

CmosImageFile::~CmosImageFile() = default;

void CmosImageFile::LoadInto(CmosRtc &Chip) const {
  if (Old) {
    Chip.LoadImageBytes(*Old, Name);
  }
}

void CmosImageFile::Save(const CmosRtc &Chip,
                         const std::array<std::uint8_t, kCmosSize> &Baseline) const {
  // The merge starts from the contents read at construction, which a save does not update.
  const std::optional<std::vector<std::uint8_t>> Bytes =
      CmosImageUpdate(Old, Baseline, Chip.Contents());
  if (!Bytes) {
    return; // nothing changed: the file is not rewritten
  }
  try {
    SaveFileReplacing(Lock->Target(), *Bytes);
  } catch (const FileError &Error) {
    throw std::runtime_error(std::string("CMOS image ") + Error.what());
  }
}

} // namespace quorvel::sim
