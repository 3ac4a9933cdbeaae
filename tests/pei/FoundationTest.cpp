// The simulated PEI Foundation: services table and pointer placement, HOB list, PPI and notify
// dispatch, volume searches on writer-made volumes, fault injection and its memory blocks.
#include "sim/PeiFoundation.h"

#include "base/Guids.h"
#include "fv/FvReader.h"
#include "fv/FvWriter.h"
#include "pei/PeiServicesLib.h"
#include "sim/CmosRtc.h"
#include "tests/support/ServiceProbeVolume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

using namespace quorvel;
using sim::FoundationOptions;
using sim::PeiFoundation;
using sim::PeiService;

// Turns a pointer into the 64-bit integer form the Foundation uses for its addresses, so that both
// can be compared or used in sums.
std::uint64_t Address(const void *P) {
  return reinterpret_cast<std::uintptr_t>(P);
}
// The way back from a reported address to a typed pointer. Nothing is checked here: the address
// must lie in live Foundation memory before the result is read.
template <typename T> T *At(std::uint64_t A) {
  return reinterpret_cast<T *>(A);
}

// The three GUIDs differ in their first field alone, so a lookup that skipped those four bytes
// would mix them up and the tests would show it.
constexpr EFI_GUID GuidA = {0xA0A0A0A0, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID GuidB = {0xB0B0B0B0, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID GuidC = {0xC0C0C0C0, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

// A separate CRC-32 to hold the table's stored value against: reflected polynomial, start value of
// all ones, result inverted. The ASCII text 123456789 gives 0xCBF43926, and a length of 0 gives 0,
// because the two inversions cancel.
std::uint32_t ReferenceCrc32(const std::uint8_t *Data, std::size_t Length) {
  std::uint32_t Table[256];
  for (std::uint32_t N = 0; N < 256; N++) {
    std::uint32_t C = N;
    // Eight steps carry one byte value through the polynomial, low bit first. For N = 128 seven
    // shifts bring C down to 1, and the eighth drops that bit and leaves 0xEDB88320.
    for (int K = 0; K < 8; K++) {
      C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
    }
    Table[N] = C;
  }
  std::uint32_t Crc = 0xFFFFFFFFu;
  for (std::size_t I = 0; I < Length; I++) {
    Crc = Table[(Crc ^ Data[I]) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFu;
}

// Computes what Hdr.CRC32 should hold. The sum covers the whole table with the CRC field itself
// counted as zero, so the work is done on a copy and the live table stays as it is.
std::uint32_t TableCrc(const EFI_PEI_SERVICES *Table) {
  EFI_PEI_SERVICES Copy;
  std::memcpy(&Copy, Table, sizeof(Copy));
  Copy.Hdr.CRC32 = 0;
  return ReferenceCrc32(reinterpret_cast<const std::uint8_t *>(&Copy), sizeof(Copy));
}

// ---- Services table ----

TEST(FoundationTable, HeaderAndTheServicesPointerBelowTheIdtBase) {
  FoundationOptions Options;
  Options.IdtLimit = 0x01FF;
  PeiFoundation Foundation(Options);
  const EFI_PEI_SERVICES *Table = Foundation.Table();
  EXPECT_EQ(Table->Hdr.Signature, PEI_SERVICES_SIGNATURE);
  EXPECT_EQ(Table->Hdr.HeaderSize, sizeof(EFI_PEI_SERVICES));
  EXPECT_EQ(Table->Hdr.CRC32, TableCrc(Table));
  EXPECT_EQ(*Foundation.PeiServices(), Table);
  EXPECT_EQ(*At<std::uint64_t>(Foundation.IdtBase() - 8), Address(Foundation.PeiServices()));
  EXPECT_EQ(Foundation.IdtLimit(), 0x01FF);
  EXPECT_EQ(LocatePeiServices(), Foundation.PeiServices());
  EXPECT_EQ(Address(Table->CpuIo), Foundation.CpuIoPpi());
  EXPECT_EQ(Address(Table->PciCfg), Foundation.PciCfgPpi());

  Foundation.SetSlot(offsetof(EFI_PEI_SERVICES, CreateHob), 0x1234);
  EXPECT_EQ(Address(reinterpret_cast<const void *>(Table->CreateHob)), 0x1234u);
  EXPECT_EQ(Table->Hdr.CRC32, TableCrc(Table));
  EXPECT_THROW(Foundation.SetSlot(8, 0), std::out_of_range);
}

TEST(FoundationTable, EverySlotAndPpiFunctionHoldsItsOwnThunk) {
  PeiFoundation Foundation;
  const auto Slots = sim::ServiceSlots();
  ASSERT_EQ(Slots.size(), sim::kPeiServiceCount);
  EXPECT_EQ(Slots[0].Offset, offsetof(EFI_PEI_SERVICES, InstallPpi));
  EXPECT_EQ(Slots.back().Offset, offsetof(EFI_PEI_SERVICES, FreePages));
  std::size_t Previous = 0;
  for (const sim::ServiceSlot &Slot : Slots) {
    EXPECT_GT(Slot.Offset, Previous);
    Previous = Slot.Offset;
    EXPECT_STREQ(sim::PeiServiceName(Slot.Service), Slot.Name);
    std::uint64_t InTable = 0;
    std::memcpy(&InTable, reinterpret_cast<const std::uint8_t *>(Foundation.Table()) + Slot.Offset,
                8);
    EXPECT_EQ(InTable, Foundation.Function(Slot.Service)) << Slot.Name;
  }
  // The PPI functions lie in their PPIs in layout order: CpuIo's 20, then PciCfg's 3.
  std::set<std::uint64_t> Thunks;
  for (std::size_t I = 0; I < sim::kPeiCallCount; I++) {
    const auto Service = static_cast<PeiService>(I);
    EXPECT_NE(Foundation.Function(Service), 0u) << sim::PeiServiceName(Service);
    Thunks.insert(Foundation.Function(Service));
  }
  EXPECT_EQ(Thunks.size(), sim::kPeiCallCount);
  EXPECT_EQ(*At<std::uint64_t>(Foundation.CpuIoPpi() + 8 * 4),
            Foundation.Function(PeiService::CpuIoIoRead8));
  EXPECT_EQ(*At<std::uint64_t>(Foundation.PciCfgPpi() + 8 * 2),
            Foundation.Function(PeiService::PciCfgModify));
  EXPECT_EQ(*At<std::uint16_t>(Foundation.PciCfgPpi() + 8 * 3), 0u); // segment 0
  EXPECT_STREQ(sim::PeiServiceName(PeiService::CpuIoMemWrite64), "CpuIo.MemWrite64");
  Foundation.SetFunction(PeiService::PciCfgRead, 0x1234);
  EXPECT_EQ(*At<std::uint64_t>(Foundation.PciCfgPpi()), 0x1234u);
}

TEST(FoundationTable, MemoryBlocksArePagesHoldingEverythingTheModuleSees) {
  PeiFoundation Foundation;
  ASSERT_TRUE(Foundation.AddVolume(fv::MakeVolume({})));
  // Taken after AddVolume, so that the list includes the memory of the volume checked at the end.
  const auto Blocks = Foundation.MemoryBlocks();
  // True when one block holds the whole range. A range that ran from one block into the next would
  // count as outside, even if the two were neighbours.
  const auto Inside = [&](std::uint64_t A, std::size_t Length) {
    for (const sim::MemoryBlock &Block : Blocks) {
      if (A >= Block.Address && A + Length <= Block.Address + Block.Size) {
        return true;
      }
    }
    return false;
  };
  for (const sim::MemoryBlock &Block : Blocks) {
    EXPECT_EQ(Block.Address % 4096, 0u) << Block.Name;
    EXPECT_EQ(Block.Size % 4096, 0u) << Block.Name;
  }
  EXPECT_TRUE(Inside(Address(Foundation.Table()), sizeof(EFI_PEI_SERVICES)));
  EXPECT_TRUE(Inside(Address(Foundation.PeiServices()), 8));
  EXPECT_TRUE(Inside(Foundation.IdtBase() - 8, 8));
  // The length runs from the bottom of HOB memory to the top of its free part but is measured from
  // the PHIT, so the check covers the list and the room it can still grow into.
  EXPECT_TRUE(Inside(Address(Foundation.Phit()),
                     Foundation.Phit()->EfiFreeMemoryTop - Foundation.Phit()->EfiMemoryBottom));
  EXPECT_TRUE(Inside(Foundation.Volumes()[0].Address, Foundation.Volumes()[0].Size));
}

// ---- HOB list ----

TEST(FoundationHobs, PhitFirstWithTheBootModeAndEndLast) {
  FoundationOptions Options;
  Options.BootMode = BOOT_IN_RECOVERY_MODE;
  PeiFoundation Foundation(Options);
  const auto Hobs = Foundation.Hobs();
  ASSERT_EQ(Hobs.size(), 2u);
  EXPECT_EQ(Hobs[0].Type, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(Hobs[0].Length, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(Hobs[1].Type, EFI_HOB_TYPE_END_OF_HOB_LIST);
  const EFI_HOB_HANDOFF_INFO_TABLE *Phit = Foundation.Phit();
  EXPECT_EQ(Phit->BootMode, BOOT_IN_RECOVERY_MODE);
  EXPECT_EQ(Phit->Version, 9u);
  // EfiEndOfHobList is the address of the END HOB itself, not the address behind it. Free memory
  // starts 8 bytes later, after that HOB's header.
  EXPECT_EQ(Phit->EfiEndOfHobList, Hobs[1].Address);
  EXPECT_EQ(Phit->EfiFreeMemoryBottom, Hobs[1].Address + 8);

  VOID *List = nullptr;
  EXPECT_EQ(Foundation.GetHobList(&List), EFI_SUCCESS);
  EXPECT_EQ(List, Phit);
}

TEST(FoundationHobs, CreateHobRoundsFillsTheHeaderAppendsAndMovesTheEnd) {
  FoundationOptions Options;
  // A fill that is not zero makes the HOB bodies recognisable: a CreateHob that cleared them would
  // leave 0 where the loop below expects 0x5A.
  Options.HobMemoryFill = 0x5A;
  PeiFoundation Foundation(Options);
  struct Case {
    UINT16 Requested;
    UINT16 Length;
  };
  // Lengths are rounded up to a multiple of 8: 146 becomes 152 and 9 becomes 16, while 8 and 32
  // stay. A length of 8 is a bare header, so the body loop does not run for it.
  for (const Case C : {Case{146, 152}, Case{8, 8}, Case{9, 16}, Case{32, 32}}) {
    const std::uint64_t OldEnd = Foundation.Phit()->EfiEndOfHobList;
    VOID *Hob = nullptr;
    ASSERT_EQ(Foundation.CreateHob(0x0123, C.Requested, &Hob), EFI_SUCCESS);
    // The new HOB takes the place of the old END HOB, and a new END is written behind it. That is
    // why the old end address is read before the call.
    EXPECT_EQ(Address(Hob), OldEnd);
    const auto *Header = static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
    EXPECT_EQ(Header->HobType, 0x0123);
    EXPECT_EQ(Header->HobLength, C.Length);
    EXPECT_EQ(Header->Reserved, 0u);
    for (UINT16 I = 8; I < C.Length; I++) {
      EXPECT_EQ(static_cast<const std::uint8_t *>(Hob)[I], 0x5A) << "body is not cleared";
    }
    const auto Hobs = Foundation.Hobs();
    EXPECT_EQ(Hobs[Hobs.size() - 2].Address, OldEnd);
    EXPECT_EQ(Hobs.back().Type, EFI_HOB_TYPE_END_OF_HOB_LIST);
    EXPECT_EQ(Hobs.back().Address, OldEnd + C.Length);
    EXPECT_EQ(Foundation.Phit()->EfiEndOfHobList, OldEnd + C.Length);
    EXPECT_EQ(Foundation.Phit()->EfiFreeMemoryBottom, OldEnd + C.Length + 8);
    EXPECT_EQ(Foundation.Calls().back().Output, OldEnd);
  }
  VOID *Hob = nullptr;
  // Seven bytes cannot hold the 8-byte generic header. This is refused, not rounded up to 8.
  EXPECT_EQ(Foundation.CreateHob(4, 7, &Hob), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Foundation.CreateHob(4, 16, nullptr), EFI_INVALID_PARAMETER);
}

TEST(FoundationHobs, FullMemoryAnswersOutOfResourcesAndChangesNothing) {
  FoundationOptions Options;
  Options.HobMemorySize = 4096;
  PeiFoundation Foundation(Options);
  // PHIT (56) and END (8) leave 4032 bytes: the list holds exactly that much more.
  EXPECT_EQ(Foundation.HobMemoryFree(), 4096u - 56 - 8);
  VOID *Hob = nullptr;
  // 4032 - 4000 leaves 32 bytes.
  ASSERT_EQ(Foundation.CreateHob(4, 4000, &Hob), EFI_SUCCESS);
  EXPECT_EQ(Foundation.HobMemoryFree(), 32u);
  const auto Before = Foundation.Hobs();
  // Starts as a recognisable address instead of null, so a failing call that stored null would be
  // noticed as well.
  VOID *Untouched = &Hob;
  // 33 bytes would be rounded up to 40, and 32 are left.
  EXPECT_EQ(Foundation.CreateHob(4, 33, &Untouched), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Untouched, &Hob);
  EXPECT_EQ(Foundation.Hobs().size(), Before.size());
  // The exact fit must succeed: 56 + 4000 + 32 + 8 = 4096. The END HOB's 8 bytes are already
  // counted as used, so it can still move to the very end of the memory.
  ASSERT_EQ(Foundation.CreateHob(4, 32, &Hob), EFI_SUCCESS);
  EXPECT_EQ(Foundation.HobMemoryFree(), 0u);
  EXPECT_EQ(Foundation.CreateHob(4, 8, &Hob), EFI_OUT_OF_RESOURCES);
}

// ---- PPIs and notifications ----

struct Heard {
  // What one callback was given. Descriptor points to the entry the Foundation passed, so it can
  // be compared with the test's own array as long as that array lives.
  const EFI_PEI_SERVICES **Services;
  EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor;
  VOID *Ppi;
};
// Shared by the tests, because a notify function is a plain function pointer and has no context to
// carry a list. The FoundationPpis fixture empties it before a test.
std::vector<Heard> Callbacks;

EFI_STATUS EFIAPI Listen(const EFI_PEI_SERVICES **Services, EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                         VOID *Ppi) {
  Callbacks.push_back({Services, Descriptor, Ppi});
  // An error on purpose: it lets the tests tell the callback's own status, kept in
  // Notifications(), from the status InstallPpi returns.
  return EncodeError(0x42);
}

class FoundationPpis : public ::testing::Test {
protected:
  void SetUp() override { Callbacks.clear(); }
  // Stands for a PPI's interface. The tests compare its address and do not use its value.
  int PpiBody = 0;
};

TEST_F(FoundationPpis, CallbackFiresWhenItsPpiIsInstalledLaterOrAlreadyThere) {
  PeiFoundation Foundation;
  const EFI_PEI_NOTIFY_DESCRIPTOR Notify[] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidA, Listen},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidB,
       Listen}};
  ASSERT_EQ(Foundation.NotifyPpi(Notify), EFI_SUCCESS);
  EXPECT_TRUE(Callbacks.empty());

  const EFI_PEI_PPI_DESCRIPTOR Ppis[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &GuidC, nullptr},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidB, &PpiBody}};
  EXPECT_EQ(Foundation.InstallPpi(Ppis), EFI_SUCCESS); // the callback's status is not passed on
  // One call from two installed PPIs: GuidC has no listener yet, and the listener for GuidA finds
  // no such PPI.
  ASSERT_EQ(Callbacks.size(), 1u);
  EXPECT_EQ(Callbacks[0].Services, Foundation.PeiServices());
  // The callback gets the address of the caller's own entry, not of a copy, so a notify list has
  // to stay in memory after NotifyPpi returns.
  EXPECT_EQ(Callbacks[0].Descriptor, &Notify[1]);
  EXPECT_EQ(Callbacks[0].Ppi, &PpiBody);
  ASSERT_EQ(Foundation.Notifications().size(), 1u);
  EXPECT_EQ(Foundation.Notifications()[0].Status, EncodeError(0x42));

  // Registered after its PPI: fires during the registration.
  const EFI_PEI_NOTIFY_DESCRIPTOR Late[] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidC,
       Listen}};
  EXPECT_EQ(Foundation.NotifyPpi(Late), EFI_SUCCESS);
  ASSERT_EQ(Callbacks.size(), 2u);
  EXPECT_EQ(Callbacks[1].Descriptor, &Late[0]);
  // Null here is the interface GuidC was installed with. A PPI without an interface still counts
  // as installed and fires its callback.
  EXPECT_EQ(Callbacks[1].Ppi, nullptr);
}

TEST_F(FoundationPpis, RecoveryModePpiReachesItsCallbacksThroughTheInvoker) {
  PeiFoundation Foundation;
  const EFI_PEI_NOTIFY_DESCRIPTOR Notify[] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
       &RecoveryModePpiGuid, Listen}};
  ASSERT_EQ(Foundation.NotifyPpi(Notify), EFI_SUCCESS);
  std::vector<sim::NotifyCall> Invoked;
  // The invoker stands in for the direct call to the notify function. It still receives that
  // function's address, and the status it returns, here 7, is what gets recorded.
  Foundation.SetNotifyInvoker([&](const sim::NotifyCall &Call) {
    Invoked.push_back(Call);
    return EFI_STATUS{7};
  });
  EXPECT_EQ(Foundation.InstallRecoveryModePpi(), EFI_SUCCESS);
  ASSERT_EQ(Invoked.size(), 1u);
  EXPECT_EQ(Invoked[0].Notify, &Listen);
  EXPECT_EQ(Invoked[0].PeiServices, Foundation.PeiServices());
  EXPECT_TRUE(Callbacks.empty());
  EXPECT_EQ(Foundation.Notifications().back().Status, 7u);

  Foundation.SetNotifyInvoker({}); // back to the native call
  EXPECT_EQ(Foundation.InstallRecoveryModePpi(), EFI_SUCCESS);
  // One entry after two installs: the first went to the invoker, and the second reached Listen
  // directly. Installing the same PPI again notifies again.
  EXPECT_EQ(Callbacks.size(), 1u);
}

TEST_F(FoundationPpis, BadListsAreRefusedWithNothingRegistered) {
  PeiFoundation Foundation;
  const EFI_PEI_NOTIFY_DESCRIPTOR NoKind[] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidA, Listen},
      {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidA, Listen}};
  // The first entry is sound and the second has no notify kind, so the whole list must be checked
  // before anything is registered.
  EXPECT_EQ(Foundation.NotifyPpi(NoKind), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Foundation.NotifyPpi(nullptr), EFI_INVALID_PARAMETER);
  // No terminator anywhere: refused without running off the end.
  std::vector<EFI_PEI_NOTIFY_DESCRIPTOR> Endless(
      300, EFI_PEI_NOTIFY_DESCRIPTOR{EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidA, Listen});
  // The Foundation has to give up within these 300 entries. If its limit on list length were
  // raised above that, this array would have to grow, or the search would read past it.
  EXPECT_EQ(Foundation.NotifyPpi(Endless.data()), EFI_INVALID_PARAMETER);
  const EFI_PEI_PPI_DESCRIPTOR NotAPpi[] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidA,
       nullptr}};
  EXPECT_EQ(Foundation.InstallPpi(NotAPpi), EFI_INVALID_PARAMETER);

  const EFI_PEI_PPI_DESCRIPTOR Ppi[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidA, nullptr}};
  // Proves that nothing was kept from the refused lists: they all named GuidA, so any leftover
  // registration would call Listen now.
  EXPECT_EQ(Foundation.InstallPpi(Ppi), EFI_SUCCESS);
  EXPECT_TRUE(Callbacks.empty());
}

// ---- Volumes ----

fv::Bytes FreeformFile(const fv::VolumeSpec &Volume, const EFI_GUID &Name,
                       std::vector<fv::Bytes> Sections, bool Large = false) {
  // The type stays at the FileSpec default. The volume spec is used as it stands at the call, so
  // settings such as FileSystem and ErasePolarity are made before a file is built, as SetUp does.
  fv::FileSpec File;
  File.Name = Name;
  File.Sections = std::move(Sections);
  File.Large = Large;
  return fv::MakeFileFor(Volume, File);
}

fv::Bytes Data(std::initializer_list<std::uint8_t> Bytes) {
  return fv::Bytes(Bytes);
}

class FoundationVolumes : public ::testing::Test {
protected:
  void SetUp() override {
    fv::VolumeSpec First;
    First.Files.push_back(
        FreeformFile(First, GuidA,
                     {fv::MakeSection(fv::kSectionRaw, Data({1, 2, 3})),
                      fv::MakeFreeformSubtypeGuidSection(GuidC, Data({0xF1, 0xF2}))}));
    // Shared by the files GuidB and GuidC, so that the processing-required attribute alone decides
    // whether the search may reach the section inside.
    const fv::Bytes Inner[] = {fv::MakeSection(fv::kSectionRaw, Data({9})),
                               fv::MakeFreeformSubtypeGuidSection(GuidB, Data({0xE1}))};
    First.Files.push_back(
        FreeformFile(First, GuidB, {fv::MakeGuidDefinedSection(GuidC, 0, Inner)}));
    First.Files.push_back(FreeformFile(
        First, GuidC,
        {fv::MakeGuidDefinedSection(GuidC, fv::kGuidedSectionProcessingRequired, Inner)}));

    // The second volume differs in file system, erase polarity and file header size, yet reuses
    // the name GuidA. A lookup by that name must therefore depend on the volume handle.
    fv::VolumeSpec Second;
    Second.FileSystem = fv::kFfs3Guid;
    Second.ErasePolarity = false;
    Second.Files.push_back(FreeformFile(
        Second, GuidA, {fv::MakeFreeformSubtypeGuidSection(GuidA, Data({0xD1}))}, true));

    // The order of loading gives the instance numbers: First becomes 0 and Second becomes 1.
    ASSERT_TRUE(Foundation.AddVolume(fv::MakeVolume(First)));
    ASSERT_TRUE(Foundation.AddVolume(fv::MakeVolume(Second)));
  }

  EFI_PEI_FV_HANDLE Volume(UINTN Instance) {
    EFI_PEI_FV_HANDLE Handle = nullptr;
    // EXPECT, since the ASSERT macros need a function returning void. After a failure the test
    // goes on with a null handle.
    EXPECT_EQ(Foundation.FindNextVolume(Instance, &Handle), EFI_SUCCESS);
    return Handle;
  }
  EFI_PEI_FILE_HANDLE File(UINTN Instance, const EFI_GUID &Name) {
    EFI_PEI_FILE_HANDLE Handle = nullptr;
    EXPECT_EQ(Foundation.FindFileByName(&Name, Volume(Instance), &Handle), EFI_SUCCESS);
    return Handle;
  }
  // Takes the expected status so that it serves for failing searches too. The result is then null,
  // because Data starts as null and a failed search stores nothing.
  const std::uint8_t *Section(const void *FileHandle, UINT8 Type, EFI_STATUS Expected) {
    VOID *Data = nullptr;
    EXPECT_EQ(Foundation.FindSectionData(Type, const_cast<void *>(FileHandle), &Data), Expected);
    return static_cast<const std::uint8_t *>(Data);
  }

  PeiFoundation Foundation;
};

TEST_F(FoundationVolumes, VolumesByInstanceAndFilesByNameAsHeaderAddresses) {
  EXPECT_EQ(Volume(0), At<VOID>(Foundation.Volumes()[0].Address));
  EXPECT_EQ(Volume(1), At<VOID>(Foundation.Volumes()[1].Address));
  // The variable's own address serves as a mark that no search would return. It must still be
  // there after the failure.
  EFI_PEI_FV_HANDLE Handle = &Handle;
  EXPECT_EQ(Foundation.FindNextVolume(2, &Handle), EFI_NOT_FOUND);
  EXPECT_EQ(Handle, &Handle);

  for (UINTN Instance : {UINTN{0}, UINTN{1}}) {
    EFI_PEI_FILE_HANDLE FileHandle = File(Instance, GuidA);
    // A file handle is the address of the file's header, which begins with the 16-byte name GUID.
    EXPECT_EQ(std::memcmp(FileHandle, &GuidA, 16), 0);
    EXPECT_EQ(Address(FileHandle) % 8, 0u);
  }
  EFI_PEI_FILE_HANDLE Missing = nullptr;
  // GuidB exists in the first volume, so this also shows that the search stays within the volume
  // it is given.
  EXPECT_EQ(Foundation.FindFileByName(&GuidB, Volume(1), &Missing), EFI_NOT_FOUND);
  EXPECT_EQ(Missing, nullptr);
}

TEST_F(FoundationVolumes, SectionDataIsJustPastTheCommonHeaderAlsoInsideEncapsulations) {
  const auto *First = static_cast<const std::uint8_t *>(File(0, GuidA));
  // File header 24, RAW section 4 + 3 padded to 8, then the freeform section's 4-byte header.
  const std::uint8_t *Freeform = Section(First, EFI_SECTION_FREEFORM_SUBTYPE_GUID, EFI_SUCCESS);
  EXPECT_EQ(Freeform, First + 24 + 8 + 4);
  EXPECT_EQ(std::memcmp(Freeform, &GuidC, 16), 0);
  // The returned data begins with the 16-byte subtype GUID, so the payload starts at index 16.
  EXPECT_EQ(Freeform[16], 0xF1);
  EXPECT_EQ(Section(First, fv::kSectionRaw, EFI_SUCCESS), First + 24 + 4);
  EXPECT_EQ(Section(First, fv::kSectionPe32, EFI_NOT_FOUND), nullptr);

  const std::uint8_t *Inside =
      Section(File(0, GuidB), EFI_SECTION_FREEFORM_SUBTYPE_GUID, EFI_SUCCESS);
  ASSERT_NE(Inside, nullptr);
  EXPECT_EQ(Inside[16], 0xE1);
  // An encapsulation that needs processing is not looked into.
  Section(File(0, GuidC), EFI_SECTION_FREEFORM_SUBTYPE_GUID, EFI_NOT_FOUND);

  // Large FFS3 file: a 32-byte header.
  const auto *Large = static_cast<const std::uint8_t *>(File(1, GuidA));
  // The larger header belongs to the file. The small section inside keeps its 4-byte header, which
  // gives 32 + 4.
  EXPECT_EQ(Section(Large, EFI_SECTION_FREEFORM_SUBTYPE_GUID, EFI_SUCCESS), Large + 32 + 4);
}

TEST_F(FoundationVolumes, HandlesItDidNotGiveOutAreRefusedNotRead) {
  const auto *FileHandle = static_cast<const std::uint8_t *>(File(0, GuidA));
  std::uint8_t Elsewhere[64] = {};
  // Four kinds of wrong handle: an aligned address within a real file, memory of the test's own,
  // null, and a volume handle where a file handle is due.
  for (const void *Bad :
       {static_cast<const void *>(FileHandle + 8), static_cast<const void *>(Elsewhere),
        static_cast<const void *>(nullptr), static_cast<const void *>(Volume(0))}) {
    VOID *Data = &Data;
    EXPECT_EQ(Foundation.FindSectionData(EFI_SECTION_FREEFORM_SUBTYPE_GUID, const_cast<void *>(Bad),
                                         &Data),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(Data, &Data);
  }
  EFI_PEI_FILE_HANDLE Out = nullptr;
  // Elsewhere now holds real table bytes instead of zeros. It must still be refused, since it is
  // not the address of a loaded volume.
  std::memcpy(Elsewhere, Foundation.Table(), 64);
  EXPECT_EQ(Foundation.FindFileByName(&GuidA, Elsewhere, &Out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Foundation.FindFileByName(&GuidA, nullptr, &Out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Foundation.FindFileByName(nullptr, Volume(0), &Out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Out, nullptr);
}

TEST(FoundationVolumeLoading, VolumesAreCopiesAndBrokenOnesAreRefusedOrSkipped) {
  fv::VolumeSpec Plan;
  Plan.Files.push_back(FreeformFile(Plan, GuidA, {fv::MakeSection(fv::kSectionRaw, Data({1}))}));
  Plan.Files.push_back(FreeformFile(Plan, GuidB, {fv::MakeSection(fv::kSectionRaw, Data({2}))}));
  fv::Bytes Bytes = fv::MakeVolume(Plan);
  const auto Parsed = fv::ParseVolume(Bytes, 0);
  ASSERT_TRUE(Parsed && Parsed->Files.size() == 2);
  // Byte 16 follows the name GUID and is the stored header checksum. The name stays intact, so a
  // search that skipped the checksum would still find GuidB.
  Bytes[Parsed->Files[1].Offset + 16] ^= 0x01; // second file's header checksum no longer holds

  PeiFoundation Foundation;
  ASSERT_TRUE(Foundation.AddVolume(Bytes));
  // Changes the first byte of the first file's name in the caller's buffer. If the Foundation
  // still read that buffer, the search for GuidA below would fail.
  Bytes[Parsed->Files[0].Offset] ^= 0xFF; // the Foundation holds its own copy
  EFI_PEI_FV_HANDLE Volume = nullptr;
  ASSERT_EQ(Foundation.FindNextVolume(0, &Volume), EFI_SUCCESS);
  EFI_PEI_FILE_HANDLE File = nullptr;
  EXPECT_EQ(Foundation.FindFileByName(&GuidA, Volume, &File), EFI_SUCCESS);
  EXPECT_EQ(Foundation.FindFileByName(&GuidB, Volume, &File), EFI_NOT_FOUND);

  fv::Problem Error;
  const fv::Bytes NotAVolume(4096, 0xFF);
  EXPECT_FALSE(Foundation.AddVolume(NotAVolume, &Error));
  EXPECT_FALSE(Error.What.empty());
  EXPECT_EQ(Foundation.Volumes().size(), 1u);

  // An FV HOB describes each added volume.
  std::size_t FvHobs = 0;
  for (const auto &Hob : Foundation.Hobs()) {
    FvHobs += Hob.Type == EFI_HOB_TYPE_FV ? 1 : 0;
  }
  // The refused volume must have left no HOB behind.
  EXPECT_EQ(FvHobs, 1u);
}

// ---- Fault injection and the call log ----

TEST(FoundationFaults, TheNthCallFailsOnceAndStoresNothing) {
  PeiFoundation Foundation;
  ASSERT_TRUE(Foundation.AddVolume(fv::MakeVolume({})));
  // Calls are counted for each service separately: the second volume search fails, and GetHobList
  // fails on its first call whatever ran before it.
  Foundation.InjectFault(PeiService::FfsFindNextVolume, 2, EFI_DEVICE_ERROR);
  Foundation.InjectFault(PeiService::GetHobList, 1, EFI_STATUS{3});

  EFI_PEI_FV_HANDLE Volume = nullptr;
  EXPECT_EQ(Foundation.FindNextVolume(0, &Volume), EFI_SUCCESS);
  // Reset so that the failing call can be seen to store nothing; the handle from the first call
  // would hide it.
  Volume = nullptr;
  EXPECT_EQ(Foundation.FindNextVolume(0, &Volume), EFI_DEVICE_ERROR);
  EXPECT_EQ(Volume, nullptr);
  EXPECT_EQ(Foundation.FindNextVolume(0, &Volume), EFI_SUCCESS);
  VOID *List = nullptr;
  EXPECT_EQ(Foundation.GetHobList(&List), 3u);
  EXPECT_EQ(List, nullptr);
  EXPECT_EQ(Foundation.GetHobList(&List), EFI_SUCCESS);

  const auto &Calls = Foundation.Calls();
  // Three volume searches and two GetHobList calls: calls that fail by injection are logged too.
  ASSERT_EQ(Calls.size(), 5u);
  EXPECT_FALSE(Calls[0].Injected);
  EXPECT_TRUE(Calls[1].Injected);
  EXPECT_EQ(Calls[1].Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Calls[1].Arguments[1], Address(&Volume));
  EXPECT_EQ(Calls[2].Output, Foundation.Volumes()[0].Address);
  EXPECT_TRUE(Calls[3].Injected);
  EXPECT_EQ(Foundation.CallCount(PeiService::FfsFindNextVolume), 3u);
  EXPECT_STREQ(Foundation.LastService(), "GetHobList");

  Foundation.InjectFault(PeiService::CreateHob, 1, EFI_DEVICE_ERROR);
  // Drops the fault still waiting for CreateHob, so the next call succeeds.
  Foundation.ClearFaults();
  VOID *Hob = nullptr;
  EXPECT_EQ(Foundation.CreateHob(4, 24, &Hob), EFI_SUCCESS);
  Foundation.ClearCallLog();
  EXPECT_TRUE(Foundation.Calls().empty());
  EXPECT_STREQ(Foundation.LastService(), "");
}

TEST(FoundationFaults, ServicesReachedThroughTheTableAreLoggedInCallOrder) {
  PeiFoundation Foundation;
  VOID *Hob = nullptr;
  const EFI_PEI_SERVICES **Services = Foundation.PeiServices();
  // The table's functions receive no Foundation object, so the call has to reach the active one,
  // here the one just constructed.
  EXPECT_EQ((*Services)->CreateHob(Services, 4, 40, &Hob), EFI_SUCCESS);
  EXPECT_EQ((*Services)->GetHobList(Services, &Hob), EFI_SUCCESS);
  ASSERT_EQ(Foundation.Calls().size(), 2u);
  EXPECT_EQ(Foundation.Calls()[0].Service, PeiService::CreateHob);
  // The logged arguments leave out the services pointer: index 0 is the HOB type and index 1 the
  // length.
  EXPECT_EQ(Foundation.Calls()[0].Arguments[1], 40u);
  EXPECT_EQ(Foundation.Calls()[1].Service, PeiService::GetHobList);
}

TEST(FoundationActivation, TheLastActivatedFoundationAnswers) {
  PeiFoundation First;
  {
    // Construction activates a Foundation, so Second takes over from First until First.Activate()
    // is called.
    PeiFoundation Second;
    EXPECT_EQ(PeiFoundation::Active(), &Second);
    EXPECT_EQ(LocatePeiServices(), Second.PeiServices());
    First.Activate();
    EXPECT_EQ(LocatePeiServices(), First.PeiServices());
  }
  EXPECT_EQ(PeiFoundation::Active(), &First); // a destroyed inactive one changes nothing
}

// The service probe's checks (each service with good and bad arguments), natively: the answers
// are the ones the emulated probe gets from the same Foundation logic.
TEST(FoundationServices, TheServiceProbeFindsEveryAnswerAsPiGivesIt) {
  PeiFoundation Foundation;
  ASSERT_TRUE(Foundation.AddVolume(test::ServiceProbeVolume()));
  sim::CmosRtc Chip;
  const std::uint8_t Before = Chip.Contents()[PROBE_CMOS_INDEX];
  std::uint64_t Status = 0;
  {
    sim::ScopedPortBus Bus(Chip);
    Status =
        RunServiceProbe(reinterpret_cast<const void *>(std::uintptr_t{PROBE_CHECK | PROBE_HOST}),
                        Foundation.PeiServices());
  }
  EXPECT_EQ(Status, 0u) << "check at ServiceProbe.c line " << (Status & 0xFFFF) << " failed";
  // Every slot was called but the two resets; the port byte is as it was.
  for (const sim::ServiceSlot &Slot : sim::ServiceSlots()) {
    const bool Reset =
        Slot.Service == PeiService::ResetSystem || Slot.Service == PeiService::ResetSystem2;
    EXPECT_EQ(Foundation.CallCount(Slot.Service) == 0, Reset) << Slot.Name;
  }
  EXPECT_EQ(Chip.Contents()[PROBE_CMOS_INDEX], Before);
  ASSERT_EQ(Foundation.StatusCodes().size(), 2u);
  EXPECT_EQ(Foundation.StatusCodes()[0].Type, PROBE_PROGRESS_TYPE);
  EXPECT_EQ(Foundation.StatusCodes()[0].Value, PROBE_PROGRESS_VALUE);
  ASSERT_TRUE(Foundation.StatusCodes()[0].Caller);
  EXPECT_TRUE(fv::GuidEquals(*Foundation.StatusCodes()[0].Caller, test::ServiceProbeCallerGuid()));
  EXPECT_EQ(Foundation.StatusCodes()[1].Instance, 3u);
  EXPECT_FALSE(Foundation.StatusCodes()[1].Caller);
  EXPECT_TRUE(Foundation.StatusCodes()[1].HasData);
  // Three PCI accesses, each logged: the read gave all ones, the modify wrote what it computed.
  const auto &Pci = Foundation.PciConfigAccesses();
  ASSERT_EQ(Pci.size(), 3u);
  EXPECT_EQ(Pci[0].Value, 0xFFFFFFFFu);
  EXPECT_TRUE(Pci[1].Write);
  EXPECT_EQ(Pci[1].Address, 0x1F0004u); // device 0x1F, register 4
  EXPECT_EQ(Pci[2].Value, 0xFDu);
  ASSERT_TRUE(Foundation.PeiMemory());
  EXPECT_EQ(Foundation.PeiMemory()->Length, 0x1000000u);
  EXPECT_FALSE(Foundation.Reset());
}

// Pages come off the top of the HOB list's free memory until it is exhausted, each described by
// a memory-allocation HOB; a freed block at the top goes back.
TEST(FoundationServices, PagesAreTakenFromFreeMemoryUntilItIsExhausted) {
  FoundationOptions Options;
  Options.HobMemorySize = 0x4000;
  PeiFoundation Foundation(Options);
  std::vector<std::uint64_t> Pages;
  std::uint64_t Page = 0;
  while (Foundation.AllocatePages(4, 1, &Page) == EFI_SUCCESS) {
    EXPECT_EQ(Page % 0x1000, 0u);
    Pages.push_back(Page);
  }
  EXPECT_EQ(Foundation.Calls().back().Status, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(Pages.size(), 3u); // the bottom page holds the HOB list
  std::size_t Described = 0;
  for (const sim::HobView &Hob : Foundation.Hobs()) {
    Described += Hob.Type == EFI_HOB_TYPE_MEMORY_ALLOCATION ? 1 : 0;
  }
  EXPECT_EQ(Described, 3u);
  EXPECT_EQ(Foundation.FreePages(Pages.back(), 1), EFI_SUCCESS);
  EXPECT_EQ(Foundation.AllocatePages(4, 1, &Page), EFI_SUCCESS);
  EXPECT_EQ(Page, Pages.back());
  VOID *Pool = nullptr;
  EXPECT_EQ(Foundation.AllocatePool(0x1000, &Pool), EFI_OUT_OF_RESOURCES);
}

// FfsFindNextVolume's instance 0 is the boot firmware volume: the one holding the PEI core, else
// the one holding the volume-top file, else the first; the others follow in image order.
TEST(FoundationVolumeOrder, TheBootFirmwareVolumeComesFirst) {
  enum Holds { Nothing, PeiCore, VolumeTop };
  struct Case {
    const char *Name;
    std::vector<Holds> Volumes;     // in image order
    std::vector<std::size_t> Order; // the image's volumes in the Foundation's order
  };
  const Case Cases[] = {
      {"PeiCoreSecond", {Nothing, PeiCore, Nothing}, {1, 0, 2}},
      {"VolumeTopThird", {Nothing, Nothing, VolumeTop}, {2, 0, 1}},
      {"PeiCoreBeatsVolumeTop", {VolumeTop, Nothing, PeiCore}, {2, 0, 1}},
      {"NeitherKeepsImageOrder", {Nothing, Nothing}, {0, 1}},
  };
  for (const Case &Test : Cases) {
    SCOPED_TRACE(Test.Name);
    std::vector<std::uint8_t> Image;
    std::vector<EFI_GUID> Names;
    for (std::size_t I = 0; I < Test.Volumes.size(); I++) {
      fv::FileSpec File;
      File.Name = {0x7B000000u + static_cast<std::uint32_t>(I), 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
      File.Type = Test.Volumes[I] == PeiCore ? fv::kFileTypePeiCore : fv::kFileTypeFreeform;
      if (Test.Volumes[I] == VolumeTop) {
        File.Name = fv::kVolumeTopFileGuid;
      }
      File.Sections = {fv::MakeSection(fv::kSectionRaw, std::vector<std::uint8_t>{1})};
      Names.push_back(File.Name);
      fv::VolumeSpec Volume;
      Volume.Files = {fv::MakeFile(File)};
      const fv::Bytes Bytes = fv::MakeVolume(Volume);
      Image.insert(Image.end(), Bytes.begin(), Bytes.end());
    }
    PeiFoundation Foundation;
    ASSERT_EQ(Foundation.AddImage(Image), Test.Volumes.size());
    for (std::size_t Instance = 0; Instance < Test.Order.size(); Instance++) {
      EFI_PEI_FV_HANDLE Handle = nullptr;
      ASSERT_EQ(Foundation.FindNextVolume(Instance, &Handle), EFI_SUCCESS);
      EFI_PEI_FILE_HANDLE File = nullptr;
      EXPECT_EQ(Foundation.FindFileByName(&Names[Test.Order[Instance]], Handle, &File), EFI_SUCCESS)
          << "instance " << Instance;
    }
  }
}

} // namespace
