/*
 * Turns the bytes of a CMOS image into a boot-progress report and a byte map. Loading accepts 256
 * or 128 bytes and puts either at its true CMOS index, so later steps address one 256-byte array.
 * DecodeProgress reads the flag, the count and the groups from that array and, when given firmware
 * files, runs their GUIDs through the module's parser to find those that fit a record. The text
 * and JSON writers work from the resulting ProgressView alone, while the map goes back to the
 * image bytes. Opening a CMOS file for a run applies the same size rule first.
 */
#include "tools/CmosView.h"

#include "tools/ToolSupport.h"

#include "progress/EntryMarker.h"
#include "progress/ProgressRecord.h"
#include "sim/CmosRtc.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <unistd.h>

namespace quorvel::tool {

namespace {
// One byte more than a CMOS image: enough to tell a longer file by the size rule.
constexpr std::size_t kCmosFileReadLimit = sim::kCmosSize + 1;

// Ends in a comma and a space because each caller appends what is wrong with the file at hand.
const char *const kCmosSizeRule =
    "a CMOS image holds 256 bytes (the whole CMOS) or 128 (the upper bank alone), ";

// The position passed on is 256, the offset of the first byte too many.
[[noreturn]] void FailTooLong(const std::string &File) {
  FailAt(File, sim::kCmosSize, std::string(kCmosSizeRule) + "this file is longer than 256 bytes");
}

// The file, or nothing when it may be missing and is; a file too long for the read is refused by
// the size rule, not by the read's limit.
std::optional<std::vector<std::uint8_t>> ReadCmosFile(const std::string &File, bool MayBeMissing) {
  try {
    return MayBeMissing ? ReadInputFileIfPresent(File, kCmosFileReadLimit)
                        : ReadInputFile(File, kCmosFileReadLimit);
  } catch (const InputError &) {
    std::error_code Error;
    // The error_code overloads do not throw, so a failed probe leaves the caught InputError to be
    // rethrown below. The order matters: file_size returns the largest possible value on failure,
    // which would pass the size test, so Error is looked at after it. A file of exactly 257 bytes
    // fits the read limit and is refused later, by CmosImageFromBytes.
    if (std::filesystem::is_regular_file(File, Error) &&
        std::filesystem::file_size(File, Error) > kCmosFileReadLimit && !Error) {
      FailTooLong(File);
    }
    throw;
  }
}
} // namespace

// The size alone decides the layout. For example, 257 bytes are refused as too long, and 200 bytes
// are refused at offset 200 with "this file ends after 200 bytes"; an empty file takes that same
// path with 0.
CmosImage CmosImageFromBytes(const std::string &File, std::span<const std::uint8_t> Bytes) {
  CmosImage Image;
  if (Bytes.size() == sim::kCmosSize) {
    std::copy(Bytes.begin(), Bytes.end(), Image.Bytes.begin());
  } else if (Bytes.size() == sim::kCmosBankSize) {
    // Copied to offset 128 so that index 0xA0 means the same byte in both kinds of image. The
    // lower half keeps its initial zeros, which are not data; UpperBankOnly tells readers so.
    std::copy(Bytes.begin(), Bytes.end(), Image.Bytes.begin() + sim::kCmosBankSize);
    Image.UpperBankOnly = true;
  } else {
    if (Bytes.size() > sim::kCmosSize) {
      FailTooLong(File);
    }
    FailAt(File, Bytes.size(),
           std::string(kCmosSizeRule) + "this file ends after " + std::to_string(Bytes.size()) +
               " bytes");
  }
  return Image;
}

CmosImage LoadCmosImage(const std::string &File) {
  // With false, a missing file is an error and not an empty optional, so the result can be
  // dereferenced at once.
  return CmosImageFromBytes(File, *ReadCmosFile(File, false));
}

bool CheckCmosFileIfPresent(const std::string &File) {
  const auto Bytes = ReadCmosFile(File, true);
  if (Bytes) {
    // Called for its size check alone; the decoded image is dropped.
    CmosImageFromBytes(File, *Bytes);
  }
  return Bytes.has_value();
}

// The lines are gathered apart from the count because the total is printed ahead of them. Equal
// inputs give just "changed: 0 CMOS bytes".
std::string CmosChangesText(std::span<const std::uint8_t, 256> Before,
                            std::span<const std::uint8_t, 256> After) {
  std::string Changes;
  std::size_t Count = 0;
  for (std::size_t Index = 0; Index < Before.size(); ++Index) {
    if (Before[Index] != After[Index]) {
      ++Count;
      Changes += "  0x" + Hex(Index, 2) + ": 0x" + Hex(Before[Index], 2) + " -> 0x" +
                 Hex(After[Index], 2) + "\n";
    }
  }
  return "changed: " + std::to_string(Count) + " CMOS bytes\n" + Changes;
}

nlohmann::ordered_json CmosChangesJson(std::span<const std::uint8_t, 256> Before,
                                       std::span<const std::uint8_t, 256> After) {
  nlohmann::ordered_json Changed = nlohmann::ordered_json::array();
  for (std::size_t Index = 0; Index < Before.size(); ++Index) {
    if (Before[Index] != After[Index]) {
      // The values are JSON numbers, not hex text: 0xA0 going from 0x00 to 0x86 becomes index 160,
      // old 0, new 134.
      Changed.push_back({{"index", Index}, {"old", Before[Index]}, {"new", After[Index]}});
    }
  }
  return Changed;
}

void OpenCmosFile(std::optional<sim::CmosImageFile> &File, const std::string &Path) {
  // Runs before the open so that a file of the wrong size is reported by the common size rule. A
  // missing file passes, and what happens to it is left to CmosImageFile.
  CheckCmosFileIfPresent(Path);
  try {
    // emplace destroys an image File already holds before it constructs the new one, and leaves
    // File empty if the constructor throws.
    File.emplace(Path);
  } catch (const std::runtime_error &Error) {
    Fail(Error.what(), {{"file", Path}});
  }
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

// Decodes one group without judging it: the fields are unpacked as stored, with no range check, so
// stray bytes can give an hour of up to 31 or a minute of up to 63. BootsBefore stays 0, which is
// right for group 0; DecodeProgress sets it for the history groups.
ProgressRecordView DecodeGroup(const std::array<std::uint8_t, 256> &Cmos, std::size_t Group,
                               const std::vector<KnownFile> *Files) {
  const auto Slot = [&](std::size_t Index) {
    // A group is not one contiguous run of CMOS bytes: its carried byte lies apart from the rest.
    // The table maps group and slot to the CMOS index, so the code below can use slot numbers 0 to
    // 8 for every group.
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
  // The hour straddles the two bytes: its upper three bits are in slot 7 and its lower two in slot
  // 8. For example, 0xBB 0xA5 gives day 0xBB >> 3 = 23, hour (3 << 2) | 2 = 14 and minute 0x25 =
  // 37.
  Record.Hour = static_cast<std::uint8_t>(((Slot(7) & 7) << 2) | (Slot(8) >> 6));
  Record.Minute = static_cast<std::uint8_t>(Slot(8) & 0x3F);
  if (Files) {
    for (const KnownFile &File : *Files) {
      const EntryRecord Identity = IdentityOf(File.Name);
      // Four prefix bytes and a checksum do not determine a whole GUID, so different files can fit
      // one record. The search therefore keeps all matches instead of stopping at the first.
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

// Judged by distinct GUIDs, not by the number of matches: one GUID found in two volumes is still
// "unique", while two different GUIDs are "ambiguous".
const char *Resolution(const ProgressRecordView &Record) {
  const std::size_t Names = DistinctNames(Record.Matches);
  return Names == 0 ? "unknown" : Names == 1 ? "unique" : "ambiguous";
}

std::string MatchLine(const KnownFile &File) {
  const std::string Name =
      (File.UiName.empty() ? std::string("(no name)") : EchoText(File.UiName)) + " {" +
      GuidText(File.Name) + "}  ";
  // Returns before Image, Volume and Offset are used, since they mean nothing for an entry that
  // has no file.
  if (!File.InImage) {
    return Name + "no PEI-core file in the images: the GUID the simulated Foundation announces "
                  "for the PEI core when there is none";
  }
  return Name + File.Image + ", volume " + std::to_string(File.Volume) + ", file at 0x" +
         Hex(File.Offset, 0);
}

// Each path returns text that ends in a newline, so ProgressText puts a heading in front and adds
// nothing after. An empty record returns early and gets no match lines, even when images were
// given.
std::string RecordLine(const ProgressRecordView &Record, bool Resolve) {
  if (Record.Empty()) {
    return "empty (all its bytes are 0: no entry recorded)\n";
  }
  char Line[160];
  // The temporary string from HexBytes lives until the whole call ends, so its c_str() stays valid
  // here. snprintf cuts the line at the buffer size instead of writing past it.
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
  // Lists every match, not every distinct name, so a module present in two volumes gets two
  // location lines with no "ambiguous" line above them.
  for (const KnownFile &File : Record.Matches) {
    Text += "      " + MatchLine(File) + "\n";
  }
  return Text;
}

// All the fields are written even for an empty record, which is marked by "empty" instead of being
// cut short as in the text report. "resolution" and "matches" appear only when images were given,
// so a reader can tell "not looked up" from "unknown".
nlohmann::ordered_json RecordJson(const ProgressRecordView &Record, bool Resolve) {
  nlohmann::ordered_json Json = {{"group", Record.Group},
                                 {"boots_before", Record.BootsBefore},
                                 {"label", BootLabel(Record.BootsBefore)},
                                 {"guid_prefix", HexBytes(Record.GuidPrefix)},
                                 {"checksum", Record.Checksum},
                                 {"month", Record.Month},
                                 {"day", Record.Day},
                                 {"hour", Record.Hour},
                                 {"minute", Record.Minute},
                                 {"carried", Record.Carried},
                                 {"empty", Record.Empty()}};
  if (Resolve) {
    Json["resolution"] = Resolution(Record);
    nlohmann::ordered_json Matches = nlohmann::ordered_json::array();
    for (const KnownFile &File : Record.Matches) {
      // Gives null for the location of an entry without a file, so its default 0 values cannot be
      // taken for a real volume or offset. It is generic because Image is a string and the other
      // two are numbers.
      const auto InImage = [&](const auto &Value) {
        return File.InImage ? nlohmann::ordered_json(Value) : nlohmann::ordered_json();
      };
      Matches.push_back({{"guid", GuidText(File.Name)},
                         {"name", File.UiName.empty() ? nlohmann::ordered_json()
                                                      : nlohmann::ordered_json(File.UiName)},
                         {"source", File.InImage ? "image" : "foundation"},
                         {"image", InImage(File.Image)},
                         {"volume", InImage(File.Volume)},
                         {"offset", InImage(File.Offset)}});
    }
    Json["matches"] = Matches;
  }
  return Json;
}

} // namespace

std::string BootLabel(std::size_t BootsBefore) {
  if (BootsBefore == 0) {
    return "this boot (last entry)";
  }
  return std::to_string(BootsBefore) + (BootsBefore == 1 ? " boot before" : " boots before");
}

// Group 0 is decoded whatever the valid flag says; the history groups are read only when that flag
// is not 0. Odd flag or count values add a warning and do not stop the decoding.
ProgressView DecodeProgress(const std::array<std::uint8_t, 256> &Cmos,
                            const std::vector<KnownFile> *Files) {
  ProgressView View;
  View.HistoryValid = Cmos[CMOS_HISTORY_VALID];
  View.HistoryCount = Cmos[CMOS_HISTORY_COUNT];
  View.Initialized = View.HistoryValid != 0;
  View.Current = DecodeGroup(Cmos, 0, Files);
  if (View.HistoryValid > 1) {
    View.Warnings.push_back("HistoryValid (0x98) is 0x" + Hex(View.HistoryValid, 2) +
                            ", but the module writes only 1 there (0: not initialised): something "
                            "else wrote this area; read as initialised, as the module reads it");
  }
  if (View.Initialized) {
    // A count of 3 or more means a full history; group 1 is always the oldest.
    const std::size_t Groups = View.HistoryCount < 3 ? View.HistoryCount : 3;
    for (std::size_t Group = 1; Group <= Groups; ++Group) {
      View.History.push_back(DecodeGroup(Cmos, Group, Files));
      // Group numbers run from oldest to newest, so the distance is counted back from the last
      // group in use. With a count of 2, group 1 is 2 boots before and group 2 is 1; with a full
      // history, groups 1, 2 and 3 are 3, 2 and 1 boots before. A count of 0 skips the loop.
      View.History.back().BootsBefore = Groups + 1 - Group;
    }
    if (View.HistoryCount > 3) {
      View.Warnings.push_back(
          "HistoryCount (0x99) is " + std::to_string(View.HistoryCount) +
          ", but the module counts only 0 to 3: something else wrote this area; read as a full "
          "history of 3 groups, as the module reads it");
    }
  }
  return View;
}

namespace {

constexpr const char *kHangNote =
    "A hang: after a hang and a reboot, the hung boot's last module is the \"1 boot before\" "
    "record, not \"this boot\"; a boot that hung names the module it stopped in.";
constexpr const char *kCarriedNote =
    "carried: the group's byte at 0xCF, 0xDF, 0xEF or 0xFF; the module never writes it, only "
    "moves it into the history with its record.";

std::string RecordHeading(const ProgressRecordView &Record) {
  return BootLabel(Record.BootsBefore) + ", group " + std::to_string(Record.Group) + ": ";
}

} // namespace

std::string ProgressText(const ProgressView &View, bool Resolve, bool Explain) {
  std::string Text = "Progress area: ";
  Text += View.Initialized ? "initialised" : "not initialised";
  Text += " (0x98 = 0x" + Hex(View.HistoryValid, 2) + "), history count " +
          std::to_string(View.HistoryCount) + " (0x99 = 0x" + Hex(View.HistoryCount, 2) + ")\n";
  for (const std::string &Warning : View.Warnings) {
    Text += "  warning: " + Warning + "\n";
  }
  Text += "  " + RecordHeading(View.Current) + RecordLine(View.Current, Resolve);
  // Both cases leave History empty, so the loop below prints nothing; the two lines tell an area
  // that was never set up from one that has no earlier boots yet.
  if (!View.Initialized) {
    Text += "  boots before: none (the area is not initialised)\n";
  } else if (View.History.empty()) {
    Text += "  boots before: none recorded yet\n";
  }
  // Newest first: the boot before this one, then older ones.
  for (auto Record = View.History.rbegin(); Record != View.History.rend(); ++Record) {
    Text += "  " + RecordHeading(*Record) + RecordLine(*Record, Resolve);
  }
  if (Explain) {
    Text += std::string("  ") + kCarriedNote + "\n  " + kHangNote + "\n";
  }
  return Text;
}

// The records appear in two orders: "history" is oldest first, as decoded, and "boots" is newest
// first and begins with the current one. With a count of 2, "history" holds groups 1, 2 and
// "boots" holds groups 0, 2, 1.
nlohmann::ordered_json ProgressJson(const ProgressView &View, bool Resolve) {
  nlohmann::ordered_json History = nlohmann::ordered_json::array();
  for (const ProgressRecordView &Record : View.History) {
    History.push_back(RecordJson(Record, Resolve));
  }
  nlohmann::ordered_json Boots = nlohmann::ordered_json::array();
  Boots.push_back(RecordJson(View.Current, Resolve));
  for (auto Record = View.History.rbegin(); Record != View.History.rend(); ++Record) {
    Boots.push_back(RecordJson(*Record, Resolve));
  }
  return {{"initialized", View.Initialized},
          {"history_valid", View.HistoryValid},
          {"history_count", View.HistoryCount},
          {"warnings", View.Warnings},
          {"current", RecordJson(View.Current, Resolve)},
          {"history", History},
          {"boots", Boots}};
}

namespace {

// The order of the values matters. RegionOf adds a group number to Group0, StyleOf uses the value
// as an array index, and the legend loop runs from 0 to Group3, so the groups must stay
// consecutive and Group3 must stay last.
enum class Region { Outside, Scratch, Valid, Count, Group0, Group1, Group2, Group3 };

Region RegionOf(std::size_t Index) {
  if (Index == CMOS_HISTORY_VALID) {
    return Region::Valid;
  }
  if (Index == CMOS_HISTORY_COUNT) {
    return Region::Count;
  }
  // The range stops at 0xCE because 0xCF is the carried byte of group 0.
  if (Index == 0x90 || Index == 0x91 || (Index >= 0xC0 && Index <= 0xCE)) {
    return Region::Scratch;
  }
  for (std::size_t Position = 0; Position < PROGRESS_GROUP_COUNT * PROGRESS_GROUP_SLOTS;
       ++Position) {
    if (ProgressSlotTable[Position] == Index) {
      // The table holds the groups one after another, so dividing a position by the slots per
      // group gives the group. The carried byte of group 2, 0xEF, is found at 2 *
      // PROGRESS_GROUP_SLOTS + 5, and the division gives 2.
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

// Rows stand in the order of the Region values and are picked by index with no bounds check, so a
// new region needs its row at the same place. The table is static, so the returned reference stays
// valid after the call.
const RegionStyle &StyleOf(Region Kind) {
  static const RegionStyle Styles[] = {
      {'.', "", "outside the progress area"},
      // Black on light backgrounds: readable on dark and light terminals alike.
      {'s', "30;47", "scratch, cleared after each record (90, 91, C0-CE)"},
      {'V', "30;101", "HistoryValid (98)"},
      {'N', "30;105", "HistoryCount (99)"},
      {'C', "30;102", "group 0, this boot's last entry (A0-A7, carried CF)"},
      {'1', "30;106", "history group 1, the oldest (A8-AF, carried DF)"},
      {'2', "30;103", "history group 2 (B0-B7, carried EF)"},
      {'3', "30;107", "history group 3, the newest once full (B8-BF, carried FF)"},
  };
  return Styles[static_cast<int>(Kind)];
}

} // namespace

std::string CmosMapText(const CmosImage &Image, bool Colour) {
  const auto Painted = [Colour](const RegionStyle &Style, const std::string &Text) {
    // A style with no colour parameters is returned plain, with no escape codes around it.
    if (!Colour || Style.Colour[0] == '\0') {
      return Text;
    }
    // Each piece carries its own reset, so a background does not run on into the spaces or the
    // next line.
    return std::string("\x1b[") + Style.Colour + "m" + Text + "\x1b[0m";
  };
  std::string Text = "    ";
  for (int Column = 0; Column < 16; ++Column) {
    // Each heading takes four characters, the same as a cell below it: a space, two hex digits and
    // the region letter. The four leading spaces match the width of the row label, such as "A_ |".
    Text += "  _" + Hex(Column, 1);
  }
  Text += "\n";
  for (std::size_t Row = 0; Row < 16; ++Row) {
    Text += Hex(Row, 1) + "_ |";
    for (std::size_t Column = 0; Column < 16; ++Column) {
      const std::size_t Index = Row * 16 + Column;
      // For an upper-bank image the first eight rows show "--", since the zeros in the array there
      // were never read. The region letter is still printed, as it depends on the index and not on
      // the value.
      const bool Known = !Image.UpperBankOnly || Index >= 0x80;
      const std::string Value = Known ? Hex(Image.Bytes[Index], 2) : "--";
      const RegionStyle &Style = StyleOf(RegionOf(Index));
      // The letter stays in colour too, so no region is told apart by colour alone.
      // Appended in two steps: g++ 12 at -O3 warns (-Wrestrict) about " " + std::string.
      Text += ' ';
      Text += Painted(Style, Value + Style.Letter);
    }
    Text += "\n";
  }
  Text += "Legend:\n";
  for (int Kind = 0; Kind <= static_cast<int>(Region::Group3); ++Kind) {
    const RegionStyle &Style = StyleOf(static_cast<Region>(Kind));
    Text += "  " + Painted(Style, std::string(1, Style.Letter)) + "  " + Style.Meaning + "\n";
  }
  if (Image.UpperBankOnly) {
    Text += "  -- not in the image (it holds the upper bank only)\n";
  }
  return Text;
}

bool UseColour(ColourMode Mode) {
  // Always and Never are settled here, so neither the environment nor the kind of output can
  // override an explicit choice.
  if (Mode != ColourMode::Auto) {
    return Mode == ColourMode::Always;
  }
  const char *NoColour = std::getenv("NO_COLOR");
  const char *Terminal = std::getenv("TERM");
  // Auto needs all three conditions. An unset TERM does not turn colour off, but output sent to a
  // pipe or a file does, because the check is made on standard output, where the map is printed.
  return (NoColour == nullptr || NoColour[0] == '\0') &&
         !(Terminal != nullptr && std::string_view(Terminal) == "dumb") &&
         ::isatty(STDOUT_FILENO) == 1;
}

} // namespace quorvel::tool
