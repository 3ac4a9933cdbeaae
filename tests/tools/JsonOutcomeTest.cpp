// What a script gets from --json: exactly one JSON object on standard output whatever the
// outcome, an "error" object naming the file and offset where a command refuses or fails, and a
// "_hex" twin beside every 64-bit number, which readers holding numbers as doubles would round.
#include "ToolRunner.h"

#include "fv/FvWriter.h"
#include "fv/QuorvelPeiFile.h"
#include "sim/SampleFirmware.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <regex>

namespace quorvel::tool::test {
namespace {

using nlohmann::json;

std::string HexTwin(std::uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%016llX", static_cast<unsigned long long>(Value));
  return Text;
}

// A number that needs its twin: one the field's name says is an address, status or base, or one
// that does not fit 32 bits (a real address, an error status, a flash base near 2^64).
bool NeedsTwin(const std::string &Key, const json &Value) {
  static const std::regex Named(
      "(^|_)(address|status|base|runs_at|instruction|code_low|code_high)$");
  const auto Wide = [](const json &Number) {
    return Number.is_number_integer() &&
           (Number.is_number_unsigned() ? Number.get<std::uint64_t>() > 0xFFFFFFFFu
                                        : Number.get<std::int64_t>() < 0);
  };
  if (Value.is_array()) {
    bool Numbers = !Value.empty();
    bool AnyWide = false;
    for (const json &Element : Value) {
      Numbers = Numbers && Element.is_number_integer();
      AnyWide = AnyWide || Wide(Element);
    }
    return Numbers && (AnyWide || std::regex_search(Key, Named));
  }
  return Value.is_number_integer() && (Wide(Value) || std::regex_search(Key, Named));
}

void ExpectTwin(const json &Number, const json &Twin, const std::string &Where) {
  if (Number.is_null()) {
    EXPECT_TRUE(Twin.is_null()) << Where;
  } else if (Number.is_array()) {
    ASSERT_TRUE(Twin.is_array()) << Where;
    ASSERT_EQ(Twin.size(), Number.size()) << Where;
    for (std::size_t Index = 0; Index < Number.size(); ++Index) {
      ExpectTwin(Number[Index], Twin[Index], Where + "[" + std::to_string(Index) + "]");
    }
  } else {
    ASSERT_TRUE(Number.is_number_unsigned()) << Where << " is " << Number.dump();
    EXPECT_EQ(Twin, HexTwin(Number.get<std::uint64_t>())) << Where;
  }
}

// Walks the whole object: every 64-bit number has its twin, every twin gives its number.
void ExpectHexTwins(const json &Json, const std::string &Path) {
  if (Json.is_array()) {
    for (std::size_t Index = 0; Index < Json.size(); ++Index) {
      ExpectHexTwins(Json[Index], Path + "[" + std::to_string(Index) + "]");
    }
    return;
  }
  if (!Json.is_object()) {
    return;
  }
  for (const auto &[Key, Value] : Json.items()) {
    const std::string Where = Path + "." + Key;
    const bool IsTwin = Key.size() > 4 && Key.compare(Key.size() - 4, 4, "_hex") == 0;
    if (IsTwin) {
      const std::string Base = Key.substr(0, Key.size() - 4);
      ASSERT_TRUE(Json.contains(Base)) << Where << " has no number beside it";
      ExpectTwin(Json[Base], Value, Where);
    } else if (NeedsTwin(Key, Value)) {
      EXPECT_TRUE(Json.contains(Key + "_hex")) << Where << " = " << Value.dump() << " has no twin";
    }
    ExpectHexTwins(Value, Where);
  }
}

// Refusals and failures: in the "error" object, its message, the file and offset it names
// (offset -1: none). Empty Message: the run succeeds and its object has no error.
struct Outcome {
  Outcome(std::vector<std::string> Words, int Code, std::string Said = {}, std::string Named = {},
          long long At = -1)
      : Arguments(std::move(Words)), Exit(Code), Message(std::move(Said)), File(std::move(Named)),
        Offset(At) {}
  std::vector<std::string> Arguments;
  int Exit;
  std::string Message;
  std::string File;
  long long Offset;
};

class JsonOutcomes : public ::testing::Test {
protected:
  void SetUp() override {
    Scratch.Write("sample.fv", sim::MakeSampleFirmware().Image);
    Scratch.Write("noise.fv", std::vector<std::uint8_t>(4096, 0x5A));
    // A descriptor whose BIOS region is the last 4 KiB of a 256 KiB image, holding no volume.
    std::vector<std::uint8_t> Bios4k(0x40000, 0xFF);
    const auto Put32 = [&Bios4k](std::size_t At, std::uint32_t Value) {
      for (std::size_t I = 0; I < 4; ++I) {
        Bios4k[At + I] = static_cast<std::uint8_t>(Value >> (8 * I));
      }
    };
    Put32(0x10, 0x0FF0A55A);
    Put32(0x14, 0x00040003); // regions at 0x40, components at 0x30
    Put32(0x40, 0x00000000); // the descriptor, 0-0xFFF
    Put32(0x44, 0x00030003); // BIOS, 0x3000-0x3FFF
    Scratch.Write("bios4k.bin", Bios4k);
    Scratch.Write("short.cmos", std::vector<std::uint8_t>(200, 0));
    const std::string Source = "#include <stdint.h>\nint PeimEntry(void) { return 0; }\n";
    Scratch.Write("peim.c", std::vector<std::uint8_t>(Source.begin(), Source.end()));
    Scratch.Write("big.cmos", std::vector<std::uint8_t>(70000, 0)); // past any read limit

    // A one-block volume nearly filled by one file, and a RAW file that cannot fit beside it.
    fv::VolumeSpec Full;
    Full.Size = 0x1000;
    fv::FileSpec Big;
    Big.Name = fv::ParseGuid("0A0B0C0D-0000-0000-0000-0000000000B1");
    Big.Type = fv::kFileTypeRaw;
    Big.RawData = std::vector<std::uint8_t>(0xF00, 0x11);
    Full.Files.push_back(fv::MakeFileFor(Full, Big));
    Scratch.Write("full.fv", fv::MakeVolume(Full));
    fv::FileSpec Raw;
    Raw.Name = fv::ParseGuid("0A0B0C0D-0000-0000-0000-0000000000B2");
    Raw.Type = fv::kFileTypeRaw;
    Raw.RawData = std::vector<std::uint8_t>(0x200, 0x22);
    Scratch.Write("raw.ffs", fv::MakeFile(Raw));

    // The sample firmware without its QuorvelPei placeholder: a boot with nothing to enter.
    fv::VolumeSpec Bare;
    Bare.Size = 0x4000; // room for QuorvelPei.ffs
    fv::FileSpec Peim;
    Peim.Name = fv::ParseGuid("0A0B0C0D-0000-0000-0000-0000000000B3");
    Peim.Type = fv::kFileTypePeim;
    Peim.Sections = {fv::MakeUserInterfaceSection(u"Other")};
    Bare.Files.push_back(fv::MakeFileFor(Bare, Peim));
    Scratch.Write("bare.fv", fv::MakeVolume(Bare));
  }

  // Runs the table: one object on standard output every time, the error where one is expected,
  // twins throughout. A case that cannot go on ends alone; the others still run.
  void ExpectOutcomes(const std::vector<Outcome> &Cases) {
    for (const Outcome &Case : Cases) {
      std::string Line;
      for (const std::string &Word : Case.Arguments) {
        Line += Word + " ";
      }
      SCOPED_TRACE(Line);
      ExpectOutcome(Case);
    }
  }

  void ExpectOutcome(const Outcome &Case) {
    {
      const ToolRun Result = RunTool(Case.Arguments, Scratch);
      EXPECT_EQ(Result.ExitCode, Case.Exit) << Result.Err;
      json Json;
      ASSERT_NO_THROW(Json = json::parse(Result.Out)) << "not one JSON object:\n" << Result.Out;
      ASSERT_TRUE(Json.is_object());
      ExpectHexTwins(Json, "");
      if (Case.Message.empty()) {
        EXPECT_TRUE(!Json.contains("error") || Json["error"].is_null()) << Json["error"].dump();
        return;
      }
      ASSERT_TRUE(Json.contains("error") && Json["error"].is_object()) << Result.Out;
      const json &Error = Json["error"];
      const std::string Message = Error["message"].get<std::string>();
      EXPECT_NE(Message.find(Case.Message), std::string::npos) << Message;
      // Standard error says the same as before.
      EXPECT_NE(Result.Err.find(Case.Message), std::string::npos) << Result.Err;
      EXPECT_EQ(Error["exit_code"], Case.Exit);
      if (!Case.File.empty()) {
        EXPECT_EQ(Error["file"], Case.File);
      } else {
        EXPECT_FALSE(Error.contains("file"));
      }
      if (Case.Offset >= 0) {
        EXPECT_EQ(Error["offset"], Case.Offset);
      } else {
        EXPECT_FALSE(Error.contains("offset"));
      }
    }
  }

  ScratchDirectory Scratch;
};

TEST_F(JsonOutcomes, EveryCommandGivesOneObjectWithHexTwins) {
  const std::string High = "0xFFF01000"; // a flash ends at or below 4 GiB
  const std::string Raw = "0A0B0C0D-0000-0000-0000-0000000000B2";
  std::vector<Outcome> Cases = {
      {{"boot", "--json"}, 0},
      {{"boot", "--recovery", "--json", "--messages", "--trace", "--cmos", "trail.cmos"}, 0},
      // The module's failure is the report's status, not an error of the tool.
      {{"boot", "--recovery", "--image", "bare.fv", "--json"}, 1, "no QuorvelPei file"},
      {{"boot", "--json", "--stop-at", "PEICORE"}, 0},
      {{"cmos", "show", "trail.cmos", "--json", "--image", "sample.fv"}, 0},
      {{"format", "--json", "%r %p", "status:0x800000000000000E", "int:0xFFFFFFFF00001000"}, 0},
      {{"log", "--json", "--cmos", "log.cmos", "PEICORE.ENTRY([%g])",
        "guid:609F29FE-8FA7-4C77-A6F8-186F7E74E803"},
       0},
      {{"fv", "list", "sample.fv", "--json", "--flash-base", High}, 0},
      {{"fv", "insert", "sample.fv", "raw.ffs", "--out", "ins.fv", "--json", "--flash-base", High},
       0},
      {{"fv", "replace", "ins.fv", Raw, "raw.ffs", "--out", "rep.fv", "--json", "--flash-base",
        High},
       0},
      {{"fv", "remove", "ins.fv", Raw, "--out", "rem.fv", "--json"}, 0},
      // Refusals and failures.
      {{"fv", "list", "sample.fv", "--json", "--flash-base", "0x7FFFFFFFFF800000"},
       2,
       "end at or below 4 GiB"},
      {{"boot", "--image", "nosuch", "--json"}, 2, "nosuch: cannot open", "nosuch"},
      {{"boot", "--image", "noise.fv", "--json"}, 2, "no firmware volume found", "noise.fv", 0},
      {{"boot", "--json", "--time", "2026-02-30 10:00"}, 2, "--time \"2026-02-30 10:00\""},
      {{"cmos", "show", "short.cmos", "--json"}, 2, "a CMOS image", "short.cmos", 0xC8},
      {{"cmos", "read", "--port-device", "/dev/null", "--json"},
       1,
       "not a port device",
       "/dev/null"},
      {{"format", "--json", "%d"}, 2, "too few arguments"},
      {{"log", "--json", "--level", "0x100000000", "x"}, 2, "--level 0x100000000"},
      {{"fv", "list", "noise.fv", "--json"}, 2, "no firmware volume found", "noise.fv", 0},
      // The span searched is the BIOS region's, and the error's offset is where it starts.
      {{"fv", "list", "bios4k.bin", "--json"},
       2,
       "any 16-byte boundary of its BIOS region's 4096 bytes",
       "bios4k.bin",
       0x3000},
      {{"fv", "insert", "full.fv", "raw.ffs", "--out", "x.fv", "--json"},
       2,
       "not enough free space in volume 0 at 0x0",
       "full.fv",
       0},
      {{"fv", "insert", "sample.fv", "peim.c", "--out", "x.fv", "--json"},
       2,
       "peim.c: not an FFS file",
       "peim.c"},
      {{"cmos", "show", "big.cmos", "--json"},
       2,
       "this file is longer than 256 bytes",
       "big.cmos",
       0x100},
      {{"fv", "remove", "sample.fv", Raw, "--out", "x.fv", "--json"}, 2, "", "sample.fv"},
      {{"version", "--json"}, 2, "unknown command 'version'"},
      {{"boot", "--json", "--frobnicate"}, 2, "unknown option '--frobnicate'"},
  };
#ifdef QUORVEL_FIRMWARE_DIR
  const std::string Dir = QUORVEL_FIRMWARE_DIR;
  Cases.push_back({{"boot", "--recovery", "--emulate", "--json", "--messages"}, 0});
  Cases.push_back(
      {{"boot", "--recovery", "--emulate", "--image", Dir + "/QuorvelPeiSample.fv", "--json"}, 0});
  Cases.push_back({{"boot", "--recovery", "--image", "bare.fv", "--insert-module", "--json"}, 1});
  Cases.push_back({{"fv", "insert", "bare.fv", Dir + "/QuorvelPei.ffs", "--out", "qp.fv",
                    "--no-rebase", "--json"},
                   0});
  Cases.push_back({{"run", QUORVEL_TRAIL_PROBE_EFI, "--json", "--trace"}, 0});
  Cases.push_back({{"run", "nosuch.efi", "--json"}, 2, "nosuch.efi: cannot open", "nosuch.efi"});
  Cases.push_back({{"run", "peim.c", "--json"}, 2, "neither a PE32+ image", "peim.c"});
  Cases.push_back({{"run", "--file", "TrailProbe", "--json"}, 2, "--file needs the --image"});
  // Not based where it lies: the fault's addresses.
  Cases.push_back({{"boot", "--recovery", "--emulate", "--image", "qp.fv", "--json"}, 1});
#endif
  // The error cases with no message text given still need an error object.
  for (Outcome &Case : Cases) {
    if (Case.Exit == 2 && Case.Message.empty()) {
      Case.Message = Case.File + ":";
    }
  }
  ExpectOutcomes(Cases);
}

} // namespace
} // namespace quorvel::tool::test
