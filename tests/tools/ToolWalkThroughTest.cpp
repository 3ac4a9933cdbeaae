// A scripted walk-through of the quorvel binary: boots that build a CMOS history, reading it back
// against the firmware, formatting, the channel on the simulated chip, the port device, and the
// errors a firmware engineer meets with bad arguments and broken files.
#include "ToolRunner.h"

#include "base/Guids.h"
#include "fv/FvReader.h"
#include "fv/FvWriter.h"
#include "sim/SampleFirmware.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace quorvel::tool::test {
namespace {

using nlohmann::json;

// Writes two upper-case digits for each byte, keeping leading zeros: 0x0A 0xFF becomes "0AFF". An
// empty span gives an empty string. The result is compared with text from the tool, so the case of
// the digits matters.
std::string HexOf(std::span<const std::uint8_t> Bytes) {
  std::string Text;
  char Pair[3];
  for (const std::uint8_t Byte : Bytes) {
    std::snprintf(Pair, sizeof Pair, "%02X", Byte);
    Text += Pair;
  }
  return Text;
}

// Every walk-through starts from the sample firmware saved as an ordinary image file.
class ToolWalkThrough : public ::testing::Test {
protected:
  // The image is kept in memory as well as on disk, so a test can scan it for offsets and derive
  // damaged copies without reading the file back.
  void SetUp() override {
    Sample = sim::MakeSampleFirmware().Image;
    Scratch.Write("sample.fv", Sample);
  }

  ToolRun Run(const std::vector<std::string> &Arguments,
              const std::vector<std::string> &Environment = {}) {
    return RunTool(Arguments, Scratch, Environment);
  }

  json RunJson(const std::vector<std::string> &Arguments, int ExpectedExit = 0) {
    const ToolRun Result = Run(Arguments);
    // A wrong exit code is recorded together with the tool's own error text before json::parse
    // gets the chance to throw on empty output.
    EXPECT_EQ(Result.ExitCode, ExpectedExit) << Result.Err;
    return json::parse(Result.Out);
  }

  // A command line the tool must refuse: exit 2, nothing on standard output (with --json only
  // the error object), and Message in what it says on standard error.
  struct ErrorCase {
    std::vector<std::string> Arguments;
    std::string Message;
  };
  // Runs each command and checks the four things a refusal must show: the exit code, what standard
  // output holds, the message, and the prefix on each line of standard error.
  void ExpectInputErrors(const std::vector<ErrorCase> &Cases) {
    for (const ErrorCase &Test : Cases) {
      const ToolRun Result = Run(Test.Arguments);
      // The expected message names the case better than the arguments would, since many cases
      // start with the same command.
      SCOPED_TRACE(Test.Message);
      EXPECT_EQ(Result.ExitCode, 2);
      if (std::find(Test.Arguments.begin(), Test.Arguments.end(), "--json") !=
          Test.Arguments.end()) {
        EXPECT_TRUE(json::parse(Result.Out).contains("error")) << Result.Out;
      } else {
        EXPECT_EQ(Result.Out, "");
      }
      EXPECT_NE(Result.Err.find(Test.Message), std::string::npos) << Result.Err;
      // One prefix on every line, the parser's own errors included.
      std::istringstream Lines(Result.Err);
      for (std::string Line; std::getline(Lines, Line);) {
        EXPECT_EQ(Line.rfind("quorvel: ", 0), 0u) << Line;
      }
    }
  }

  ScratchDirectory Scratch;
  std::vector<std::uint8_t> Sample;
};

TEST_F(ToolWalkThrough, FiveBootsBuildTheHistoryThatCmosShowResolves) {
  // The expected record comes from the same sample source as the image, so the two cannot drift
  // apart when the sample changes.
  const std::string Fid = HexOf(sim::SampleFidRecord());
  // Boots 1-4 run to the end, alternating recovery; boot 5 hangs right after MemoryInitPei.
  const std::vector<std::string> Times = {"2026-03-11 01:11", "2026-03-12 02:12",
                                          "2026-03-13 03:13", "2026-03-14 04:14",
                                          "2026-03-15 05:15"};
  // The order of the boots is essential. They share cmos.bin, so each one finds the area as the
  // one before left it. Running one alone or in another order would give a different history.
  for (std::size_t Boot = 0; Boot < 5; ++Boot) {
    std::vector<std::string> Arguments = {"boot",     "--image", "sample.fv", "--cmos",
                                          "cmos.bin", "--time",  Times[Boot], "--json"};
    // The index counts from 0, so indexes 0, 2 and 4 are recovery boots, that is, boots 1, 3 and
    // 5. The boot that hangs is therefore a recovery boot too.
    const bool Recovery = Boot % 2 == 0;
    if (Recovery) {
      Arguments.push_back("--recovery");
    }
    if (Boot == 4) {
      Arguments.insert(Arguments.end(), {"--stop-at", "MemoryInitPei"});
    }
    const json Report = RunJson(Arguments);
    SCOPED_TRACE("boot " + std::to_string(Boot + 1));
    // The stopped boot reports success as well, and the recovery checks below hold for it.
    // MemoryInitPei therefore comes after the point where QuorvelPei has done its work.
    EXPECT_EQ(Report["status"], 0);
    EXPECT_EQ(Report["status_text"], "Success");
    // This has to end the test when the HOB is missing, because its fields are read next.
    ASSERT_TRUE(Report["recovery_hob"].is_object());
    EXPECT_EQ(Report["recovery_hob"]["recovery_notified"], Recovery ? 1 : 0);
    if (Recovery) {
      EXPECT_EQ(Report["recovery_hob"]["fid_record"], Fid);
      ASSERT_TRUE(Report["pcd_location"].is_object());
      // The usable PCD record file is the one in the second volume.
      EXPECT_EQ(Report["pcd_location"]["volume"], 1);
      EXPECT_EQ(Report["pcd_location"]["image"], "sample.fv");
      EXPECT_EQ(Report["pcd_location"]["file"]["guid"], fv::GuidToString(PcdRecordFileGuid));
    } else {
      EXPECT_TRUE(Report["pcd_location"].is_null());
    }
    if (Boot == 4) {
      EXPECT_EQ(Report["stopped_at"]["name"], "MemoryInitPei");
      // The current CMOS record names the module at which the boot stopped; this is what makes the
      // trail useful after a hang.
      EXPECT_EQ(Report["cmos"]["current"]["matches"][0]["name"], "MemoryInitPei");
    } else {
      EXPECT_TRUE(Report["stopped_at"].is_null());
    }
  }

  // The first boot initialised the area, boots 2-4 filled the history, boot 5 rotated boot 1's
  // record out. What remains names each boot's last module at that boot's time.
  const json Show = RunJson({"cmos", "show", "cmos.bin", "--image", "sample.fv", "--json"});
  EXPECT_TRUE(Show["initialized"]);
  // The count grows from 0 after boot 1 to 3 after boot 4. Boot 5 finds the history full and drops
  // the oldest record, so the count stays at 3.
  EXPECT_EQ(Show["history_count"], 3);
  const json &Current = Show["current"];
  EXPECT_EQ(Current["resolution"], "unique");
  EXPECT_EQ(Current["matches"][0]["name"], "MemoryInitPei");
  // CMOS holds only the first four bytes of the GUID, which are the first eight digits of its
  // printed form, here A61C44D8.
  EXPECT_EQ(Current["guid_prefix"], Current["matches"][0]["guid"].get<std::string>().substr(0, 8));
  EXPECT_EQ(Current["month"], 3);
  EXPECT_EQ(Current["day"], 15);
  EXPECT_EQ(Current["hour"], 5);
  EXPECT_EQ(Current["minute"], 15);
  EXPECT_EQ(Current["boots_before"], 0);
  EXPECT_EQ(Current["label"], "this boot (last entry)");
  EXPECT_TRUE(Show["warnings"].empty());
  ASSERT_EQ(Show["history"].size(), 3u);
  for (std::size_t Index = 0; Index < 3; ++Index) {
    const json &Record = Show["history"][Index];
    SCOPED_TRACE("history " + std::to_string(Index + 1));
    EXPECT_EQ(Record["group"], Index + 1);
    // Index 0 is group 1, written by boot 2 and so three boots before boot 5. Index 2 is group 3,
    // written by boot 4 and one boot before.
    EXPECT_EQ(Record["boots_before"], 3 - Index); // group 1 is the oldest
    EXPECT_EQ(Record["resolution"], "unique");
    EXPECT_EQ(Record["matches"][0]["name"], "StatusCodePei");
    // The times were chosen so that each field gives away the boot: boot 2 ran on day 12 at 02:12,
    // boot 3 on day 13 at 03:13 and boot 4 on day 14 at 04:14. A mix-up of records shows in all
    // three fields.
    EXPECT_EQ(Record["day"], 12 + Index); // oldest first: boots 2, 3, 4
    EXPECT_EQ(Record["hour"], 2 + Index);
    EXPECT_EQ(Record["minute"], 12 + Index);
    EXPECT_EQ(Record["carried"], 0);
  }

  // The text report says the same.
  const ToolRun Text = Run({"cmos", "show", "cmos.bin", "--image", "sample.fv"});
  EXPECT_EQ(Text.ExitCode, 0) << Text.Err;
  EXPECT_NE(Text.Out.find("this boot (last entry), group 0: GUID prefix A61C44D8"),
            std::string::npos)
      << Text.Out;
  EXPECT_NE(Text.Out.find("MemoryInitPei {A61C44D8-"), std::string::npos) << Text.Out;
  EXPECT_NE(Text.Out.find("3 boots before, group 1: GUID prefix C4F0127E  checksum 0x45  month 3 "
                          "day 12 02:12"),
            std::string::npos)
      << Text.Out;

  // The reboot after the hang: the hung boot's last module is now the boot before, and every
  // record is listed by boot, newest first, in text and JSON alike.
  const json Reboot = RunJson({"boot", "--image", "sample.fv", "--cmos", "cmos.bin", "--time",
                               "2026-03-16 06:16", "--json"});
  // This sixth boot pushes boot 2 out of the history. What remains is boot 6 as the current
  // record, then boots 5, 4 and 3.
  const json &Boots = Reboot["cmos"]["boots"];
  ASSERT_EQ(Boots.size(), 4u);
  const std::vector<std::string> Labels = {"this boot (last entry)", "1 boot before",
                                           "2 boots before", "3 boots before"};
  const std::vector<std::string> Modules = {"StatusCodePei", "MemoryInitPei", "StatusCodePei",
                                            "StatusCodePei"};
  const std::vector<int> Days = {16, 15, 14, 13};
  // Group numbers run against age: 0 is the current record, 3 the newest in the history and 1 the
  // oldest. A list ordered by boot therefore reads 0, 3, 2, 1.
  const std::vector<int> Groups = {0, 3, 2, 1};
  for (std::size_t Index = 0; Index < 4; ++Index) {
    SCOPED_TRACE(Labels[Index]);
    EXPECT_EQ(Boots[Index]["boots_before"], Index);
    EXPECT_EQ(Boots[Index]["label"], Labels[Index]);
    EXPECT_EQ(Boots[Index]["group"], Groups[Index]);
    EXPECT_EQ(Boots[Index]["matches"][0]["name"], Modules[Index]);
    EXPECT_EQ(Boots[Index]["day"], Days[Index]);
  }
  const ToolRun After = Run({"cmos", "show", "cmos.bin", "--image", "sample.fv"});
  std::size_t Previous = 0;
  for (const std::string &Label : Labels) {
    // The leading spaces and ", group " tie the search to a record's own line, so the same label
    // used elsewhere in the text does not count.
    const std::size_t At = After.Out.find("  " + Label + ", group ");
    ASSERT_NE(At, std::string::npos) << Label << "\n" << After.Out;
    // Previous starts at 0 and the comparison is strict, so even the first record must come after
    // some other text, and each later one further down.
    EXPECT_GT(At, Previous) << Label; // oldest last
    Previous = At;
  }
  // The record of the hung boot has moved from group 0 to group 3 and still carries the prefix of
  // MemoryInitPei.
  EXPECT_NE(After.Out.find("1 boot before, group 3: GUID prefix A61C44D8"), std::string::npos)
      << After.Out;
  // What the labels mean is said once asked for, not after every decode.
  EXPECT_EQ(After.Out.find("carried: the group's byte"), std::string::npos) << After.Out;
  const ToolRun Explained = Run({"cmos", "show", "cmos.bin", "--explain"});
  EXPECT_NE(Explained.Out.find("after a hang and a reboot, the hung boot's last module is the \"1 "
                               "boot before\" record"),
            std::string::npos)
      << Explained.Out;
  EXPECT_NE(Explained.Out.find("carried: the group's byte at 0xCF"), std::string::npos);

  // A CMOS the module never wrote shows no made-up record.
  Scratch.Write("blank.bin", std::vector<std::uint8_t>(256, 0));
  // An area of zeros could be decoded as a record for month 0, day 0. The report has to call it
  // empty instead, and the last check here makes sure that no such date appears.
  const ToolRun Blank = Run({"cmos", "show", "blank.bin"});
  EXPECT_NE(Blank.Out.find("group 0: empty (all its bytes are 0: no entry recorded)"),
            std::string::npos)
      << Blank.Out;
  EXPECT_EQ(Blank.Out.find("month 0"), std::string::npos) << Blank.Out;
}

TEST_F(ToolWalkThrough, MainJobBootPrintsAReadableReport) {
  // Without --image the built-in sample is used. The message text in the list below depends on
  // --messages and the port line on --trace.
  const ToolRun Boot = Run({"boot", "--recovery", "--messages", "--trace"});
  ASSERT_EQ(Boot.ExitCode, 0) << Boot.Err;
  // The doubled backslashes stand for one each: the report shows the line end of a module's
  // message as the visible text \r\n and does not send those bytes to the terminal.
  for (const char *Expected :
       {"Simulated recovery boot of (built-in sample firmware) (3 volumes)", "PEICORE {",
        "QuorvelPei entry: Success", "RecoveryNotified: 1", "QUORVEL-FID",
        "PCD record location HOB at 0x", "in the Foundation's volume 1 at offset",
        "Progress area: initialised", "StatusCodePei {",
        "[QuorvelPei]Succeed to read PCD record information\\r\\n", "out 0x72 <- 0xA0"}) {
    EXPECT_NE(Boot.Out.find(Expected), std::string::npos) << Expected << "\n" << Boot.Out;
  }
}

TEST_F(ToolWalkThrough, CmosShowReadsTheUpperBankAloneAndDrawsTheMap) {
  // The file holds only the upper bank, so byte 0 is CMOS offset 0x80, and offset 0x98 is found at
  // index 0x18.
  std::vector<std::uint8_t> Upper(128, 0);
  Upper[0x98 - 0x80] = 1;
  Upper[0x99 - 0x80] = 7;    // above 3: a full history
  // The date is packed across byte borders. In 0xFD the upper five bits, 11111, are day 31, and
  // the lower three, 101, begin the hour. The top two bits of 0xFB, 11, complete it to 10111,
  // which is 23. Its other six bits, 111011, are minute 59.
  Upper[0xA6 - 0x80] = 0xFD; // day 31, hour 23 (with 0xA7)
  Upper[0xA7 - 0x80] = 0xFB; // minute 59
  Upper[0xCF - 0x80] = 0x5A;
  Scratch.Write("upper.bin", Upper);
  const json Show = RunJson({"cmos", "show", "upper.bin", "--json"});
  EXPECT_EQ(Show["size"], 128);
  // The count is reported as it is stored, while the list next to it stops at the three records
  // that exist.
  EXPECT_EQ(Show["history_count"], 7);
  EXPECT_EQ(Show["history"].size(), 3u);
  EXPECT_EQ(Show["current"]["day"], 31);
  EXPECT_EQ(Show["current"]["hour"], 23);
  EXPECT_EQ(Show["current"]["minute"], 59);
  EXPECT_EQ(Show["current"]["carried"], 0x5A);
  EXPECT_FALSE(Show["current"].contains("matches")); // no images, nothing resolved

  // Not a terminal here, so the regions are letters; the lower bank is not in the file.
  const ToolRun Map = Run({"cmos", "show", "upper.bin", "--map"});
  ASSERT_EQ(Map.ExitCode, 0) << Map.Err;
  std::istringstream Lines(Map.Out);
  std::string Line;
  std::vector<std::string> Rows;
  while (std::getline(Lines, Line)) {
    // A map row is a hex digit followed by "_ |". The length is tested first, because substr
    // throws when its start lies past the end of the string.
    if (Line.size() > 3 && Line.substr(1, 3) == "_ |") {
      Rows.push_back(Line);
    }
  }
  // The rows are indexed up to 15 below, so any other number of rows has to end the test here.
  ASSERT_EQ(Rows.size(), 16u) << Map.Out;
  // The row label takes four characters, and so does each cell: a space, two digits and a region
  // letter. Bytes of the lower bank are shown as "--", which keeps them apart from a byte that is
  // really zero.
  EXPECT_EQ(Rows[0].substr(4, 8), " --. --.");
  // Cell 8 of this row is offset 0x98 with the flag, marked V, and cell 9 is 0x99 with the count,
  // marked N.
  EXPECT_EQ(Rows[9], "9_ | 00s 00s 00. 00. 00. 00. 00. 00. 01V 07N 00. 00. 00. 00. 00. 00.");
  EXPECT_EQ(Rows[0xA].substr(4, 16), " 00C 00C 00C 00C");
  EXPECT_EQ(Rows[0xC].substr(Rows[0xC].size() - 4), " 5AC"); // 0xCF, group 0's carried byte
  // The last cell of a row is the offset that ends in F. At 0xDF it has the letter of group 1 and
  // at 0xFF that of group 3.
  EXPECT_EQ(Rows[0xD].substr(Rows[0xD].size() - 4), " 001");
  EXPECT_EQ(Rows[0xF].substr(Rows[0xF].size() - 4), " 003");
  EXPECT_EQ(Map.Out.find('\x1b'), std::string::npos);
  EXPECT_NE(Map.Out.find("Legend:"), std::string::npos);
}

TEST_F(ToolWalkThrough, CmosShowSaysWhenARecordIsUnknownOrAmbiguous) {
  // Two extra files whose names share prefix and checksum, and a record no file matches.
  const EFI_GUID First = fv::ParseGuid("11223344-0000-0000-0000-000000000001");
  // The single 1 has only moved to the next byte. The first four bytes and the sum of all bytes
  // are the same as in the other GUID, so a CMOS record cannot tell the two apart.
  const EFI_GUID Second = fv::ParseGuid("11223344-0000-0000-0000-000000000100");
  fv::VolumeSpec Volume;
  for (const EFI_GUID &Name : {First, Second}) {
    fv::FileSpec File;
    File.Name = Name;
    File.Type = fv::kFileTypePeim;
    File.Sections = {fv::MakeUserInterfaceSection(u"Twin")};
    Volume.Files.push_back(fv::MakeFileFor(Volume, File));
  }
  Scratch.Write("twins.fv", fv::MakeVolume(Volume));
  std::vector<std::uint8_t> Cmos(256, 0);
  Cmos[0x98] = 1;
  Cmos[0x99] = 1;
  const std::uint8_t Twin[] = {0x11, 0x22, 0x33, 0x44, 0xAB}; // 0x11+0x22+0x33+0x44+1 = 0xAB
  // A record begins with the four prefix bytes in the order they are printed, followed by the
  // checksum. The current record starts at 0xA0.
  std::copy(std::begin(Twin), std::end(Twin), Cmos.begin() + 0xA0);
  // The first history record starts at 0xA8, eight bytes after the current one. Five bytes of 0xEE
  // give it a prefix and checksum that fit no file in the two images.
  std::fill(Cmos.begin() + 0xA8, Cmos.begin() + 0xAD, 0xEE);
  Scratch.Write("cmos.bin", Cmos);

  const json Show = RunJson(
      {"cmos", "show", "cmos.bin", "--image", "sample.fv", "--image", "twins.fv", "--json"});
  EXPECT_EQ(Show["current"]["resolution"], "ambiguous");
  EXPECT_EQ(Show["current"]["matches"].size(), 2u);
  // Both candidates are listed instead of one being picked; the order of their files in the image
  // is not checked here.
  EXPECT_EQ(Show["current"]["matches"][0]["image"], "twins.fv");
  // Volumes are numbered on across the images in the order of the command line: sample.fv takes 0
  // to 2, so the only volume of twins.fv is 3.
  EXPECT_EQ(Show["current"]["matches"][0]["volume"], 3); // after the sample's three
  EXPECT_EQ(Show["history"][0]["resolution"], "unknown");
  // With images given, an unresolved record has an empty list of matches. Without images the key
  // is absent altogether.
  EXPECT_TRUE(Show["history"][0]["matches"].empty());
}

TEST_F(ToolWalkThrough, FormatWritesExactlyTheEngineBytes) {
  struct Case {
    std::vector<std::string> Arguments;
    std::string Expected;
  };
  // "%d" takes the low 32 bits, so 0x1FFFFFFFF prints as -1, while "%ld" prints the full
  // 8589934591. "%c" keeps the low byte, so 0x10041 gives 'A' and 0x100 a zero byte, which is why
  // that expected string needs an explicit length. A size of 4 includes the terminating zero and
  // leaves "abc". After "--" a format may begin with a dash.
  const std::vector<Case> Cases = {
      {{"%5d|%-5d|%05d", "int:-42", "int:-42", "int:-42"}, "  -42|-42  |-0042"},
      {{"a\nb\rc"}, "a\r\nb\rc"},
      {{"%.3a|%6a|%-6a|", "str:abcdef", "str:ab", "str:ab"}, "abc|    ab|ab    |"},
      {{"%*d|%.*a", "int:6", "int:42", "int:2", "str:abc"}, "    42|ab"},
      {{"%d %ld", "int:0x1FFFFFFFF", "int:0x1FFFFFFFF"}, "-1 8589934591"},
      {{"%lu %x %,d", "int:-1", "int:-1", "int:-1234"}, "18446744073709551615 FFFFFFFF -1,234"},
      {{"%g", "guid:609F29FE-8FA7-4C77-A6F8-186F7E74E803"}, "609F29FE-8FA7-4C77-A6F8-186F7E74E803"},
      {{"%t", "time:2026-03-05 14:07:59"}, "03/05/2026  14:07"},
      {{"%r|%r|%r", "status:0x800000000000000E", "status:8", "int:0"},
       "Not Found|00000008|Success"},
      {{"%s|%a|%g", "wstr:Hi\xC5\x81", "null:", "null:"}, "HiA|<null string>|<null guid>"},
      {{"x%cy%c", "int:0x100", "int:0x10041"}, std::string("x\0yA", 4)},
      {{"--size", "4", "abcdef"}, "abc"},
      {{"--", "-%d%%", "int:7"}, "-7%"},
  };
  for (const Case &Test : Cases) {
    std::vector<std::string> Arguments = {"format"};
    Arguments.insert(Arguments.end(), Test.Arguments.begin(), Test.Arguments.end());
    const ToolRun Result = Run(Arguments);
    SCOPED_TRACE(Test.Arguments[0]);
    EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
    // The whole output is compared, so the tool may not add a newline of its own after the
    // formatted text.
    EXPECT_EQ(Result.Out, Test.Expected);
    EXPECT_EQ(Result.Err, "");
  }

  // Bytes above 0x7F come out in JSON as the code points of the same value.
  const json Report = RunJson({"format", "--json", "%a%c", "str:\xE9", "int:0xFF"});
  // The count is 2 because it counts the engine's bytes. In the JSON document each of these
  // characters takes two bytes of UTF-8.
  EXPECT_EQ(Report, json::parse(R"({"text": "\u00e9\u00ff", "count": 2, "notes": []})"));
}

TEST_F(ToolWalkThrough, BadArgumentsExitTwoWithNothingDone) {
  // 18446744073709551616 is 2^64, the first number that 64 bits cannot hold, and 0x100000000 is
  // 2^32, the first one past 32 bits for --level. In "%*d" the star takes argument 1 as the width,
  // so argument 2 is the one missing.
  const std::vector<ErrorCase> Cases = {
      {{"format", "%d", "float:1.5"}, "argument 1 (\"float:1.5\"): unknown type \"float:\""},
      {{"format", "%d", "42"}, "argument 1 (\"42\"): no TYPE: prefix"},
      {{"format", "%d", "int:12x"}, "argument 1 (\"int:12x\"): malformed int: value"},
      {{"format", "%d", "int:18446744073709551616"}, "within 64 bits"},
      {{"format", "%g", "guid:{609F29FE-8FA7-4C77-A6F8-186F7E74E803}"}, "malformed guid: value"},
      {{"format", "%t", "time:2026-13-05 14:07"}, "malformed time: value"},
      {{"format", "%a", "null:0"}, "malformed null: value"},
      {{"format", "%s", "wstr:\xC3"}, "malformed wstr: value"},
      {{"format", "%d %a"},
       "too few arguments: the format takes 2 arguments and 0 were given; "
       "argument 1 is missing for directive \"%d\" at format offset 0"},
      {{"format", "%*d", "int:5"}, "argument 2 is missing for directive \"%*d\""},
      {{"format", "%a", "int:5"},
       "argument 1 (\"int:5\") is int:, but directive \"%a\" at format offset 0 reads an 8-bit "
       "text (str: or null:)"},
      {{"format", "%d", "str:5"}, "reads a number (int: or status:)"},
      {{"format", "%a", "wstr:x"}, "reads an 8-bit text"},
      {{"format", "%s", "str:x"}, "reads a 16-bit text"},
      {{"format", "%t", "guid:609F29FE-8FA7-4C77-A6F8-186F7E74E803"}, "reads a time"},
      {{"format", "%*a", "str:x", "str:y"}, "reads a number for its '*'"},
      {{"format", "--size", "0", "x"}, "--size"},
      {{"log", "%d"}, "too few arguments"},
      {{"log", "--level", "0x100000000", "x"}, "--level 0x100000000"},
      {{"boot", "--time", "2026-02-30"}, "--time \"2026-02-30\""},
      {{"boot", "--stop-at", "NoSuchPeim"}, "--stop-at \"NoSuchPeim\": no module"},
      {{"boot", "--frobnicate"}, "--frobnicate"},
      {{}, "quorvel: a command is required: boot, run, cmos show, cmos read, format, log, fv list"},
      {{"cmos", "show"}, "FILE is required"},
      {{"cmos", "show", "missing.bin"}, "missing.bin: cannot open"},
      {{"cmos", "show", "x.bin", "--json", "--map"}, "excludes"},
  };
  // No x.bin exists, yet its case expects the complaint about the two options, so these are
  // compared before the file is opened. As that case has --json, it must also print the error
  // object.
  ExpectInputErrors(Cases);
  // After all the refused commands the directory still holds only the image from SetUp, so none of
  // them left a file behind.
  EXPECT_EQ(Scratch.Entries(), std::vector<std::string>{"sample.fv"});

  const ToolRun Help = Run({"cmos", "read", "--help"});
  EXPECT_EQ(Help.ExitCode, 0);
  EXPECT_NE(Help.Out.find("--port-device"), std::string::npos);
}

TEST_F(ToolWalkThrough, BrokenImagesAndCmosFilesNameTheFileAndOffset) {
  const fv::ImageScan Scan = fv::ScanImage(Sample);
  // Volumes[2] is read next, so a sample with another number of volumes must end the test here.
  ASSERT_EQ(Scan.Volumes.size(), 3u);
  const std::size_t Third = Scan.Volumes[2].Offset;

  // Cut inside the third volume: its length now runs past the end of the file.
  Scratch.Write("truncated.fv",
                std::vector<std::uint8_t>(Sample.begin(), Sample.begin() + Third + 0x100));
  // A flipped byte in the first file's name breaks its header checksum.
  std::vector<std::uint8_t> Corrupted = Sample;
  const std::size_t FirstFile = Scan.Volumes[0].Files[0].Offset;
  // Flipping a bit is sure to change the byte whatever its value, which assigning a fixed one
  // would not be. Byte 3 lies in the file's 16-byte name, which the header checksum covers.
  Corrupted[FirstFile + 3] ^= 0x01;
  Scratch.Write("corrupted.fv", Corrupted);
  Scratch.Write("noise.fv", std::vector<std::uint8_t>(4096, 0x5A));
  // 200 is 0xC8, so the offset in the messages for this file is the point where its data ends.
  Scratch.Write("short.cmos", std::vector<std::uint8_t>(200, 0));

  char Offset[32];
  // The length field lies 32 bytes into a volume header, behind 16 reserved bytes and a 16-byte
  // GUID.
  std::snprintf(Offset, sizeof Offset, ": offset 0x%zX: ", Third + 32);
  const std::string Truncated = std::string("truncated.fv") + Offset + "volume length";
  // The buffer can be used again because Truncated already holds its own copy of the first text.
  // The checksum follows the 16-byte file name, hence 16.
  std::snprintf(Offset, sizeof Offset, ": offset 0x%zX: ", FirstFile + 16);
  const std::string Corrupt = std::string("corrupted.fv") + Offset + "file header checksum fails";

  const std::vector<ErrorCase> Cases = {
      {{"boot", "--image", "truncated.fv", "--cmos", "cmos.bin"}, Truncated},
      {{"boot", "--recovery", "--image", "corrupted.fv"}, Corrupt},
      {{"boot", "--image", "noise.fv"}, "noise.fv: offset 0x0: no firmware volume found"},
      {{"cmos", "show", "short.cmos"},
       "short.cmos: offset 0xC8: a CMOS image holds 256 bytes (the whole CMOS) or 128"},
      {{"boot", "--cmos", "short.cmos"}, "short.cmos: offset 0xC8:"},
      {{"log", "--cmos", "short.cmos", "x"}, "short.cmos: offset 0xC8:"},
  };
  ExpectInputErrors(Cases);
  std::vector<std::uint8_t> Cmos(256, 0);
  // A well-formed CMOS file, so that the damaged image is the only thing cmos show can complain
  // of.
  Scratch.Write("cmos.bin", Cmos);
  const ToolRun ShowBroken = Run({"cmos", "show", "cmos.bin", "--image", "corrupted.fv"});
  EXPECT_EQ(ShowBroken.ExitCode, 2);
  EXPECT_NE(ShowBroken.Err.find(Corrupt), std::string::npos) << ShowBroken.Err;

  // fv list still shows what the reader sees, then reports the problem.
  const ToolRun List = Run({"fv", "list", "corrupted.fv"});
  EXPECT_EQ(List.ExitCode, 2);
  // The damage is in volume 0, but volume 2 is still listed, so the reader goes on past a bad
  // file.
  EXPECT_NE(List.Out.find("volume 2 at 0x"), std::string::npos) << List.Out;
  EXPECT_NE(List.Err.find(Corrupt), std::string::npos) << List.Err;

  // Nothing was written: the short CMOS file is as it was, and no temporary file is left.
  EXPECT_EQ(Scratch.Read("short.cmos"), std::vector<std::uint8_t>(200, 0));
  EXPECT_EQ(Scratch.Read("cmos.bin"), Cmos);
  // The complete list of names is compared, so a leftover temporary file would show. The
  // parentheses keep the commas of the brace list from splitting the macro's arguments.
  EXPECT_EQ(Scratch.Entries(),
            (std::vector<std::string>{"cmos.bin", "corrupted.fv", "noise.fv", "sample.fv",
                                      "short.cmos", "truncated.fv"}));
}

TEST_F(ToolWalkThrough, FvListShowsVolumesFilesAndSections) {
  const json List = RunJson({"fv", "list", "sample.fv", "--json"});
  EXPECT_TRUE(List["sound"]);
  ASSERT_EQ(List["volumes"].size(), 3u);
  EXPECT_TRUE(List["volumes"][2]["ffs3"]);
  // The checks in the loop run only for a file of that name. Without this flag the test would pass
  // on a volume that does not contain the module.
  bool SawQuorvelPei = false;
  for (const json &File : List["volumes"][1]["files"]) {
    if (File["name"] == "QuorvelPei") {
      SawQuorvelPei = true;
      EXPECT_EQ(File["guid"], "863C0404-45CB-428A-85F2-FC550C8BD732");
      EXPECT_EQ(File["type"], "PEIM");
      EXPECT_TRUE(File["live"]);
      EXPECT_EQ(File["state_bits"], json::parse(R"(["HEADER_CONSTRUCTION", "HEADER_VALID",
                                                     "DATA_VALID"])"));
      bool SawUi = false;
      for (const json &Section : File["sections"]) {
        // Once set, the flag stays set, so the sections after the name section cannot clear it
        // again.
        SawUi = SawUi || Section["type"] == "USER_INTERFACE";
      }
      EXPECT_TRUE(SawUi);
    }
  }
  EXPECT_TRUE(SawQuorvelPei);
}

TEST_F(ToolWalkThrough, LogShowsKindPortsAndChangedBytes) {
  const std::string Guid = "guid:609F29FE-8FA7-4C77-A6F8-186F7E74E803";
  // On an empty CMOS the PEI-core entry initialises the area, then writes the record.
  const json Core = RunJson({"log", "--cmos", "c.bin", "--time", "2026-12-31 23:59", "--json",
                             "--trace", "PEICORE.ENTRY([%g])", Guid});
  EXPECT_EQ(Core["text"], "PEICORE.ENTRY([609F29FE-8FA7-4C77-A6F8-186F7E74E803])");
  // "PEICORE.ENTRY([" has 15 characters, the GUID 36 and "])" 2, which makes 53.
  EXPECT_EQ(Core["count"], 53);
  EXPECT_EQ(Core["kind"], "core");
  // Elements 0 and 1 are read below, so fewer than two accesses must end the test.
  ASSERT_GE(Core["ports"].size(), 2u);
  EXPECT_EQ(Core["port_accesses"], Core["ports"].size());
  // JSON has no hex numbers: 114 is port 0x72, 115 is port 0x73 and 152 is CMOS offset 0x98. The
  // module selects the flag and reads it before it decides whether the area needs initialising.
  EXPECT_EQ(Core["ports"][0], json::parse(R"({"port": 114, "direction": "write", "value": 152})"));
  EXPECT_EQ(Core["ports"][1]["port"], 115);
  EXPECT_EQ(Core["ports"][1]["direction"], "read");
  const json Changed = Core["changed"];
  // Only bytes whose value changed are listed, by rising offset. The flag at 0x98 becomes 1, and
  // 0xA0 gets 0x60, the first byte of the GUID. Offset 0x99 is missing between them because the
  // count was and stays 0. The last entry is 0xA7 with 0xFB, which holds minute 59 and the low
  // bits of hour 23.
  EXPECT_EQ(Changed[0], json::parse(R"({"index": 152, "old": 0, "new": 1})"));
  EXPECT_EQ(Changed[1], json::parse(R"({"index": 160, "old": 0, "new": 96})"));
  EXPECT_EQ(Changed.back(), json::parse(R"({"index": 167, "old": 0, "new": 251})"));
  // The file did not exist before, so the command created it with the full 256 bytes.
  EXPECT_EQ(Scratch.Read("c.bin").size(), 256u);

  // A module entry only rewrites the current record, on the saved CMOS.
  const json Entry = RunJson({"log", "--cmos", "c.bin", "--time", "2026-12-31 23:59", "--json",
                              "--trace", "x.Entry([%g])", Guid});
  EXPECT_EQ(Entry["kind"], "entry");
  // 160 is offset 0xA0: a module entry goes straight to the current record and does not look at
  // the flag first.
  EXPECT_EQ(Entry["ports"][0], json::parse(R"({"port": 114, "direction": "write", "value": 160})"));
  EXPECT_TRUE(Entry["changed"].empty()); // same record, same time

  const json None = RunJson({"log", "--json", "--level", "0x80000000", "no marker %d", "int:5"});
  EXPECT_EQ(None["kind"], "none");
  EXPECT_EQ(None["text"], "no marker 5");
  // The text contains no marker, so it is formatted but CMOS is left alone.
  EXPECT_EQ(None["port_accesses"], 0);
  EXPECT_FALSE(None.contains("ports")); // listed with --trace only, as boot lists them
  EXPECT_TRUE(None["changed"].empty());

  // The text counts the accesses and lists them only with --trace.
  const std::vector<std::string> Text = {"log", "--time", "2026-12-31 23:59", "x.Entry([%g])",
                                         Guid};
  const ToolRun Counted = Run(Text);
  EXPECT_NE(Counted.Out.find("accesses (--trace lists them)"), std::string::npos) << Counted.Out;
  EXPECT_EQ(Counted.Out.find("out 0x72 <- "), std::string::npos) << Counted.Out;
  std::vector<std::string> Traced = Text;
  // The option goes in behind the command name, since element 0 has to stay "log".
  Traced.insert(Traced.begin() + 1, "--trace");
  EXPECT_NE(Run(Traced).Out.find("  out 0x72 <- 0xA0\n"), std::string::npos);
}

TEST_F(ToolWalkThrough, CmosReadUsesOnlyTheUpperBankPorts) {
  std::vector<std::uint8_t> Cmos(256);
  for (std::size_t Index = 0; Index < Cmos.size(); ++Index) {
    // 7 is odd, so the 256 values are all different before the two assignments below, and a byte
    // read from the wrong index shows. For example, index 0x80 gives 128 * 7 + 3 = 899, which is
    // 0x83 in eight bits.
    Cmos[Index] = static_cast<std::uint8_t>(Index * 7 + 3);
  }
  Cmos[0x98] = 1;
  Cmos[0x99] = 2;
  Scratch.Write("port-standin.bin", Cmos);
  const std::string StandIn = Scratch.File("port-standin.bin");
  const std::vector<std::string> Environment = {
      std::string("LD_PRELOAD=") + QUORVEL_PORT_STANDIN_LIBRARY, "QUORVEL_PORT_STANDIN=" + StandIn,
      "QUORVEL_PORT_STANDIN_TRACE=" + Scratch.File("ports.log")};

  const ToolRun Read =
      Run({"cmos", "read", "--port-device", StandIn, "--out", "upper.bin"}, Environment);
  ASSERT_EQ(Read.ExitCode, 0) << Read.Err;
  EXPECT_EQ(Scratch.Read("upper.bin"), std::vector<std::uint8_t>(Cmos.begin() + 128, Cmos.end()));
  std::string Expected;
  char Line[32];
  // The index must be wider than a byte: an 8-bit one would wrap from 0xFF to 0, and the loop
  // would not end.
  for (unsigned Index = 0x80; Index <= 0xFF; ++Index) {
    std::snprintf(Line, sizeof Line, "W 0072 %02X\nR 0073 %02X\n", Index, Cmos[Index]);
    Expected += Line;
  }
  // The trace is read before the second run below, which uses the same environment and so the same
  // trace file.
  const std::vector<std::uint8_t> Trace = Scratch.Read("ports.log");
  // An exact match proves more than the right data. For each upper offset in turn there is one
  // write to the index port and one read of the data port, and no access to a lower offset or
  // another port.
  EXPECT_EQ(std::string(Trace.begin(), Trace.end()), Expected);

  // Without --out the bank is decoded, like cmos show on the saved file.
  const ToolRun Decoded = Run({"cmos", "read", "--port-device", StandIn, "--json"}, Environment);
  ASSERT_EQ(Decoded.ExitCode, 0) << Decoded.Err;
  const json Report = json::parse(Decoded.Out);
  EXPECT_TRUE(Report["initialized"]);
  EXPECT_EQ(Report["history_count"], 2);
  // The four bytes from 0xA0 on are 0x63, 0x6A, 0x71 and 0x78 by the formula above, so the prefix
  // is "636A7178".
  EXPECT_EQ(Report["current"]["guid_prefix"], HexOf(std::span(Cmos).subspan(0xA0, 4)));

  // A device that cannot be opened is said so, with a non-zero exit and no file.
  const ToolRun Missing =
      Run({"cmos", "read", "--port-device", Scratch.File("no-such-device"), "--out", "x.bin"});
  // A missing device counts as a failure of the run, not of the command line, hence 1 and not 2.
  EXPECT_EQ(Missing.ExitCode, 1);
  EXPECT_NE(Missing.Err.find("no-such-device: not present"), std::string::npos) << Missing.Err;
  EXPECT_FALSE(std::filesystem::exists(Scratch.File("x.bin")));
}

} // namespace
} // namespace quorvel::tool::test
