// The runner on the probe module: services through the table, SIDT, ports and a notify callback
// served the way the module needs them, and every kind of fault stopped and reported.
#include "tests/emu/EmuTestSupport.h"
#include "tests/emu/fixtures/ProbeModule.h"

#include "base/Guids.h"

#include <cstring>
#include <optional>

namespace quorvel::emutest {
namespace {

using sim::PeiService;
using sim::PortAccess;

// Reads the probe image once, at first use, and keeps it in a function-local static, so the bytes
// stay valid for the whole test process, whatever an emulator built from them holds on to.
const std::vector<std::uint8_t> &Probe() {
  static const std::vector<std::uint8_t> Bytes = ReadBuilt(QUORVEL_PROBE_EFI);
  return Bytes;
}

// The link map of the probe, also read once. It has to come from the same build as the image
// Probe() returns, because symbol offsets found here are added to the emulated image's base and
// then called or compared.
const image::LinkMap &ProbeMap() {
  static const image::LinkMap Map = image::ReadLinkMap(ReadBuiltText(QUORVEL_PROBE_MAP));
  return Map;
}

// Reads the 8-byte pointer stored at a byte offset in the Foundation's service table. Copying the
// raw bytes lets one function serve every slot whatever its function type, and it reads the table
// as it stands now, so the same offset can be compared before, during and after an emulator's
// life.
std::uint64_t SlotValue(const sim::PeiFoundation &Foundation, std::size_t Offset) {
  std::uint64_t Value = 0;
  std::memcpy(&Value, reinterpret_cast<const std::uint8_t *>(Foundation.Table()) + Offset, 8);
  return Value;
}

class ProbeTest : public PlatformTest {
protected:
  // A fixed clock keeps what the module reads from the chip independent of the time the tests run.
  void SetUp() override { Chip.SetClock({2024, 3, 15, 12, 30, 0}); }

  // Gives the probe's HOB only if exactly one exists. Two HOBs with the GUID yield null just as
  // none does, so a duplicate fails the caller's check too.
  const std::uint8_t *ProbeHob() const {
    const auto Found = Foundation.FindGuidHobs(PROBE_HOB_GUID);
    return Found.size() == 1 ? reinterpret_cast<const std::uint8_t *>(Found[0]) : nullptr;
  }
};

TEST_F(ProbeTest, ServesTheTableTheIdtAndThePortsThenRunsTheCallbackEmulated) {
  std::vector<std::uint64_t> HostSlots;
  for (const sim::ServiceSlot &Slot : sim::ServiceSlots()) {
    // These must be taken before the emulator is constructed, since it puts its own stub addresses
    // into the same slots; they are the reference for the restore check at the end.
    HostSlots.push_back(SlotValue(Foundation, Slot.Offset));
  }
  {
    // The inner scope is part of the test: the emulator has to be destroyed before the slots are
    // compared again below.
    emu::ModuleEmulator Emulator(Probe(), Foundation);
    const emu::ImageLayout &Layout = Emulator.Layout();
    for (const sim::ServiceSlot &Slot : sim::ServiceSlots()) {
      EXPECT_FALSE(Layout.Contains(SlotValue(Foundation, Slot.Offset))) << Slot.Name;
      // Clearing the low 12 bits leaves the address of the 4 KiB page, so a slot holding
      // kStubPageAddress + 0x18 passes, and any pointer outside that single page fails.
      EXPECT_EQ(SlotValue(Foundation, Slot.Offset) & ~std::uint64_t{0xFFF}, emu::kStubPageAddress)
          << Slot.Name;
    }

    // CallEntry gives the module's status, or nullopt when a fault ended the run. Comparing with
    // an engaged optional therefore rules out both a wrong status and a fault.
    EXPECT_EQ(Emulator.CallEntry(PROBE_SERVE), std::optional<EFI_STATUS>(EFI_SUCCESS));
    const std::uint8_t *Hob = ProbeHob();
    ASSERT_NE(Hob, nullptr) << "the HOB the emulated module named";
    EXPECT_EQ(Hob[PROBE_HOB_MARK_OFFSET], sim::kStatusBPowerOn) << "in al, dx reached the chip";
    // The whole trace is compared, so an extra, lost or reordered access fails as well. Order
    // matters because 0x70 and 0x72 select the register that the following access to 0x71 or 0x73
    // works on.
    EXPECT_EQ(Chip.Trace(),
              (std::vector<PortAccess>{PortAccess::Write(0x70, 0x0B), PortAccess::Read(0x71, 0x02),
                                       PortAccess::Write(0x72, 0x80),
                                       PortAccess::Write(0x73, PROBE_MARK_ENTRY)}));

    // The Foundation saw the module's own pointers: an out-parameter on the emulated stack and
    // the notify list in the image.
    const auto &Calls = Foundation.Calls();
    ASSERT_EQ(Calls.size(), 2u);
    EXPECT_EQ(Calls[0].Service, PeiService::CreateHob);
    EXPECT_EQ(Calls[0].Arguments[0], EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(Calls[0].Arguments[1], PROBE_HOB_LENGTH);
    // The two bounds rely on the emulated stack lying below the image: the pointer must be at or
    // above the stack's bottom and below the image's base.
    EXPECT_GE(Calls[0].Arguments[2], emu::kStackBottom);
    EXPECT_LT(Calls[0].Arguments[2], Layout.Base);
    EXPECT_EQ(Calls[1].Service, PeiService::NotifyPpi);
    EXPECT_TRUE(Layout.Contains(Calls[1].Arguments[0]));
    // Registration alone dispatches nothing, as the recovery mode PPI is not installed yet.
    EXPECT_TRUE(Foundation.Notifications().empty());

    // Dispatched later by the Foundation, the callback runs in the emulator too.
    EXPECT_EQ(Foundation.InstallRecoveryModePpi(), EFI_SUCCESS);
    ASSERT_EQ(Foundation.Notifications().size(), 1u);
    EXPECT_EQ(Foundation.Notifications()[0].Status, PROBE_NOTIFY_STATUS);
    const auto Hobs = Foundation.Hobs();
    // Without at least two entries the unsigned index Size - 2 below would wrap around.
    ASSERT_GE(Hobs.size(), 2u);
    const auto *Second = reinterpret_cast<const std::uint8_t *>(Hobs[Hobs.size() - 2].Address);
    EXPECT_EQ(Second[PROBE_HOB_MARK_OFFSET], PROBE_MARK_NOTIFY);

    const emu::EmulatorStats &Stats = Emulator.Stats();
    // Two calls come from the entry (CreateHob and NotifyPpi) and the third from the callback. The
    // port counts match the entry's trace above, so the callback touched no port.
    EXPECT_EQ(Stats.ServiceCalls, 3u);
    EXPECT_EQ(Stats.PortReads, 1u);
    EXPECT_EQ(Stats.PortWrites, 3u);
    EXPECT_EQ(Stats.ModuleCalls, 2u);
    // The callback ran after the entry had returned, so the two module calls never overlapped.
    EXPECT_EQ(Stats.DeepestNesting, 1u);
    EXPECT_GT(Stats.Instructions, 20u);
    EXPECT_FALSE(Emulator.Faulted());
  }
  for (std::size_t I = 0; I < sim::ServiceSlots().size(); I++) {
    EXPECT_EQ(SlotValue(Foundation, sim::ServiceSlots()[I].Offset), HostSlots[I])
        << "slot restored: " << sim::ServiceSlots()[I].Name;
  }
}

// Installed before the entry: the Foundation calls back from inside NotifyPpi, so the callback
// runs nested on a second CPU while the first waits in the service stub.
TEST_F(ProbeTest, ACallbackDuringAServiceRunsNestedAndTheOuterCallCarriesOn) {
  EXPECT_EQ(Foundation.InstallRecoveryModePpi(), EFI_SUCCESS);
  emu::ModuleEmulator Emulator(Probe(), Foundation);
  EXPECT_EQ(Emulator.CallEntry(PROBE_SERVE), std::optional<EFI_STATUS>(EFI_SUCCESS));
  ASSERT_EQ(Foundation.Notifications().size(), 1u);
  EXPECT_EQ(Foundation.Notifications()[0].Status, PROBE_NOTIFY_STATUS);
  // Two module calls are counted here just as when the callback runs later; only the nesting depth
  // of 2 shows that it ran inside the entry's service call.
  EXPECT_EQ(Emulator.Stats().DeepestNesting, 2u);
  EXPECT_EQ(Emulator.Stats().ModuleCalls, 2u);
  EXPECT_FALSE(Emulator.Faulted());
}

// The module's own descriptor with a callback outside the image: run emulated, so it faults
// there (inside NotifyPpi, the PPI being installed already) instead of being called on the host.
TEST_F(ProbeTest, ACallbackTheModuleRegisteredRunsEmulatedWhereverItPoints) {
  EXPECT_EQ(Foundation.InstallRecoveryModePpi(), EFI_SUCCESS);
  emu::ModuleEmulator Emulator(Probe(), Foundation);
  // The fault happens in the nested callback, yet it ends the outer entry call as well, which
  // therefore has no status to return.
  EXPECT_EQ(Emulator.CallEntry(PROBE_NOTIFY_UNMAPPED), std::nullopt);
  ASSERT_TRUE(Emulator.LastFault());
  EXPECT_EQ(Emulator.LastFault()->Kind, emu::FaultKind::FetchUnmapped)
      << Emulator.LastFault()->Describe();
  EXPECT_EQ(Emulator.LastFault()->Address, PROBE_UNMAPPED_ADDRESS);
  EXPECT_EQ(Emulator.LastFault()->LastService, "NotifyPpi");
  ASSERT_EQ(Foundation.Notifications().size(), 1u);
  // The Foundation still needs a status from the callback it dispatched, so it records the abort
  // marker in place of one from the module.
  EXPECT_EQ(Foundation.Notifications()[0].Status, emu::kEmulationAborted);
}

// A callback the host registered itself is the host's: called natively while the emulator runs.
EFI_STATUS EFIAPI HostCallback(const EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  return EFI_STATUS{0x5};
}

TEST_F(ProbeTest, AHostCallbackIsCalledNatively) {
  // Static because the callback is dispatched by a later call than the one that registers the
  // list, so the descriptor must outlive NotifyPpi.
  static const EFI_PEI_NOTIFY_DESCRIPTOR HostList[1] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
       &RecoveryModePpiGuid, HostCallback}};
  emu::ModuleEmulator Emulator(Probe(), Foundation);
  EXPECT_EQ(Foundation.NotifyPpi(HostList), EFI_SUCCESS);
  EXPECT_EQ(Foundation.InstallRecoveryModePpi(), EFI_SUCCESS);
  ASSERT_EQ(Foundation.Notifications().size(), 1u);
  EXPECT_EQ(Foundation.Notifications()[0].Status, EFI_STATUS{0x5});
  // Zero module calls proves the status came from the host function and not from an emulated run.
  EXPECT_EQ(Emulator.Stats().ModuleCalls, 0u);
}

// Every slot is served: a call with a bad argument gets the status the Foundation gives, also
// when unprovided services would be faults.
TEST_F(ProbeTest, AServiceGivenABadArgumentAnswersWithItsStatus) {
  for (const bool FaultOnUnprovided : {false, true}) {
    sim::PeiFoundation Own;
    emu::EmulatorOptions Options;
    Options.FaultOnUnprovidedService = FaultOnUnprovided;
    emu::ModuleEmulator Emulator(Probe(), Own, Options);
    EXPECT_EQ(Emulator.CallEntry(PROBE_UNUSED_SERVICE),
              std::optional<EFI_STATUS>(EFI_INVALID_PARAMETER));
    EXPECT_FALSE(Emulator.LastFault());
    EXPECT_EQ(Own.CallCount(PeiService::GetBootMode), 1u);
  }
}

TEST_F(ProbeTest, PointersInTheImageAreRelocatedToWhereItRuns) {
  emu::ModuleEmulator Emulator(Probe(), Foundation);
  // The probe returns the helper's address as its status. If the map gives RVA 0x1200, the
  // expected value is the layout's base plus 0x1200; an unrelocated pointer would still give the
  // address the image was linked for.
  const auto Rva = image::FindSymbolRva(ProbeMap(), "ProbeClobberRbx");
  ASSERT_TRUE(Rva);
  EXPECT_EQ(Emulator.CallEntry(PROBE_HELPER_ADDRESS),
            std::optional<EFI_STATUS>(Emulator.Layout().Base + *Rva));
}

TEST_F(ProbeTest, AServiceFailureIsHandedToTheModuleUnchanged) {
  Foundation.InjectFault(PeiService::CreateHob, 1, EFI_OUT_OF_RESOURCES);
  emu::ModuleEmulator Emulator(Probe(), Foundation);
  EXPECT_EQ(Emulator.CallEntry(PROBE_SERVE), std::optional<EFI_STATUS>(EFI_OUT_OF_RESOURCES));
  EXPECT_EQ(ProbeHob(), nullptr);
  // The probe gives up on the failed CreateHob before its first port access, so the trace stays
  // empty.
  EXPECT_TRUE(Chip.Trace().empty());
}

// One row of the fault table. Behaviour is used only when Helper is null; a row with a Helper
// calls that function directly and its Behaviour has no effect.
struct FaultCase {
  const char *Name;
  ProbeBehaviour Behaviour;
  const char *Helper; // a probe function called on its own instead of the entry, or null
  emu::FaultKind Kind;
  const char *WherePrefix; // of Fault::Where
  const char *LastService;
  const char *DetailPart; // somewhere in Fault::Detail
};

class ProbeFault : public ProbeTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ProbeFault, StopsTheRunWithAReportAndRunsNothingAfter) {
  const FaultCase &C = GetParam();
  emu::EmulatorOptions Options;
  // Small enough that the endless case ends quickly. The Runaway row expects this number in the
  // fault's detail, so the two have to change together.
  Options.InstructionBudget = 100000;
  emu::ModuleEmulator Emulator(Probe(), Foundation, Options);
  if (C.Helper) {
    const auto Rva = image::FindSymbolRva(ProbeMap(), C.Helper);
    ASSERT_TRUE(Rva) << C.Helper;
    EXPECT_EQ(Emulator.Call(Emulator.Layout().Base + *Rva, {}), std::nullopt);
  } else {
    EXPECT_EQ(Emulator.CallEntry(C.Behaviour), std::nullopt);
  }
  ASSERT_TRUE(Emulator.LastFault());
  const emu::Fault &F = *Emulator.LastFault();
  EXPECT_EQ(F.Kind, C.Kind) << F.Describe();
  // rfind at position 0 can match only at the start, making this a prefix test: "image .text+0x12"
  // passes for "image .text", so rows need not know exact offsets.
  EXPECT_EQ(F.Where.rfind(C.WherePrefix, 0), 0u) << F.Describe();
  EXPECT_EQ(F.LastService, C.LastService) << F.Describe();
  EXPECT_NE(F.Detail.find(C.DetailPart), std::string::npos) << F.Describe();
  const std::string Text = F.Describe();
  EXPECT_NE(Text.find(emu::FaultKindName(C.Kind)), std::string::npos) << Text;
  EXPECT_NE(Text.find(std::string("last service: ") + (*C.LastService ? C.LastService : "none")),
            std::string::npos)
      << Text;

  // Stopped for good: nothing more runs, a callback included.
  EXPECT_EQ(Emulator.CallEntry(PROBE_SERVE), std::nullopt);
  // This counts the whole test, so a row whose behaviour calls CreateHob before faulting would
  // fail here even though nothing ran afterwards.
  EXPECT_EQ(Foundation.CallCount(PeiService::CreateHob), 0u);
  EXPECT_EQ(Emulator.LastFault()->Kind, C.Kind) << "the first fault is kept";
}

// Where names the place that fits the fault: the target for bad reads, writes and out-parameters,
// the code for faults of the instruction itself. The calling convention rows follow the Microsoft
// x64 rules: RBX and XMM7 belong to the caller, and RSP is a multiple of 16 before a call, so the
// pushed 8-byte return address leaves it at 8 mod 16 on entry. Each Name becomes part of a test
// name, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ProbeFault,
    ::testing::Values(
        FaultCase{"Runaway", PROBE_RUNAWAY, nullptr, emu::FaultKind::InstructionBudget,
                  "image .text", "", "more than 100000"},
        FaultCase{"Ud2", PROBE_INVALID_INSTRUCTION, nullptr, emu::FaultKind::InvalidInstruction,
                  "image .text", "", ""},
        FaultCase{"ReadUnmapped", PROBE_READ_UNMAPPED, nullptr, emu::FaultKind::ReadUnmapped,
                  "unmapped", "", "8-byte"},
        FaultCase{"JumpUnmapped", PROBE_JUMP_UNMAPPED, nullptr, emu::FaultKind::FetchUnmapped,
                  "unmapped", "", ""},
        FaultCase{"Recursion", PROBE_STACK_OVERFLOW, nullptr, emu::FaultKind::StackOverflow,
                  "stack guard page", "", ""},
        FaultCase{"ConstWrite", PROBE_WRITE_READ_ONLY_DATA, nullptr, emu::FaultKind::WriteIntoImage,
                  "image .rdata", "", ""},
        FaultCase{"WordPort", PROBE_WORD_PORT, nullptr, emu::FaultKind::PortAccessWidth,
                  "image .text", "", "16-bit in from port 0x70"},
        FaultCase{"ClobberedRbx", PROBE_SERVE, "ProbeClobberRbx", emu::FaultKind::CallingConvention,
                  "image .text", "", "RBX not restored"},
        FaultCase{"ClobberedXmm7", PROBE_SERVE, "ProbeClobberXmm7",
                  emu::FaultKind::CallingConvention, "image .text", "", "XMM7 not restored"},
        FaultCase{"RspNotRestored", PROBE_SERVE, "ProbeLeaveRspBehind",
                  emu::FaultKind::CallingConvention, "image .text", "", "on return"},
        FaultCase{"OutParameterUnmapped", PROBE_BAD_OUT_PARAMETER, nullptr,
                  emu::FaultKind::BadServiceArgument, "unmapped", "GetHobList", "out-parameter"},
        FaultCase{"OutParameterInImage", PROBE_OUT_PARAMETER_IN_IMAGE, nullptr,
                  emu::FaultKind::WriteIntoImage, "image .rdata", "GetHobList", "out-parameter"},
        FaultCase{"Int3", PROBE_BREAKPOINT, nullptr, emu::FaultKind::ProcessorException,
                  "image .text", "", "vector 3"},
        FaultCase{"Hlt", PROBE_HALT, nullptr, emu::FaultKind::Halt, "image .text", "", ""},
        FaultCase{"MisalignedCall", PROBE_MISALIGNED_CALL, nullptr,
                  emu::FaultKind::CallingConvention, "service stubs", "GetHobList",
                  "not 8 mod 16"}),
    [](const ::testing::TestParamInfo<FaultCase> &Info) { return Info.param.Name; });

// The module image keeps state in a writable global: fine on the host, fatal in flash.
TEST_F(ProbeTest, AWritableGlobalWrittenIsReportedAsAWriteIntoTheImage) {
  const std::vector<std::uint8_t> Image = ReadBuilt(QUORVEL_WRITABLE_GLOBAL_EFI);
  emu::ModuleEmulator Emulator(Image, Foundation);
  // Guards the fixture itself: if the toolchain dropped the global or made it read-only, the fault
  // below would no longer be about writable data.
  bool HasWritableSection = false;
  for (const emu::PlacedSection &Section : Emulator.Layout().Sections) {
    HasWritableSection |= Section.Writable();
  }
  EXPECT_TRUE(HasWritableSection) << "the fixture must really have writable data";

  EXPECT_EQ(Emulator.CallEntry(0), std::nullopt);
  ASSERT_TRUE(Emulator.LastFault());
  const emu::Fault &F = *Emulator.LastFault();
  EXPECT_EQ(F.Kind, emu::FaultKind::WriteIntoImage) << F.Describe();
  EXPECT_TRUE(Emulator.Layout().Contains(F.Address));
  // The section depends on how the toolchain places the global, so both are accepted. The offset
  // of 0 needs the written global to come first in its section; another one placed ahead of it in
  // the fixture would break this.
  EXPECT_TRUE(F.Where == "image .bss+0x0" || F.Where == "image .data+0x0") << F.Describe();
  EXPECT_NE(F.Describe().find("write into the image"), std::string::npos);
}

TEST_F(ProbeTest, TheFixedAddressesAreHeldByOneEmulatorAtATime) {
  emu::ModuleEmulator First(Probe(), Foundation);
  EXPECT_THROW(emu::ModuleEmulator(Probe(), Foundation), std::runtime_error);
  EXPECT_EQ(First.CallEntry(PROBE_UNUSED_SERVICE),
            std::optional<EFI_STATUS>(EFI_INVALID_PARAMETER));
}

} // namespace
} // namespace quorvel::emutest
