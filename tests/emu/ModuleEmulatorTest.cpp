// The runner on the probe module: services through the table, SIDT, ports and a notify callback
// served the way the module needs them, and every kind of fault stopped and reported.
#include "tests/emu/EmuTestSupport.h"
#include "tests/emu/fixtures/ProbeModule.h"

#include "base/Guids.h"
#include "emu/InstructionCheck.h"

#include <cstring>
#include <optional>

namespace quorvel::emutest {
namespace {

using sim::PeiService;
using sim::PortAccess;

const std::vector<std::uint8_t> &Probe() {
  static const std::vector<std::uint8_t> Bytes = ReadBuilt(QUORVEL_PROBE_EFI);
  return Bytes;
}

const image::LinkMap &ProbeMap() {
  static const image::LinkMap Map = image::ReadLinkMap(ReadBuiltText(QUORVEL_PROBE_MAP));
  return Map;
}

std::uint64_t SlotValue(const sim::PeiFoundation &Foundation, std::size_t Offset) {
  std::uint64_t Value = 0;
  std::memcpy(&Value, reinterpret_cast<const std::uint8_t *>(Foundation.Table()) + Offset, 8);
  return Value;
}

class ProbeTest : public PlatformTest {
protected:
  void SetUp() override { Chip.SetClock({2024, 3, 15, 12, 30, 0}); }

  const std::uint8_t *ProbeHob() const {
    const auto Found = Foundation.FindGuidHobs(PROBE_HOB_GUID);
    return Found.size() == 1 ? reinterpret_cast<const std::uint8_t *>(Found[0]) : nullptr;
  }
};

TEST_F(ProbeTest, ServesTheTableTheIdtAndThePortsThenRunsTheCallbackEmulated) {
  std::vector<std::uint64_t> HostSlots;
  for (const sim::ServiceSlot &Slot : sim::ServiceSlots()) {
    HostSlots.push_back(SlotValue(Foundation, Slot.Offset));
  }
  {
    emu::ModuleEmulator Emulator(Probe(), Foundation);
    const emu::ImageLayout &Layout = Emulator.Layout();
    for (const sim::ServiceSlot &Slot : sim::ServiceSlots()) {
      EXPECT_FALSE(Layout.Contains(SlotValue(Foundation, Slot.Offset))) << Slot.Name;
      EXPECT_EQ(SlotValue(Foundation, Slot.Offset) & ~std::uint64_t{0xFFF}, emu::kStubPageAddress)
          << Slot.Name;
    }

    EXPECT_EQ(Emulator.CallEntry(PROBE_SERVE), std::optional<EFI_STATUS>(EFI_SUCCESS));
    const std::uint8_t *Hob = ProbeHob();
    ASSERT_NE(Hob, nullptr) << "the HOB the emulated module named";
    EXPECT_EQ(Hob[PROBE_HOB_MARK_OFFSET], sim::kStatusBPowerOn) << "in al, dx reached the chip";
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
    EXPECT_GE(Calls[0].Arguments[2], emu::kStackBottom);
    EXPECT_LT(Calls[0].Arguments[2], Layout.Base);
    EXPECT_EQ(Calls[1].Service, PeiService::NotifyPpi);
    EXPECT_TRUE(Layout.Contains(Calls[1].Arguments[0]));
    EXPECT_TRUE(Foundation.Notifications().empty());

    // Dispatched later by the Foundation, the callback runs in the emulator too.
    EXPECT_EQ(Foundation.InstallRecoveryModePpi(), EFI_SUCCESS);
    ASSERT_EQ(Foundation.Notifications().size(), 1u);
    EXPECT_EQ(Foundation.Notifications()[0].Status, PROBE_NOTIFY_STATUS);
    const auto Hobs = Foundation.Hobs();
    ASSERT_GE(Hobs.size(), 2u);
    const auto *Second = reinterpret_cast<const std::uint8_t *>(Hobs[Hobs.size() - 2].Address);
    EXPECT_EQ(Second[PROBE_HOB_MARK_OFFSET], PROBE_MARK_NOTIFY);

    const emu::EmulatorStats &Stats = Emulator.Stats();
    EXPECT_EQ(Stats.ServiceCalls, 3u);
    EXPECT_EQ(Stats.PortReads, 1u);
    EXPECT_EQ(Stats.PortWrites, 3u);
    EXPECT_EQ(Stats.ModuleCalls, 2u);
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
  EXPECT_EQ(Emulator.Stats().DeepestNesting, 2u);
  EXPECT_EQ(Emulator.Stats().ModuleCalls, 2u);
  EXPECT_FALSE(Emulator.Faulted());
}

// The module's own descriptor with a callback outside the image: run emulated, so it faults
// there (inside NotifyPpi, the PPI being installed already) instead of being called on the host.
TEST_F(ProbeTest, ACallbackTheModuleRegisteredRunsEmulatedWhereverItPoints) {
  EXPECT_EQ(Foundation.InstallRecoveryModePpi(), EFI_SUCCESS);
  emu::ModuleEmulator Emulator(Probe(), Foundation);
  EXPECT_EQ(Emulator.CallEntry(PROBE_NOTIFY_UNMAPPED), std::nullopt);
  ASSERT_TRUE(Emulator.LastFault());
  EXPECT_EQ(Emulator.LastFault()->Kind, emu::FaultKind::FetchUnmapped)
      << Emulator.LastFault()->Describe();
  EXPECT_EQ(Emulator.LastFault()->Address, PROBE_UNMAPPED_ADDRESS);
  EXPECT_EQ(Emulator.LastFault()->LastService, "NotifyPpi");
  ASSERT_EQ(Foundation.Notifications().size(), 1u);
  EXPECT_EQ(Foundation.Notifications()[0].Status, emu::kEmulationAborted);
}

// A callback the host registered itself is the host's: called natively while the emulator runs.
EFI_STATUS EFIAPI HostCallback(const EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  return EFI_STATUS{0x5};
}

TEST_F(ProbeTest, AHostCallbackIsCalledNatively) {
  static const EFI_PEI_NOTIFY_DESCRIPTOR HostList[1] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
       &RecoveryModePpiGuid, HostCallback}};
  emu::ModuleEmulator Emulator(Probe(), Foundation);
  EXPECT_EQ(Foundation.NotifyPpi(HostList), EFI_SUCCESS);
  EXPECT_EQ(Foundation.InstallRecoveryModePpi(), EFI_SUCCESS);
  ASSERT_EQ(Foundation.Notifications().size(), 1u);
  EXPECT_EQ(Foundation.Notifications()[0].Status, EFI_STATUS{0x5});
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
  EXPECT_TRUE(Chip.Trace().empty());
}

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
  EXPECT_EQ(Foundation.CallCount(PeiService::CreateHob), 0u);
  EXPECT_EQ(Emulator.LastFault()->Kind, C.Kind) << "the first fault is kept";
}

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

// A fault names the instruction that faulted wherever it lies in its translated block: Nops NOPs
// (one block with what follows) lead to the instruction, after the Setup that arms it.
struct CodeFaultCase {
  const char *Name;
  std::vector<std::uint8_t> Setup;
  std::vector<std::uint8_t> Faulting;
  emu::FaultKind Kind;
  std::optional<std::uint64_t> Address; // of the data; none: the instruction's own
  const char *WherePrefix;
  const char *Mnemonic;
  const char *DetailPart;
  bool RunsChecked; // its block runs once instruction by instruction
  friend void PrintTo(const CodeFaultCase &C, std::ostream *Out) { *Out << C.Name; }
};

class CodeFault : public PlatformTest, public ::testing::WithParamInterface<CodeFaultCase> {};

TEST_P(CodeFault, NamesTheFaultingInstructionAtAnyOffsetIntoItsBlock) {
  const CodeFaultCase &C = GetParam();
  for (const std::size_t Nops :
       {std::size_t{0}, std::size_t{1}, std::size_t{13}, std::size_t{64}, std::size_t{300}}) {
    SCOPED_TRACE(std::to_string(Nops) + " NOPs");
    std::vector<std::uint8_t> Code(Nops, 0x90);
    Code.insert(Code.end(), C.Setup.begin(), C.Setup.end());
    Code.insert(Code.end(), C.Faulting.begin(), C.Faulting.end());
    Code.push_back(0xC3);
    sim::PeiFoundation Fresh;
    emu::ModuleEmulator Emulator(CodeImage(Code), Fresh);
    EXPECT_EQ(Emulator.CallEntry(0), std::nullopt);
    ASSERT_TRUE(Emulator.LastFault());
    const emu::Fault &F = *Emulator.LastFault();
    const std::uint64_t Instruction = Emulator.Layout().EntryAddress() + Nops + C.Setup.size();
    EXPECT_EQ(F.Kind, C.Kind) << F.Describe();
    EXPECT_EQ(F.InstructionAddress, Instruction) << F.Describe();
    EXPECT_EQ(F.Address, C.Address.value_or(Instruction)) << F.Describe();
    EXPECT_EQ(F.Where.rfind(C.WherePrefix, 0), 0u) << F.Describe();
    EXPECT_EQ(F.Mnemonic, C.Mnemonic) << F.Describe();
    EXPECT_NE(F.Detail.find(C.DetailPart), std::string::npos) << F.Describe();
    const std::string Text = F.Describe();
    EXPECT_NE(Text.find(emu::FaultKindName(C.Kind)), std::string::npos) << Text;
    if (*C.Mnemonic != 0) {
      EXPECT_NE(Text.find(std::string(": ") + C.Mnemonic), std::string::npos) << Text;
    }
    if (C.Address) {
      EXPECT_NE(Text.find("instruction at " + emu::HexText(Instruction)), std::string::npos)
          << Text;
    }
    // Only a block that holds what is checked one instruction at a time is run so.
    EXPECT_EQ(Emulator.Stats().CheckedBlocks, C.RunsChecked ? 1u : 0u);
  }
}

const std::vector<std::uint8_t> kMovRaxStubPage = {0x48, 0xB8, 0x00, 0x00, 0x00,
                                                   0x10, 0x00, 0x00, 0x00, 0x00};

// One case a line:
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Offsets, CodeFault,
    ::testing::Values(
        CodeFaultCase{"ReadOfZero", {}, {0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0}, emu::FaultKind::ReadUnmapped, 0, "unmapped", "", "8-byte", false},
        CodeFaultCase{"PushWithRspZero", {0x31, 0xE4}, {0x50}, emu::FaultKind::WriteUnmapped, 0xFFFFFFFFFFFFFFF8ull, "unmapped", "", "8-byte", false},
        CodeFaultCase{"WriteToTheStubPage", kMovRaxStubPage, {0x48, 0x89, 0x08}, emu::FaultKind::WriteProtected, emu::kStubPageAddress, "service stubs", "", "8-byte", false},
        CodeFaultCase{"WordPort", {0x66, 0xBA, 0x70, 0x00}, {0x66, 0xED}, emu::FaultKind::PortAccessWidth, std::nullopt, "image .text", "", "16-bit in from port 0x70", true},
        CodeFaultCase{"WordStringPort", {0x66, 0xBA, 0x70, 0x00, 0x48, 0x89, 0xE6}, {0x66, 0x6F}, emu::FaultKind::PortAccessWidth, std::nullopt, "image .text", "", "16-bit out to port 0x70", true},
        CodeFaultCase{"Int3", {}, {0xCC}, emu::FaultKind::ProcessorException, std::nullopt, "image .text", "", "vector 3", true},
        CodeFaultCase{"Int21", {}, {0xCD, 0x21}, emu::FaultKind::ProcessorException, std::nullopt, "image .text", "", "vector 33", true},
        CodeFaultCase{"DivideByZero", {0x31, 0xC9}, {0xF7, 0xF1}, emu::FaultKind::ProcessorException, std::nullopt, "image .text", "", "vector 0", false},
        CodeFaultCase{"Syscall", {}, {0x0F, 0x05}, emu::FaultKind::ForbiddenInstruction, std::nullopt, "image .text", "syscall", "system calls", true},
        CodeFaultCase{"Sysenter", {}, {0x0F, 0x34}, emu::FaultKind::ForbiddenInstruction, std::nullopt, "image .text", "sysenter", "system calls", true},
        CodeFaultCase{"MovCr3", {}, {0x0F, 0x22, 0xD8}, emu::FaultKind::ForbiddenInstruction, std::nullopt, "image .text", "mov cr3, rax", "control registers", true},
        CodeFaultCase{"MovCr0FromR9", {}, {0x41, 0x0F, 0x22, 0xC1}, emu::FaultKind::ForbiddenInstruction, std::nullopt, "image .text", "mov cr0, r9", "control registers", true},
        CodeFaultCase{"Lgdt", {}, {0x0F, 0x01, 0x10}, emu::FaultKind::ForbiddenInstruction, std::nullopt, "image .text", "lgdt", "descriptor tables", true},
        CodeFaultCase{"Lidt", {}, {0x0F, 0x01, 0x5D, 0x08}, emu::FaultKind::ForbiddenInstruction, std::nullopt, "image .text", "lidt", "descriptor tables", true},
        CodeFaultCase{"Lldt", {}, {0x0F, 0x00, 0xD0}, emu::FaultKind::ForbiddenInstruction, std::nullopt, "image .text", "lldt", "descriptor tables", true},
        CodeFaultCase{"Ltr", {}, {0x0F, 0x00, 0xD8}, emu::FaultKind::ForbiddenInstruction, std::nullopt, "image .text", "ltr", "descriptor tables", true}),
    [](const ::testing::TestParamInfo<CodeFaultCase> &Info) { return Info.param.Name; });
// clang-format on

// The decoder that finds what a block must run checked: each instruction's length over the forms
// that change it (prefixes, REX, ModRM with SIB and displacements, immediates by operand size,
// the 0F, 0F38 and 0F3A maps, VEX and EVEX), and which blocks need the checks. A wrong length
// would walk a block out of step and could pass over a forbidden instruction.
TEST(InstructionCheck, LengthsAndTheBlocksThatRunChecked) {
  struct Case {
    const char *Name;
    std::vector<std::uint8_t> Bytes;
    std::optional<std::size_t> Length;
    bool Checked; // as a block of its own
  };
  const Case Cases[] = {
      {"nop", {0x90}, 1, false},
      {"mov rbp, r12 (a byte like in eax, imm8)", {0x4C, 0x89, 0xE5}, 3, false},
      {"sub rsp, 0x28", {0x48, 0x83, 0xEC, 0x28}, 4, false},
      {"mov eax, [rsp+8]", {0x8B, 0x44, 0x24, 0x08}, 4, false},
      {"mov eax, [rbp+0x12345678]", {0x8B, 0x85, 0x78, 0x56, 0x34, 0x12}, 6, false},
      {"mov eax, [rip+disp32]", {0x8B, 0x05, 1, 2, 3, 4}, 6, false},
      {"mov eax, [disp32] (SIB, no base)", {0x8B, 0x04, 0x25, 0, 0, 0, 0}, 7, false},
      {"mov rax, imm64", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, false},
      {"mov ax, imm16", {0x66, 0xB8, 1, 2}, 4, false},
      {"mov eax, [moffs64]", {0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 9, false},
      {"mov dword [rax], imm32", {0xC7, 0x00, 1, 2, 3, 4}, 6, false},
      {"test byte [rax], imm8 (F6 /0)", {0xF6, 0x00, 0x01}, 3, false},
      {"neg dword [rax] (F7 /3)", {0xF7, 0x18}, 2, false},
      {"enter 8, 0", {0xC8, 8, 0, 0}, 4, false},
      {"jne rel32", {0x0F, 0x85, 1, 2, 3, 4}, 6, false},
      {"cpuid", {0x0F, 0xA2}, 2, false},
      {"bt eax, 3 (0F BA)", {0x0F, 0xBA, 0xE0, 0x03}, 4, false},
      {"pshufb xmm0, xmm1 (0F38)", {0x66, 0x0F, 0x38, 0x00, 0xC1}, 5, false},
      {"palignr xmm0, xmm1, 4 (0F3A)", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x04}, 6, false},
      {"vpxor ymm0, ymm0, ymm0 (VEX2)", {0xC5, 0xFD, 0xEF, 0xC0}, 4, false},
      {"vpshufd ymm0, ymm1, 1 (VEX2, imm8)", {0xC5, 0xFD, 0x70, 0xC1, 0x01}, 5, false},
      {"vpermq ymm0, ymm1, 1 (VEX3 0F3A)", {0xC4, 0xE3, 0xFD, 0x00, 0xC1, 0x01}, 6, false},
      {"vmovdqu64 zmm0, [rax+0x40] (EVEX)", {0x62, 0xF1, 0xFE, 0x48, 0x6F, 0x40, 0x01}, 7, false},
      {"int3", {0xCC}, 1, true},
      {"int 0x21", {0xCD, 0x21}, 2, true},
      {"in al, dx", {0xEC}, 1, false},
      {"out 0x80, al", {0xE6, 0x80}, 2, false},
      {"in eax, dx", {0xED}, 1, true},
      {"out 0x70, ax", {0x66, 0xE7, 0x70}, 3, true},
      {"insb", {0x6C}, 1, false},
      {"rep outsw", {0xF3, 0x66, 0x6F}, 3, true},
      {"syscall", {0x0F, 0x05}, 2, true},
      {"mov cr4, rax behind a REX a prefix cancels", {0x48, 0x66, 0x0F, 0x22, 0xE0}, 5, true},
      {"lidt [rax+8]", {0x0F, 0x01, 0x58, 0x08}, 4, true},
      {"sidt [rax] (0F 01 /1 is fine)", {0x0F, 0x01, 0x08}, 3, false},
      {"rdtscp (0F 01 F9, mod 3)", {0x0F, 0x01, 0xF9}, 3, false},
      {"ltr ax", {0x0F, 0x00, 0xD8}, 3, true},
      {"sldt ax (0F 00 /0 is fine)", {0x0F, 0x00, 0xC0}, 3, false},
      {"mov rax, cr3 (a read)", {0x0F, 0x20, 0xD8}, 3, false},
      {"cut short", {0x48, 0x8B, 0x04}, std::nullopt, true},
      {"an opcode invalid in 64-bit mode", {0x06}, std::nullopt, true},
      {"sixteen prefixes", std::vector<std::uint8_t>(16, 0x66), std::nullopt, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(emu::InstructionLength(C.Bytes), C.Length);
    EXPECT_EQ(emu::BlockNeedsChecks(C.Bytes), C.Checked);
    // Behind other instructions, and cut off: the block's end must fall on an instruction's.
    std::vector<std::uint8_t> Block = {0x90, 0x48, 0x83, 0xEC, 0x28};
    Block.insert(Block.end(), C.Bytes.begin(), C.Bytes.end());
    EXPECT_EQ(emu::BlockNeedsChecks(Block), C.Checked);
    if (C.Length && *C.Length > 1) {
      Block.pop_back();
      EXPECT_TRUE(emu::BlockNeedsChecks(Block));
    }
  }
}

// The module image keeps state in a writable global: fine on the host, fatal in flash.
TEST_F(ProbeTest, AWritableGlobalWrittenIsReportedAsAWriteIntoTheImage) {
  const std::vector<std::uint8_t> Image = ReadBuilt(QUORVEL_WRITABLE_GLOBAL_EFI);
  emu::ModuleEmulator Emulator(Image, Foundation);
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
