// What the quorvel binary says: help, version and unknown commands; error texts that name what is
// wrong without echoing raw bytes; the CMOS trail labelled by boot; the JSON fields that survive
// readers holding numbers as doubles; formats from a file; the colour map.
#include "ToolRunner.h"

#include "base/Guids.h"
#include "fv/FlashLayout.h"
#include "fv/FvReader.h"
#include "fv/FvWriter.h"
#include "fv/QuorvelPeiFile.h"
#include "sim/SampleFirmware.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>
#include <sstream>

namespace quorvel::tool::test {
namespace {

using nlohmann::json;

// Every line of standard error carries the tool's one prefix.
void ExpectPrefixedLines(const std::string &Err) {
  // Empty standard error gives the loop nothing to read and passes. A blank line inside the output
  // fails, since it lacks the prefix too.
  std::istringstream Lines(Err);
  std::string Line;
  while (std::getline(Lines, Line)) {
    // With a start position of 0, rfind can match only at index 0, so this is a prefix test; a
    // "quorvel: " further along the line doesn't count.
    EXPECT_EQ(Line.rfind("quorvel: ", 0), 0u) << Line;
  }
}

// A volume without a PEI-core or FID file: QuorvelPei and two PEIMs whose names differ only in
// case.
std::vector<std::uint8_t> BareVolume() {
  fv::VolumeSpec Volume;
  // Each call builds a file for the shared Volume and appends it, so the order of the calls below
  // is the order of the files in the image.
  const auto Add = [&](const EFI_GUID &Name, std::u16string_view UiName) {
    fv::FileSpec File;
    File.Name = Name;
    File.Type = fv::kFileTypePeim;
    File.Sections = {fv::MakeUserInterfaceSection(UiName)};
    Volume.Files.push_back(fv::MakeFileFor(Volume, File));
  };
  Add(fv::kQuorvelPeiFileGuid, fv::kQuorvelPeiUiName);
  // The two GUIDs differ only in their last digit and the names only in case, so a lookup that
  // ignores case finds two modules while a GUID finds one. The --stop-at "TWIN" case relies on
  // this.
  Add(fv::ParseGuid("0A0B0C0D-0000-0000-0000-000000000001"), u"Twin");
  Add(fv::ParseGuid("0A0B0C0D-0000-0000-0000-000000000002"), u"twin");
  return fv::MakeVolume(Volume);
}

// Drops colour sequences, each running from the escape byte to the next 'm', and keeps the rest:
// "\x1b[30;106m001\x1b[0m" becomes "001". The text passed in must hold no other kind of escape
// sequence, as those don't end in 'm'.
std::string StripColour(const std::string &Text) {
  std::string Plain;
  for (std::size_t Position = 0; Position < Text.size(); ++Position) {
    if (Text[Position] == '\x1b') {
      // Position is left on the closing 'm', and the loop's own increment then steps past it.
      Position = Text.find('m', Position);
      continue;
    }
    Plain += Text[Position];
  }
  return Plain;
}

// Fixture for the tests that run the tool. GoogleTest makes a new object for each test, so each
// one has its own ScratchDirectory with newly written sample.fv and bare.fv, and files written by
// one test don't reach another.
class ToolTexts : public ::testing::Test {
protected:
  void SetUp() override {
    Scratch.Write("sample.fv", sim::MakeSampleFirmware().Image);
    Scratch.Write("bare.fv", BareVolume());
  }

  // Runs in the scratch directory, which is why the tests can pass bare file names such as
  // "bare.fv" and find files the tool wrote there.
  ToolRun Run(const std::vector<std::string> &Arguments,
              const std::vector<std::string> &Environment = {},
              const std::optional<std::string> &Input = std::nullopt) {
    return RunTool(Arguments, Scratch, Environment, Input);
  }

  // Only standard output is parsed, so a message on standard error can't spoil the JSON. A wrong
  // exit code is recorded without stopping; output that isn't JSON makes parse throw, which fails
  // the test. Commands that report a failure in JSON pass their expected exit code.
  json RunJson(const std::vector<std::string> &Arguments, int ExpectedExit = 0) {
    const ToolRun Result = Run(Arguments);
    EXPECT_EQ(Result.ExitCode, ExpectedExit) << Result.Err;
    return json::parse(Result.Out);
  }

  // One row of a table test. Exit is compared exactly, while a non-empty Out or Err needs only to
  // occur somewhere in its stream.
  struct Case {
    std::vector<std::string> Arguments;
    int Exit;
    std::string Out; // in standard output ("" for nothing at all)
    std::string Err; // in standard error ("" for nothing at all)
  };
  void ExpectRuns(const std::vector<Case> &Cases) {
    for (const Case &Test : Cases) {
      const ToolRun Result = Run(Test.Arguments);
      // Names the row in any failure below. The empty check comes first because Arguments[0]
      // doesn't exist for a run without arguments.
      SCOPED_TRACE(Test.Arguments.empty() ? std::string("(none)") : Test.Arguments[0] + " ...");
      EXPECT_EQ(Result.ExitCode, Test.Exit) << Result.Err;
      // Silence needs its own branch: find("") succeeds on any text, so an empty expectation would
      // otherwise check nothing.
      if (Test.Out.empty()) {
        EXPECT_EQ(Result.Out, "");
      } else {
        EXPECT_NE(Result.Out.find(Test.Out), std::string::npos) << Result.Out;
      }
      if (Test.Err.empty()) {
        EXPECT_EQ(Result.Err, "");
      } else {
        EXPECT_NE(Result.Err.find(Test.Err), std::string::npos) << Result.Err;
      }
      // Checked for each row, whatever its Err says, so longer messages must repeat the prefix on
      // their continuation lines.
      ExpectPrefixedLines(Result.Err);
    }
  }

  ScratchDirectory Scratch;
};

TEST_F(ToolTexts, HelpVersionAndUnknownCommands) {
  // Exit code 0 goes with text on standard output and nothing on standard error; a bad command
  // line gives 2 and the reverse.
  ExpectRuns({
      {{"--version"}, 0, "quorvel 0.1.0\n", ""},
      {{"help"}, 0, "Usage: quorvel [OPTIONS] SUBCOMMAND", ""},
      {{"help", "cmos", "show"}, 0, "Usage: quorvel cmos show [OPTIONS] FILE", ""},
      {{"help", "fv", "list"}, 0, "Usage: quorvel fv list [OPTIONS] FILE", ""},
      // A suggestion only for a slip, and the option for a word that names one.
      {{"bogus"}, 2, "", "quorvel: unknown command 'bogus'; commands: boot"},
      {{"version"}, 2, "", "unknown command 'version' (did you mean 'quorvel --version'?)"},
      {{"help", "nosuch"}, 2, "", "quorvel: unknown command 'nosuch'; commands: boot"},
      {{"fv", "lst", "x"}, 2, "", "unknown command 'fv lst' (the closest is 'fv list')"},
      {{"--bogus"}, 2, "", "quorvel: unknown option '--bogus'"},
      {{"cmos", "shwo"}, 2, "", "unknown command 'cmos shwo' (the closest is 'cmos show')"},
      {{"help", "cmos", "bogus"}, 2, "", "unknown command 'cmos bogus'"},
      {{"cmos"}, 2, "", "quorvel: a command is required: cmos show, cmos read"},
      {{"boot", "--stop-a", "x"},
       2,
       "",
       "boot: unknown option '--stop-a' (the closest is '--stop-at')"},
      {{"cmos", "show", "a", "b"}, 2, "", "cmos show: unexpected argument 'b'"},
      {{"cmos", "show"}, 2, "", "quorvel: cmos show: FILE is required"},
  });

  // --help-all holds every command's options, the nested ones too.
  const ToolRun All = Run({"--help-all"});
  EXPECT_EQ(All.ExitCode, 0);
  for (const char *Expected :
       {"Usage: quorvel boot", "Usage: quorvel cmos show", "Usage: quorvel cmos read",
        "Usage: quorvel fv list", "--port-device FILE", "--color auto|always|never",
        "--format-file FILE", "--emulate"}) {
    EXPECT_NE(All.Out.find(Expected), std::string::npos) << Expected;
  }

  // Option descriptions start in one column, the long --efi line included.
  std::istringstream Lines(Run({"boot", "--help"}).Out);
  std::string Line;
  std::set<std::size_t> Columns;
  while (std::getline(Lines, Line)) {
    // Option lines are recognised by an indent of two spaces and a dash; headings and usage text
    // are skipped.
    if (Line.rfind("  -", 0) == 0) {
      // The search starts after the indent, so the first double space found is the gap between the
      // option's spelling and its description. The first non-space after it is the description's
      // column. An option line without such a gap ends the test here.
      const std::size_t Gap = Line.find("  ", 2);
      ASSERT_NE(Gap, std::string::npos) << Line;
      Columns.insert(Line.find_first_not_of(' ', Gap));
    }
  }
  // Exactly one distinct column also proves that at least one option line was seen; help without
  // options would leave the set empty and fail.
  EXPECT_EQ(Columns.size(), 1u);
}

TEST_F(ToolTexts, ErrorsSayWhatIsWrong) {
  // The zero byte is at index 3, which is the offset 0x3 that the zero.fmt case below expects. It
  // has to come from a file, because a command-line argument ends at its first zero byte.
  Scratch.Write("zero.fmt", {'a', '%', 'd', 0, 'b'});
  // Several rows sit just past a limit: 1000001 is refused where 1000000 is accepted by the
  // long.fmt run further down, 24:00 is one past hour 23, and 29 February is refused because 2026
  // is no leap year. The "%zy" row is the exception with exit code 0: it writes its output and
  // also a note.
  ExpectRuns({
      {{"format", "--size", "1e6", "x"}, 2, "", "--size \"1e6\": not a whole number"},
      {{"format", "--size", "1000001", "x"}, 2, "", "--size 1000001: out of range"},
      {{"format", "--size", "-1", "x"}, 2, "", "--size -1: out of range"},
      {{"boot", "--time", "2026-01-01 24:00"}, 2, "", "hour 24 is not 00 to 23"},
      {{"boot", "--time", "2026-01-01 23:60:00"}, 2, "", "minute 60 is not 00 to 59"},
      {{"boot", "--time", "2026-02-29 10:00"},
       2,
       "",
       "day 29 is past the end of the month (2026-02 has 28 days)"},
      {{"format", "%t", "time:2026-00-05 14:07"}, 2, "", "month 00 is not 01 to 12"},
      {{"format", "%d", "int:1", "int:2"},
       2,
       "",
       "too many arguments: the format takes 1 argument and 2 were given; argument 2 (\"int:2\") "
       "is read by no directive"},
      {{"log", "no directive", "str:x"}, 2, "", "too many arguments"},
      // A letter the engine does not know is legal, but said.
      {{"format", "x%zy"},
       0,
       "xzy",
       "quorvel: note: format offset 1: \"%z\" is no directive of the engine, which writes \"z\" "
       "in its place"},
      {{"format"}, 2, "", "a FORMAT is required (or --format-file FILE)"},
      {{"format", "--format-file", "zero.fmt"},
       2,
       "",
       "zero.fmt: offset 0x3: a zero byte, which would end the format there"},
      {{"cmos", "show", "x.bin", "--color", "sometimes"},
       2,
       "",
       "cmos show: --color: sometimes not in {auto,always,never}"},
      {{"boot", "--stop-at", "TWIN", "--image", "bare.fv"},
       2,
       "",
       "--stop-at \"TWIN\" is ambiguous: 2 modules have this name (case ignored); give one's GUID "
       "instead:\nquorvel:   Twin {0A0B0C0D-0000-0000-0000-000000000001}\nquorvel:   twin "
       "{0A0B0C0D-0000-0000-0000-000000000002}"},
  });
  // A GUID picks one of them.
  const json Stopped = RunJson({"boot", "--image", "bare.fv", "--json", "--stop-at",
                                "0A0B0C0D-0000-0000-0000-000000000002"});
  // The name is compared with its case, so "twin" shows that the second module was chosen and not
  // "Twin".
  EXPECT_EQ(Stopped["stopped_at"]["name"], "twin");

  // Bytes from the command line that would drive the terminal come back escaped.
  const ToolRun Raw = Run({"format", "%s", "wstr:\xFF\x1B[2J\xC3\xA9"});
  // The argument mixes a byte that is not valid UTF-8 (FF), an escape byte (1B) and a valid
  // two-byte character (C3 A9). The first two must come back as the visible text \xFF and \x1B,
  // while the valid character stays as it is.
  EXPECT_EQ(Raw.ExitCode, 2);
  EXPECT_NE(Raw.Err.find("(\"wstr:\\xFF\\x1B[2J\xC3\xA9\")"), std::string::npos) << Raw.Err;
  EXPECT_EQ(Raw.Err.find('\x1b'), std::string::npos);
  EXPECT_EQ(Raw.Err.find('\xFF'), std::string::npos);

  // A device that does not seek is no port device, and the reason is not "Success".
  const ToolRun Null = Run({"cmos", "read", "--port-device", "/dev/null"});
  EXPECT_EQ(Null.ExitCode, 1);
  // Compared whole, not searched, so no further line may appear on standard error.
  EXPECT_EQ(Null.Err, "quorvel: cmos read: /dev/null: seek to port 0x72 left the device at offset "
                      "0x0, so it is not a port device\n");
}

// --boot-mode takes a name or a value; recovery is a recovery boot; what cannot be a boot mode, or
// contradicts --recovery, is refused naming it.
TEST_F(ToolTexts, BootModesByNameOrValue) {
  const std::string Time = "2027-01-01 00:00";
  // The same mode may be given by name, in decimal or in hex. 0x41 is accepted without a name and
  // shown as a bare value, 0x20 gives the same kind of boot as the name "recovery", and
  // 0x100000000 is refused, being one more than 32 bits can hold.
  ExpectRuns({
      {{"boot", "--boot-mode", "s3-resume", "--time", Time},
       0,
       "Simulated normal boot in boot mode s3-resume (0x11) of",
       ""},
      {{"boot", "--boot-mode", "5", "--time", Time}, 0, "in boot mode s4-resume (0x5) of", ""},
      {{"boot", "--boot-mode", "0x41", "--time", Time}, 0, "in boot mode 0x41 of", ""},
      {{"boot", "--boot-mode", "0x20", "--time", Time}, 0, "Simulated recovery boot of", ""},
      {{"boot", "--boot-mode", "recovery", "--time", Time},
       0,
       "Recovery-mode PPI installed: Success",
       ""},
      {{"boot", "--boot-mode", "bogus"},
       2,
       "",
       "--boot-mode \"bogus\": not a boot mode; give one of"},
      {{"boot", "--boot-mode", "0x100000000"}, 2, "", "not a boot mode"},
      {{"boot", "--recovery", "--boot-mode", "s3-resume"},
       2,
       "",
       "--recovery and --boot-mode \"s3-resume\" disagree"},
  });
  const json Report = RunJson({"boot", "--boot-mode", "s3-resume", "--json", "--time", Time});
  // JSON has no hex numbers, so the report holds plain 17, which equals 0x11.
  EXPECT_EQ(Report["boot_mode"]["value"], 0x11);
  EXPECT_EQ(Report["boot_mode"]["name"], "s3-resume");
  EXPECT_EQ(Report["recovery"], false);
}

TEST_F(ToolTexts, CmosShowWarnsOfBytesTheModuleNeverWrites) {
  // A full 256-byte image, so the indexes 0x98 and 0x99 below are the same offsets that the
  // warnings print.
  std::vector<std::uint8_t> Cmos(256, 0);
  Cmos[0x98] = 0xFF;
  Cmos[0x99] = 7;
  Scratch.Write("odd.bin", Cmos);
  const json Show = RunJson({"cmos", "show", "odd.bin", "--json"});
  // An ASSERT, because the lines below index both entries. Their order matters too: HistoryValid
  // first, then HistoryCount.
  ASSERT_EQ(Show["warnings"].size(), 2u);
  EXPECT_NE(Show["warnings"][0].get<std::string>().find("HistoryValid (0x98) is 0xFF"),
            std::string::npos);
  EXPECT_NE(Show["warnings"][1].get<std::string>().find("HistoryCount (0x99) is 7"),
            std::string::npos);
  // Still decoded as the module reads it: initialised, a full history.
  EXPECT_TRUE(Show["initialized"]);
  // The stored count of 7 is held to the maximum of 3. The list of boots has one entry more than
  // the history, hence 4.
  EXPECT_EQ(Show["history"].size(), 3u);
  EXPECT_EQ(Show["boots"].size(), 4u);

  const ToolRun Text = Run({"cmos", "show", "odd.bin"});
  EXPECT_EQ(Text.ExitCode, 0);
  EXPECT_NE(Text.Out.find("warning: HistoryCount (0x99) is 7, but the module counts only 0 to 3"),
            std::string::npos)
      << Text.Out;
  EXPECT_NE(Text.Out.find("3 boots before, group 1:"), std::string::npos);
}

TEST_F(ToolTexts, ThePeiCoreHasOneNameAndAMissingFileIsSaidSo) {
  // With a PEI-core file: announced, stopped at and resolved as PEICORE.
  const json Sample = RunJson({"boot", "--image", "sample.fv", "--stop-at", "peicore", "--json"});
  // The stop name was given in lower case, yet the report uses the one spelling PEICORE here and
  // in the fields below.
  EXPECT_EQ(Sample["announced"][0]["name"], "PEICORE");
  EXPECT_EQ(Sample["announced"][0]["source"], "image");
  EXPECT_EQ(Sample["stopped_at"]["name"], "PEICORE");
  EXPECT_EQ(Sample["cmos"]["current"]["matches"][0]["name"], "PEICORE");
  EXPECT_EQ(Sample["cmos"]["current"]["matches"][0]["source"], "image");

  // Without one: the GUID is the simulated Foundation's, and no file is made up for it.
  const json Bare = RunJson({"boot", "--image", "bare.fv", "--stop-at", "PEICORE", "--json"});
  EXPECT_EQ(Bare["announced"][0]["source"], "foundation");
  // A reference into Bare, which must outlive it. In nlohmann::json, operator[] on a const object
  // needs the key to exist, so the image, volume and offset keys tested below must be present and
  // hold null; leaving them out of the report is not equivalent.
  const json &Match = Bare["cmos"]["current"]["matches"][0];
  EXPECT_EQ(Match["name"], "PEICORE");
  EXPECT_EQ(Match["guid"], Bare["announced"][0]["guid"]);
  EXPECT_EQ(Match["source"], "foundation");
  EXPECT_TRUE(Match["image"].is_null());
  EXPECT_TRUE(Match["volume"].is_null());
  EXPECT_TRUE(Match["offset"].is_null());
  const ToolRun Text = Run({"boot", "--image", "bare.fv", "--stop-at", "PEICORE"});
  // The null offset must not turn into a file position of zero in the text report.
  EXPECT_EQ(Text.Out.find("file at 0x0"), std::string::npos) << Text.Out;
  // A boot stopped before QuorvelPei says so, and no more of it: no run, no status of its own.
  EXPECT_NE(Text.Out.find("(1 volume), clock"), std::string::npos) << Text.Out;
  EXPECT_NE(Text.Out.find("QuorvelPei was not entered\nBoot status: none reported: the boot "
                          "stopped at PEICORE"),
            std::string::npos)
      << Text.Out;
#ifdef QUORVEL_FIRMWARE_DIR
  // Built only when QUORVEL_FIRMWARE_DIR is defined. Stopping before the module must give the same
  // "not entered" text under --emulate, with no line about how it runs.
  const ToolRun Emulated = Run({"boot", "--stop-at", "PEICORE", "--emulate"});
  EXPECT_EQ(Emulated.ExitCode, 0) << Emulated.Err;
  EXPECT_NE(Emulated.Out.find("QuorvelPei was not entered"), std::string::npos) << Emulated.Out;
  EXPECT_EQ(Emulated.Out.find("runs as"), std::string::npos) << Emulated.Out;
#endif
  EXPECT_NE(Text.Out.find("no PEI-core file in the images: the GUID"), std::string::npos)
      << Text.Out;
}

TEST_F(ToolTexts, StatusesAndAddressesAlsoInHexAndHobsByOffset) {
  // No FID file: the notification fails with Not Found, a status above 2^53.
  const json Failed = RunJson({"boot", "--recovery", "--image", "bare.fv", "--json"}, 1);
  // Read as a 64-bit integer on purpose. Doubles near 2^63 are 2048 apart, so a reader holding
  // this status as a double would get 0x8000000000000000 and lose the final E; the hex string
  // beside it keeps all digits.
  EXPECT_EQ(Failed["status"].get<std::uint64_t>(), 0x800000000000000EULL);
  EXPECT_EQ(Failed["status_hex"], "0x800000000000000E");
  EXPECT_EQ(Failed["status_text"], "Not Found");
  // The module itself and the recovery PPI both report success. The failing boot status comes from
  // the notification, so these fields must stay separate from it.
  EXPECT_EQ(Failed["module_status_hex"], json::parse(R"(["0x0000000000000000"])"));
  EXPECT_EQ(Failed["recovery_ppi_status_hex"], "0x0000000000000000");
  const json &Notify = Failed["notifications"][0];
  EXPECT_EQ(Notify["status_hex"], "0x800000000000000E");
  EXPECT_EQ(Notify["not_found"]["guid"], fv::GuidToString(FidFileGuid));
  // The 4 KiB volume ends the flash at the tools' default top (1 GiB in the sanitizer build).
  const std::uint64_t Address = fv::kFlashTop - 0x1000;
  char AddressHex[24];
  std::snprintf(AddressHex, sizeof AddressHex, "0x%016llX",
                static_cast<unsigned long long>(Address));
  // The whole array is compared, so an added, missing or renamed field in the report needs a
  // change here.
  EXPECT_EQ(Notify["not_found"]["volumes_searched"],
            json::array({{{"volume", 0},
                          {"image", "bare.fv"},
                          {"image_volume", 0},
                          {"image_offset", 0},
                          {"flash_address", Address},
                          {"flash_address_hex", AddressHex}}}));
  const ToolRun Text = Run({"boot", "--recovery", "--image", "bare.fv"});
  EXPECT_EQ(Text.ExitCode, 1);
  std::ostringstream Searched;
  // The hex and uppercase settings stay in force on the stream, so the address is written after
  // the other text. It has no leading zeros here, unlike the 16-digit form in the JSON.
  Searched << "Not Found (0x800000000000000E)\n  the FID file {" << fv::GuidToString(FidFileGuid)
           << "} is in none of the 1 volumes the Foundation searched: its volume 0 (volume 0 of "
              "bare.fv in fv list's numbering, at 0x0 (flash address 0x"
           << std::hex << std::uppercase << Address << "))";
  EXPECT_NE(Text.Out.find(Searched.str()), std::string::npos) << Text.Out;

  // Two boots: the addresses move, the hex strings follow them, the offsets stay.
  const json First = RunJson({"boot", "--recovery", "--json"});
  const json Second = RunJson({"boot", "--recovery", "--json"});
  // Looping over pointers avoids copying both reports into the list.
  for (const json *Report : {&First, &Second}) {
    const json &Hob = (*Report)["recovery_hob"];
    char Hex[32];
    std::snprintf(Hex, sizeof Hex, "0x%016llX",
                  static_cast<unsigned long long>(Hob["address"].get<std::uint64_t>()));
    EXPECT_EQ(Hob["address_hex"], Hex);
    const json &Pcd = (*Report)["pcd_location"];
    std::snprintf(Hex, sizeof Hex, "0x%016llX",
                  static_cast<unsigned long long>(Pcd["hob_address"].get<std::uint64_t>()));
    EXPECT_EQ(Pcd["hob_address_hex"], Hex);
    // The PCD location HOB comes after BrisaQuorvelHob, by the same distance as the addresses.
    EXPECT_EQ(Pcd["hob_offset"].get<std::uint64_t>() - Hob["offset"].get<std::uint64_t>(),
              Pcd["hob_address"].get<std::uint64_t>() - Hob["address"].get<std::uint64_t>());
  }
  EXPECT_EQ(First["recovery_hob"]["offset"], Second["recovery_hob"]["offset"]);
  EXPECT_EQ(First["pcd_location"]["hob_offset"], Second["pcd_location"]["hob_offset"]);
}

TEST_F(ToolTexts, FvListJsonCarriesTheProblemsStandardErrorShows) {
  Scratch.Write("noise.fv", std::vector<std::uint8_t>(4096, 0x5A));
  std::vector<std::uint8_t> Corrupted = sim::MakeSampleFirmware().Image;
  // The scan runs on the intact image, before the byte is changed, to learn where the first file
  // starts.
  const fv::ImageScan Scan = fv::ScanImage(Corrupted);
  const std::size_t FirstFile = Scan.Volumes[0].Files[0].Offset;
  // XOR with 1 changes the byte whatever its value. Byte 3 belongs to the file's name GUID, the
  // first 16 bytes of a firmware file header, so the header checksum no longer fits. The checksum
  // field follows the GUID, which is why the problem is expected at the file's offset plus 16.
  Corrupted[FirstFile + 3] ^= 0x01;
  Scratch.Write("corrupted.fv", Corrupted);

  // Exit code 2 still comes with a complete JSON report on standard output.
  const json Noise = RunJson({"fv", "list", "noise.fv", "--json"}, 2);
  EXPECT_FALSE(Noise["sound"]);
  ASSERT_EQ(Noise["problems"].size(), 1u);
  EXPECT_EQ(Noise["problems"][0]["offset"], 0);
  EXPECT_NE(Noise["problems"][0]["what"].get<std::string>().find("no firmware volume found"),
            std::string::npos);

  // Run is used in place of RunJson because the test also needs standard error, to find the JSON
  // problem's text in it.
  const ToolRun Corrupt = Run({"fv", "list", "corrupted.fv", "--json"});
  EXPECT_EQ(Corrupt.ExitCode, 2);
  const json List = json::parse(Corrupt.Out);
  EXPECT_FALSE(List["sound"]);
  ASSERT_FALSE(List["problems"].empty());
  EXPECT_EQ(List["problems"][0]["offset"], FirstFile + 16);
  EXPECT_NE(Corrupt.Err.find(List["problems"][0]["what"].get<std::string>()), std::string::npos);
}

TEST_F(ToolTexts, NamesFromAnImageReachTheTerminalEscaped) {
  fv::VolumeSpec Volume;
  fv::FileSpec File;
  File.Name = fv::ParseGuid("0A0B0C0D-0000-0000-0000-0000000000E5");
  File.Type = fv::kFileTypePeim;
  // Sent raw, this name would be a terminal command: escape, "]0;", a text and the bell byte set
  // the window title on common terminals.
  File.Sections = {fv::MakeUserInterfaceSection(u"Esc\x1b]0;owned\x07Pei")};
  Volume.Files.push_back(fv::MakeFileFor(Volume, File));
  Scratch.Write("escape.fv", fv::MakeVolume(Volume));
  // Both commands print module names taken from the image, each in its own report, so both are
  // checked.
  for (const std::vector<std::string> &Command :
       {std::vector<std::string>{"fv", "list", "escape.fv"},
        std::vector<std::string>{"boot", "--image", "escape.fv"}}) {
    const ToolRun Result = Run(Command);
    SCOPED_TRACE(Command[0]);
    // The volume holds no QuorvelPei file, which a boot reports as a failure.
    EXPECT_EQ(Result.ExitCode, Command[0] == "boot" ? 1 : 0) << Result.Err;
    EXPECT_NE(Result.Out.find("Esc\\x1B]0;owned\\x07Pei"), std::string::npos) << Result.Out;
    EXPECT_EQ(Result.Out.find('\x1b'), std::string::npos);
    EXPECT_EQ(Result.Out.find('\x07'), std::string::npos);
  }
}

TEST_F(ToolTexts, FormatFileTakesTheFormatFromAFileOrStandardInput) {
  // The file's final newline is part of the format and is not trimmed; the expected output shows
  // it written as "\r\n".
  Scratch.Write("two.fmt", {'%', 'd', '|', '%', 'a', '\n'});
  const ToolRun File = Run({"format", "--format-file", "two.fmt", "int:-5", "str:ok"});
  EXPECT_EQ(File.ExitCode, 0) << File.Err;
  EXPECT_EQ(File.Out, "-5|ok\r\n");

  // The name "-" stands for standard input. The empty braces fill the environment parameter so
  // that "<%d>" lands in Input. The count of 3 is the length of "<7>".
  const ToolRun Piped = Run({"format", "--format-file", "-", "--json", "int:7"}, {}, "<%d>");
  EXPECT_EQ(Piped.ExitCode, 0) << Piped.Err;
  // Comparing parsed values ignores spacing and key order, but an extra key would still fail.
  EXPECT_EQ(json::parse(Piped.Out), json::parse(R"({"text": "<7>", "count": 3, "notes": []})"));

  const ToolRun Log =
      Run({"log", "--format-file", "-", "--json", "guid:609F29FE-8FA7-4C77-A6F8-186F7E74E803"}, {},
          "PEICORE.ENTRY([%g])");
  EXPECT_EQ(Log.ExitCode, 0) << Log.Err;
  EXPECT_EQ(json::parse(Log.Out)["kind"], "core");

  // Longer than one command-line argument may be (128 KiB on Linux).
  Scratch.Write("long.fmt", std::vector<std::uint8_t>(200000, 'x'));
  // 200000 bytes exceed the 131072 of a single argument, so only a file or standard input can
  // carry them. The size is raised to 1000000 so that the output isn't cut short, and the count
  // then shows that all of it arrived.
  const json Long = RunJson({"format", "--size", "1000000", "--format-file", "long.fmt", "--json"});
  EXPECT_EQ(Long["count"], 200000);
}

TEST_F(ToolTexts, MapKeepsItsLettersInColourAndHonoursTheColourChoice) {
  std::vector<std::uint8_t> Cmos(256, 0);
  Cmos[0x98] = 1;
  Cmos[0x99] = 3;
  Scratch.Write("cmos.bin", Cmos);
  const ToolRun Plain = Run({"cmos", "show", "cmos.bin", "--map", "--color", "never"});
  const ToolRun Colour = Run({"cmos", "show", "cmos.bin", "--map", "--color", "always"},
                             {"NO_COLOR=1"}); // an explicit choice wins over NO_COLOR
  ASSERT_EQ(Plain.ExitCode, 0) << Plain.Err;
  ASSERT_EQ(Colour.ExitCode, 0) << Colour.Err;
  EXPECT_EQ(Plain.Out.find('\x1b'), std::string::npos);
  // A cell is two hex digits and a letter or digit that marks its field. The colour opens before
  // the cell and is reset right after it, with the mark kept inside.
  EXPECT_NE(Colour.Out.find("\x1b[30;106m00"
                            "1\x1b[0m"),
            std::string::npos)
      << Colour.Out;
  EXPECT_EQ(Colour.Out.find("30;44m"), std::string::npos); // no black on blue
  // Colour may add escape sequences and nothing else, so removing them must give back the plain
  // map byte for byte.
  EXPECT_EQ(StripColour(Colour.Out), Plain.Out);
  // auto: colour on a terminal only, and not when NO_COLOR is set (to anything but "").
  const std::vector<std::string> Map = {"cmos", "show", "cmos.bin", "--map"};
  // Run doesn't give the tool a terminal for its output, so the default choice must come out
  // plain.
  EXPECT_EQ(Run(Map).Out, Plain.Out);
  // An empty NO_COLOR counts as not set, and naming it here also overrides a value inherited from
  // the parent. The pseudo-terminal's raw mode leaves line ends alone, which makes an exact
  // comparison possible.
  EXPECT_EQ(RunToolOnTerminal(Map, Scratch, {"NO_COLOR=", "TERM=xterm"}).Out, Colour.Out);
  EXPECT_EQ(RunToolOnTerminal(Map, Scratch, {"NO_COLOR=1", "TERM=xterm"}).Out, Plain.Out);
  EXPECT_EQ(RunToolOnTerminal(Map, Scratch, {"TERM=dumb"}).Out, Plain.Out);
}

TEST_F(ToolTexts, CmosReadResolvesAgainstImagesAndDrawsTheMapItSaves) {
  // A trail left by one boot of the sample firmware, read back through the port stand-in.
  ASSERT_EQ(Run({"boot", "--image", "sample.fv", "--cmos", "boot.cmos"}).ExitCode, 0);
  const std::string StandIn = Scratch.File("boot.cmos");
  const std::vector<std::string> Environment = {
      std::string("LD_PRELOAD=") + QUORVEL_PORT_STANDIN_LIBRARY, "QUORVEL_PORT_STANDIN=" + StandIn};
  const ToolRun Read = Run(
      {"cmos", "read", "--port-device", StandIn, "--image", "sample.fv", "--json"}, Environment);
  ASSERT_EQ(Read.ExitCode, 0) << Read.Err;
  EXPECT_EQ(json::parse(Read.Out)["current"]["matches"][0]["name"], "StatusCodePei");

  const ToolRun Saved =
      Run({"cmos", "read", "--port-device", StandIn, "--out", "upper.bin", "--map"}, Environment);
  ASSERT_EQ(Saved.ExitCode, 0) << Saved.Err;
  EXPECT_NE(Saved.Out.find("saved to upper.bin"), std::string::npos);
  // Row 9_ of the map starts at offset 0x90, so the numbering is that of the whole CMOS even
  // though only part of it is read.
  EXPECT_NE(Saved.Out.find("9_ | 00s 00s"), std::string::npos) << Saved.Out;
  EXPECT_EQ(Scratch.Read("upper.bin").size(), 128u);
}

#ifdef QUORVEL_FIRMWARE_DIR
// A flash of many volumes without the FID file: the note names the first 64 volumes searched
// and counts the rest, in the text and in JSON, so such an image cannot flood the report.
TEST(BootReport, AMissingFidFileNamesTheFirstVolumesSearchedAndCountsTheRest) {
  ScratchDirectory Scratch;
  // Volume 0 is 64 KiB, which leaves space for the module that --insert-module adds; the small
  // volumes that follow have none to spare.
  fv::VolumeSpec Room;
  Room.Size = 0x10000;
  fv::Bytes Image = fv::MakeVolume(Room);
  fv::VolumeSpec Empty;
  // A volume of a single 80-byte block and no files keeps the image small: 70 of them add only
  // 5600 bytes.
  Empty.Size = 80;
  Empty.BlockSize = 80;
  const fv::Bytes One = fv::MakeVolume(Empty);
  // With the first volume this makes 71, numbered 0 to 70, which is 7 more than the 64 that the
  // report names.
  for (int I = 0; I < 70; ++I) {
    Image.insert(Image.end(), One.begin(), One.end());
  }
  Scratch.Write("many.fv", Image);
  const ToolRun Json =
      RunTool({"boot", "--recovery", "--image", "many.fv", "--insert-module", "--json"}, Scratch);
  // Ends the test before parsing, so that a run that went wrong shows its standard error and not a
  // JSON exception.
  ASSERT_EQ(Json.ExitCode, 1) << Json.Err;
  const json Note = json::parse(Json.Out)["notifications"][0]["not_found"];
  EXPECT_EQ(Note["volumes_searched"].size(), 64u);
  EXPECT_EQ(Note["volumes_searched"][63]["volume"], 63);
  // The total counts all volumes searched, not just those listed, so a reader can tell that the
  // list was shortened.
  EXPECT_EQ(Note["volumes_searched_total"], 71);
  const ToolRun Text =
      RunTool({"boot", "--recovery", "--image", "many.fv", "--insert-module"}, Scratch);
  EXPECT_NE(Text.Out.find("its volume 63 (volume 63 of many.fv"), std::string::npos) << Text.Out;
  EXPECT_NE(Text.Out.find("), and 7 more (its volumes 64 to 70)"), std::string::npos) << Text.Out;
  // The opening bracket marks a volume described in full, which must not happen past number 63; 64
  // may appear only as the start of the range "64 to 70".
  EXPECT_EQ(Text.Out.find("its volume 64 ("), std::string::npos);
}
#endif

} // namespace
} // namespace quorvel::tool::test
