// ServiceProbe.efi, a C module of the project's own, calls every service of the table and every
// function of the CpuIo and PciCfg PPIs with good and bad arguments and checks the answers, run
// under emulation on the Foundation (its checks also run natively in tests/pei); `quorvel run`
// reports what it did: status codes, PCI configuration accesses, the boot mode and a reset.
#include "emu/ModuleEmulator.h"
#include "sim/CmosRtc.h"
#include "tests/emu/EmuTestSupport.h"
#include "tests/support/ServiceProbeVolume.h"
#include "tests/tools/ToolRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace quorvel::emutest {
namespace {

using sim::PeiService;

struct ProbeCase {
  const char *Name;
  unsigned Mode;
  std::optional<PeiService> Injected; // its first call fails with EFI_DEVICE_ERROR
  bool Succeeds;                      // the probe returns EFI_SUCCESS
  std::optional<PeiService> ResetBy;
  UINT32 ResetType = sim::kResetCold;
};

const ProbeCase kCases[] = {
    {"EveryCheckHolds", PROBE_CHECK, std::nullopt, true, std::nullopt},
    {"WarmResetEndsTheRun", PROBE_CHECK_THEN_WARM, std::nullopt, false, PeiService::ResetSystem2,
     sim::kResetWarm},
    {"ColdResetEndsTheRun", PROBE_CHECK_THEN_COLD, std::nullopt, false, PeiService::ResetSystem,
     sim::kResetCold},
    // A check that fails is seen: a service that answers otherwise than PI says stops the probe.
    {"AWrongAnswerIsCaught", PROBE_CHECK, PeiService::FfsGetFileInfo2, false, std::nullopt},
    {"AWrongPortAnswerIsCaught", PROBE_CHECK, PeiService::CpuIoIoRead, false, std::nullopt},
};

class ServiceProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ServiceProbe, AnswersUnderEmulation) {
  const ProbeCase &Case = GetParam();
  sim::PeiFoundation Foundation;
  ASSERT_TRUE(Foundation.AddVolume(test::ServiceProbeVolume()));
  if (Case.Injected) {
    Foundation.InjectFault(*Case.Injected, 1, EncodeError(7));
  }
  sim::CmosRtc Chip;
  sim::ScopedPortBus Bus(Chip);
  emu::ModuleEmulator Emulator(ReadBuilt(QUORVEL_SERVICE_PROBE_EFI), Foundation);
  const std::optional<EFI_STATUS> Status = Emulator.CallEntry(Case.Mode);
  ASSERT_FALSE(Emulator.LastFault()) << Emulator.LastFault()->Describe();
  if (Case.Succeeds) {
    EXPECT_EQ(Status, std::optional<EFI_STATUS>(EFI_SUCCESS))
        << "check at ServiceProbe.c line " << (Status.value_or(0) & 0xFFFF) << " failed";
  } else if (!Case.ResetBy) {
    ASSERT_TRUE(Status);
    EXPECT_EQ(*Status & ~std::uint64_t{0xFFFF}, PROBE_FAILURE_BASE);
  }
  if (Case.ResetBy) {
    // A reset ends the call: no status, no fault, the request recorded.
    EXPECT_EQ(Status, std::nullopt);
    ASSERT_TRUE(Foundation.Reset());
    EXPECT_EQ(Foundation.Reset()->Service, *Case.ResetBy);
    EXPECT_EQ(Foundation.Reset()->Type, Case.ResetType);
  } else {
    EXPECT_FALSE(Foundation.Reset());
  }
  if (Case.Succeeds || Case.ResetBy) {
    // Every slot reached (the resets only when asked for), with the answers the probe checked.
    for (const sim::ServiceSlot &Slot : sim::ServiceSlots()) {
      const bool Reset =
          Slot.Service == PeiService::ResetSystem || Slot.Service == PeiService::ResetSystem2;
      EXPECT_EQ(Foundation.CallCount(Slot.Service) != 0, !Reset || Slot.Service == Case.ResetBy)
          << Slot.Name;
    }
    EXPECT_EQ(Foundation.StatusCodes().size(), 2u);
    EXPECT_EQ(Foundation.PciConfigAccesses().size(), 3u);
    EXPECT_GT(Foundation.CallCount(PeiService::CpuIoMemRead32), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceProbe, ::testing::ValuesIn(kCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// `run` of the probe on a volume: its status codes, PCI accesses and boot mode in the report; in
// the flash-update boot mode it resets warm, and the run says so (and succeeds).
TEST(ServiceProbeRun, TheReportShowsStatusCodesPciAccessesAndTheReset) {
  tool::test::ScratchDirectory Scratch;
  Scratch.Write("probe.fv", test::ServiceProbeVolume());
  const tool::test::ToolRun Json = tool::test::RunTool(
      {"run", QUORVEL_SERVICE_PROBE_EFI, "--image", "probe.fv", "--json"}, Scratch);
  ASSERT_EQ(Json.ExitCode, 0) << Json.Out << Json.Err;
  const nlohmann::json Report = nlohmann::json::parse(Json.Out);
  EXPECT_EQ(Report["status_text"], "Success");
  EXPECT_EQ(Report["boot_mode"]["name"], "full-configuration");
  EXPECT_TRUE(Report["reset"].is_null());
  ASSERT_EQ(Report["status_codes"].size(), 2u);
  const nlohmann::json &Progress = Report["status_codes"][0];
  EXPECT_EQ(Progress["type"], PROBE_PROGRESS_TYPE);
  EXPECT_EQ(Progress["value"], PROBE_PROGRESS_VALUE);
  EXPECT_EQ(Progress["instance"], 0);
  EXPECT_EQ(Progress["caller"], "7E3C0B61-A214-6D4F-925E-108B33C47A02");
  EXPECT_TRUE(Report["status_codes"][1]["caller"].is_null());
  ASSERT_EQ(Report["pci_config"].size(), 3u);
  EXPECT_EQ(Report["pci_config"][1]["access"], "write");
  EXPECT_EQ(Report["pci_config"][1]["device"], 0x1F);
  EXPECT_EQ(Report["pci_config"][1]["register"], 4);

  const tool::test::ToolRun Reset = tool::test::RunTool(
      {"run", QUORVEL_SERVICE_PROBE_EFI, "--image", "probe.fv", "--boot-mode", "flash-update"},
      Scratch);
  EXPECT_EQ(Reset.ExitCode, 0) << Reset.Out << Reset.Err;
  EXPECT_NE(Reset.Out.find("entry: reset requested: warm reset (ResetSystem2, type 1, status "
                           "Success)"),
            std::string::npos)
      << Reset.Out;
  EXPECT_NE(Reset.Out.find("boot mode flash-update (0x12)"), std::string::npos) << Reset.Out;
  EXPECT_NE(Reset.Out.find("Status codes (2):\n  type 0x00000001 value 0x03020000 instance 0 "
                           "caller {"),
            std::string::npos)
      << Reset.Out;
}

} // namespace
} // namespace quorvel::emutest
