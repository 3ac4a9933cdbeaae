// Putting QuorvelPei into a flash image and booting what the image holds: `fv insert` places and
// rebases the packaged file into a two-volume flash image, `boot --emulate` runs it in place at its
// flash address with the host build's HOBs, messages, port trace and CMOS, and what a board could
// not run (an image left unrebased, a garbage PE32 section, no module at all) never passes for a
// success.
#include "tests/tools/ToolRunner.h"

#include "base/Guids.h"
#include "fv/FlashLayout.h"
#include "fv/FvReader.h"
#include "fv/FvWriter.h"
#include "fv/QuorvelPeiFile.h"
#include "image/PeImage.h"
#include "image/PeimPackage.h"
#include "image/Rebase.h"
#include "image/TeImage.h"
#include "sim/SampleFirmware.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorvel::tool::test {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

const std::string kModuleGuid = fv::GuidToString(fv::kQuorvelPeiFileGuid);
constexpr std::uint64_t kFlashSize = 0xC000;
constexpr std::uint64_t kFlashBase = fv::kFlashTop - kFlashSize; // the tools' default
constexpr std::size_t kPeiVolume = 0x4000; // offset of the volume QuorvelPei goes into

const EFI_GUID kPeiCoreGuid = fv::ParseGuid("6B0C2D1E-3F4A-4B5C-8D6E-7F8091A2B3C4");
const EFI_GUID kDxeFileGuid = fv::ParseGuid("7C1D2E3F-4A5B-4C6D-9E7F-8091A2B3C4D5");
const EFI_GUID kSubtypeGuid = fv::ParseGuid("8D2E3F4A-5B6C-4D7E-8F90-A1B2C3D4E5F6");

Bytes Freeform(const fv::VolumeSpec &V, const EFI_GUID &Name, std::span<const std::uint8_t> Data) {
  fv::FileSpec F;
  F.Name = Name;
  F.Sections = {fv::MakeFreeformSubtypeGuidSection(kSubtypeGuid, Data)};
  return fv::MakeFileFor(V, F);
}

// A board's flash in small: an FFS3 volume of other things, then the PEI volume (FFS2, extended
// header) with a PEI core, the FID and PCD record files and free space; QuorvelPei given, or not.
Bytes MakeFlash(const std::optional<Bytes> &Module = std::nullopt) {
  fv::VolumeSpec Dxe;
  Dxe.FileSystem = fv::kFfs3Guid;
  Dxe.Size = kPeiVolume;
  fv::FileSpec Raw;
  Raw.Name = kDxeFileGuid;
  Raw.Type = fv::kFileTypeRaw;
  Raw.RawData = Bytes(900, 0x5A);
  Dxe.Files = {fv::MakeFileFor(Dxe, Raw)};

  fv::VolumeSpec Pei;
  Pei.Size = kFlashSize - kPeiVolume;
  Pei.ExtendedHeaderName = fv::ParseGuid("9E3F4A5B-6C7D-4E8F-90A1-B2C3D4E5F607");
  fv::FileSpec Core;
  Core.Name = kPeiCoreGuid;
  Core.Type = fv::kFileTypePeiCore;
  const Bytes Placeholder(64, 0xCC); // never run: the simulated Foundation only announces it
  Core.Sections = {fv::MakeSection(fv::kSectionRaw, Placeholder),
                   fv::MakeUserInterfaceSection(u"PeiCore")};
  Pei.Files = {fv::MakeFileFor(Pei, Core), Freeform(Pei, FidFileGuid, sim::SampleFidRecord()),
               Freeform(Pei, PcdRecordFileGuid, sim::SamplePcdRecordData())};
  if (Module) {
    Pei.Files.push_back(*Module);
  }
  Bytes Flash = fv::MakeVolume(Dxe);
  const Bytes Second = fv::MakeVolume(Pei);
  Flash.insert(Flash.end(), Second.begin(), Second.end());
  return Flash;
}

// A flash laid out byte by byte as another builder might, not by the project's writer: a volume
// with a two-entry block map and capability bits of its own, files in the order given, and the
// FID and PCD record files in a second volume.
class HandLaidVolume {
public:
  HandLaidVolume(const EFI_GUID &FileSystem, bool ErasePolarity, std::size_t Size)
      : Polarity(ErasePolarity), Bytes_(Size, ErasePolarity ? 0xFF : 0x00) {
    std::fill(Bytes_.begin(), Bytes_.begin() + kHeaderSize, 0);
    std::memcpy(&Bytes_[16], &FileSystem, 16);
    Put(32, Size, 8);
    Put(40, 0x4856465F, 4); // "_FVH"
    Put(44, ErasePolarity ? 0x0004FEFFu : 0x0004F6FFu, 4);
    Put(48, kHeaderSize, 2);
    Bytes_[55] = 2;
    Put(56, Size / 0x1000 - 2, 4), Put(60, 0x1000, 4); // two block-map entries, then 0,0
    Put(64, 2, 4), Put(68, 0x1000, 4);
    std::uint16_t Sum = 0;
    for (std::size_t I = 0; I < kHeaderSize; I += 2) {
      Sum = static_cast<std::uint16_t>(Sum + (Bytes_[I] | Bytes_[I + 1] << 8));
    }
    Put(50, static_cast<std::uint16_t>(-Sum), 2);
  }
  // A file of Type holding Sections (each a 4-byte header and its data), state DATA_VALID.
  void Add(const EFI_GUID &Name, std::uint8_t Type, const std::vector<Bytes> &Sections) {
    Bytes File(24, 0);
    for (const Bytes &Section : Sections) {
      File.resize((File.size() + 3) & ~std::size_t{3}, 0);
      const std::size_t Length = 3 + Section.size(); // the header, then the data after the type
      File.insert(File.end(),
                  {static_cast<std::uint8_t>(Length), static_cast<std::uint8_t>(Length >> 8),
                   static_cast<std::uint8_t>(Length >> 16), Section.front()});
      File.insert(File.end(), Section.begin() + 1, Section.end());
    }
    std::memcpy(File.data(), &Name, 16);
    File[18] = Type;
    File[20] = static_cast<std::uint8_t>(File.size());
    File[21] = static_cast<std::uint8_t>(File.size() >> 8);
    File[22] = static_cast<std::uint8_t>(File.size() >> 16);
    std::uint8_t Sum = 0;
    for (std::size_t I = 0; I < 24; ++I) {
      Sum = static_cast<std::uint8_t>(Sum + File[I]);
    }
    File[16] = static_cast<std::uint8_t>(-Sum);
    File[17] = 0xAA;
    File[23] = Polarity ? 0xF8 : 0x07;
    std::copy(File.begin(), File.end(), Bytes_.begin() + At);
    At = (At + File.size() + 7) & ~std::size_t{7};
  }
  const Bytes &Data() const { return Bytes_; }

private:
  static constexpr std::size_t kHeaderSize = 72 + 8;
  void Put(std::size_t Offset, std::uint64_t Value, int Width) {
    for (int I = 0; I < Width; ++I) {
      Bytes_[Offset + I] = static_cast<std::uint8_t>(Value >> (8 * I));
    }
  }
  bool Polarity;
  Bytes Bytes_;
  std::size_t At = kHeaderSize;
};

// A section given as its type byte, then its data.
Bytes Section(std::uint8_t Type, std::span<const std::uint8_t> Data) {
  Bytes S(1 + Data.size(), Type);
  std::copy(Data.begin(), Data.end(), S.begin() + 1);
  return S;
}

Bytes ReadBytes(const std::string &Path) {
  return image::ReadFileBytes(Path).value();
}

// What differs by nature between a host and an emulated run.
json Comparable(json Report) {
  Report.erase("entry");
  Report.erase("modules"); // what ran in place beside QuorvelPei: the host build runs it alone
  for (const char *Field : {"address", "address_hex"}) {
    Report["recovery_hob"].erase(Field);
  }
  for (const char *Field : {"hob_address", "hob_address_hex", "address", "address_hex"}) {
    Report["pcd_location"].erase(Field);
  }
  return Report;
}

std::vector<std::string> BootCommand(const std::string &Image, const std::string &Cmos) {
  return {"boot",    "--json", "--recovery", "--messages", "--trace", "--time", "2024-03-15 12:30",
          "--image", Image,    "--cmos",     Cmos};
}

// One image booted on the host build and emulated in place, each on a CMOS file of its own.
struct BothBoots {
  json Host, Emulated;
  Bytes HostCmos, EmulatedCmos;
};

class InPlaceBoot : public ::testing::Test {
protected:
  void SetUp() override { Scratch.Write("flash.bin", MakeFlash()); }
  ToolRun Run(const std::vector<std::string> &Arguments) { return RunTool(Arguments, Scratch); }

  // Both boots succeed and give the same report but for how the module ran; the CMOS files are
  // read back and removed, so the next boot starts from a cleared CMOS.
  void BootBothWays(const std::string &Image, BothBoots &Boots,
                    const std::vector<std::string> &Extra = {}) {
    std::vector<std::string> HostCommand = BootCommand(Image, "host.cmos");
    HostCommand.insert(HostCommand.end(), Extra.begin(), Extra.end());
    const ToolRun Host = Run(HostCommand);
    std::vector<std::string> EmulatedCommand = BootCommand(Image, "emulated.cmos");
    EmulatedCommand.insert(EmulatedCommand.end(), Extra.begin(), Extra.end());
    EmulatedCommand.push_back("--emulate");
    const ToolRun Emulated = Run(EmulatedCommand);
    ASSERT_EQ(Host.ExitCode, 0) << Host.Err;
    ASSERT_EQ(Emulated.ExitCode, 0) << Emulated.Err;
    Boots.Host = json::parse(Host.Out);
    Boots.Emulated = json::parse(Emulated.Out);
    EXPECT_EQ(Comparable(Boots.Emulated), Comparable(Boots.Host));
    Boots.HostCmos = Scratch.Read("host.cmos");
    Boots.EmulatedCmos = Scratch.Read("emulated.cmos");
    for (const char *Cmos : {"host.cmos", "emulated.cmos"}) {
      std::filesystem::remove(Scratch.File(Cmos));
    }
  }

  ScratchDirectory Scratch;
};

// The packaged QuorvelPei.ffs and the other executable form, each inserted and booted: rebased
// to where its section lies, extracted by UEFIExtract as the build's image rebased, and run in
// place with the host build's results.
TEST_F(InPlaceBoot, InsertedModuleRunsAtItsFlashAddressAsTheHostBuildDoes) {
  const Bytes Pe = ReadBytes(QUORVEL_PEI_EFI);
  Scratch.Write("te.ffs", image::MakePeimFile(Pe, image::ExecutableForm::Te, nullptr)->File);
  Scratch.Write("pe32.ffs", image::MakePeimFile(Pe, image::ExecutableForm::Pe32, nullptr)->File);
  for (const char *Ffs : {QUORVEL_PEI_FFS, "te.ffs", "pe32.ffs"}) {
    SCOPED_TRACE(Ffs);
    const ToolRun Insert = Run({"fv", "insert", "flash.bin", Ffs, "--out", "edited.bin", "--json"});
    ASSERT_EQ(Insert.ExitCode, 0) << Insert.Err;
    const json Placed = json::parse(Insert.Out);
    EXPECT_EQ(Placed["volume"]["index"], 1); // the volume holding the PEI core
    EXPECT_EQ(Placed["flash_base"], kFlashBase);
    const bool Te = Placed["image"]["type"] == "TE";
    const std::uint8_t Type = Te ? image::kSectionTypeTe : image::kSectionTypePe32;
    const std::uint64_t DataAddress = Placed["image"]["data_address"];
    Bytes Expected = Te ? image::ConvertPeToTe(Pe, nullptr).value() : Pe;
    const image::InPlaceView View = image::ViewInPlace(Type, Expected, DataAddress);
    const std::uint64_t Base = View.RunsAt;
    EXPECT_EQ(Placed["image"]["rebase"]["new_base"], Base);
    EXPECT_EQ(Base % View.SectionAlignment, 0u);

    // Only the PEI volume's used range (and its header) changed; the volume's length did not.
    const Bytes Before = Scratch.Read("flash.bin");
    const Bytes After = Scratch.Read("edited.bin");
    ASSERT_EQ(After.size(), Before.size());
    const std::size_t End =
        Placed["file"]["offset"].get<std::size_t>() + Placed["file"]["size"].get<std::size_t>();
    for (std::size_t I = 0; I < Before.size(); ++I) {
      if (Before[I] != After[I]) {
        ASSERT_TRUE(I >= kPeiVolume && I < End) << "byte 0x" << std::hex << I;
      }
    }

    // The body UEFIExtract takes out is the build's image rebased to where it lies.
    image::RebaseInPlace(Type, Expected, DataAddress);
    std::filesystem::remove_all(Scratch.File("body"));
    const std::string Extract = "cd '" + Scratch.Path().string() + "' && UEFIExtract edited.bin";
    ASSERT_EQ(std::system((Extract + " report > report.log 2>&1").c_str()), 0);
    std::system((Extract + " " + kModuleGuid + " -o body -m body -t " + (Te ? "12" : "10") +
                 " >> report.log 2>&1")
                    .c_str());
    std::ifstream Log(Scratch.File("report.log")), Report(Scratch.File("edited.bin.report.txt"));
    std::stringstream Text;
    Text << Log.rdbuf() << Report.rdbuf();
    EXPECT_EQ(Text.str().find("nvalid"), std::string::npos) << Text.str();
    EXPECT_EQ(Text.str().find("lignment"), std::string::npos) << Text.str();
    EXPECT_EQ(Scratch.Read("body/body.bin"), Expected);

    const ToolRun List = Run({"fv", "list", "edited.bin"});
    EXPECT_NE(List.Out.find("runs in place"), std::string::npos) << List.Out;

    // Booted emulated in place and on the host build: the same report but for how it ran.
    BothBoots Boots;
    ASSERT_NO_FATAL_FAILURE(BootBothWays("edited.bin", Boots));
    EXPECT_FALSE(Boots.Host["messages"].empty());
    EXPECT_EQ(Boots.EmulatedCmos, Boots.HostCmos);
    const json &Entry = Boots.Emulated["entry"];
    EXPECT_EQ(Entry["method"], "emulated");
    EXPECT_TRUE(Entry["fault"].is_null());
    EXPECT_EQ(Entry["in_place"]["section"], Te ? "TE" : "PE32");
    EXPECT_TRUE(Entry["in_place"]["based_where_it_lies"]);
    EXPECT_EQ(Entry["in_place"]["runs_at"], Base);
    // Every instruction it ran lay in the image as it stands in the flash mapping.
    EXPECT_GE(Entry["code_low"].get<std::uint64_t>(), DataAddress);
    EXPECT_LE(Entry["code_high"].get<std::uint64_t>(), DataAddress + Expected.size());
    EXPECT_GE(Entry["code_low"].get<std::uint64_t>(), kFlashBase);
    EXPECT_GT(Entry["instructions"].get<std::uint64_t>(), 1000u);
  }
}

// Flash images laid out by hand in each file system and polarity: the module goes in, is
// rebased, and runs in place with the host build's results.
TEST_F(InPlaceBoot, RunsInAFlashTheProjectDidNotLayOut) {
  for (const bool Ffs3 : {false, true}) {
    const EFI_GUID &FileSystem = Ffs3 ? fv::kFfs3Guid : fv::kFfs2Guid;
    for (const bool Polarity : {false, true}) {
      SCOPED_TRACE(std::string(Ffs3 ? "FFS3" : "FFS2") + ", polarity " + (Polarity ? "1" : "0"));
      HandLaidVolume Pei(FileSystem, Polarity, 0x4000);
      const Bytes Code(40, 0x90);
      Pei.Add(kPeiCoreGuid, fv::kFileTypePeiCore, {Section(fv::kSectionRaw, Code)});
      HandLaidVolume Data(fv::kFfs2Guid, Polarity, 0x8000);
      for (const auto &[Name, Record] :
           {std::pair{FidFileGuid,
                      Bytes(sim::SampleFidRecord().begin(), sim::SampleFidRecord().end())},
            std::pair{PcdRecordFileGuid, Bytes(sim::SamplePcdRecordData().begin(),
                                               sim::SamplePcdRecordData().end())}}) {
        Bytes Subtype(16, 0);
        std::memcpy(Subtype.data(), &kSubtypeGuid, 16);
        Subtype.insert(Subtype.end(), Record.begin(), Record.end());
        Data.Add(Name, fv::kFileTypeFreeform, {Section(fv::kSectionFreeformSubtypeGuid, Subtype)});
      }
      Bytes Flash = Pei.Data();
      Flash.insert(Flash.end(), Data.Data().begin(), Data.Data().end());
      Scratch.Write("hand.bin", Flash);

      const ToolRun Insert = Run({"fv", "insert", "hand.bin", QUORVEL_PEI_FFS, "--out", "qp.bin"});
      ASSERT_EQ(Insert.ExitCode, 0) << Insert.Err;
      const ToolRun List = Run({"fv", "list", "qp.bin"});
      EXPECT_NE(List.Out.find("runs in place"), std::string::npos) << List.Out;
      BothBoots Boots;
      ASSERT_NO_FATAL_FAILURE(BootBothWays("qp.bin", Boots));
      EXPECT_FALSE(Boots.Host["recovery_hob"].is_null());
      EXPECT_FALSE(Boots.Host["pcd_location"].is_null());
      EXPECT_TRUE(Boots.Emulated["entry"]["in_place"]["based_where_it_lies"]);
      // Run in place, the module publishes the address a board would: the record's in flash
      // (the host build, with no flash, the address of the Foundation's copy).
      EXPECT_EQ(Boots.Emulated["pcd_location"]["address"],
                Boots.Emulated["pcd_location"]["flash_address"]);
      EXPECT_NE(Boots.Host["pcd_location"]["address"], Boots.Host["pcd_location"]["flash_address"]);
    }
  }
}

// The README's walk-through on the packaged sample volume, where the file sits at the start of
// the flash: a TE image's base then lies before the flash, its sections inside it.
TEST_F(InPlaceBoot, TheReadmeWalkThroughWorks) {
  const std::string Sample = std::string(QUORVEL_FIRMWARE_DIR) + "/QuorvelPeiSample.fv";
  // The sample volume is a flash image of its own, already based where it lies.
  const ToolRun AsBuilt = Run({"boot", "--recovery", "--emulate", "--json", "--image", Sample});
  ASSERT_EQ(AsBuilt.ExitCode, 0) << AsBuilt.Err << AsBuilt.Out;
  const json Built = json::parse(AsBuilt.Out);
  EXPECT_TRUE(Built["entry"]["fault"].is_null());
  EXPECT_TRUE(Built["entry"]["in_place"]["based_where_it_lies"]);
  EXPECT_TRUE(Built["entry"]["map"]["problem"].is_null()); // the build's map: messages seen
  EXPECT_EQ(Built["recovery_hob"]["recovery_notified"], 1);
  ASSERT_EQ(Run({"fv", "remove", Sample, kModuleGuid, "--out", "board.fv"}).ExitCode, 0);
  EXPECT_EQ(Run({"boot", "--recovery", "--image", "board.fv"}).ExitCode, 1);
  const ToolRun Insert = Run({"fv", "insert", "board.fv", QUORVEL_PEI_FFS, "--out", "board-qp.fv"});
  ASSERT_EQ(Insert.ExitCode, 0) << Insert.Err;
  EXPECT_NE(Run({"fv", "list", "board-qp.fv"}).Out.find("runs in place"), std::string::npos);
  for (const std::vector<std::string> &Boot :
       {std::vector<std::string>{"--image", "board-qp.fv"},
        std::vector<std::string>{"--image", "board.fv", "--insert-module"}}) {
    std::vector<std::string> Command = {"boot", "--recovery", "--emulate", "--json"};
    Command.insert(Command.end(), Boot.begin(), Boot.end());
    const ToolRun Ran = Run(Command);
    ASSERT_EQ(Ran.ExitCode, 0) << Ran.Err << Ran.Out;
    const json Entry = json::parse(Ran.Out)["entry"];
    EXPECT_TRUE(Entry["fault"].is_null());
    EXPECT_TRUE(Entry["in_place"]["based_where_it_lies"]);
  }
}

TEST_F(InPlaceBoot, AnImageLeftUnrebasedRunsAsABoardWouldAndIsReported) {
  ASSERT_EQ(Run({"fv", "insert", "flash.bin", QUORVEL_PEI_FFS, "--no-rebase", "--out", "as-is.bin"})
                .ExitCode,
            0);
  const ToolRun List = Run({"fv", "list", "as-is.bin"});
  EXPECT_NE(List.Out.find("needs rebasing"), std::string::npos) << List.Out;

  std::vector<std::string> Command = BootCommand("as-is.bin", "cmos");
  Command.push_back("--emulate");
  const ToolRun Json = Run(Command);
  EXPECT_EQ(Json.ExitCode, 1) << Json.Err;
  const json Entry = json::parse(Json.Out)["entry"];
  EXPECT_FALSE(Entry["in_place"]["based_where_it_lies"]);
  EXPECT_EQ(Entry["fault"]["kind"], "bad service argument"); // a descriptor's unrelocated pointer
  EXPECT_LT(Entry["fault"]["address"].get<std::uint64_t>(), 0x10000u);
  // The hint names the FFS file to put in its place: this build's.
  EXPECT_NE(Entry["hint"].get<std::string>().find(std::string("fv replace as-is.bin ") +
                                                  kModuleGuid + " " + QUORVEL_PEI_FFS + " --out"),
            std::string::npos)
      << Entry["hint"];

  Command.erase(Command.begin() + 1); // the text report
  const ToolRun Text = Run(Command);
  EXPECT_EQ(Text.ExitCode, 1);
  const std::size_t Fault = Text.Out.find("emulation fault:");
  ASSERT_NE(Fault, std::string::npos) << Text.Out;
  EXPECT_NE(Text.Out.find("image is based at 0x0", Fault), std::string::npos) << Text.Out;
}

// A flash base where the emulator keeps its own memory (service stubs, guard page, stack at
// 0x10000000-0x1001FFFF): that memory moves out of the flash's way and the module runs in place.
// A flash image holding the platform's own modules: three probes whose dependencies chain (A
// installs the PPI B needs, B the one C needs), stored C, B, A, a fourth that needs a PPI nobody
// installs, one left unrebased, one that faults, and QuorvelPei. The in-place boot dispatches
// them as a PEI core does, in dependency order, and reports each.
// The instructions of every module's entry in a boot's report.
std::uint64_t Entries(const json &Report) {
  std::uint64_t Sum = 0;
  for (const json &M : Report["modules"]) {
    Sum += M["entered"] ? M["instructions"].get<std::uint64_t>() : 0;
  }
  return Sum;
}

TEST_F(InPlaceBoot, DispatchesThePlatformsModulesInDependencyOrder) {
  const std::string A = "C4A10000-0000-4000-8000-00000000000A";
  const std::string B = "C4A10000-0000-4000-8000-00000000000B";
  const std::string C = "C4A10000-0000-4000-8000-00000000000C";
  const std::string D = "C4A10000-0000-4000-8000-00000000000D";
  const std::string Unbased = "C4A10000-0000-4000-8000-00000000000E";
  const std::string Faults = "C4A10000-0000-4000-8000-00000000000F";
  struct Module {
    std::string Guid, Name, Depex, Efi;
    bool Rebase = true;
  };
  // In the order they are stored.
  const Module Modules[] = {
      {Faults, "Faults", "TRUE", QUORVEL_FAULT_PROBE_EFI},
      {C, "ChainC", B, QUORVEL_CHAIN_PROBE_EFI},
      {B, "ChainB", A, QUORVEL_CHAIN_PROBE_EFI},
      {D, "ChainD", "C4A10000-0000-4000-8000-0000000000FF AND " + A, QUORVEL_CHAIN_PROBE_EFI},
      {A, "ChainA", "TRUE", QUORVEL_CHAIN_PROBE_EFI},
      {Unbased, "Unbased", "TRUE", QUORVEL_CHAIN_PROBE_EFI, false},
  };
  std::string Image = "flash.bin"; // the fixture's, with the FID and PCD record files
  for (const Module &M : Modules) {
    ASSERT_EQ(Run({"ffs", "pack", M.Efi, "--guid", M.Guid, "--name", M.Name, "--depex", M.Depex,
                   "--te", "--out", M.Name + ".ffs"})
                  .ExitCode,
              0)
        << M.Name;
    std::vector<std::string> Insert = {"fv",    "insert",      Image, M.Name + ".ffs",
                                       "--out", M.Name + ".fv"};
    if (!M.Rebase) {
      Insert.push_back("--no-rebase");
    }
    const ToolRun Inserted = Run(Insert);
    ASSERT_EQ(Inserted.ExitCode, 0) << Inserted.Err;
    Image = M.Name + ".fv";
  }
  // Without QuorvelPei the platform's modules are dispatched all the same, in the same order; the
  // boot fails, saying that QuorvelPei is absent.
  const ToolRun Without = Run({"boot", "--emulate", "--json", "--image", Image});
  EXPECT_EQ(Without.ExitCode, 1) << Without.Err;
  const json Absent = json::parse(Without.Out);
  std::vector<std::string> AbsentOrder;
  for (const json &M : Absent["modules"]) {
    AbsentOrder.push_back(M["name"]);
  }
  EXPECT_EQ(AbsentOrder, (std::vector<std::string>{"Faults", "ChainA", "ChainB", "ChainC",
                                                   "Unbased", "ChainD"}));
  EXPECT_EQ(Absent["modules"][3]["status_text"], "Success");
  EXPECT_TRUE(Absent["entry"]["quorvel_pei"].is_null());
  EXPECT_EQ(Absent["entry"]["all_instructions"], Entries(Absent));
  EXPECT_NE(Absent["error"]["message"].get<std::string>().find("hold no QuorvelPei file"),
            std::string::npos);
  const ToolRun AbsentText = Run({"boot", "--emulate", "--image", Image});
  EXPECT_NE(
      AbsentText.Out.find("QuorvelPei is absent from " + Image + ": its other PEIMs ran in place"),
      std::string::npos)
      << AbsentText.Out;

  ASSERT_EQ(Run({"fv", "insert", Image, QUORVEL_PEI_FFS, "--out", "all.fv"}).ExitCode, 0);

  const ToolRun Boot = Run({"boot", "--recovery", "--emulate", "--json", "--image", "all.fv"});
  ASSERT_EQ(Boot.ExitCode, 0) << Boot.Err << Boot.Out;
  const json Report = json::parse(Boot.Out);
  std::vector<std::string> Order;
  for (const json &M : Report["modules"]) {
    Order.push_back(M["name"]);
  }
  // The faulting module first (nothing holds it back), then the chain in its order however it
  // is stored, the unrebased one (skipped) and QuorvelPei as stored, and last the one whose PPI
  // never came.
  EXPECT_EQ(Order, (std::vector<std::string>{"Faults", "ChainA", "ChainB", "ChainC", "Unbased",
                                             "QuorvelPei", "ChainD"}));
  std::vector<std::string> Announced;
  for (const json &Entry : Report["announced"]) {
    Announced.push_back(Entry["name"]);
  }
  EXPECT_EQ(Announced, (std::vector<std::string>{"PEICORE", "Faults", "ChainA", "ChainB", "ChainC",
                                                 "Unbased", "QuorvelPei"}));
  // The text counts as the JSON does, in the singular where there is one.
  const std::string Text = Run({"boot", "--recovery", "--emulate", "--image", "all.fv"}).Out;
  for (const char *Says : {"Dispatched in place (7 PEIMs):",
                           "ChainA {C4A10000-0000-4000-8000-00000000000A}: Success, 38 "
                           "instructions, 3 service calls and 1 status code in its entry"}) {
    EXPECT_NE(Text.find(Says), std::string::npos) << Says << "\n" << Text;
  }
  for (const json &M : Report["modules"]) {
    SCOPED_TRACE(M.dump());
    const std::string Name = M["name"];
    if (Name.rfind("Chain", 0) == 0 && Name != "ChainD") {
      EXPECT_TRUE(M["entered"]);
      EXPECT_EQ(M["status_text"], "Success");
      EXPECT_EQ(M["service_calls"], 3); // AllocatePool, ReportStatusCode, InstallPpi
      ASSERT_EQ(M["status_codes"].size(), 1u);
      EXPECT_EQ(M["status_codes"][0]["caller"], M["guid"]);
      EXPECT_TRUE(M["fault"].is_null());
    }
  }
  const json &Faulted = Report["modules"][0];
  EXPECT_TRUE(Faulted["entered"]);
  EXPECT_EQ(Faulted["status_text"], "Aborted");
  EXPECT_NE(Faulted["fault"].get<std::string>().find("emulation fault"), std::string::npos)
      << Faulted.dump();
  EXPECT_EQ(Report["modules"][5]["status_text"], "Success"); // QuorvelPei
  EXPECT_EQ(Report["status_text"], "Success");
  EXPECT_FALSE(Report["recovery_hob"].is_null());
  // The skip says where the module would have to be based, and how to get it there.
  const std::string Skipped = Report["modules"][4]["skipped"];
  for (const char *Says :
       {"not based where it lies (based at 0x", "; where it lies it must be based at 0x",
        "; fv insert and fv replace rebase it)"}) {
    EXPECT_NE(Skipped.find(Says), std::string::npos) << Skipped;
  }
  EXPECT_EQ(Report["modules"][6]["skipped"],
            "not dispatched: its dependency expression never held");
  // Each entered module's own instructions: the three chain links run the same code alike.
  EXPECT_GT(Report["modules"][0]["instructions"].get<std::uint64_t>(), 0u);
  EXPECT_GT(Report["modules"][1]["instructions"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(Report["modules"][1]["instructions"], Report["modules"][2]["instructions"]);
  EXPECT_EQ(Report["modules"][1]["instructions"], Report["modules"][3]["instructions"]);
  EXPECT_GT(Report["modules"][5]["instructions"].get<std::uint64_t>(),
            Report["modules"][1]["instructions"].get<std::uint64_t>());
  EXPECT_TRUE(Report["modules"][4]["instructions"].is_null()); // skipped
  // Every instruction of the boot is some module's: the others' entries, and QuorvelPei's own
  // (its recovery notification included), however close to it they lie in the flash.
  std::uint64_t Others = 0;
  for (const json &M : Report["modules"]) {
    if (M["name"] != "QuorvelPei" && M["entered"]) {
      Others += M["instructions"].get<std::uint64_t>();
    }
  }
  EXPECT_EQ(Report["entry"]["instructions"].get<std::uint64_t>() + Others,
            Report["entry"]["all_instructions"].get<std::uint64_t>());
  EXPECT_TRUE(Report["reset"].is_null());

  // One more, stored before QuorvelPei, that needs ChainA's PPI and asks for a warm reset: a
  // board resets there, so the dispatch ends with it, and what would have come after (QuorvelPei
  // among them) is reported as never dispatched.
  const std::string Resets = "C4A10000-0000-4000-8000-000000000010";
  ASSERT_EQ(Run({"ffs", "pack", QUORVEL_RESET_PROBE_EFI, "--guid", Resets, "--name", "Resets",
                 "--depex", A, "--te", "--out", "Resets.ffs"})
                .ExitCode,
            0);
  ASSERT_EQ(Run({"fv", "remove", "all.fv", kModuleGuid, "--out", "less.fv"}).ExitCode, 0);
  ASSERT_EQ(Run({"fv", "insert", "less.fv", "Resets.ffs", "--out", "resets.fv"}).ExitCode, 0);
  ASSERT_EQ(Run({"fv", "insert", "resets.fv", QUORVEL_PEI_FFS, "--out", "reset.fv"}).ExitCode, 0);
  const ToolRun Reset = Run({"boot", "--emulate", "--json", "--image", "reset.fv"});
  ASSERT_EQ(Reset.ExitCode, 0) << Reset.Err << Reset.Out;
  const json Ended = json::parse(Reset.Out);
  std::vector<std::string> Entered, NotReached;
  for (const json &M : Ended["modules"]) {
    if (M["entered"]) {
      Entered.push_back(M["name"]);
    } else if (M["skipped"] ==
               "not dispatched: the reset a module asked for ended the dispatch before it") {
      NotReached.push_back(M["name"]);
    }
  }
  EXPECT_EQ(Entered, (std::vector<std::string>{"Faults", "ChainA", "ChainB", "ChainC", "Resets"}));
  EXPECT_EQ(NotReached, (std::vector<std::string>{"ChainD", "QuorvelPei"}));
  const json &ResetBy = Ended["modules"][5];
  EXPECT_EQ(ResetBy["name"], "Resets");
  EXPECT_EQ(ResetBy["status_text"], "reset requested");
  EXPECT_TRUE(ResetBy["status"].is_null());
  EXPECT_TRUE(ResetBy["fault"].is_null());
  EXPECT_EQ(ResetBy["reset"]["service"], "ResetSystem2");
  EXPECT_EQ(ResetBy["reset"]["type_text"], "warm reset");
  EXPECT_EQ(Ended["reset"]["module"], "Resets");
  EXPECT_FALSE(Ended["quorvel_pei_entered"]);
  // Stored right before QuorvelPei, inside the span its TE headers would have: none of Resets'
  // instructions are QuorvelPei's.
  EXPECT_EQ(Ended["entry"]["instructions"], 0);
  EXPECT_EQ(Ended["entry"]["all_instructions"], Entries(Ended));
  EXPECT_TRUE(Ended["recovery_hob"].is_null());
  const ToolRun ResetText = Run({"boot", "--emulate", "--image", "reset.fv"});
  EXPECT_NE(ResetText.Out.find("Resets {"), std::string::npos) << ResetText.Out;
  EXPECT_NE(ResetText.Out.find("reset requested: warm reset (ResetSystem2"), std::string::npos)
      << ResetText.Out;
  EXPECT_NE(ResetText.Out.find("a board resets here, so nothing after it ran"), std::string::npos)
      << ResetText.Out;
}

// A module of the platform that never returns is stopped at the instruction budget, as one that
// faults is, and the dispatch goes on: its code counts against the budget though it is not the
// module the emulator was placed on.
TEST_F(InPlaceBoot, AModuleThatNeverReturnsStopsAtItsBudgetAlone) {
  const std::string Loops = "C4A10000-0000-4000-8000-000000000020";
  const std::string After = "C4A10000-0000-4000-8000-000000000021";
  ASSERT_EQ(Run({"ffs", "pack", QUORVEL_LOOP_PROBE_EFI, "--guid", Loops, "--name", "Loops", "--te",
                 "--out", "loops.ffs"})
                .ExitCode,
            0);
  ASSERT_EQ(Run({"ffs", "pack", QUORVEL_CHAIN_PROBE_EFI, "--guid", After, "--name", "After", "--te",
                 "--out", "after.ffs"})
                .ExitCode,
            0);
  ASSERT_EQ(Run({"fv", "insert", "flash.bin", "loops.ffs", "--out", "l.fv"}).ExitCode, 0);
  ASSERT_EQ(Run({"fv", "insert", "l.fv", "after.ffs", "--out", "la.fv"}).ExitCode, 0);
  ASSERT_EQ(Run({"fv", "insert", "la.fv", QUORVEL_PEI_FFS, "--out", "loops.fv"}).ExitCode, 0);
  const ToolRun Boot = Run({"boot", "--recovery", "--emulate", "--json", "--image", "loops.fv"});
  ASSERT_EQ(Boot.ExitCode, 0) << Boot.Err << Boot.Out;
  const json Report = json::parse(Boot.Out);
  ASSERT_EQ(Report["modules"].size(), 3u);
  const json &Stopped = Report["modules"][0];
  EXPECT_EQ(Stopped["name"], "Loops");
  EXPECT_EQ(Stopped["status_text"], "Aborted");
  EXPECT_NE(Stopped["fault"].get<std::string>().find("more than 20000000 instructions"),
            std::string::npos)
      << Stopped.dump();
  EXPECT_GT(Stopped["instructions"].get<std::uint64_t>(), 20'000'000u);
  EXPECT_EQ(Report["modules"][1]["status_text"], "Success");
  EXPECT_EQ(Report["modules"][2]["status_text"], "Success"); // QuorvelPei
  EXPECT_FALSE(Report["recovery_hob"].is_null());
}

TEST_F(InPlaceBoot, AFlashBaseOnTheEmulatorsOwnMemoryRunsAllTheSame) {
  for (const char *Base : {"0x10000000", "0x1000C000"}) {
    SCOPED_TRACE(Base);
    const ToolRun Insert = Run(
        {"fv", "insert", "flash.bin", QUORVEL_PEI_FFS, "--flash-base", Base, "--out", "low.bin"});
    ASSERT_EQ(Insert.ExitCode, 0) << Insert.Err;
    BothBoots Boots;
    ASSERT_NO_FATAL_FAILURE(BootBothWays("low.bin", Boots, {"--flash-base", Base}));
    EXPECT_EQ(Boots.EmulatedCmos, Boots.HostCmos);
    EXPECT_TRUE(Boots.Emulated["entry"]["in_place"]["based_where_it_lies"]);
    EXPECT_EQ(Boots.Emulated["entry"]["in_place"]["flash_base"], std::stoull(Base, nullptr, 16));
  }
}

// Run where it is not based, the module may get through without a fault (its pointers then
// land on other bytes of the flash) and leave wrong results: still a failed boot, saying why.
TEST_F(InPlaceBoot, AModuleRunWhereItIsNotBasedFailsTheBootHoweverFarItGets) {
  ASSERT_EQ(Run({"fv", "insert", "flash.bin", QUORVEL_PEI_FFS, "--out", "qp.bin"}).ExitCode, 0);
  for (const std::uint64_t Shift : {0x1000u, 0x10u}) {
    std::ostringstream Base;
    Base << "0x" << std::hex << kFlashBase - Shift; // a flash past 4 GiB is refused
    SCOPED_TRACE(Base.str());
    std::vector<std::string> Command = {"boot",   "--recovery", "--emulate",    "--image", "qp.bin",
                                        "--cmos", "cmos",       "--flash-base", Base.str()};
    const ToolRun Text = Run(Command);
    EXPECT_EQ(Text.ExitCode, 1) << Text.Out;
    EXPECT_NE(Text.Out.find("Boot status: failed: qp.bin: the TE image of the section data at "
                            "offset 0x"),
              std::string::npos)
        << Text.Out;
    EXPECT_NE(Text.Err.find("where it is not based"), std::string::npos) << Text.Err;
    // The heading says where it runs and where it is based, each for what it is.
    std::smatch InPlaceLine;
    const std::string Out = Text.Out;
    ASSERT_TRUE(std::regex_search(
        Out, InPlaceLine,
        std::regex("the image running at (0x[0-9A-F]+), based at (0x[0-9A-F]+)\n")))
        << Out;
    EXPECT_EQ(std::stoull(InPlaceLine[2], nullptr, 16) - std::stoull(InPlaceLine[1], nullptr, 16),
              Shift);

    Command.push_back("--json");
    const ToolRun Json = Run(Command);
    EXPECT_EQ(Json.ExitCode, 1);
    const json Report = json::parse(Json.Out);
    EXPECT_FALSE(Report["entry"]["in_place"]["based_where_it_lies"]);
    ASSERT_TRUE(Report["error"].is_object()) << Json.Out;
    EXPECT_NE(Report["error"]["message"].get<std::string>().find("where it is not based"),
              std::string::npos);
    EXPECT_EQ(Report["error"]["exit_code"], 1);

    // Run alone, the same module fails the same way; its heading gives where it runs, the
    // rebase line its base.
    const ToolRun Alone =
        Run({"run", "--image", "qp.bin", "--file", "QuorvelPei", "--flash-base", Base.str()});
    EXPECT_EQ(Alone.ExitCode, 1) << Alone.Out << Alone.Err;
    EXPECT_NE(Alone.Err.find("where it is not based"), std::string::npos) << Alone.Err;
    const std::regex Heading(R"(running at (0x[0-9A-F]+)\))");
    const std::regex Line(R"(the image is based at (0x[0-9A-F]+) but runs at (0x[0-9A-F]+))");
    std::smatch Runs, Rebase;
    ASSERT_TRUE(std::regex_search(Alone.Out, Runs, Heading)) << Alone.Out;
    ASSERT_TRUE(std::regex_search(Alone.Out, Rebase, Line)) << Alone.Out;
    EXPECT_EQ(Runs[1], Rebase[2]);
    EXPECT_NE(Rebase[1], Rebase[2]);
    const ToolRun AloneJson = Run(
        {"run", "--image", "qp.bin", "--file", "QuorvelPei", "--flash-base", Base.str(), "--json"});
    EXPECT_EQ(AloneJson.ExitCode, 1);
    const json Module = json::parse(AloneJson.Out);
    EXPECT_FALSE(Module["module"]["based_where_it_lies"]);
    EXPECT_EQ(Module["error"]["exit_code"], 1);
  }
}

// The CPU emulator aborting its process while a flash image's module runs in place: the fault
// names that image and the section it ran, not the build's QuorvelPei.efi.
TEST_F(InPlaceBoot, AnEmulatorAbortInPlaceNamesTheFlashImageAndItsSection) {
  std::string Error;
  const auto Abort = image::MakePeimFile(ReadBytes(QUORVEL_EMULATOR_ABORT_EFI),
                                         image::ExecutableForm::Pe32, &Error);
  ASSERT_TRUE(Abort) << Error;
  Scratch.Write("abort.ffs", Abort->File);
  const ToolRun Insert = Run(
      {"fv", "insert", "flash.bin", "abort.ffs", "--no-rebase", "--out", "abort.bin", "--json"});
  ASSERT_EQ(Insert.ExitCode, 0) << Insert.Err;
  const std::size_t DataOffset = json::parse(Insert.Out)["image"]["data_offset"];
  std::ostringstream Offset;
  Offset << "0x" << std::hex << std::uppercase << DataOffset;

  const ToolRun Text = Run({"boot", "--recovery", "--emulate", "--image", "abort.bin"});
  EXPECT_EQ(Text.ExitCode, 1) << Text.Err;
  EXPECT_EQ(Text.Err.rfind("quorvel: emulation fault: emulator abort at 0x", 0), 0u) << Text.Err;
  EXPECT_NE(Text.Err.find("(image .text+0x"), std::string::npos) << Text.Err;
  EXPECT_NE(Text.Err.find("the PE32 section data at offset " + Offset.str() + " of abort.bin"),
            std::string::npos)
      << Text.Err;
  EXPECT_EQ(Text.Err.find("QuorvelPei.efi"), std::string::npos) << Text.Err;

  // The same module run alone where it lies (`run --file`), and the boot in JSON.
  const ToolRun Alone = Run({"run", "--image", "abort.bin", "--file", kModuleGuid});
  EXPECT_EQ(Alone.ExitCode, 1) << Alone.Err;
  EXPECT_NE(Alone.Err.find("the PE32 section data at offset " + Offset.str() + " of abort.bin"),
            std::string::npos)
      << Alone.Err;
  for (const std::vector<std::string> &Command :
       {std::vector<std::string>{"boot", "--recovery", "--emulate", "--image", "abort.bin",
                                 "--json"},
        std::vector<std::string>{"run", "--image", "abort.bin", "--file", kModuleGuid, "--json"}}) {
    SCOPED_TRACE(Command[0]);
    const ToolRun Json = Run(Command);
    EXPECT_EQ(Json.ExitCode, 1);
    const json Entry = json::parse(Json.Out)["entry"];
    EXPECT_EQ(Entry["image"], "abort.bin");
    EXPECT_EQ(Entry["in_place"]["section"], "PE32");
    EXPECT_EQ(Entry["in_place"]["data_offset"], DataOffset);
    EXPECT_EQ(Entry["fault"]["kind"], "emulator abort");
  }
}

TEST_F(InPlaceBoot, WhatCannotRunNeverPassesForASuccess) {
  // A QuorvelPei file whose PE32 section is garbage.
  fv::VolumeSpec V;
  fv::FileSpec Garbage;
  Garbage.Name = fv::kQuorvelPeiFileGuid;
  Garbage.Type = fv::kFileTypePeim;
  Garbage.Sections = {fv::MakePeiDepexTrueSection(), fv::MakePe32Section(Bytes(256, 0x90))};
  Scratch.Write("garbage.bin", MakeFlash(fv::MakeFileFor(V, Garbage)));
  const ToolRun Bad = Run({"boot", "--emulate", "--image", "garbage.bin"});
  EXPECT_EQ(Bad.ExitCode, 2);
  EXPECT_NE(Bad.Err.find("cannot run: the PE32 section does not hold a PE32+ image"),
            std::string::npos)
      << Bad.Err;
  EXPECT_EQ(Bad.Out.find("Success"), std::string::npos) << Bad.Out;

  // No QuorvelPei file at all: said on standard error with the remedy, and not exit 0.
  for (const bool Emulate : {false, true}) {
    std::vector<std::string> Command = {"boot", "--image", "flash.bin"};
    if (Emulate) {
      Command.push_back("--emulate");
    }
    const ToolRun None = Run(Command);
    EXPECT_EQ(None.ExitCode, 1);
    EXPECT_NE(None.Err.find("no QuorvelPei file"), std::string::npos) << None.Err;
    EXPECT_NE(None.Err.find("quorvel fv insert"), std::string::npos) << None.Err;
    EXPECT_NE(None.Err.find("--insert-module"), std::string::npos) << None.Err;

    // The remedy in memory: the same insert, and the module runs.
    Command.insert(Command.end(), {"--insert-module", "--json"});
    const ToolRun Inserted = Run(Command);
    ASSERT_EQ(Inserted.ExitCode, 0) << Inserted.Err;
    const json Report = json::parse(Inserted.Out);
    EXPECT_TRUE(Report["quorvel_pei_entered"]);
    EXPECT_EQ(Report["inserted"]["volume"]["index"], 1);
    EXPECT_EQ(Report["module_status"], json::array({0}));
  }
  EXPECT_EQ(Scratch.Read("flash.bin"), MakeFlash()); // --insert-module left the file alone
}

// An image for another machine than x86-64 runs nowhere and is labelled runnable nowhere: in
// place (fv list, run --file, boot --emulate) and loose (TE, PE32+), each says what it is for.
TEST_F(InPlaceBoot, AnImageForAnotherMachineIsNeitherRunNorLabelledRunnable) {
  const ToolRun Insert =
      Run({"fv", "insert", "flash.bin", QUORVEL_PEI_FFS, "--out", "x64.bin", "--json"});
  ASSERT_EQ(Insert.ExitCode, 0) << Insert.Err;
  const std::size_t DataOffset = json::parse(Insert.Out)["image"]["data_offset"];
  Bytes Arm = Scratch.Read("x64.bin");
  ASSERT_EQ(Arm[DataOffset], 'V') << "the packaged file holds a TE image";
  // Its Machine from 0x8664 to 0xAA64, and the file's data checksum (when it has one) with it.
  const fv::ImageScan Scan = fv::ScanImage(Arm);
  const fv::FileInfo *File = nullptr;
  for (const fv::VolumeInfo &V : Scan.Volumes) {
    if (const fv::FileInfo *Found = fv::FindFile(V, fv::kQuorvelPeiFileGuid)) {
      File = Found;
    }
  }
  ASSERT_NE(File, nullptr);
  ASSERT_EQ(Arm[DataOffset + 3], 0x86);
  Arm[DataOffset + 3] = 0xAA;
  if (File->Attributes & fv::kFileAttrChecksum) {
    Arm[File->Offset + 17] = static_cast<std::uint8_t>(Arm[File->Offset + 17] - (0xAA - 0x86));
  }
  Scratch.Write("arm.bin", Arm);
  const std::string Says = "the TE image is for machine 0xAA64 (AArch64), not x86-64 (0x8664)";
  std::ostringstream MachineAt;
  MachineAt << "arm.bin: offset 0x" << std::hex << std::uppercase << DataOffset + 2 << ": ";

  const ToolRun List = Run({"fv", "list", "arm.bin"});
  EXPECT_EQ(List.ExitCode, 0) << List.Err;
  EXPECT_EQ(List.Out.find("runs in place"), std::string::npos) << List.Out;
  EXPECT_EQ(List.Out.find("needs rebasing"), std::string::npos) << List.Out;
  EXPECT_NE(List.Out.find("image: " + Says), std::string::npos) << List.Out;
  const ToolRun ListJson = Run({"fv", "list", "arm.bin", "--json"});
  EXPECT_NE(ListJson.Out.find("\"runs_in_place\": false"), std::string::npos);
  EXPECT_EQ(ListJson.Out.find("\"runs_in_place\": true"), std::string::npos);
  EXPECT_NE(ListJson.Out.find(Says), std::string::npos) << ListJson.Out;

  for (const std::vector<std::string> &Command :
       {std::vector<std::string>{"run", "--image", "arm.bin", "--file", "QuorvelPei"},
        std::vector<std::string>{"boot", "--recovery", "--emulate", "--image", "arm.bin"}}) {
    SCOPED_TRACE(Command[0]);
    const ToolRun Refused = Run(Command);
    EXPECT_EQ(Refused.ExitCode, 2);
    EXPECT_NE(Refused.Err.find(MachineAt.str()), std::string::npos) << Refused.Err;
    EXPECT_NE(Refused.Err.find(Says), std::string::npos) << Refused.Err;
    EXPECT_EQ(Refused.Out.find("Success"), std::string::npos) << Refused.Out;
  }

  // Loose: the TE image for AArch64, the PE32+ one for IA-32.
  Bytes Te = image::ConvertPeToTe(ReadBytes(QUORVEL_PEI_EFI), nullptr).value();
  Te[3] = 0xAA;
  Scratch.Write("arm.te", Te);
  Bytes Pe = ReadBytes(QUORVEL_PEI_EFI);
  const std::size_t Coff = (Pe[0x3C] | Pe[0x3D] << 8) + 4;
  Pe[Coff] = 0x4C;
  Pe[Coff + 1] = 0x01;
  Scratch.Write("ia32.efi", Pe);
  const std::pair<const char *, std::string> Loose[] = {
      {"arm.te", "arm.te: offset 0x2: " + Says},
      {"ia32.efi", "ia32.efi: offset 0x" + [&] {
         std::ostringstream Hex;
         Hex << std::hex << std::uppercase << Coff;
         return Hex.str();
       }() + ": the image is for machine 0x14C (IA-32), not x86-64 (0x8664)"}};
  for (const auto &[Module, Refusal] : Loose) {
    SCOPED_TRACE(Module);
    const ToolRun Refused = Run({"run", Module});
    EXPECT_EQ(Refused.ExitCode, 2);
    EXPECT_NE(Refused.Err.find(Refusal), std::string::npos) << Refused.Err;
  }
}

TEST_F(InPlaceBoot, RefusalsExitTwoAndWriteNothing) {
  ASSERT_EQ(Run({"fv", "insert", "flash.bin", QUORVEL_PEI_FFS, "--out", "once.bin"}).ExitCode, 0);
  Scratch.Write("not-ffs.bin", Bytes(40, 0x11));
  struct Refusal {
    std::vector<std::string> Command;
    const char *Says;
  };
  const Refusal Refusals[] = {
      {{"fv", "insert", "once.bin", QUORVEL_PEI_FFS, "--out", "out.bin"}, "is already in volume 1"},
      {{"fv", "insert", "flash.bin", "not-ffs.bin", "--out", "out.bin"},
       "not-ffs.bin: not an FFS file"},
      {{"fv", "insert", "flash.bin", QUORVEL_PEI_FFS, "--volume", "2", "--out", "out.bin"},
       "no volume 2"},
      {{"fv", "remove", "flash.bin", kModuleGuid, "--out", "out.bin"}, "no file {863C0404"},
      {{"fv", "insert", "flash.bin", QUORVEL_PEI_FFS, "--flash-base", "0xFFFF3001", "--out",
        "out.bin"},
       "not a multiple of its SectionAlignment"},
      {{"fv", "insert", "flash.bin", QUORVEL_PEI_FFS, "--flash-base", "0xFFFFF000", "--out",
        "out.bin"},
       "end at or below 4 GiB"},
  };
  for (const Refusal &R : Refusals) {
    SCOPED_TRACE(R.Says);
    const ToolRun Result = Run(R.Command);
    EXPECT_EQ(Result.ExitCode, 2) << Result.Out;
    EXPECT_NE(Result.Err.find(R.Says), std::string::npos) << Result.Err;
    EXPECT_FALSE(std::filesystem::exists(Scratch.File("out.bin")));
  }
}

} // namespace
} // namespace quorvel::tool::test
