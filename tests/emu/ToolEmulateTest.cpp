// `quorvel boot --emulate`: the same command, the same report, with QuorvelPei entered as the
// shipped image under emulation; the report says so, and a faulting image fails the boot.
#include "tests/tools/ToolRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace quorvel::tool::test {
namespace {

using nlohmann::json;

// What differs by nature between two runs: how the module was entered, and host addresses (the
// HOBs' offsets in the HOB list stay).
json Comparable(json Report) {
  Report.erase("entry");
  if (Report["recovery_hob"].is_object()) {
    Report["recovery_hob"].erase("address");
    Report["recovery_hob"].erase("address_hex");
  }
  if (Report["pcd_location"].is_object()) {
    for (const char *Field : {"hob_address", "hob_address_hex", "address", "address_hex"}) {
      Report["pcd_location"].erase(Field);
    }
  }
  return Report;
}

TEST(ToolEmulate, BootReportIsTheHostBuildsSaveForHowTheModuleRan) {
  ScratchDirectory Scratch;
  for (const bool Recovery : {true, false}) {
    SCOPED_TRACE(Recovery ? "recovery" : "normal");
    std::vector<std::string> Command = {"boot",    "--json", "--messages",
                                        "--trace", "--time", "2024-03-15 12:30"};
    if (Recovery) {
      Command.push_back("--recovery");
    }
    // Two boots each on a CMOS file of its own, so the second one starts from a history.
    for (int Boot = 0; Boot < 2; Boot++) {
      std::vector<std::string> Host = Command, Emulated = Command;
      Host.insert(Host.end(), {"--cmos", "host.cmos"});
      Emulated.insert(Emulated.end(), {"--cmos", "emulated.cmos", "--emulate"});
      const ToolRun H = RunTool(Host, Scratch);
      const ToolRun E = RunTool(Emulated, Scratch);
      ASSERT_EQ(H.ExitCode, 0) << H.Err;
      ASSERT_EQ(E.ExitCode, 0) << E.Err;
      const json HostReport = json::parse(H.Out);
      const json EmulatedReport = json::parse(E.Out);
      EXPECT_EQ(HostReport["entry"]["method"], "host build");
      EXPECT_EQ(EmulatedReport["entry"]["method"], "emulated");
      EXPECT_TRUE(EmulatedReport["entry"]["fault"].is_null());
      EXPECT_GT(EmulatedReport["entry"]["instructions"].get<std::uint64_t>(), 100u);
      EXPECT_EQ(Comparable(EmulatedReport), Comparable(HostReport));
      EXPECT_EQ(Scratch.Read("emulated.cmos"), Scratch.Read("host.cmos"));
    }
  }
}

TEST(ToolEmulate, AFaultingImageFailsTheBootWithTheFaultInTheReport) {
  ScratchDirectory Scratch;
  const ToolRun Text =
      RunTool({"boot", "--emulate", "--efi", QUORVEL_WRITABLE_GLOBAL_EFI}, Scratch);
  EXPECT_EQ(Text.ExitCode, 1) << Text.Err;
  EXPECT_NE(Text.Out.find("under x86-64 emulation"), std::string::npos) << Text.Out;
  EXPECT_NE(Text.Out.find("emulation fault: write into the image"), std::string::npos) << Text.Out;

  const ToolRun Json =
      RunTool({"boot", "--json", "--emulate", "--efi", QUORVEL_WRITABLE_GLOBAL_EFI}, Scratch);
  EXPECT_EQ(Json.ExitCode, 1) << Json.Err;
  const json Report = json::parse(Json.Out);
  EXPECT_EQ(Report["entry"]["fault"]["kind"], "write into the image");
  EXPECT_EQ(Report["module_status"], json::array({0x8000000000000015ull}));
  EXPECT_EQ(Report["module_status_hex"], json::array({"0x8000000000000015"}));
  char Hex[32];
  std::snprintf(Hex, sizeof Hex, "0x%016llX",
                static_cast<unsigned long long>(
                    Report["entry"]["fault"]["instruction"].get<std::uint64_t>()));
  EXPECT_EQ(Report["entry"]["fault"]["instruction_hex"], Hex);

  const ToolRun NotAnImage = RunTool({"boot", "--emulate", "--efi", "missing.efi"}, Scratch);
  EXPECT_EQ(NotAnImage.ExitCode, 2);
  EXPECT_NE(NotAnImage.Err.find("missing.efi"), std::string::npos) << NotAnImage.Err;
}

} // namespace
} // namespace quorvel::tool::test
