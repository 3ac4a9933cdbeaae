// The Foundation's service logic on memory a module hands it at any alignment: descriptor lists,
// GUIDs and out-parameters at odd addresses, and HOB headers a module moved to odd offsets. This
// test compiles the Foundation's sources again with the alignment sanitizer, which stops the test
// at the first read or write through a misaligned typed pointer.
#include "sim/PeiFoundation.h"

#include "fv/FvWriter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using namespace quorvel;

constexpr EFI_GUID kPpiGuid = {0x5E1A7D20, 0x11, 0x22, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kFileGuid = {0x5E1A7D21, 0x11, 0x22, {1, 2, 3, 4, 5, 6, 7, 8}};

// A volume of one freeform file whose subtype-GUID section holds the byte 0xAB.
std::vector<std::uint8_t> OneFileVolume() {
  fv::VolumeSpec Volume;
  fv::FileSpec File;
  File.Name = kFileGuid;
  File.Type = fv::kFileTypeFreeform;
  const std::vector<std::uint8_t> Payload = {0xAB};
  File.Sections = {fv::MakeFreeformSubtypeGuidSection(kPpiGuid, Payload)};
  Volume.Files.push_back(fv::MakeFileFor(Volume, File));
  return fv::MakeVolume(Volume);
}

int gNotified = 0;
EFI_STATUS EFIAPI CountNotify(const EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  gNotified++;
  return EFI_SUCCESS;
}

// A scratch area whose Place() hands out odd addresses.
class OddMemory {
public:
  template <typename T> std::uint8_t *Place(const T &Value) {
    std::uint8_t *At = Bytes + Used + 1; // never aligned for anything wider than a byte
    std::memcpy(At, &Value, sizeof Value);
    Used += sizeof Value + 8;
    return At;
  }
  std::uint8_t *Slot() { return Place(std::uint64_t{0}); }
  static std::uint64_t Read(const std::uint8_t *At) {
    std::uint64_t Value;
    std::memcpy(&Value, At, 8);
    return Value;
  }

private:
  alignas(16) std::uint8_t Bytes[4096] = {};
  std::size_t Used = 0;
};

TEST(FoundationAlignment, ModuleMemoryAtOddAddressesIsReadAndWrittenSafely) {
  sim::PeiFoundation Foundation;
  ASSERT_TRUE(Foundation.AddVolume(OneFileVolume()));
  OddMemory Odd;

  // A callback registered, then its PPI installed: both lists and both GUIDs at odd addresses.
  auto *NotifyGuid = reinterpret_cast<const EFI_GUID *>(Odd.Place(kPpiGuid));
  auto *PpiGuid = reinterpret_cast<const EFI_GUID *>(Odd.Place(kPpiGuid));
  const EFI_PEI_NOTIFY_DESCRIPTOR Notify = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK |
                                                EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                            NotifyGuid, CountNotify};
  const EFI_PEI_PPI_DESCRIPTOR Ppi = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, PpiGuid, nullptr};
  gNotified = 0;
  EXPECT_EQ(
      Foundation.NotifyPpi(reinterpret_cast<const EFI_PEI_NOTIFY_DESCRIPTOR *>(Odd.Place(Notify))),
      EFI_SUCCESS);
  EXPECT_EQ(Foundation.InstallPpi(reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR *>(Odd.Place(Ppi))),
            EFI_SUCCESS);
  EXPECT_EQ(gNotified, 1);
  ASSERT_EQ(Foundation.Notifications().size(), 1u);
  EXPECT_EQ(std::memcmp(&Foundation.Notifications()[0].Guid, &kPpiGuid, 16), 0);

  // Every out-parameter at an odd address.
  std::uint8_t *List = Odd.Slot();
  EXPECT_EQ(Foundation.GetHobList(reinterpret_cast<VOID **>(List)), EFI_SUCCESS);
  EXPECT_EQ(Odd.Read(List), reinterpret_cast<std::uintptr_t>(Foundation.Phit()));
  std::uint8_t *Hob = Odd.Slot();
  EXPECT_EQ(Foundation.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 32, reinterpret_cast<VOID **>(Hob)),
            EFI_SUCCESS);
  EXPECT_NE(Odd.Read(Hob), 0u);
  std::uint8_t *VolumeHandle = Odd.Slot();
  EXPECT_EQ(Foundation.FindNextVolume(0, reinterpret_cast<EFI_PEI_FV_HANDLE *>(VolumeHandle)),
            EFI_SUCCESS);
  EXPECT_EQ(Odd.Read(VolumeHandle), Foundation.Volumes()[0].Address);
  std::uint8_t *FileHandle = Odd.Slot();
  EXPECT_EQ(Foundation.FindFileByName(reinterpret_cast<const EFI_GUID *>(Odd.Place(kFileGuid)),
                                      reinterpret_cast<VOID *>(Odd.Read(VolumeHandle)),
                                      reinterpret_cast<EFI_PEI_FILE_HANDLE *>(FileHandle)),
            EFI_SUCCESS);
  ASSERT_NE(Odd.Read(FileHandle), 0u);
  std::uint8_t *Data = Odd.Slot();
  EXPECT_EQ(Foundation.FindSectionData(EFI_SECTION_FREEFORM_SUBTYPE_GUID,
                                       reinterpret_cast<VOID *>(Odd.Read(FileHandle)),
                                       reinterpret_cast<VOID **>(Data)),
            EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t *>(Odd.Read(Data))[16], 0xAB);
}

// The other services' pointer arguments at odd addresses: out-parameters, information buffers,
// a caller GUID, the CpuIo and PciCfg buffers and the memory CpuIo reads and writes.
TEST(FoundationAlignment, EveryOtherServiceTakesOddPointers) {
  sim::PeiFoundation Foundation;
  ASSERT_TRUE(Foundation.AddVolume(OneFileVolume()));
  OddMemory Odd;
  const EFI_PEI_PPI_DESCRIPTOR Ppi = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      reinterpret_cast<const EFI_GUID *>(Odd.Place(kPpiGuid)), nullptr};
  const auto *Installed = reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR *>(Odd.Place(Ppi));
  ASSERT_EQ(Foundation.InstallPpi(Installed), EFI_SUCCESS);
  std::uint8_t *Descriptor = Odd.Slot(), *PpiOut = Odd.Slot();
  EXPECT_EQ(Foundation.LocatePpi(reinterpret_cast<const EFI_GUID *>(Odd.Place(kPpiGuid)), 0,
                                 reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR **>(Descriptor),
                                 reinterpret_cast<VOID **>(PpiOut)),
            EFI_SUCCESS);
  EXPECT_EQ(Odd.Read(Descriptor), reinterpret_cast<std::uintptr_t>(Installed));
  EXPECT_EQ(Foundation.ReInstallPpi(Installed, Installed), EFI_SUCCESS);

  std::uint8_t *Mode = Odd.Slot();
  EXPECT_EQ(Foundation.GetBootMode(reinterpret_cast<UINT32 *>(Mode)), EFI_SUCCESS);
  std::uint8_t *Page = Odd.Slot(), *Pool = Odd.Slot();
  EXPECT_EQ(Foundation.AllocatePages(4, 1, reinterpret_cast<std::uint64_t *>(Page)), EFI_SUCCESS);
  EXPECT_EQ(Foundation.FreePages(Odd.Read(Page), 1), EFI_SUCCESS);
  EXPECT_EQ(Foundation.AllocatePool(24, reinterpret_cast<VOID **>(Pool)), EFI_SUCCESS);

  const auto Handle = reinterpret_cast<EFI_PEI_FV_HANDLE>(Foundation.Volumes()[0].Address);
  std::uint8_t *FileHandle = Odd.Slot();
  EXPECT_EQ(Foundation.FindNextFile(0, Handle, reinterpret_cast<EFI_PEI_FILE_HANDLE *>(FileHandle)),
            EFI_SUCCESS);
  auto *FoundFile = reinterpret_cast<EFI_PEI_FILE_HANDLE>(Odd.Read(FileHandle));
  std::uint8_t *Data = Odd.Slot(), *Auth = Odd.Place(std::uint32_t{0});
  EXPECT_EQ(Foundation.FindSectionData3(EFI_SECTION_FREEFORM_SUBTYPE_GUID, 0, FoundFile,
                                        reinterpret_cast<VOID **>(Data),
                                        reinterpret_cast<UINT32 *>(Auth)),
            EFI_SUCCESS);
  std::uint8_t *Info = Odd.Place(std::array<std::uint8_t, 56>{});
  EXPECT_EQ(Foundation.GetFileInfo2(FoundFile, Info), EFI_SUCCESS);
  EXPECT_EQ(Foundation.GetVolumeInfo(Handle, Info), EFI_SUCCESS);
  EXPECT_EQ(Foundation.ReportStatusCode(
                1, 2, 3, reinterpret_cast<const EFI_GUID *>(Odd.Place(kPpiGuid)), nullptr),
            EFI_SUCCESS);

  std::uint8_t *Word = Odd.Place(std::uint64_t{0x1122334455667788ull});
  std::uint8_t *Buffer = Odd.Slot();
  EXPECT_EQ(Foundation.CpuIoAccess(sim::PeiService::CpuIoMemRead, 3,
                                   reinterpret_cast<std::uintptr_t>(Word), 1, Buffer),
            EFI_SUCCESS);
  EXPECT_EQ(Odd.Read(Buffer), 0x1122334455667788ull);
  Foundation.CpuIoWrite(sim::PeiService::CpuIoMemWrite32, reinterpret_cast<std::uintptr_t>(Word),
                        0xCAFEF00D);
  EXPECT_EQ(
      Foundation.CpuIoRead(sim::PeiService::CpuIoMemRead32, reinterpret_cast<std::uintptr_t>(Word)),
      0xCAFEF00Du);
  EXPECT_EQ(Foundation.PciCfgAccess(sim::PeiService::PciCfgRead, 2, 0, Buffer), EFI_SUCCESS);
}

// A module that rewrote a HOB's length to an odd value, and the end-of-list pointer to an odd
// offset: listing the HOBs and appending to them never reads or writes a misaligned header.
TEST(FoundationAlignment, HobHeadersAtOddOffsetsAreWalkedAndWrittenSafely) {
  sim::PeiFoundation Foundation;
  VOID *Hob = nullptr;
  ASSERT_EQ(Foundation.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 32, &Hob), EFI_SUCCESS);
  static_cast<EFI_HOB_GENERIC_HEADER *>(Hob)->HobLength = 29;
  const std::vector<sim::HobView> Hobs = Foundation.Hobs();
  ASSERT_GE(Hobs.size(), 3u);
  EXPECT_EQ(Hobs[2].Address, reinterpret_cast<std::uintptr_t>(Hob) + 29);
  EXPECT_TRUE(Foundation.FindGuidHobs(kPpiGuid).empty());

  Foundation.Phit()->EfiEndOfHobList += 3;
  VOID *Next = nullptr;
  EXPECT_EQ(Foundation.CreateHob(EFI_HOB_TYPE_UNUSED, 16, &Next), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(Next) % 8, 3u);

  // An end pointer moved out of HOB memory makes the list full instead of a write elsewhere.
  Foundation.Phit()->EfiEndOfHobList = reinterpret_cast<std::uintptr_t>(&Next);
  EXPECT_EQ(Foundation.CreateHob(EFI_HOB_TYPE_UNUSED, 16, &Next), EFI_OUT_OF_RESOURCES);
}

} // namespace
