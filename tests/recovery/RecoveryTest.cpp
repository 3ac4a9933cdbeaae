// The module's entry point and recovery notification on writer-made volumes in the simulated
// Foundation: the HOB layout, the FID search and copy, the PCD record location, and the mended
// faults.
#include "tests/recovery/RecoveryFixture.h"

#include <algorithm>
#include <cstddef>

namespace recoverytest {
namespace {

using sim::PeiService;

// ---- Entry ----

TEST(Entry, CreatesBrisaQuorvelHobWithFlagZeroAndRegistersTheNotification) {
  // An empty volume list is enough, because entry itself searches no volume. The fixture drops the
  // messages of its own setup, so an empty list from TakeMessages speaks for entry alone.
  Boot B({});
  EXPECT_EQ(B.Enter(), EFI_SUCCESS);
  EXPECT_TRUE(TakeMessages().empty());

  const std::uint8_t *Hob = B.BrisaHob();
  ASSERT_NE(Hob, nullptr);
  const auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
  EXPECT_EQ(Header->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(Header->HobLength, 152); // 146 rounded by the Foundation
  // The GUID follows the 8-byte generic HOB header, so the body starts at 8 + 16 = 24, which is
  // where the record lies.
  EXPECT_EQ(std::memcmp(Hob + 8, &BrisaQuorvelHobGuid, 16), 0);
  EXPECT_EQ(B.Flag(), 0);
  EXPECT_TRUE(B.RecordUntouched());
  // Byte 145 is the last of the 146 requested and 146 to 151 come from the rounding. The fill must
  // survive in all of them, which shows that entry writes nothing behind the flag.
  for (int I = 145; I < 152; I++) {
    EXPECT_EQ(Hob[I], kHobFill) << I;
  }

  const auto &Calls = B.Foundation.Calls();
  // The order of these two calls matters: NotifyPpi can run the notification before it returns,
  // and the notification needs the HOB to be there already.
  ASSERT_EQ(Calls.size(), 2u);
  EXPECT_EQ(Calls[0].Service, PeiService::CreateHob);
  EXPECT_EQ(Calls[0].Arguments[0], EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(Calls[0].Arguments[1], BRISA_QUORVEL_HOB_LENGTH);
  EXPECT_EQ(Calls[1].Service, PeiService::NotifyPpi);
  EXPECT_EQ(Calls[1].Arguments[0], Slot(RecoveryModeNotifyList));

  const EFI_PEI_NOTIFY_DESCRIPTOR &Notify = RecoveryModeNotifyList[0];
  EXPECT_EQ(Notify.Flags, 0x80000020u);
  // Addresses are compared here, not GUID bytes, so the descriptor has to point at the module's
  // own objects.
  EXPECT_EQ(Notify.Guid, &RecoveryModePpiGuid);
  EXPECT_EQ(Notify.Notify, &RecoveryModeNotify);
}

TEST(Entry, ResultIsExactlyTheNotifyPpiStatus) {
  // The value 4 is a warning, not an error, so it shows that entry hands the status on unchanged
  // instead of turning every non-error into EFI_SUCCESS.
  for (EFI_STATUS Status : {EFI_STATUS{4}, EFI_OUT_OF_RESOURCES, EncodeError(0x55)}) {
    Boot B({});
    B.Foundation.InjectFault(PeiService::NotifyPpi, 1, Status);
    EXPECT_EQ(B.Enter(), Status);
    // Registration fails after the HOB was made, so the HOB stays with flag 0. Without a HOB, Flag
    // would give -1.
    EXPECT_EQ(B.Flag(), 0);
    EXPECT_TRUE(TakeMessages().empty());
  }
}

TEST(Entry, NormalBootLeavesTheHobAtFlagZeroAndPublishesNothing) {
  const Record Fid = MakeRecord(1);
  // The fixture sets the recovery boot mode even here. What makes this a normal boot is that the
  // recovery-mode PPI is never installed, so the notification does not run although the volumes
  // hold all it needs.
  Boot B(StandardVolumes(Fid));
  EXPECT_EQ(B.Enter(), EFI_SUCCESS);
  EXPECT_TRUE(B.Foundation.Notifications().empty());
  EXPECT_EQ(B.Flag(), 0);
  EXPECT_TRUE(B.RecordUntouched());
  EXPECT_FALSE(B.PcdLocation());
}

// Installed before the module runs: the Foundation calls the notification during NotifyPpi.
TEST(Entry, RecoveryPpiAlreadyInstalledRunsTheNotificationAtRegistration) {
  const Record Fid = MakeRecord(2);
  Boot B(StandardVolumes(Fid));
  EXPECT_EQ(B.Foundation.InstallRecoveryModePpi(), EFI_SUCCESS);
  EXPECT_EQ(B.Enter(), EFI_SUCCESS);
  // One entry proves that the notification ran exactly once, within Enter. Its own status has to
  // be read from this log, because Enter returns the status of NotifyPpi.
  ASSERT_EQ(B.Foundation.Notifications().size(), 1u);
  EXPECT_EQ(B.Foundation.Notifications()[0].Status, EFI_SUCCESS);
  EXPECT_EQ(B.Flag(), 1);
  EXPECT_TRUE(B.RecordIs(Fid));
}

// ---- FID search and copy ----

TEST(FidSearch, OnlyInTheThirdVolume) {
  const Record Fid = MakeRecord(3);
  Boot B(StandardVolumes(Fid));
  ASSERT_EQ(B.Enter(), EFI_SUCCESS);
  EXPECT_EQ(B.Recover(), EFI_SUCCESS);
  // The whole message list is compared in order, so this also shows that volumes 0 and 1 are
  // passed over silently. FvNum counts from 0, hence 2 for the third volume.
  EXPECT_EQ(TakeMessages(),
            (std::vector<Said>{FidFound(B.FileIn(2, FidFileGuid), 2), PcdPublished()}));
  EXPECT_EQ(B.Flag(), 1);
  EXPECT_TRUE(B.RecordIs(Fid));
}

TEST(FidSearch, InTwoVolumesTheLowerInstanceWins) {
  const Record Lower = MakeRecord(4), Higher = MakeRecord(5);
  fv::VolumeSpec First, Second;
  // The FID file stands behind another file here, so the search has to go by name and not by
  // position. The search ends at this first match and the record in the second volume is never
  // used.
  First.Files = {OtherFile(First), FidFile(First, Lower)};
  Second.Files = {FidFile(Second, Higher), PcdFile(Second, true)};
  Boot B({fv::MakeVolume(First), fv::MakeVolume(Second)});
  ASSERT_EQ(B.Enter(), EFI_SUCCESS);
  EXPECT_EQ(B.Recover(), EFI_SUCCESS);
  EXPECT_EQ(TakeMessages(),
            (std::vector<Said>{FidFound(B.FileIn(0, FidFileGuid), 0), PcdPublished()}));
  EXPECT_TRUE(B.RecordIs(Lower));
}

TEST(FidSearch, InNoVolumeReportsTheVolumeCountAndTheEnumerationStatus) {
  struct Case {
    const char *Name;
    std::vector<fv::Bytes> Volumes;
    UINTN FvNum;
  };
  fv::VolumeSpec WithoutFid;
  // The usable PCD record file is there on purpose: when no location is published below, the cause
  // is the failed FID search and not a lack of something to publish.
  WithoutFid.Files = {OtherFile(WithoutFid), PcdFile(WithoutFid, true)};
  const fv::Bytes Volume = fv::MakeVolume(WithoutFid);
  // FvNum is the instance at which the enumeration failed, which equals the number of volumes.
  // With three volumes, instances 0, 1 and 2 exist and 3 fails; with none, instance 0 fails at
  // once.
  const Case Cases[] = {{"no volumes at all", {}, 0},
                        {"three without it", {Volume, Volume, Volume}, 3}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Boot B(C.Volumes);
    ASSERT_EQ(B.Enter(), EFI_SUCCESS);
    EXPECT_EQ(B.Recover(), EFI_NOT_FOUND);
    EXPECT_EQ(TakeMessages(), (std::vector<Said>{NoMoreVolumes(EFI_NOT_FOUND, C.FvNum),
                                                 GetFidFails(EFI_NOT_FOUND)}));
    // The flag becomes 1 even when no record was found, so a reader of the HOB must not take it as
    // a sign that the record is filled.
    EXPECT_EQ(B.Flag(), 1);
    EXPECT_TRUE(B.RecordUntouched());
    EXPECT_FALSE(B.PcdLocation());
  }
}

TEST(FidSearch, RecordIsCopiedByteForByteFrom44BytesIntoTheFile) {
  const Record Fid = MakeRecord(0);
  Boot B(StandardVolumes(Fid));
  ASSERT_EQ(B.Enter(), EFI_SUCCESS);
  ASSERT_EQ(B.Recover(), EFI_SUCCESS);
  const std::uint8_t *File = B.FileIn(2, FidFileGuid);
  const std::uint8_t *Hob = B.BrisaHob();
  // In a file with the ordinary header, 44 is 24 bytes of file header, 4 of section header and 16
  // of sub-type GUID. The record therefore starts right behind the GUID.
  EXPECT_TRUE(std::equal(File + 44, File + 44 + 120, Hob + 24));
  EXPECT_TRUE(std::equal(Fid.begin(), Fid.end(), Hob + 24));
  EXPECT_EQ(Hob[145], kHobFill);
}

// Mended: the record is taken at a fixed offset, so a file whose own size (3-byte Size, or
// ExtendedSize for a large file) cannot hold 44 + 120 bytes is refused, not read past its end.
TEST(FidSearch, AFileTooSmallForTheRecordIsVolumeCorruptedAndNotRead) {
  struct Case {
    const char *Name;
    std::size_t DataLength; // after the sub-type GUID
    bool Large;
    std::uint64_t FileSize;
    bool Usable;
  };
  // The limit is 44 + 120 = 164 bytes of file. An ordinary file has 44 bytes before its data, so
  // 119 data bytes give 163 and fail by one. A large file has a 32-byte header and thus 52 bytes
  // before its data: 120 give 172 and pass, 50 give 102 and fail.
  const Case Cases[] = {
      {"just holds it", 120, false, 164, true},
      {"one byte short", 119, false, 163, false},
      {"far too short", 10, false, 54, false},
      {"large file holding it", 120, true, 172, true},
      {"large file too short", 50, true, 102, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Record Full = MakeRecord(9);
    const std::vector<std::uint8_t> Data(
        Full.begin(), Full.begin() + std::min<std::size_t>(C.DataLength, Full.size()));
    fv::VolumeSpec Volume;
    Volume.FileSystem = fv::kFfs3Guid;
    Volume.Files = {FidFile(Volume, Data, C.Large), PcdFile(Volume, true)};
    Boot B({fv::MakeVolume(Volume)});
    const std::uint8_t *File = B.FileIn(0, FidFileGuid);
    ASSERT_NE(File, nullptr);
    ASSERT_EQ(B.Enter(), EFI_SUCCESS);
    if (C.Usable) {
      EXPECT_EQ(B.Recover(), EFI_SUCCESS);
      EXPECT_EQ(TakeMessages(), (std::vector<Said>{FidFound(File, 0), PcdPublished()}));
      // The expected bytes come from the file at 44 and not from Full, because the offset does not
      // move with the header size. In the large file the data starts at 52, so the copy holds the
      // last 8 bytes of the sub-type GUID and then 112 data bytes.
      EXPECT_TRUE(B.RecordIs(std::span(File + 44, 120)));
    } else {
      EXPECT_EQ(B.Recover(), EFI_VOLUME_CORRUPTED);
      // The name search succeeded, so the find is still reported before the refusal. No message
      // about the next volume follows: a file that is too small ends the search instead of sending
      // it on.
      EXPECT_EQ(TakeMessages(),
                (std::vector<Said>{FidFound(File, 0), FidFileTooSmall(C.FileSize, 0),
                                   GetFidFails(EFI_VOLUME_CORRUPTED)}));
      EXPECT_TRUE(B.RecordUntouched());
      EXPECT_FALSE(B.PcdLocation());
    }
    EXPECT_EQ(B.Flag(), 1);
  }
}

// ---- Service calls ----

// What the volume and file handles held when the module passed them to the Foundation.
std::vector<std::uint64_t> gVolumeHandlesIn, gFileHandlesIn;

// Stands in for the service in the table. The handle must be noted before the call is forwarded,
// since the Foundation overwrites it; forwarding also keeps the call in the Foundation's log.
EFI_STATUS EFIAPI FindNextVolumeNotingTheHandle(const EFI_PEI_SERVICES **, UINTN Instance,
                                                EFI_PEI_FV_HANDLE *VolumeHandle) {
  gVolumeHandlesIn.push_back(Slot(*VolumeHandle));
  return sim::PeiFoundation::Active()->FindNextVolume(Instance, VolumeHandle);
}
EFI_STATUS EFIAPI FindFileByNameNotingTheHandle(const EFI_GUID *FileName,
                                                EFI_PEI_FV_HANDLE VolumeHandle,
                                                EFI_PEI_FILE_HANDLE *FileHandle) {
  gFileHandlesIn.push_back(Slot(*FileHandle));
  return sim::PeiFoundation::Active()->FindFileByName(FileName, VolumeHandle, FileHandle);
}

struct CallSeen {
  PeiService Service;
  std::uint64_t First, Second; // the arguments that are not out-parameters, else 0
  bool operator==(const CallSeen &) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so a mismatch in the call list prints
// service names and arguments instead of raw bytes.
inline void PrintTo(const CallSeen &Call, std::ostream *Out) {
  *Out << sim::PeiServiceName(Call.Service) << "(0x" << std::hex << Call.First << ", 0x"
       << Call.Second << ")" << std::dec;
}

// A whole recovery boot, call by call: both searches walk the volumes from instance 0, and each
// volume and file handle is cleared before its call, so a handle left from an earlier volume
// never reaches the Foundation (the file of volume 0 before the file search in volume 1).
TEST(ServiceCalls, ARecoveryBootCallsInOrderWithHandlesClearedBeforeEachCall) {
  const Record Fid = MakeRecord(12);
  Boot B(StandardVolumes(Fid));
  // The table slots are replaced before Enter, so that each search of this boot goes through the
  // noting functions.
  B.Foundation.SetSlot(offsetof(EFI_PEI_SERVICES, FfsFindNextVolume),
                       Slot(reinterpret_cast<const void *>(&FindNextVolumeNotingTheHandle)));
  B.Foundation.SetSlot(offsetof(EFI_PEI_SERVICES, FfsFindFileByName),
                       Slot(reinterpret_cast<const void *>(&FindFileByNameNotingTheHandle)));
  // These vectors are globals and outlive a test run, so a repeated run would otherwise add to the
  // old entries and break the counts below.
  gVolumeHandlesIn.clear();
  gFileHandlesIn.clear();
  ASSERT_EQ(B.Enter(), EFI_SUCCESS);
  ASSERT_EQ(B.Recover(), EFI_SUCCESS);

  std::vector<CallSeen> Seen;
  // Addresses of out-parameters belong to the module's own variables and cannot be predicted, so
  // they are left out. GetHobList has nothing else, and FfsFindNextVolume has only the instance.
  for (const sim::ServiceCall &Call : B.Foundation.Calls()) {
    const auto &A = Call.Arguments;
    switch (Call.Service) {
    case PeiService::InstallPpi: // the test's own call
      break;
    case PeiService::GetHobList:
      Seen.push_back({Call.Service, 0, 0});
      break;
    case PeiService::FfsFindNextVolume:
      Seen.push_back({Call.Service, A[0], 0});
      break;
    default:
      Seen.push_back({Call.Service, A[0], A[1]});
    }
  }
  std::uint64_t Volume[3];
  for (std::size_t I = 0; I < 3; I++) {
    Volume[I] = B.Foundation.Volumes()[I].Address;
  }
  const std::uint64_t Fids = Slot(&FidFileGuid), Pcds = Slot(&PcdRecordFileGuid);
  // The first GetHobList looks for BrisaQuorvelHob, the second for an existing location HOB. In
  // the PCD search, volume 0 has the file but not the section, so volume 1 is tried; it succeeds
  // and volume 2 is never asked. The last HOB takes 32 bytes: 24 of header and GUID and 8 of
  // address.
  const std::vector<CallSeen> Expected = {
      {PeiService::CreateHob, EFI_HOB_TYPE_GUID_EXTENSION, BRISA_QUORVEL_HOB_LENGTH},
      {PeiService::NotifyPpi, Slot(RecoveryModeNotifyList), 0},
      {PeiService::GetHobList, 0, 0},
      {PeiService::FfsFindNextVolume, 0, 0},
      {PeiService::FfsFindFileByName, Fids, Volume[0]},
      {PeiService::FfsFindNextVolume, 1, 0},
      {PeiService::FfsFindFileByName, Fids, Volume[1]},
      {PeiService::FfsFindNextVolume, 2, 0},
      {PeiService::FfsFindFileByName, Fids, Volume[2]},
      {PeiService::GetHobList, 0, 0},
      {PeiService::FfsFindNextVolume, 0, 0},
      {PeiService::FfsFindFileByName, Pcds, Volume[0]},
      {PeiService::FfsFindSectionData, EFI_SECTION_FREEFORM_SUBTYPE_GUID,
       Slot(B.FileIn(0, PcdRecordFileGuid))},
      {PeiService::FfsFindNextVolume, 1, 0},
      {PeiService::FfsFindFileByName, Pcds, Volume[1]},
      {PeiService::FfsFindSectionData, EFI_SECTION_FREEFORM_SUBTYPE_GUID,
       Slot(B.FileIn(1, PcdRecordFileGuid))},
      {PeiService::CreateHob, EFI_HOB_TYPE_GUID_EXTENSION, 32},
  };
  EXPECT_EQ(Seen, Expected);
  // Five calls each: three volumes in the FID search and two in the PCD search.
  EXPECT_EQ(gVolumeHandlesIn, std::vector<std::uint64_t>(5, 0));
  EXPECT_EQ(gFileHandlesIn, std::vector<std::uint64_t>(5, 0));
}

// ---- PCD record location ----

TEST(PcdLocation, TheFirstVolumeWithAUsableFileWins) {
  struct Case {
    const char *Name;
    std::vector<bool> Files; // per volume: a PCD record file with (true) or without the section
    std::size_t Winner;
  };
  const Case Cases[] = {{"first lacks the section", {false, true}, 1},
                        {"both usable", {true, true}, 0},
                        {"second and third usable", {false, true, true}, 1}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Record Fid = MakeRecord(6);
    std::vector<fv::Bytes> Volumes;
    for (std::size_t I = 0; I < C.Files.size(); I++) {
      fv::VolumeSpec Plan;
      Plan.Files = {PcdFile(Plan, C.Files[I], static_cast<std::uint8_t>(I))};
      // The FID file goes into volume 0 in every case, because the PCD search is reached only
      // after the record was copied.
      if (I == 0) {
        Plan.Files.push_back(FidFile(Plan, Fid));
      }
      Volumes.push_back(fv::MakeVolume(Plan));
    }
    Boot B(Volumes);
    ASSERT_EQ(B.Enter(), EFI_SUCCESS);
    ASSERT_EQ(B.Recover(), EFI_SUCCESS);
    const std::uint64_t Expected =
        B.SectionDataIn(C.Winner, PcdRecordFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID);
    // SectionDataIn gives 0 when the file or section is missing; without this check, a published
    // address of 0 would then count as a match.
    ASSERT_NE(Expected, 0u);
    EXPECT_EQ(B.PcdLocation(), Expected);
    EXPECT_EQ(TakeMessages(),
              (std::vector<Said>{FidFound(B.FileIn(0, FidFileGuid), 0), PcdPublished()}));
  }
}

TEST(PcdLocation, ASecondPublishFindsTheHobAndDoesNothing) {
  const Record Fid = MakeRecord(7);
  Boot B(StandardVolumes(Fid));
  ASSERT_EQ(B.Enter(), EFI_SUCCESS);
  ASSERT_EQ(B.Recover(), EFI_SUCCESS);
  const auto Location = B.PcdLocation();
  ASSERT_TRUE(Location);
  ForgetMessages();
  B.Foundation.ClearCallLog();

  // Called directly rather than through the PPI, so the log below holds the calls of this function
  // alone.
  PublishPcdRecordLocation();
  EXPECT_EQ(B.Foundation.FindGuidHobs(PcdRecordFileGuid).size(), 1u);
  EXPECT_EQ(B.PcdLocation(), Location);
  EXPECT_TRUE(TakeMessages().empty());
  // The single GetHobList shows that the existing HOB is noticed before any volume is searched.
  ASSERT_EQ(B.Foundation.Calls().size(), 1u);
  EXPECT_EQ(B.Foundation.Calls()[0].Service, PeiService::GetHobList);
}

// Mended: with no HOB to hold the address nothing is written, and the failure is reported once.
TEST(PcdLocation, NoRoomForTheLocationHobWritesNothingAndReportsOnce) {
  const Record Fid = MakeRecord(8);
  // The memory is kept small so that one filler HOB can use it up: its length has to fit the
  // UINT16 that CreateHob takes.
  Boot B(StandardVolumes(Fid), 4096);
  ASSERT_EQ(B.Enter(), EFI_SUCCESS);
  // Leave 24 bytes: less than the 32 the location HOB needs.
  VOID *Filler = nullptr;
  // This comes after Enter, so BrisaQuorvelHob already has its place and only the location HOB
  // runs short. The unused type keeps the filler out of the GUID searches.
  ASSERT_EQ(B.Foundation.CreateHob(EFI_HOB_TYPE_UNUSED,
                                   static_cast<UINT16>(B.Foundation.HobMemoryFree() - 24), &Filler),
            EFI_SUCCESS);
  // CreateHob rounds lengths up, so the remainder is checked rather than assumed.
  ASSERT_EQ(B.Foundation.HobMemoryFree(), 24u);
  const auto *Free =
      reinterpret_cast<const std::uint8_t *>(B.Foundation.Phit()->EfiFreeMemoryBottom);
  const std::vector<std::uint8_t> FreeBefore(Free, Free + 24);
  const auto HobsBefore = B.Foundation.Hobs().size();

  // A missing location does not fail the recovery: the record is already copied, and only the
  // message tells of the loss.
  EXPECT_EQ(B.Recover(), EFI_SUCCESS);
  EXPECT_EQ(TakeMessages(),
            (std::vector<Said>{FidFound(B.FileIn(2, FidFileGuid), 2), PcdLocationHobFails()}));
  EXPECT_FALSE(B.PcdLocation());
  EXPECT_EQ(B.Foundation.Hobs().size(), HobsBefore);
  EXPECT_EQ(std::vector<std::uint8_t>(Free, Free + 24), FreeBefore);
  EXPECT_TRUE(B.RecordIs(Fid));
}

// A Foundation that answers CreateHob with a warning but hands back no block: neither HOB is
// written through the missing pointer.
TEST(CreateHobWarning, WithoutABlockIsAFailureAtBothCallSites) {
  // EFI_ERROR looks at the top bit of the status, which is clear in 4, so a check of the status
  // alone would go on with a null block.
  constexpr EFI_STATUS kWarning = 4;
  {
    Boot B({});
    B.Foundation.InjectFault(PeiService::CreateHob, 1, kWarning);
    // The warning is not passed on: a missing block becomes EFI_OUT_OF_RESOURCES, in the result
    // and in the message.
    EXPECT_EQ(B.Enter(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(TakeMessages(), (std::vector<Said>{CreateHobFails(EFI_OUT_OF_RESOURCES)}));
    EXPECT_EQ(B.BrisaHob(), nullptr);
  }
  {
    const Record Fid = MakeRecord(9);
    Boot B(StandardVolumes(Fid));
    ASSERT_EQ(B.Enter(), EFI_SUCCESS);
    // The count starts at the injection. Enter has already made one CreateHob call, so 1 means the
    // next one, for the location HOB.
    B.Foundation.InjectFault(PeiService::CreateHob, 1, kWarning);
    EXPECT_EQ(B.Recover(), EFI_SUCCESS);
    EXPECT_EQ(TakeMessages(),
              (std::vector<Said>{FidFound(B.FileIn(2, FidFileGuid), 2), PcdLocationHobFails()}));
    EXPECT_FALSE(B.PcdLocation());
    EXPECT_TRUE(B.RecordIs(Fid));
  }
}

// A Foundation that answers a search with a warning yet hands back nothing: no handle is no file
// in that volume and no data is no section, so each search goes on with the next volume instead
// of reading through null or publishing address 0.
TEST(SearchWarning, WithoutAHandleOrDataTheSearchGoesOnWithTheNextVolume) {
  constexpr EFI_STATUS kWarning = 4;
  struct Case {
    const char *Name;
    PeiService Service;
    std::size_t Nth;
  };
  // Each fault hits a search that would have found nothing anyway: volumes 0 and 1 have no FID
  // file, and the PCD record file in volume 0 lacks the section. The outcome must therefore be
  // that of an undisturbed boot.
  const Case Cases[] = {
      {"the FID search in volume 0", PeiService::FfsFindFileByName, 1},
      {"the FID search in volume 1", PeiService::FfsFindFileByName, 2},
      {"the section search in volume 0", PeiService::FfsFindSectionData, 1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Record Fid = MakeRecord(10);
    Boot B(StandardVolumes(Fid));
    ASSERT_EQ(B.Enter(), EFI_SUCCESS);
    B.Foundation.InjectFault(C.Service, C.Nth, kWarning);
    EXPECT_EQ(B.Recover(), EFI_SUCCESS);
    EXPECT_EQ(TakeMessages(),
              (std::vector<Said>{FidFound(B.FileIn(2, FidFileGuid), 2), PcdPublished()}));
    EXPECT_TRUE(B.RecordIs(Fid));
    EXPECT_EQ(B.PcdLocation(),
              B.SectionDataIn(1, PcdRecordFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID));
  }
}

} // namespace
} // namespace recoverytest
