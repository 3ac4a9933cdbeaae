// `ffs pack` and `ffs show` as a user runs them: dependency expressions round-trip, each file
// type packs (or is refused), and a packaged module goes into an image with `fv insert` and runs
// there in place with `run --file`.
#include "ToolRunner.h"

#include "fv/FvWriter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel::tool::test {
namespace {

using nlohmann::json;

#ifdef QUORVEL_FIRMWARE_DIR

constexpr const char *kGuid = "7E57F11E-0000-4000-8000-000000000001";
constexpr const char *kPpiA = "11111111-2222-3333-4444-555555555555";
constexpr const char *kPpiB = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

json ShowJson(const ScratchDirectory &Dir, const std::string &File) {
  const ToolRun Show = RunTool({"ffs", "show", File, "--json"}, Dir);
  EXPECT_EQ(Show.ExitCode, 0) << Show.Err;
  return json::parse(Show.Out, nullptr, false);
}

TEST(FfsTool, DependencyExpressionsRoundTripThroughPackAndShow) {
  ScratchDirectory Dir;
  const std::string A = kPpiA, B = kPpiB;
  // Given, and as show decodes it (its compact form: keywords upper case, parentheses only where
  // the order needs them).
  const std::pair<std::string, std::string> Cases[] = {
      {"true", "TRUE"},
      {"FALSE", "FALSE"},
      {"{" + A + "}", A},
      {A + " AND " + B, A + " AND " + B},
      {"(" + A + " or " + B + ") and not false", "(" + A + " OR " + B + ") AND NOT FALSE"},
      {A + " OR (" + B + " AND TRUE)", A + " OR " + B + " AND TRUE"},
      {"TRUE AND (" + A + " AND " + B + ")", "TRUE AND (" + A + " AND " + B + ")"},
      {"not (not " + A + ")", "NOT NOT " + A},
  };
  for (const auto &[Given, Decoded] : Cases) {
    SCOPED_TRACE(Given);
    const ToolRun Pack = RunTool({"ffs", "pack", QUORVEL_TRAIL_PROBE_EFI, "--guid", kGuid,
                                  "--depex", Given, "--out", "a.ffs", "--json"},
                                 Dir);
    ASSERT_EQ(Pack.ExitCode, 0) << Pack.Err;
    EXPECT_EQ(json::parse(Pack.Out)["depex"], Decoded);
    const json First = ShowJson(Dir, "a.ffs");
    ASSERT_EQ(First["sections"][0]["type"], "PEI_DEPEX");
    EXPECT_EQ(First["sections"][0]["depex"], Decoded);
    // The decoded text, read from a file this time, gives the same byte code.
    Dir.Write("depex.txt", std::vector<std::uint8_t>(Decoded.begin(), Decoded.end()));
    ASSERT_EQ(RunTool({"ffs", "pack", QUORVEL_TRAIL_PROBE_EFI, "--guid", kGuid, "--depex-file",
                       "depex.txt", "--out", "b.ffs"},
                      Dir)
                  .ExitCode,
              0);
    const json Second = ShowJson(Dir, "b.ffs");
    EXPECT_EQ(Second["sections"][0]["depex_bytes"], First["sections"][0]["depex_bytes"]);
    EXPECT_EQ(Dir.Read("a.ffs"), Dir.Read("b.ffs"));
  }
}

TEST(FfsTool, PacksEachFileTypeAndRefusesWhatATypeCannotHold) {
  ScratchDirectory Dir;
  Dir.Write("data.bin", std::vector<std::uint8_t>(100, 0x42));
  const std::string Probe = QUORVEL_TRAIL_PROBE_EFI;
  struct Case {
    std::vector<std::string> Arguments; // after "ffs pack"
    int Exit;
    std::string Text; // the type show gives, or a part of the refusal
  };
  const Case Cases[] = {
      {{Probe, "--type", "peim", "--te"}, 0, "PEIM"},
      {{Probe, "--type", "pei-core"}, 0, "PEI_CORE"},
      {{Probe, "--type", "sec", "--te"}, 0, "SECURITY_CORE"},
      {{Probe, "--type", "combined", "--depex", kPpiA}, 0, "COMBINED_PEIM_DRIVER"},
      {{Probe, "--type", "driver", "--depex", "TRUE"}, 0, "DRIVER"},
      {{"data.bin", "--type", "freeform", "--name", "Data"}, 0, "FREEFORM"},
      {{"data.bin", "--type", "raw"}, 0, "RAW"},
      {{Probe, "--type", "sec", "--depex", "TRUE"}, 2, "has no dependency expression"},
      {{"data.bin", "--type", "raw", "--name", "X"}, 2, "no name or version section"},
      {{"data.bin", "--type", "peim"}, 2, "data.bin: "},
      {{Probe, "--type", "app"}, 2, "--type \"app\": one of peim"},
      {{Probe, "--depex", "TRUE AND"}, 2, "not a dependency expression: the expression ends"},
      {{Probe, "--align", "48"}, 2, "48 is not a power of two"},
      {{Probe, "--name", "a\xff"}, 2, "not UTF-8 text"},
      {{Probe, "--out", Probe}, 2, "names the module itself"},
  };
  for (const Case &C : Cases) {
    std::vector<std::string> Arguments = {"ffs", "pack"};
    Arguments.insert(Arguments.end(), C.Arguments.begin(), C.Arguments.end());
    Arguments.insert(Arguments.end(), {"--guid", kGuid, "--version", "2.0"});
    if (std::find(C.Arguments.begin(), C.Arguments.end(), "--out") == C.Arguments.end()) {
      Arguments.insert(Arguments.end(), {"--out", "t.ffs"});
    }
    if (std::find(C.Arguments.begin(), C.Arguments.end(), "raw") != C.Arguments.end()) {
      Arguments.erase(Arguments.end() - 4, Arguments.end() - 2); // no --version for RAW
    }
    SCOPED_TRACE(::testing::PrintToString(Arguments));
    std::filesystem::remove(Dir.File("t.ffs"));
    const ToolRun Run = RunTool(Arguments, Dir);
    ASSERT_EQ(Run.ExitCode, C.Exit) << Run.Err;
    if (C.Exit != 0) {
      EXPECT_NE(Run.Err.find(C.Text), std::string::npos) << Run.Err;
      EXPECT_FALSE(std::filesystem::exists(Dir.File("t.ffs")));
      continue;
    }
    const json Shown = ShowJson(Dir, "t.ffs");
    EXPECT_EQ(Shown["type"], C.Text);
    EXPECT_EQ(Shown["guid"], kGuid);
    EXPECT_TRUE(Shown["data_checksum_ok"]);
    EXPECT_TRUE(Shown["problems"].empty()) << Shown.dump();
  }
}

TEST(FfsTool, APackagedModuleIsInsertedRebasedAndRunsInPlace) {
  ScratchDirectory Dir;
  fv::VolumeSpec Empty;
  Empty.Size = 0x10000;
  Dir.Write("board.fv", fv::MakeVolume(Empty));
  for (const std::vector<std::string> &Form :
       {std::vector<std::string>{"--te"}, {"--te", "--align", "4096"}, {}}) {
    SCOPED_TRACE(::testing::PrintToString(Form));
    std::vector<std::string> Pack = {"ffs",    "pack",      QUORVEL_TRAIL_PROBE_EFI,
                                     "--guid", kGuid,       "--name",
                                     "Probe",  "--version", "1.0",
                                     "--out",  "probe.ffs"};
    Pack.insert(Pack.end(), Form.begin(), Form.end());
    ASSERT_EQ(RunTool(Pack, Dir).ExitCode, 0);
    const ToolRun Insert = RunTool(
        {"fv", "insert", "board.fv", "probe.ffs", "--out", "board-probe.fv", "--json"}, Dir);
    ASSERT_EQ(Insert.ExitCode, 0) << Insert.Err;
    EXPECT_GT(json::parse(Insert.Out)["image"]["rebase"]["fixups"], 0) << Insert.Out;
    const ToolRun Run =
        RunTool({"run", "--image", "board-probe.fv", "--file", "Probe", "--json"}, Dir);
    ASSERT_EQ(Run.ExitCode, 0) << Run.Out << Run.Err;
    const json Result = json::parse(Run.Out);
    EXPECT_EQ(Result["status_text"], "Success");
    EXPECT_EQ(Result["module"]["in_place"], true);
    EXPECT_EQ(Result["module"]["based_where_it_lies"], true);
    EXPECT_EQ(Result["module"]["format"], Form.empty() ? "PE32+" : "TE");
    // The entry gets the file's flash address as its handle, as a board's Foundation gives it.
    EXPECT_EQ(Result["module"]["file_handle"], json::parse(Insert.Out)["file"]["address"]);
  }
}

#endif

} // namespace
} // namespace quorvel::tool::test
