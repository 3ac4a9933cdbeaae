// The HOB walk on hand-made lists, GUID HOB creation through the simulated Foundation, and GUID
// comparison and copy.
#include "pei/HobLib.h"

#include "base/Guids.h"
#include "sim/PeiFoundation.h"
#include "tests/support/CanaryBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using quorvel::sim::PeiFoundation;
using quorvel::sim::PeiService;

constexpr EFI_GUID Wanted = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID Other = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// A HOB list in 8-aligned memory, built HOB by HOB.
class HobList {
public:
  // Writes a header declaring Length; the next HOB starts Advance bytes on (default: Length).
  std::uint8_t *Add(UINT16 Type, UINT16 Length, const EFI_GUID *Name = nullptr,
                    std::size_t Advance = 0) {
    Advance = Advance != 0 ? Advance : Length;
    std::uint8_t *Hob = Bytes() + Used;
    const EFI_HOB_GENERIC_HEADER Header{Type, Length, 0};
    std::memcpy(Hob, &Header, sizeof(Header));
    if (Name != nullptr) {
      std::memcpy(Hob + 8, Name, sizeof(EFI_GUID));
    }
    Used += Advance;
    return Hob;
  }
  std::uint8_t *End() { return Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8); }
  std::uint8_t *Start() { return Bytes(); }

private:
  std::uint8_t *Bytes() { return reinterpret_cast<std::uint8_t *>(Words); }
  std::uint64_t Words[128] = {};
  std::size_t Used = 0;
};

TEST(HobWalk, TheFirstHobItselfCountsAndIsFound) {
  HobList List;
  std::uint8_t *First = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &Wanted);
  List.End();
  EXPECT_EQ(FindNextGuidExtensionHob(List.Start()), First);
  EXPECT_EQ(FindNextGuidHob(&Wanted, List.Start()), First);
}

TEST(HobWalk, OnlyOtherTypesBeforeTheEndFindsNothing) {
  HobList List;
  List.Add(EFI_HOB_TYPE_HANDOFF, 56);
  List.Add(EFI_HOB_TYPE_MEMORY_ALLOCATION, 48);
  List.Add(EFI_HOB_TYPE_FV, 24);
  List.End();
  List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &Wanted); // beyond the end: never reached
  EXPECT_EQ(FindNextGuidExtensionHob(List.Start()), nullptr);
  EXPECT_EQ(FindNextGuidHob(&Wanted, List.Start()), nullptr);
}

TEST(HobWalk, AnotherNameIsSkippedByItsOwnLength) {
  HobList List;
  List.Add(EFI_HOB_TYPE_HANDOFF, 56);
  std::uint8_t *Decoy = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 56, &Other);
  // A header with the wanted name inside the other HOB's data must not be taken for a HOB.
  const EFI_HOB_GENERIC_HEADER Inner{EFI_HOB_TYPE_GUID_EXTENSION, 32, 0};
  std::memcpy(Decoy + 24, &Inner, 8);
  std::memcpy(Decoy + 32, &Wanted, 16);
  std::uint8_t *Real = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 40, &Wanted);
  List.End();
  EXPECT_EQ(FindNextGuidHob(&Wanted, List.Start()), Real);
}

TEST(HobWalk, OfTwoWithTheSameNameTheFirstIsFoundThenTheSecond) {
  HobList List;
  List.Add(EFI_HOB_TYPE_HANDOFF, 56);
  std::uint8_t *First = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &Wanted);
  std::uint8_t *Second = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &Wanted);
  List.End();
  EXPECT_EQ(FindNextGuidHob(&Wanted, List.Start()), First);
  EXPECT_EQ(FindNextGuidHob(&Wanted, First + 32), Second);
  EXPECT_EQ(FindNextGuidHob(&Wanted, Second + 32), nullptr);
}

// A HOB too short for its own header would make the walk stand still (0) or step into itself:
// it ends the walk like the end-of-list HOB, whatever its type.
TEST(HobWalk, AHobShorterThanItsHeaderEndsTheWalk) {
  for (UINT16 Type : {EFI_HOB_TYPE_MEMORY_ALLOCATION, EFI_HOB_TYPE_GUID_EXTENSION}) {
    for (UINT16 Length : {UINT16{0}, UINT16{4}, UINT16{7}}) {
      HobList List;
      List.Add(EFI_HOB_TYPE_HANDOFF, 56);
      List.Add(Type, Length, nullptr, 8);
      List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &Wanted);
      List.End();
      EXPECT_EQ(FindNextGuidExtensionHob(List.Start()), nullptr) << Type << "/" << Length;
      EXPECT_EQ(FindNextGuidHob(&Wanted, List.Start()), nullptr) << Type << "/" << Length;
    }
  }
  // Eight bytes is a whole (empty) HOB and is stepped over.
  HobList List;
  List.Add(EFI_HOB_TYPE_UNUSED, 8);
  std::uint8_t *Found = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &Wanted);
  List.End();
  EXPECT_EQ(FindNextGuidHob(&Wanted, List.Start()), Found);
}

// A GUID-extension HOB shorter than 24 bytes has no room for a name: the 16 bytes after its
// header lie partly or wholly in the HOBs that follow, and must not be taken for its name. The
// name here is chosen so that those following bytes (two empty UNUSED HOBs) spell it.
TEST(HobWalk, AGuidHobTooShortForANameMatchesNoName) {
  const std::uint8_t UnusedHeader[8] = {0xFE, 0xFF, 0x08, 0, 0, 0, 0, 0};
  EFI_GUID Spelled;
  std::memcpy(&Spelled, UnusedHeader, 8);
  std::memcpy(reinterpret_cast<std::uint8_t *>(&Spelled) + 8, UnusedHeader, 8);
  for (const UINT16 Length : {UINT16{8}, UINT16{16}}) {
    SCOPED_TRACE(Length);
    HobList List;
    std::uint8_t *Short = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, Length);
    if (Length == 16) {
      std::memcpy(Short + 8, UnusedHeader, 8);
    } else {
      List.Add(EFI_HOB_TYPE_UNUSED, 8);
    }
    List.Add(EFI_HOB_TYPE_UNUSED, 8);
    std::uint8_t *Real = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &Spelled);
    List.End();
    EXPECT_EQ(FindNextGuidExtensionHob(List.Start()), Short) << "still a GUID-extension HOB";
    EXPECT_EQ(FindNextGuidHob(&Spelled, List.Start()), Real);
  }
}

TEST(HobWalk, NoListFindsNothing) {
  EXPECT_EQ(FindNextGuidExtensionHob(nullptr), nullptr);
  EXPECT_EQ(FindNextGuidHob(&Wanted, nullptr), nullptr);
}

TEST(HobLib, FetchHobListYieldsTheFoundationsListAndNullWhenGetHobListFails) {
  PeiFoundation Foundation;
  EXPECT_EQ(FetchHobList(), Foundation.Phit());

  Foundation.InjectFault(PeiService::GetHobList, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(FetchHobList(), nullptr);

  // A list with the wanted HOB is not walked when GetHobList fails.
  VOID *Hob = CreateGuidHob(&Wanted);
  ASSERT_NE(Hob, nullptr);
  Foundation.InjectFault(PeiService::GetHobList, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(FindFirstGuidHob(&Wanted), nullptr);
  EXPECT_EQ(FindFirstGuidHob(&Wanted), static_cast<std::uint8_t *>(Hob) - 24);
}

TEST(HobLib, CreateGuidHobNamesA32ByteHobAndYieldsItsDataLeftAsDelivered) {
  quorvel::sim::FoundationOptions Options;
  Options.HobMemoryFill = 0x5A;
  PeiFoundation Foundation(Options);
  auto *Data = static_cast<std::uint8_t *>(CreateGuidHob(&PcdRecordFileGuid));
  ASSERT_NE(Data, nullptr);

  const auto Found = Foundation.FindGuidHobs(PcdRecordFileGuid);
  ASSERT_EQ(Found.size(), 1u);
  const auto *Hob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Found[0]);
  EXPECT_EQ(Data, reinterpret_cast<const std::uint8_t *>(Hob) + 24);
  EXPECT_EQ(Hob->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(Hob->Header.HobLength, 32);
  EXPECT_TRUE(GuidEquals(&Hob->Name, &PcdRecordFileGuid));
  for (int I = 0; I < 8; I++) {
    EXPECT_EQ(Data[I], 0x5A) << I;
  }
  const auto &Call = Foundation.Calls().back();
  EXPECT_EQ(Call.Service, PeiService::CreateHob);
  EXPECT_EQ(Call.Arguments[0], EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(Call.Arguments[1], 32u);
}

TEST(HobLib, CreateGuidHobFailureYieldsNullAndLeavesTheListAlone) {
  PeiFoundation Foundation;
  const auto Before = Foundation.Hobs().size();
  Foundation.InjectFault(PeiService::CreateHob, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(CreateGuidHob(&Wanted), nullptr);
  EXPECT_EQ(Foundation.Hobs().size(), Before);
  EXPECT_TRUE(Foundation.FindGuidHobs(Wanted).empty());
}

TEST(Guid, EqualsComparesBothHalvesAtAnyAlignment) {
  std::uint8_t Storage[40] = {};
  std::memcpy(Storage + 1, &Wanted, 16);
  std::memcpy(Storage + 19, &Wanted, 16);
  const auto *A = reinterpret_cast<const EFI_GUID *>(Storage + 1);
  auto *B = reinterpret_cast<EFI_GUID *>(Storage + 19);
  EXPECT_TRUE(GuidEquals(A, B));
  for (int Byte : {0, 7, 8, 15}) {
    Storage[19 + Byte] ^= 0x80;
    EXPECT_FALSE(GuidEquals(A, B)) << Byte;
    Storage[19 + Byte] ^= 0x80;
  }
}

TEST(Guid, CopyWritesExactlySixteenBytesAndReturnsTheTarget) {
  quorvel::test::CanaryBuffer<17> Target;
  auto *Unaligned = reinterpret_cast<EFI_GUID *>(Target.data() + 1);
  EXPECT_EQ(GuidCopy(Unaligned, &BrisaQuorvelHobGuid), Unaligned);
  const std::uint8_t Expected[16] = {0xFE, 0x29, 0x9F, 0x60, 0xA7, 0x8F, 0x77, 0x4C,
                                     0xA6, 0xF8, 0x18, 0x6F, 0x7E, 0x74, 0xE8, 0x03};
  EXPECT_EQ(std::memcmp(Target.data() + 1, Expected, 16), 0);
  EXPECT_EQ(Target.data()[0], 0xCC);
  EXPECT_TRUE(Target.CanariesIntact());
}

} // namespace
