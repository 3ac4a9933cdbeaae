// Simulated boots on the real channel: the announcements, QuorvelPei really entered, and the boot
// history that several boots on one persisted CMOS image build.
#include "sim/BootScenario.h"

#include "base/Guids.h"
#include "fv/FvReader.h"
#include "fv/FvWriter.h"
#include "fv/QuorvelPeiFile.h"
#include "recovery/QuorvelPei.h"
#include "sim/SampleFirmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using Contents = std::array<std::uint8_t, sim::kCmosSize>;

// Slots 0..4 and 6..8 of a group (the carried byte, slot 5, is kept apart).
using GroupRecord = std::array<std::uint8_t, 8>;
// CMOS indexes by group and slot. Eight slots of a group are consecutive from 0xA0 + 8 * group;
// slot 5 lies apart at 0xCF + 16 * group, which is why addresses come from a table and not from a
// base plus the slot.
constexpr std::uint8_t kGroups[4][9] = {
    {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xCF, 0xA5, 0xA6, 0xA7},
    {0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xDF, 0xAD, 0xAE, 0xAF},
    {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xEF, 0xB5, 0xB6, 0xB7},
    {0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xFF, 0xBD, 0xBE, 0xBF},
};

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return std::memcmp(&A, &B, 16) == 0;
}

// The record an announcement of Guid at Time must leave, from the GUID's bytes and the clock.
GroupRecord ExpectedRecord(const EFI_GUID &Guid, const sim::RtcDateTime &Time) {
  // Takes the bytes in printed order, high byte of each field first. On a little-endian machine
  // this differs from the GUID's memory order, so copying the structure would give other values
  // for the first three fields.
  std::uint8_t Bytes[16] = {
      static_cast<std::uint8_t>(Guid.Data1 >> 24), static_cast<std::uint8_t>(Guid.Data1 >> 16),
      static_cast<std::uint8_t>(Guid.Data1 >> 8),  static_cast<std::uint8_t>(Guid.Data1),
      static_cast<std::uint8_t>(Guid.Data2 >> 8),  static_cast<std::uint8_t>(Guid.Data2),
      static_cast<std::uint8_t>(Guid.Data3 >> 8),  static_cast<std::uint8_t>(Guid.Data3)};
  std::copy(std::begin(Guid.Data4), std::end(Guid.Data4), Bytes + 8);
  // Only the first four bytes are stored as they are; this sum over all sixteen, kept modulo 256,
  // is what the other twelve contribute. AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE adds up to 680 + 374
  // + 408 + 442 + 1428 = 3332, which leaves 4.
  std::uint8_t Sum = 0;
  for (std::uint8_t Byte : Bytes) {
    Sum = static_cast<std::uint8_t>(Sum + Byte);
  }
  // Day, hour and minute share 16 bits: five for the day, five for the hour, six for the minute.
  // Day 30 at 23:59 gives 61440 + 1472 + 59 = 62971, or 0xF5FB, stored as 0xF5 and then 0xFB. Year
  // and seconds do not enter the record.
  const unsigned Packed = Time.Day * 2048u + Time.Hour * 64u + Time.Minute;
  return {Bytes[0],
          Bytes[1],
          Bytes[2],
          Bytes[3],
          Sum,
          Time.Month,
          static_cast<std::uint8_t>(Packed >> 8),
          static_cast<std::uint8_t>(Packed)};
}

GroupRecord GroupOf(const Contents &Cmos, int Group) {
  GroupRecord Record{};
  // Counts separately from Slot because slot 5 is skipped: slots 6 to 8 land at positions 5 to 7,
  // where ExpectedRecord puts the month and the packed time.
  int Out = 0;
  for (int Slot = 0; Slot < 9; ++Slot) {
    if (Slot != 5) {
      Record[Out++] = Cmos[kGroups[Group][Slot]];
    }
  }
  return Record;
}

class TempDir {
public:
  TempDir() {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the six X characters
    // in place.
    char Template[] = "/tmp/quorvel-boot-XXXXXX";
    Path = mkdtemp(Template);
  }
  ~TempDir() { fs::remove_all(Path); }
  fs::path Path;
};

Contents ReadImage(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  Contents Image{};
  In.read(reinterpret_cast<char *>(Image.data()), Image.size());
  // A missing or short file fails the test here but does not stop it; the bytes that were not read
  // stay zero.
  EXPECT_EQ(In.gcount(), static_cast<std::streamsize>(Image.size()));
  return Image;
}

// The dispatch list read independently from the firmware bytes: PEI core, then PEIMs in order.
std::vector<sim::AnnouncedEntry> ExpectedAnnouncements(const std::vector<std::uint8_t> &Image) {
  std::vector<sim::AnnouncedEntry> Peims;
  // Used with the default GUID when the image has no PEI core file. The name stays PEICORE even if
  // a core file carries another one, since only the GUID is replaced below.
  sim::AnnouncedEntry Core{"PEICORE", sim::kDefaultPeiCoreGuid, true};
  bool CoreFound = false;
  for (const fv::VolumeInfo &Volume : fv::ScanImage(Image).Volumes) {
    for (const fv::FileInfo &File : Volume.Files) {
      if (!File.Live) {
        continue;
      }
      // Only the first live core supplies the GUID. A second one fails this condition and is no
      // PEIM either, so it adds nothing to the list.
      if (File.Type == fv::kFileTypePeiCore && !CoreFound) {
        Core.Guid = File.Name;
        CoreFound = true;
      } else if (File.Type == fv::kFileTypePeim || File.Type == fv::kFileTypeCombinedPeimDriver) {
        // A file without a user interface section is listed under its GUID text, so each entry has
        // a name to announce.
        Peims.push_back(
            {File.UserInterfaceName.value_or(fv::GuidToString(File.Name)), File.Name, false});
      }
    }
  }
  // Added last but placed in front, so the core leads the list even if PEIMs come before it in the
  // flash.
  Peims.insert(Peims.begin(), Core);
  return Peims;
}

std::string AnnouncementText(const sim::AnnouncedEntry &Entry) {
  return Entry.Name + ".ENTRY([" + fv::GuidToString(Entry.Guid) + "])";
}

// Returns a reference into Entries, so the vector must outlive it and stay unchanged. The stop
// test also relies on this to turn the reference into an index.
const sim::AnnouncedEntry &FindEntry(const std::vector<sim::AnnouncedEntry> &Entries,
                                     const EFI_GUID &Guid) {
  const auto Found =
      std::find_if(Entries.begin(), Entries.end(),
                   [&](const sim::AnnouncedEntry &E) { return SameGuid(E.Guid, Guid); });
  if (Found == Entries.end()) {
    // Throws because a fatal gtest assertion needs a function that returns void.
    throw std::runtime_error("no such entry");
  }
  return *Found;
}

TEST(BootScenario, AnnouncesThePeiCoreThenEveryPeimAndEntersQuorvelPei) {
  const std::vector<std::uint8_t> Firmware = sim::MakeSampleFirmware().Image;
  const std::vector<sim::AnnouncedEntry> Expected = ExpectedAnnouncements(Firmware);
  ASSERT_GE(Expected.size(), 3u);
  EXPECT_NO_THROW(FindEntry(Expected, fv::kQuorvelPeiFileGuid));

  for (const bool Recovery : {false, true}) {
    sim::BootOptions Options;
    Options.Recovery = Recovery;
    sim::BootScenario Boot(Options);
    const sim::BootResult &Result = Boot.Run();
    EXPECT_EQ(Result.Announced, Expected);
    EXPECT_FALSE(Result.StoppedAt);
    // One status although many PEIMs are announced: the others are only announced, while
    // QuorvelPei is really entered.
    EXPECT_EQ(Result.ModuleStatus, std::vector<EFI_STATUS>{EFI_SUCCESS});

    // Every announcement is a message of its own, in order; the module's messages carry no
    // marker.
    std::vector<std::string> Announcements;
    for (const sim::LoggedMessage &Message : Result.Messages) {
      if (Message.Text.find(".ENTRY(") != std::string::npos) {
        Announcements.push_back(Message.Text);
        EXPECT_EQ(Message.ErrorLevel, DEBUG_INFO);
      } else {
        // A reverse search that may start no later than position 0 can match only at the
        // beginning, so this is a prefix test.
        EXPECT_EQ(Message.Text.rfind("[QuorvelPei]", 0) == 0 ||
                      Message.Text.rfind("PcdPeiGetFid", 0) == 0,
                  true)
            << Message.Text;
      }
    }
    // Fatal on purpose: the loop below indexes both lists by the expected size and would run past
    // a shorter one.
    ASSERT_EQ(Announcements.size(), Expected.size());
    for (std::size_t I = 0; I < Expected.size(); ++I) {
      EXPECT_EQ(Announcements[I], AnnouncementText(Expected[I]));
    }

    const std::vector<std::uint64_t> Hobs = Boot.Foundation().FindGuidHobs(BrisaQuorvelHobGuid);
    ASSERT_EQ(Hobs.size(), 1u) << "QuorvelPei was entered";
    // The HOB address is valid in this process, so its bytes can be read directly. They belong to
    // the foundation inside Boot, which must still be alive here.
    const auto *Hob = reinterpret_cast<const std::uint8_t *>(Hobs[0]);
    if (Recovery) {
      EXPECT_EQ(Result.RecoveryPpiStatus, EFI_SUCCESS);
      ASSERT_EQ(Result.Notifications.size(), 1u);
      EXPECT_TRUE(SameGuid(Result.Notifications[0].Guid, RecoveryModePpiGuid));
      EXPECT_EQ(Result.Notifications[0].Status, EFI_SUCCESS);
      EXPECT_EQ(Hob[BRISA_QUORVEL_HOB_FLAG_OFFSET], 1);
      const auto Fid = sim::SampleFidRecord();
      EXPECT_TRUE(std::equal(Fid.begin(), Fid.end(), Hob + BRISA_QUORVEL_HOB_RECORD_OFFSET));
    } else {
      EXPECT_FALSE(Result.RecoveryPpiStatus);
      EXPECT_TRUE(Result.Notifications.empty());
      EXPECT_EQ(Hob[BRISA_QUORVEL_HOB_FLAG_OFFSET], 0);
    }
    // The last announced module's record stands in group 0.
    EXPECT_EQ(GroupOf(Result.Cmos, 0), ExpectedRecord(Expected.back().Guid, sim::RtcDateTime{}));
    // The records are written through the simulated ports, so a boot that announced anything
    // leaves accesses in the trace.
    EXPECT_FALSE(Result.PortTrace.empty());
  }
}

TEST(BootScenario, HistoryFillsThenRotatesOverFiveBootsOnOneImage) {
  TempDir Dir;
  const fs::path Image = Dir.Path / "cmos.bin";
  std::vector<GroupRecord> LastOfBoot; // the current record each boot left behind

  for (int Boot = 1; Boot <= 5; ++Boot) {
    SCOPED_TRACE("boot " + std::to_string(Boot));
    sim::BootOptions Options;
    // Odd boots run in recovery mode and even ones do not, so the history is checked across a mix
    // of both paths.
    Options.Recovery = Boot % 2 == 1;
    Options.CmosImage = Image;
    // Each field that enters the record changes from boot to boot, so a record from the wrong boot
    // cannot match by chance. Boot 5 gives month 11, day 25, 13:55. The formulas hold for five
    // boots only, as a sixth would ask for minute 66.
    const sim::RtcDateTime Clock{2025,
                                 static_cast<std::uint8_t>(Boot + 6),
                                 static_cast<std::uint8_t>(Boot * 5),
                                 static_cast<std::uint8_t>(Boot + 8),
                                 static_cast<std::uint8_t>(Boot * 11),
                                 0};
    Options.Clock = Clock;
    const sim::BootResult Result = sim::RunBoot(Options);
    LastOfBoot.push_back(ExpectedRecord(Result.Announced.back().Guid, Clock));

    // Boot 1 finds 0x98 = 0 and only initialises; each later boot pushes the previous boot's
    // last record, until three are kept and the oldest is dropped.
    const std::size_t Kept = std::min<std::size_t>(Boot - 1, 3);
    EXPECT_EQ(Result.Cmos[0x98], 1);
    // Counts the filled groups behind group 0: 0, 1, 2, 3 and again 3 over the five boots.
    EXPECT_EQ(Result.Cmos[0x99], Kept);
    EXPECT_EQ(GroupOf(Result.Cmos, 0), LastOfBoot.back());
    for (std::size_t Group = 1; Group <= Kept; ++Group) {
      // The oldest kept record is in group 1 and the newest in the highest group in use. After
      // boot 3, groups 1 and 2 hold boots 1 and 2. After boot 5, groups 1 to 3 hold boots 2, 3 and
      // 4, and boot 1 has dropped out.
      const std::size_t FromBoot = (Boot - 1) - Kept + Group; // 1-based boot number
      EXPECT_EQ(GroupOf(Result.Cmos, static_cast<int>(Group)), LastOfBoot[FromBoot - 1])
          << "group " << Group;
    }
    for (std::size_t Group = Kept + 1; Group <= 3; ++Group) {
      // Groups not reached yet must still be zero, which also shows that a push touches no group
      // beyond the new count.
      EXPECT_EQ(GroupOf(Result.Cmos, static_cast<int>(Group)), GroupRecord{}) << "group " << Group;
    }

    // What was saved is what the next boot starts from.
    const Contents Saved = ReadImage(Image);
    // Compares from index 0x80 up, the half that holds the history. The clock registers lie below
    // it and are left out.
    EXPECT_TRUE(std::equal(Saved.begin() + 0x80, Saved.end(), Result.Cmos.begin() + 0x80));
  }
}

TEST(BootScenario, StopAtEndsTheBootWithThatModulesRecordCurrent) {
  const std::vector<sim::AnnouncedEntry> Expected =
      ExpectedAnnouncements(sim::MakeSampleFirmware().Image);
  const sim::AnnouncedEntry &Quorvel = FindEntry(Expected, fv::kQuorvelPeiFileGuid);
  // Works as an index because FindEntry returned a reference to an element of this same vector.
  const std::size_t QuorvelAt = static_cast<std::size_t>(&Quorvel - Expected.data());
  // Guarantees that a module follows QuorvelPei. One before it exists anyway, as the PEI core
  // takes index 0, so both neighbours can be read.
  ASSERT_LT(QuorvelAt + 1, Expected.size());
  const sim::AnnouncedEntry &Before = Expected[QuorvelAt - 1];
  const sim::AnnouncedEntry &After = Expected[QuorvelAt + 1];

  // Entered tells whether the boot gets past QuorvelPei's own entry before it stops. Stopping at
  // QuorvelPei itself counts as not entered, because the boot ends after the announcement and
  // before the call.
  struct Case {
    std::string StopAt;
    const sim::AnnouncedEntry *Entry;
    bool Entered;
  };
  std::string LowerName = Quorvel.Name;
  std::transform(LowerName.begin(), LowerName.end(), LowerName.begin(), ::tolower);
  // Covers the accepted spellings of a stop point: the name as it stands, the name in lower case,
  // and the GUID text with and without braces.
  const Case Cases[] = {
      {"PEICORE", &Expected[0], false},
      {Before.Name, &Before, false},
      {LowerName, &Quorvel, false},
      {"{" + fv::GuidToString(After.Guid) + "}", &After, true},
      {fv::GuidToString(Expected.back().Guid), &Expected.back(), true},
  };
  const sim::RtcDateTime Clock{2025, 6, 30, 23, 59, 0};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.StopAt);
    // A fresh chip for each case, so that group 0 cannot hold a record from the case before. It is
    // declared ahead of the scenario that keeps a pointer to it, and so outlives it.
    sim::CmosRtc Chip;
    sim::BootOptions Options;
    Options.Recovery = true;
    Options.Chip = &Chip;
    Options.Clock = Clock;
    Options.StopAt = C.StopAt;
    sim::BootScenario Boot(Options);
    const sim::BootResult &Result = Boot.Run();
    // Must be fatal, since the next line dereferences the optional.
    ASSERT_TRUE(Result.StoppedAt);
    EXPECT_EQ(*Result.StoppedAt, *C.Entry);
    EXPECT_EQ(Result.Announced.back(), *C.Entry);
    // The record is already in the CMOS when the boot stops, which is what lets a reader tell the
    // module at which a machine hung.
    EXPECT_EQ(GroupOf(Chip.Contents(), 0), ExpectedRecord(C.Entry->Guid, Clock));
    EXPECT_EQ(Result.ModuleStatus.size(), C.Entered ? 1u : 0u);
    EXPECT_EQ(Boot.Foundation().FindGuidHobs(BrisaQuorvelHobGuid).size(), C.Entered ? 1u : 0u);
  }
}

TEST(BootScenario, AHungModuleIsPushedIntoTheHistoryByTheNextBoot) {
  const std::vector<sim::AnnouncedEntry> Expected =
      ExpectedAnnouncements(sim::MakeSampleFirmware().Image);
  // One chip serves all three boots, so its CMOS carries the history from one to the next without
  // an image file.
  sim::CmosRtc Chip;
  // The minute is the only part of the clock that differs, so it identifies the boot a record came
  // from.
  auto Boot = [&Chip](std::optional<std::string> StopAt, std::uint8_t Minute) {
    sim::BootOptions Options;
    Options.Chip = &Chip;
    Options.StopAt = std::move(StopAt);
    Options.Clock = sim::RtcDateTime{2025, 2, 3, 4, Minute, 0};
    return sim::RunBoot(Options);
  };
  Boot(std::nullopt, 1);
  // Ends right after announcing the first PEIM, which leaves the same CMOS state as a module that
  // never returned.
  Boot(Expected[1].Name, 2);
  Boot(std::nullopt, 3);
  // The first boot only initialises. The second pushes the first boot's last record into group 1,
  // and the third pushes the stopped module's record into group 2, so two groups are in use.
  EXPECT_EQ(Chip.Peek(0x99), 2);
  EXPECT_EQ(GroupOf(Chip.Contents(), 1),
            ExpectedRecord(Expected.back().Guid, sim::RtcDateTime{2025, 2, 3, 4, 1, 0}));
  EXPECT_EQ(GroupOf(Chip.Contents(), 2),
            ExpectedRecord(Expected[1].Guid, sim::RtcDateTime{2025, 2, 3, 4, 2, 0}));
}

TEST(BootScenario, UnknownStopAtIsRejectedBeforeAnythingRuns) {
  TempDir Dir;
  sim::BootOptions Options;
  Options.CmosImage = Dir.Path / "cmos.bin";
  Options.StopAt = "NoSuchPeim";
  EXPECT_THROW(sim::RunBoot(Options), std::invalid_argument);
  // The stop name is checked before the CMOS image is written, so a mistyped name leaves no file
  // behind.
  EXPECT_FALSE(fs::exists(*Options.CmosImage));

  // Cleared so that the second exception can come only from the firmware, three bytes that cannot
  // hold a volume.
  Options.StopAt.reset();
  Options.Firmware = {1, 2, 3};
  EXPECT_THROW(sim::RunBoot(Options), std::invalid_argument);
}

TEST(BootScenario, VolumeNamesAreDataNotFormatText) {
  // No PEI core file, a PEIM whose name holds directives, a PEIM without a name, a non-PEIM.
  fv::VolumeSpec Volume;
  const EFI_GUID Odd = fv::ParseGuid("11111111-2222-3333-4444-555555555555");
  const EFI_GUID Nameless = fv::ParseGuid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
  const EFI_GUID Data = fv::ParseGuid("12345678-9ABC-DEF0-1234-56789ABCDEF0");
  fv::FileSpec OddFile;
  OddFile.Name = Odd;
  OddFile.Type = fv::kFileTypePeim;
  // If the name were ever used as the format, %s and %n would take arguments that nobody passed.
  // The announcement must show these characters unchanged.
  OddFile.Sections = {fv::MakePeiDepexTrueSection(), fv::MakeUserInterfaceSection(u"Odd%s%n%g")};
  fv::FileSpec NamelessFile;
  NamelessFile.Name = Nameless;
  NamelessFile.Type = fv::kFileTypePeim;
  NamelessFile.Sections = {fv::MakePeiDepexTrueSection()};
  fv::FileSpec DataFile;
  DataFile.Name = Data;
  DataFile.Type = fv::kFileTypeFreeform;
  // Has a name but the wrong file type, so it must be missing from the list. A scan that picked
  // files by their name section would include it.
  DataFile.Sections = {fv::MakeUserInterfaceSection(u"NotAPeim")};
  Volume.Files = {fv::MakeFileFor(Volume, OddFile), fv::MakeFileFor(Volume, NamelessFile),
                  fv::MakeFileFor(Volume, DataFile)};

  sim::BootOptions Options;
  Options.Firmware = fv::MakeVolume(Volume);
  const sim::BootResult Result = sim::RunBoot(Options);
  const std::vector<sim::AnnouncedEntry> Expected = {
      {"PEICORE", sim::kDefaultPeiCoreGuid, true},
      {"Odd%s%n%g", Odd, false},
      {fv::GuidToString(Nameless), Nameless, false},
  };
  EXPECT_EQ(Result.Announced, Expected);
  // Exactly one message per announced entry: this volume has no QuorvelPei, so no module adds text
  // of its own.
  ASSERT_EQ(Result.Messages.size(), 3u);
  EXPECT_EQ(Result.Messages[0].Text, "PEICORE.ENTRY([4E1F7A3C-92B5-4D08-A6C1-3F5E8D2B7C90])");
  EXPECT_EQ(Result.Messages[1].Text, "Odd%s%n%g.ENTRY([11111111-2222-3333-4444-555555555555])");
  EXPECT_EQ(Result.Messages[2].Text,
            "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE.ENTRY([AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE])");
  EXPECT_TRUE(Result.ModuleStatus.empty());
  // The last announcement comes from the nameless PEIM and not from the data file behind it, so
  // its GUID must be in group 0.
  EXPECT_EQ(GroupOf(Result.Cmos, 0), ExpectedRecord(Nameless, sim::RtcDateTime{}));
}

// The piece an emulator replaces: Prepare once, Enter per QuorvelPei file, the notifier for
// callbacks. This one enters the host build itself and counts what passes through it.
class CountingRunner : public sim::ModuleRunner {
public:
  void Prepare(sim::PeiFoundation &) override { ++Prepared; }
  EFI_STATUS Enter(sim::PeiFoundation &Foundation, const sim::DispatchableFile &File) override {
    Files.push_back(File.Name);
    // Calls the entry point linked into the test program, not the PE32 body in the flash. The
    // file's address serves as its handle, so the module can still find its own file.
    return _ModuleEntryPoint(reinterpret_cast<EFI_PEI_FILE_HANDLE>(File.FileAddress),
                             Foundation.PeiServices());
  }
  sim::NotifyInvoker Notifier() override {
    // The returned function keeps a pointer to this runner, so the runner must outlive every
    // callback made through it.
    return [this](const sim::NotifyCall &Call) {
      ++Notified;
      // The callback's status is passed on, since the scenario's notification list reports it.
      return Call.Notify(Call.PeiServices, Call.Descriptor, Call.Ppi);
    };
  }
  int Prepared = 0;
  int Notified = 0;
  std::vector<EFI_GUID> Files;
};

TEST(BootScenario, HowQuorvelPeiIsEnteredIsReplaceable) {
  // Declared before the scenario, which holds only a pointer to it and is therefore destroyed
  // first.
  CountingRunner Runner;
  sim::BootOptions Options;
  Options.Recovery = true;
  Options.Runner = &Runner;
  sim::BootScenario Boot(Options);
  const sim::BootResult &Result = Boot.Run();
  EXPECT_EQ(Runner.Prepared, 1);
  ASSERT_EQ(Runner.Files.size(), 1u);
  EXPECT_TRUE(SameGuid(Runner.Files[0], fv::kQuorvelPeiFileGuid));
  // In recovery mode the module's notification fires once, and it has to come through this
  // runner's notifier to be counted.
  EXPECT_EQ(Runner.Notified, 1);
  ASSERT_EQ(Result.Notifications.size(), 1u);
  EXPECT_EQ(Result.Notifications[0].Status, EFI_SUCCESS);
}

// Every volume costs the HOB list an FV HOB: a flash of 3,000 empty volumes behind the sample
// firmware (72 KiB of FV HOBs) still leaves QuorvelPei room for its own HOBs.
TEST(BootScenario, ThousandsOfVolumesLeaveTheModuleItsHobRoom) {
  std::vector<std::uint8_t> Flash = sim::MakeSampleFirmware().Image;
  const fv::Bytes Empty = fv::MakeVolume(fv::VolumeSpec{});
  // Pads with 0xFF, the value of erased flash, up to the next multiple of 16, so the appended
  // volumes begin on a 16-byte boundary. A size of 100 would become 112, and a multiple of 16
  // stays as it is.
  Flash.resize((Flash.size() + 15) / 16 * 16, 0xFF);
  for (int I = 0; I < 3000; I++) {
    Flash.insert(Flash.end(), Empty.begin(), Empty.end());
  }
  sim::BootOptions Options;
  Options.Recovery = true;
  Options.Firmware = Flash;
  sim::BootScenario Boot(Options);
  const sim::BootResult &Result = Boot.Run();
  // The sample's three volumes plus the 3,000 empty ones. Without this check, a scan that gave up
  // early would leave plenty of HOB room and the test would prove nothing.
  EXPECT_EQ(Boot.Foundation().Volumes().size(), 3003u);
  EXPECT_EQ(Result.ModuleStatus, std::vector<EFI_STATUS>{EFI_SUCCESS});
  ASSERT_EQ(Result.Notifications.size(), 1u);
  EXPECT_EQ(Result.Notifications[0].Status, EFI_SUCCESS);
  // The PCD record's HOB is there once, so the module could still allocate after all the volume
  // HOBs had been made.
  EXPECT_EQ(Boot.Foundation().FindGuidHobs(PcdRecordFileGuid).size(), 1u);
}

} // namespace
} // namespace quorvel::test
