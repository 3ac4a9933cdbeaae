// Reading the boot-progress area out of a CMOS image: the records, the history, which firmware
// files they name, and a 16x16 map of the bytes.
#pragma once

#include "base/Base.h"
#include "sim/CmosRtc.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::tool {

// A CMOS image file holds all 256 bytes, or the upper bank (0x80..0xFF) alone.
struct CmosImage {
  std::array<std::uint8_t, 256> Bytes{};
  bool UpperBankOnly = false; // then 0x00..0x7F are not known
};

// Takes a 256- or 128-byte file; any other size is an input error naming the file.
CmosImage CmosImageFromBytes(const std::string &File, std::span<const std::uint8_t> Bytes);
CmosImage LoadCmosImage(const std::string &File);
// For --cmos files that are loaded when present: true when File exists and holds 256 or 128
// bytes, false when there is no such file; any other size is an input error.
bool CheckCmosFileIfPresent(const std::string &File);
// The bytes a run changed: "changed: N CMOS bytes" and a "  0xA0: 0x00 -> 0x86" line each, and
// as JSON [{"index", "old", "new"}].
std::string CmosChangesText(std::span<const std::uint8_t, 256> Before,
                            std::span<const std::uint8_t, 256> After);
nlohmann::ordered_json CmosChangesJson(std::span<const std::uint8_t, 256> Before,
                                       std::span<const std::uint8_t, 256> After);
// A --cmos file checked and opened, locked until it is saved (or File is reset), so runs on one
// file follow each other.
void OpenCmosFile(std::optional<sim::CmosImageFile> &File, const std::string &Path);

// A firmware file a record may name.
struct KnownFile {
  EFI_GUID Name{};
  std::string UiName; // empty when the file has no user-interface section
  std::string Image;  // the image file it came from
  std::size_t Volume = 0;
  std::size_t Offset = 0; // of the file header, in the image
  // False for the PEI-core GUID the simulated Foundation announces when no image holds a PEI-core
  // file: there is no file, so Image, Volume and Offset mean nothing.
  bool InImage = true;
};

struct ProgressRecordView {
  std::size_t Group = 0;
  std::size_t BootsBefore = 0;              // 0: this boot's last entry; 1: the boot before, ...
  std::array<std::uint8_t, 4> GuidPrefix{}; // text order
  std::uint8_t Checksum = 0;
  std::uint8_t Month = 0, Day = 0, Hour = 0, Minute = 0;
  std::uint8_t Carried = 0;
  std::vector<KnownFile> Matches; // files whose name gives this prefix and checksum
  // Every byte of the group 0: no entry was ever recorded there (no record has month 0).
  bool Empty() const {
    return GuidPrefix == std::array<std::uint8_t, 4>{} && Checksum == 0 && Month == 0 && Day == 0 &&
           Hour == 0 && Minute == 0 && Carried == 0;
  }
};

struct ProgressView {
  std::uint8_t HistoryValid = 0;
  std::uint8_t HistoryCount = 0; // as stored
  bool Initialized = false;
  ProgressRecordView Current;
  std::vector<ProgressRecordView> History; // oldest first; empty when not initialised
  // Bytes the module never leaves as they are (a count above 3, say); they are still decoded as
  // the module reads them.
  std::vector<std::string> Warnings;
};

// "this boot (last entry)", "1 boot before", "2 boots before", ...
std::string BootLabel(std::size_t BootsBefore);

// Decodes the area; with Files, each record is matched against them.
ProgressView DecodeProgress(const std::array<std::uint8_t, 256> &Cmos,
                            const std::vector<KnownFile> *Files = nullptr);

// The text report ("Progress area: ..."); Resolve says whether images were given.
// Explain adds what the labels and "carried" mean (--explain).
std::string ProgressText(const ProgressView &View, bool Resolve, bool Explain);
nlohmann::ordered_json ProgressJson(const ProgressView &View, bool Resolve);

// The 256 bytes as a 16x16 grid, each byte followed by its region letter; Colour adds ANSI
// backgrounds by region. A legend follows.
std::string CmosMapText(const CmosImage &Image, bool Colour);

// --color: auto colours a terminal unless NO_COLOR is set (and not empty) or TERM is "dumb".
enum class ColourMode { Auto, Always, Never };
bool UseColour(ColourMode Mode);

} // namespace quorvel::tool
