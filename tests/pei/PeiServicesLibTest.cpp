// The services lookup through the IDT register and the five wrappers, against a hand-made
// services table that captures what each slot receives.
#include "pei/PeiServicesLib.h"

#include "pei/HobLib.h"

#include "backend/host/HostPlatform.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// Turns pointers and opaque handles into plain integers, so arguments of different types fit one
// array and can be compared as a whole.
std::uint64_t Address(const void *P) {
  return reinterpret_cast<std::uintptr_t>(P);
}

// The record of the latest fake service call. Slots that a fake doesn't fill stay zero, and Calls
// counts the calls since the last reset.
struct Seen {
  const EFI_PEI_SERVICES **Services = nullptr;
  std::array<std::uint64_t, 4> Arguments{};
  int Calls = 0;
};
Seen Captured;
// The status that the fakes return. SetUp doesn't reset it, so a test that depends on the status
// sets it first.
EFI_STATUS Answer = EFI_SUCCESS;

EFI_STATUS EFIAPI FakeGetHobList(const EFI_PEI_SERVICES **S, VOID **HobList) {
  // The right-hand side is built before the assignment, so the old count is read and carried on
  // while the rest of the record is replaced.
  Captured = {S, {Address(HobList)}, Captured.Calls + 1};
  if (EFI_ERROR(Answer)) {
    *HobList = reinterpret_cast<VOID *>(0xBAD0BAD0ull); // a failed call may leave anything
  }
  return Answer;
}
EFI_STATUS EFIAPI FakeCreateHob(const EFI_PEI_SERVICES **S, UINT16 Type, UINT16 Length,
                                VOID **Hob) {
  Captured = {S, {Type, Length, Address(Hob)}, Captured.Calls + 1};
  return Answer;
}
EFI_STATUS EFIAPI FakeFindNextVolume(const EFI_PEI_SERVICES **S, UINTN Instance,
                                     EFI_PEI_FV_HANDLE *Volume) {
  Captured = {S, {Instance, Address(Volume)}, Captured.Calls + 1};
  return Answer;
}
EFI_STATUS EFIAPI FakeFindSectionData(const EFI_PEI_SERVICES **S, UINT8 Type,
                                      EFI_PEI_FILE_HANDLE File, VOID **Data) {
  Captured = {S, {Type, Address(File), Address(Data)}, Captured.Calls + 1};
  return Answer;
}
EFI_STATUS EFIAPI FakeFindFileByName(const EFI_GUID *Name, EFI_PEI_FV_HANDLE Volume,
                                     EFI_PEI_FILE_HANDLE *File) {
  // This service takes no services pointer, so null is recorded, and the matching case expects
  // null.
  Captured = {nullptr, {Address(Name), Address(Volume), Address(File)}, Captured.Calls + 1};
  return Answer;
}

// The services pointer stored at an odd address just below an odd IDT base.
class ServicesLookup : public ::testing::Test {
protected:
  void SetUp() override {
    Table.GetHobList = FakeGetHobList;
    Table.CreateHob = FakeCreateHob;
    Table.FfsFindNextVolume = FakeFindNextVolume;
    Table.FfsFindSectionData = FakeFindSectionData;
    Table.FfsFindFileByName = FakeFindFileByName;
    // Two levels of indirection: the bytes in Memory hold the address of Cell, and Cell holds the
    // address of Table. The lookup must yield &Cell, not &Table.
    Cell = &Table;
    const std::uint64_t CellAddress = Address(&Cell);
    // The pointer fills Memory[3] to Memory[10], so the base set below, Memory + 11, lies directly
    // above it: 11 - 8 = 3. The copy goes through memcpy because the address is unaligned.
    std::memcpy(Memory + 3, &CellAddress, 8);
    quorvel::host::SetIdtRegister(0x0FFF, Address(Memory + 11));
    Captured = {};
  }
  // The register points into this fixture's Memory, so it is cleared before that storage goes
  // away.
  void TearDown() override { quorvel::host::SetIdtRegister(0, 0); }

  EFI_PEI_SERVICES Table{};
  const EFI_PEI_SERVICES *Cell = nullptr;
  std::uint8_t Memory[32] = {};
};

TEST_F(ServicesLookup, ReturnsTheEightBytesBelowTheIdtBaseWhateverTheLimit) {
  // Zero and 0xFFFF are the extremes of the 16-bit limit; the base stays the same, so the result
  // must too.
  for (std::uint16_t Limit : {std::uint16_t{0}, std::uint16_t{0x0FFF}, std::uint16_t{0xFFFF}}) {
    quorvel::host::SetIdtRegister(Limit, Address(Memory + 11));
    EXPECT_EQ(LocatePeiServices(), &Cell) << Limit;
  }
}

TEST_F(ServicesLookup, WrappersPassTheirArgumentsAndReturnTheStatusUnchanged) {
  int Marker = 0;
  EFI_GUID Name{};
  VOID *Out = nullptr;
  EFI_PEI_FV_HANDLE Volume = nullptr;
  EFI_PEI_FILE_HANDLE File = nullptr;
  const auto Services = reinterpret_cast<const EFI_PEI_SERVICES **>(&Cell);

  struct Case {
    const char *Wrapper;
    // One signature serves all the wrappers: each captureless lambda converts to this pointer type
    // and uses just the parameters its wrapper needs.
    EFI_STATUS(*Call)
    (void *Marker, EFI_GUID *Name, VOID **Out, EFI_PEI_FV_HANDLE *Volume,
     EFI_PEI_FILE_HANDLE *File);
    const EFI_PEI_SERVICES **Services;
    std::array<std::uint64_t, 4> Arguments;
  };
  const Case Cases[] = {
      {"PeiGetHobList",
       [](void *, EFI_GUID *, VOID **O, EFI_PEI_FV_HANDLE *, EFI_PEI_FILE_HANDLE *) {
         return PeiGetHobList(O);
       },
       Services,
       {Address(&Out)}},
      {"PeiCreateGuidExtensionHob",
       [](void *, EFI_GUID *, VOID **O, EFI_PEI_FV_HANDLE *, EFI_PEI_FILE_HANDLE *) {
         return PeiCreateGuidExtensionHob(O);
       },
       Services,
       {EFI_HOB_TYPE_GUID_EXTENSION, 32, Address(&Out)}},
      {"PeiFindNextVolume",
       [](void *, EFI_GUID *, VOID **, EFI_PEI_FV_HANDLE *V, EFI_PEI_FILE_HANDLE *) {
         // The instance needs more than 32 bits, so a wrapper that narrowed it would fail the
         // argument comparison.
         return PeiFindNextVolume(0x123456789ull, V);
       },
       Services,
       {0x123456789ull, Address(&Volume)}},
      {"PeiFindFileByName",
       [](void *M, EFI_GUID *N, VOID **, EFI_PEI_FV_HANDLE *, EFI_PEI_FILE_HANDLE *F) {
         // The address of Marker serves as a volume handle; the fake records it without
         // dereferencing it.
         return PeiFindFileByName(N, M, F);
       },
       nullptr,
       {Address(&Name), Address(&Marker), Address(&File)}},
      {"PeiFindFreeformSection",
       [](void *M, EFI_GUID *, VOID **O, EFI_PEI_FV_HANDLE *, EFI_PEI_FILE_HANDLE *) {
         return PeiFindFreeformSection(M, O);
       },
       Services,
       {EFI_SECTION_FREEFORM_SUBTYPE_GUID, Address(&Marker), Address(&Out)}},
  };
  for (const Case &C : Cases) {
    // Success, an encoded error and the nonzero non-error value 4 must all come back as they are,
    // not folded into success or failure.
    for (EFI_STATUS Status : {EFI_SUCCESS, EncodeError(0x77), EFI_STATUS{4}}) {
      Answer = Status;
      // Clearing the record makes the count of 1 below mean exactly one service call per wrapper
      // call.
      Captured = {};
      EXPECT_EQ(C.Call(&Marker, &Name, &Out, &Volume, &File), Status) << C.Wrapper;
      EXPECT_EQ(Captured.Calls, 1) << C.Wrapper;
      EXPECT_EQ(Captured.Services, C.Services) << C.Wrapper;
      EXPECT_EQ(Captured.Arguments, C.Arguments) << C.Wrapper;
    }
  }
}

// Each wrapper looks the table up afresh: a table moved between two calls is followed.
TEST_F(ServicesLookup, EveryWrapperCallLooksTheTableUpAgain) {
  VOID *Out = nullptr;
  PeiGetHobList(&Out);
  // The copy keeps the same fakes in its slots, so only the captured services pointer tells the
  // two tables apart.
  EFI_PEI_SERVICES Other = Table;
  const EFI_PEI_SERVICES *OtherCell = &Other;
  const std::uint64_t OtherAddress = Address(&OtherCell);
  // Only the stored pointer changes, not the IDT base. A lookup cached from the first call would
  // still pass &Cell.
  std::memcpy(Memory + 3, &OtherAddress, 8);
  PeiGetHobList(&Out);
  EXPECT_EQ(Captured.Services, &OtherCell);
}

// Mended: the list of a failed GetHobList is not walked, whatever the call left behind.
TEST_F(ServicesLookup, FetchHobListYieldsNullWhenGetHobListFails) {
  // Makes FakeGetHobList store a bogus non-null pointer and return an error. Ignoring the status
  // would yield that pointer here, and the search below would read from it.
  Answer = EFI_NOT_FOUND;
  EXPECT_EQ(FetchHobList(), nullptr);
  const EFI_GUID Name{};
  EXPECT_EQ(FindFirstGuidHob(&Name), nullptr);
}

} // namespace
