#include "tools/CmosView.h"

#include "tools/ToolSupport.h"

#include "progress/EntryMarker.h"
#include "progress/ProgressRecord.h"
#include "sim/CmosRtc.h"

#include <cstdio>

namespace quorvel::tool {

namespace {
// Enough to tell a wrong size apart; anything longer is refused before it is read.
constexpr std::size_t kCmosFileReadLimit = 65536;
} // namespace

CmosImage CmosImageFromBytes(const std::string &File, std::span<const std::uint8_t> Bytes) {
  CmosImage Image;
  if (Bytes.size() == sim::kCmosSize) {
    std::copy(Bytes.begin(), Bytes.end(), Image.Bytes.begin());
  } else if (Bytes.size() == sim::kCmosBankSize) {
    std::copy(Bytes.begin(), Bytes.end(), Image.Bytes.begin() + sim::kCmosBankSize);
    Image.UpperBankOnly = true;
  } else {
    const std::string Expected =
        "a CMOS image holds 256 bytes (the whole CMOS) or 128 (the upper bank alone), ";
    if (Bytes.size() > sim::kCmosSize) {
      FailAt(File, sim::kCmosSize, Expected + "this file is longer than 256 bytes");
    }
    FailAt(File, Bytes.size(),
           Expected + "this file ends after " + std::to_string(Bytes.size()) + " bytes");
  }
  return Image;
}

CmosImage LoadCmosImage(const std::string &File) {
  return CmosImageFromBytes(File, ReadInputFile(File, kCmosFileReadLimit));
}

bool CheckCmosFileIfPresent(const std::string &File) {
  const auto Bytes = ReadInputFileIfPresent(File, kCmosFileReadLimit);
  if (Bytes) {
    CmosImageFromBytes(File, *Bytes);
  }
  return Bytes.has_value();
}

namespace {

// A GUID's record identity, computed by the module's own parser from the text the channel sees.
EntryRecord IdentityOf(const EFI_GUID &Guid) {
  // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict, wrongly) on "[" + std::string.
  std::string Text = "[";
  Text.append(GuidText(Guid)).append("]");
  EntryRecord Record{};
  ParseEntryGuid(Text.c_str(), Text.size(), &Record);
  return Record;
}

ProgressRecordView DecodeGroup(const std::array<std::uint8_t, 256> &Cmos, std::size_t Group,
                               const std::vector<KnownFile> *Files) {
  const auto Slot = [&](std::size_t Index) {
    return Cmos[ProgressSlotTable[Group * PROGRESS_GROUP_SLOTS + Index]];
  };
  ProgressRecordView Record;
  Record.Group = Group;
  for (std::size_t Index = 0; Index < 4; ++Index) {
    Record.GuidPrefix[Index] = Slot(Index);
  }
  Record.Checksum = Slot(4);
  Record.Carried = Slot(5);
  // Slots 7 and 8 read as one 16-bit value: day in bits 15..11, hour 10..6, minute 5..0.
  Record.Month = Slot(6);
  Record.Day = static_cast<std::uint8_t>(Slot(7) >> 3);
  Record.Hour = static_cast<std::uint8_t>(((Slot(7) & 7) << 2) | (Slot(8) >> 6));
  Record.Minute = static_cast<std::uint8_t>(Slot(8) & 0x3F);
  if (Files) {
    for (const KnownFile &File : *Files) {
      const EntryRecord Identity = IdentityOf(File.Name);
      if (std::equal(Record.GuidPrefix.begin(), Record.GuidPrefix.end(), Identity.GuidPrefix) &&
          Identity.Checksum == Record.Checksum) {
        Record.Matches.push_back(File);
      }
    }
  }
  return Record;
}

// Distinct GUIDs among the matches: the same module may stand in several volumes.
std::size_t DistinctNames(const std::vector<KnownFile> &Matches) {
  std::vector<std::string> Names;
  for (const KnownFile &File : Matches) {
    const std::string Name = GuidText(File.Name);
    if (std::find(Names.begin(), Names.end(), Name) == Names.end()) {
      Names.push_back(Name);
    }
  }
  return Names.size();
}

const char *Resolution(const ProgressRecordView &Record) {
  const std::size_t Names = DistinctNames(Record.Matches);
  return Names == 0 ? "unknown" : Names == 1 ? "unique" : "ambiguous";
}

std::string RecordLine(const ProgressRecordView &Record, bool Resolve) {
  char Line[160];
  std::snprintf(Line, sizeof Line,
                "GUID prefix %s  checksum 0x%02X  month %u day %u %02u:%02u  carried 0x%02X",
                HexBytes(Record.GuidPrefix).c_str(), Record.Checksum, Record.Month, Record.Day,
                Record.Hour, Record.Minute, Record.Carried);
  std::string Text = Line;
  if (!Resolve) {
    return Text + "\n";
  }
  Text += "\n";
  const std::size_t Names = DistinctNames(Record.Matches);
  if (Names == 0) {
    return Text + "      unknown: no file in the images has a name with this prefix and checksum\n";
  }
  if (Names > 1) {
    Text += "      ambiguous: " + std::to_string(Names) + " different files match\n";
  }
  for (const KnownFile &File : Record.Matches) {
    Text += "      " + (File.UiName.empty() ? std::string("(no name)") : File.UiName) + " {" +
            GuidText(File.Name) + "}  " + File.Image + ", volume " + std::to_string(File.Volume) +
            ", file at 0x" + Hex(File.Offset, 0) + "\n";
  }
  return Text;
}

nlohmann::ordered_json RecordJson(const ProgressRecordView &Record, bool Resolve) {
  nlohmann::ordered_json Json = {
      {"group", Record.Group},       {"guid_prefix", HexBytes(Record.GuidPrefix)},
      {"checksum", Record.Checksum}, {"month", Record.Month},
      {"day", Record.Day},           {"hour", Record.Hour},
      {"minute", Record.Minute},     {"carried", Record.Carried}};
  if (Resolve) {
    Json["resolution"] = Resolution(Record);
    nlohmann::ordered_json Matches = nlohmann::ordered_json::array();
    for (const KnownFile &File : Record.Matches) {
      Matches.push_back({{"guid", GuidText(File.Name)},
                         {"name", File.UiName.empty() ? nlohmann::ordered_json()
                                                      : nlohmann::ordered_json(File.UiName)},
                         {"image", File.Image},
                         {"volume", File.Volume},
                         {"offset", File.Offset}});
    }
    Json["matches"] = Matches;
  }
  return Json;
}

} // namespace

ProgressView DecodeProgress(const std::array<std::uint8_t, 256> &Cmos,
                            const std::vector<KnownFile> *Files) {
  ProgressView View;
  View.HistoryValid = Cmos[CMOS_HISTORY_VALID];
  View.HistoryCount = Cmos[CMOS_HISTORY_COUNT];
  View.Initialized = View.HistoryValid != 0;
  View.Current = DecodeGroup(Cmos, 0, Files);
  if (View.Initialized) {
    // A count of 3 or more means a full history; group 1 is always the oldest.
    const std::size_t Groups = View.HistoryCount < 3 ? View.HistoryCount : 3;
    for (std::size_t Group = 1; Group <= Groups; ++Group) {
      View.History.push_back(DecodeGroup(Cmos, Group, Files));
    }
  }
  return View;
}

std::string ProgressText(const ProgressView &View, bool Resolve) {
  std::string Text = "Progress area: ";
  Text += View.Initialized ? "initialised" : "not initialised";
  Text += " (0x98 = 0x" + Hex(View.HistoryValid, 2) + "), history count " +
          std::to_string(View.HistoryCount) + " (0x99 = 0x" + Hex(View.HistoryCount, 2) + ")\n";
  Text += "  current: " + RecordLine(View.Current, Resolve);
  if (!View.Initialized) {
    Text += "  history: none (the area is not initialised)\n";
    return Text;
  }
  if (View.History.empty()) {
    Text += "  history: empty\n";
    return Text;
  }
  Text += "  history, oldest first:\n";
  for (std::size_t Index = 0; Index < View.History.size(); ++Index) {
    Text += "    " + std::to_string(Index + 1) + ": " + RecordLine(View.History[Index], Resolve);
  }
  return Text;
}

nlohmann::ordered_json ProgressJson(const ProgressView &View, bool Resolve) {
  nlohmann::ordered_json History = nlohmann::ordered_json::array();
  for (const ProgressRecordView &Record : View.History) {
    History.push_back(RecordJson(Record, Resolve));
  }
  return {{"initialized", View.Initialized},
          {"history_valid", View.HistoryValid},
          {"history_count", View.HistoryCount},
          {"current", RecordJson(View.Current, Resolve)},
          {"history", History}};
}

namespace {

enum class Region { Outside, Scratch, Valid, Count, Group0, Group1, Group2, Group3 };

Region RegionOf(std::size_t Index) {
  if (Index == CMOS_HISTORY_VALID) {
    return Region::Valid;
  }
  if (Index == CMOS_HISTORY_COUNT) {
    return Region::Count;
  }
  if (Index == 0x90 || Index == 0x91 || (Index >= 0xC0 && Index <= 0xCE)) {
    return Region::Scratch;
  }
  for (std::size_t Position = 0; Position < PROGRESS_GROUP_COUNT * PROGRESS_GROUP_SLOTS;
       ++Position) {
    if (ProgressSlotTable[Position] == Index) {
      return static_cast<Region>(static_cast<int>(Region::Group0) +
                                 static_cast<int>(Position / PROGRESS_GROUP_SLOTS));
    }
  }
  return Region::Outside;
}

struct RegionStyle {
  char Letter;
  const char *Colour; // ANSI SGR parameters
  const char *Meaning;
};

const RegionStyle &StyleOf(Region Kind) {
  static const RegionStyle Styles[] = {
      {'.', "", "outside the progress area"},
      {'s', "30;47", "scratch, cleared after each record (90, 91, C0-CE)"},
      {'V', "30;45", "HistoryValid (98)"},
      {'N', "30;105", "HistoryCount (99)"},
      {'C', "30;42", "current record, group 0 (A0-A7, carried CF)"},
      {'1', "30;44", "history group 1, the oldest (A8-AF, carried DF)"},
      {'2', "30;46", "history group 2 (B0-B7, carried EF)"},
      {'3', "30;43", "history group 3 (B8-BF, carried FF)"},
  };
  return Styles[static_cast<int>(Kind)];
}

} // namespace

std::string CmosMapText(const CmosImage &Image, bool Colour) {
  std::string Text = "    ";
  for (int Column = 0; Column < 16; ++Column) {
    Text += Colour ? " _" + Hex(Column, 1) : "  _" + Hex(Column, 1);
  }
  Text += "\n";
  for (std::size_t Row = 0; Row < 16; ++Row) {
    Text += Hex(Row, 1) + "_ |";
    for (std::size_t Column = 0; Column < 16; ++Column) {
      const std::size_t Index = Row * 16 + Column;
      const bool Known = !Image.UpperBankOnly || Index >= 0x80;
      const std::string Value = Known ? Hex(Image.Bytes[Index], 2) : "--";
      const RegionStyle &Style = StyleOf(RegionOf(Index));
      Text += " ";
      if (Colour && Style.Colour[0] != '\0') {
        Text += std::string("\x1b[") + Style.Colour + "m" + Value + "\x1b[0m";
      } else {
        Text += Value;
      }
      if (!Colour) {
        Text += Style.Letter;
      }
    }
    Text += "\n";
  }
  Text += "Legend:\n";
  for (int Kind = 0; Kind <= static_cast<int>(Region::Group3); ++Kind) {
    const RegionStyle &Style = StyleOf(static_cast<Region>(Kind));
    if (Colour) {
      Text += std::string("  ") +
              (Style.Colour[0] ? std::string("\x1b[") + Style.Colour + "m  \x1b[0m" : "  ") + " " +
              Style.Meaning + "\n";
    } else {
      Text += std::string("  ") + Style.Letter + "  " + Style.Meaning + "\n";
    }
  }
  if (Image.UpperBankOnly) {
    Text += "  -- not in the image (it holds the upper bank only)\n";
  }
  return Text;
}

} // namespace quorvel::tool
