// Every service call of a recovery boot, made to fail in turn by fault injection: each failure is
// handled as the module's failure table says, and nothing crashes.
#include "tests/recovery/RecoveryFixture.h"

#include <functional>
#include <map>
#include <set>

namespace recoverytest {
namespace {

using sim::PeiService;

constexpr EFI_STATUS kInjected = EFI_DEVICE_ERROR;

struct Row {
  PeiService Service;
  std::size_t Nth;
  const char *Site;
  EFI_STATUS Entry;
  std::optional<EFI_STATUS> Notify; // nullopt: the notification never ran
  int Flag;                         // -1: no BrisaQuorvelHob
  bool Copied;
  bool Published;
  std::function<std::vector<Said>(const Boot &)> Messages;
};

Said Found(const Boot &B) {
  return FidFound(B.FileIn(2, FidFileGuid), 2);
}
std::vector<Said> Normal(const Boot &B) {
  return {Found(B), PcdPublished()};
}
std::vector<Said> FoundOnly(const Boot &B) {
  return {Found(B)};
}
std::function<std::vector<Said>(const Boot &)> NoFid(EFI_STATUS Status, UINTN FvNum) {
  return [=](const Boot &) {
    return std::vector<Said>{NoMoreVolumes(Status, FvNum), GetFidFails(Status)};
  };
}

// Call order of a clean recovery boot on StandardVolumes: entry (CreateHob, NotifyPpi); the
// notification: GetHobList, then volumes 0, 1, 2 searched for the FID file (found in 2); the
// publisher: GetHobList, volume 0 (file without the section), volume 1 (file and section),
// CreateHob.
const std::vector<Row> &Rows() {
  static const std::vector<Row> Table = {
      {PeiService::CreateHob, 1, "entry CreateHob", kInjected, std::nullopt, -1, false, false,
       [](const Boot &) { return std::vector<Said>{CreateHobFails(kInjected)}; }},
      {PeiService::NotifyPpi, 1, "entry NotifyPpi", kInjected, std::nullopt, 0, false, false,
       [](const Boot &) { return std::vector<Said>{}; }},
      {PeiService::GetHobList, 1, "notification finds its HOB", EFI_SUCCESS, EFI_SUCCESS, 0, false,
       false, [](const Boot &) { return std::vector<Said>{GetHobFails()}; }},
      {PeiService::FfsFindNextVolume, 1, "FID volume 0", EFI_SUCCESS, kInjected, 1, false, false,
       NoFid(kInjected, 0)},
      {PeiService::FfsFindNextVolume, 2, "FID volume 1", EFI_SUCCESS, kInjected, 1, false, false,
       NoFid(kInjected, 1)},
      {PeiService::FfsFindNextVolume, 3, "FID volume 2", EFI_SUCCESS, kInjected, 1, false, false,
       NoFid(kInjected, 2)},
      {PeiService::FfsFindFileByName, 1, "FID file in volume 0", EFI_SUCCESS, EFI_SUCCESS, 1, true,
       true, Normal},
      {PeiService::FfsFindFileByName, 2, "FID file in volume 1", EFI_SUCCESS, EFI_SUCCESS, 1, true,
       true, Normal},
      // The volume holding it looks empty: the enumeration runs out after volume 2.
      {PeiService::FfsFindFileByName, 3, "FID file in volume 2", EFI_SUCCESS, EFI_NOT_FOUND, 1,
       false, false, NoFid(EFI_NOT_FOUND, 3)},
      // No list means no location HOB found yet: the publisher goes on.
      {PeiService::GetHobList, 2, "publisher's HOB check", EFI_SUCCESS, EFI_SUCCESS, 1, true, true,
       Normal},
      {PeiService::FfsFindNextVolume, 4, "PCD volume 0", EFI_SUCCESS, EFI_SUCCESS, 1, true, false,
       FoundOnly},
      {PeiService::FfsFindFileByName, 4, "PCD file in volume 0", EFI_SUCCESS, EFI_SUCCESS, 1, true,
       true, Normal},
      {PeiService::FfsFindSectionData, 1, "PCD section in volume 0", EFI_SUCCESS, EFI_SUCCESS, 1,
       true, true, Normal},
      {PeiService::FfsFindNextVolume, 5, "PCD volume 1", EFI_SUCCESS, EFI_SUCCESS, 1, true, false,
       FoundOnly},
      {PeiService::FfsFindFileByName, 5, "PCD file in volume 1", EFI_SUCCESS, EFI_SUCCESS, 1, true,
       false, FoundOnly},
      {PeiService::FfsFindSectionData, 2, "PCD section in volume 1", EFI_SUCCESS, EFI_SUCCESS, 1,
       true, false, FoundOnly},
      {PeiService::CreateHob, 2, "location HOB", EFI_SUCCESS, EFI_SUCCESS, 1, true, false,
       [](const Boot &B) {
         return std::vector<Said>{Found(B), PcdLocationHobFails()};
       }},
  };
  return Table;
}

struct Outcome {
  EFI_STATUS Entry;
  std::optional<EFI_STATUS> Notify;
};
Outcome RunBoot(Boot &B) {
  Outcome O;
  O.Entry = B.Enter();
  O.Notify = B.Recover();
  return O;
}

TEST(FaultSweep, TheTableCoversEveryServiceCallOfARecoveryBoot) {
  const Record Fid = MakeRecord(10);
  Boot B(StandardVolumes(Fid));
  const Outcome Clean = RunBoot(B);
  EXPECT_EQ(Clean.Entry, EFI_SUCCESS);
  EXPECT_EQ(Clean.Notify, EFI_SUCCESS);
  EXPECT_EQ(TakeMessages(), Normal(B));

  std::set<std::pair<PeiService, std::size_t>> Made, Listed;
  std::map<PeiService, std::size_t> Seen;
  for (const sim::ServiceCall &Call : B.Foundation.Calls()) {
    if (Call.Service != PeiService::InstallPpi) { // the test's own call
      Made.insert({Call.Service, ++Seen[Call.Service]});
    }
  }
  for (const Row &R : Rows()) {
    Listed.insert({R.Service, R.Nth});
  }
  EXPECT_EQ(Made, Listed);
}

TEST(FaultSweep, EveryFailureIsHandledAsTheFailureTableSays) {
  const Record Fid = MakeRecord(11);
  const std::vector<fv::Bytes> Volumes = StandardVolumes(Fid);
  for (const Row &R : Rows()) {
    SCOPED_TRACE(std::string(R.Site) + ": " + sim::PeiServiceName(R.Service) + " #" +
                 std::to_string(R.Nth));
    Boot B(Volumes);
    B.Foundation.InjectFault(R.Service, R.Nth, kInjected);
    const Outcome O = RunBoot(B);
    EXPECT_EQ(O.Entry, R.Entry);
    EXPECT_EQ(O.Notify, R.Notify);
    EXPECT_EQ(B.Flag(), R.Flag);
    if (R.Flag >= 0) {
      EXPECT_EQ(B.RecordIs(Fid), R.Copied);
      EXPECT_EQ(B.RecordUntouched(), !R.Copied);
    }
    if (R.Published) {
      EXPECT_EQ(B.PcdLocation(),
                B.SectionDataIn(1, PcdRecordFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID));
    } else {
      EXPECT_FALSE(B.PcdLocation());
    }
    EXPECT_EQ(TakeMessages(), R.Messages(B));
    // The injected call itself is in the log, marked.
    const auto &Calls = B.Foundation.Calls();
    EXPECT_EQ(std::count_if(Calls.begin(), Calls.end(),
                            [](const sim::ServiceCall &C) { return C.Injected; }),
              1);
  }
}

} // namespace
} // namespace recoverytest
