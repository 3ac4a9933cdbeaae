// `quorvel boot --emulate`: the same command, the same report, with QuorvelPei entered as the
// shipped image under emulation; the report says so, and a faulting image fails the boot.
#include "tests/emu/EmuTestSupport.h"
#include "tests/tools/ToolRunner.h"

#include "fv/FlashLayout.h"
#include "fv/FvReader.h"
#include "fv/FvWriter.h"
#include "fv/QuorvelPeiFile.h"
#include "image/PeimPackage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>

namespace quorvel::tool::test {
namespace {

using nlohmann::json;

// What differs by nature between two runs: how the module was entered, and host addresses (the
// HOBs' offsets in the HOB list stay).
json Comparable(json Report) {
  Report.erase("entry");
  if (Report["recovery_hob"].is_object()) {
    Report["recovery_hob"].erase("address");
    Report["recovery_hob"].erase("address_hex");
  }
  if (Report["pcd_location"].is_object()) {
    for (const char *Field : {"hob_address", "hob_address_hex", "address", "address_hex"}) {
      Report["pcd_location"].erase(Field);
    }
  }
  return Report;
}

TEST(ToolEmulate, BootReportIsTheHostBuildsSaveForHowTheModuleRan) {
  ScratchDirectory Scratch;
  for (const bool Recovery : {true, false}) {
    SCOPED_TRACE(Recovery ? "recovery" : "normal");
    std::vector<std::string> Command = {"boot",    "--json", "--messages",
                                        "--trace", "--time", "2024-03-15 12:30"};
    if (Recovery) {
      Command.push_back("--recovery");
    }
    // Two boots each on a CMOS file of its own, so the second one starts from a history.
    for (int Boot = 0; Boot < 2; Boot++) {
      std::vector<std::string> Host = Command, Emulated = Command;
      Host.insert(Host.end(), {"--cmos", "host.cmos"});
      Emulated.insert(Emulated.end(), {"--cmos", "emulated.cmos", "--emulate"});
      const ToolRun H = RunTool(Host, Scratch);
      const ToolRun E = RunTool(Emulated, Scratch);
      ASSERT_EQ(H.ExitCode, 0) << H.Err;
      ASSERT_EQ(E.ExitCode, 0) << E.Err;
      const json HostReport = json::parse(H.Out);
      const json EmulatedReport = json::parse(E.Out);
      EXPECT_EQ(HostReport["entry"]["method"], "host build");
      EXPECT_EQ(EmulatedReport["entry"]["method"], "emulated");
      EXPECT_TRUE(EmulatedReport["entry"]["fault"].is_null());
      // The entry point's two service calls and the HOB's name: a few dozen instructions.
      EXPECT_GT(EmulatedReport["entry"]["instructions"].get<std::uint64_t>(), 20u);
      EXPECT_EQ(Comparable(EmulatedReport), Comparable(HostReport));
      EXPECT_EQ(Scratch.Read("emulated.cmos"), Scratch.Read("host.cmos"));
    }
  }
}

TEST(ToolEmulate, AFaultingImageFailsTheBootWithTheFaultInTheReport) {
  ScratchDirectory Scratch;
  const ToolRun Text =
      RunTool({"boot", "--emulate", "--efi", QUORVEL_WRITABLE_GLOBAL_EFI}, Scratch);
  EXPECT_EQ(Text.ExitCode, 1) << Text.Err;
  EXPECT_NE(Text.Out.find("under x86-64 emulation"), std::string::npos) << Text.Out;
  EXPECT_NE(Text.Out.find("emulation fault: write into the image"), std::string::npos) << Text.Out;

  const ToolRun Json =
      RunTool({"boot", "--json", "--emulate", "--efi", QUORVEL_WRITABLE_GLOBAL_EFI}, Scratch);
  EXPECT_EQ(Json.ExitCode, 1) << Json.Err;
  const json Report = json::parse(Json.Out);
  EXPECT_EQ(Report["entry"]["fault"]["kind"], "write into the image");
  EXPECT_EQ(Report["module_status"], json::array({0x8000000000000015ull}));
  EXPECT_EQ(Report["module_status_hex"], json::array({"0x8000000000000015"}));
  char Hex[32];
  std::snprintf(Hex, sizeof Hex, "0x%016llX",
                static_cast<unsigned long long>(
                    Report["entry"]["fault"]["instruction"].get<std::uint64_t>()));
  EXPECT_EQ(Report["entry"]["fault"]["instruction_hex"], Hex);

  const ToolRun NotAnImage = RunTool({"boot", "--emulate", "--efi", "missing.efi"}, Scratch);
  EXPECT_EQ(NotAnImage.ExitCode, 2);
  EXPECT_NE(NotAnImage.Err.find("missing.efi"), std::string::npos) << NotAnImage.Err;
}

// An image on which the CPU emulator aborts its process: the tool reports it as an emulation
// fault in one line and exits 1, in text and in JSON, and the CMOS file is left as it was.
TEST(ToolEmulate, AnAbortOfTheEmulatorIsAFaultReportNotACrash) {
  ScratchDirectory Scratch;
  const std::vector<std::uint8_t> Cmos(256, 0x11);
  Scratch.Write("cmos.bin", Cmos);
  const ToolRun Text = RunTool({"boot", "--recovery", "--emulate", "--efi",
                                QUORVEL_EMULATOR_ABORT_EFI, "--cmos", "cmos.bin"},
                               Scratch);
  EXPECT_EQ(Text.ExitCode, 1) << Text.Err;
  EXPECT_EQ(Text.Out, "");
  EXPECT_EQ(std::count(Text.Err.begin(), Text.Err.end(), '\n'), 1) << Text.Err;
  EXPECT_EQ(Text.Err.rfind("quorvel: emulation fault: emulator abort at 0x", 0), 0u) << Text.Err;
  EXPECT_NE(Text.Err.find("(image .text+0x"), std::string::npos) << Text.Err;
  EXPECT_NE(Text.Err.find("the CPU emulator aborted"), std::string::npos) << Text.Err;
  EXPECT_EQ(Scratch.Read("cmos.bin"), Cmos);

  const ToolRun Json =
      RunTool({"boot", "--json", "--emulate", "--efi", QUORVEL_EMULATOR_ABORT_EFI}, Scratch);
  EXPECT_EQ(Json.ExitCode, 1) << Json.Err;
  const json Report = json::parse(Json.Out);
  EXPECT_EQ(Report["entry"]["method"], "emulated");
  EXPECT_EQ(Report["entry"]["fault"]["kind"], "emulator abort");
  EXPECT_EQ(Report["status"], 0x8000000000000015ull);
  EXPECT_EQ(Report["status_hex"], "0x8000000000000015");
  EXPECT_EQ(Report["status_text"], "Aborted");
}

// An image the emulator cannot place is refused before it runs, naming the file and the offset
// of the header field at fault: by boot and by run, loose and in place in a flash image (the
// offset counted in the image).
TEST(ToolEmulate, AnImageThatCannotBePlacedIsNamedByFileAndOffset) {
  ScratchDirectory Scratch;
  const std::vector<std::uint8_t> Pe = Scratch.Read(QUORVEL_PEI_EFI);
  const std::size_t Optional = (Pe[0x3C] | Pe[0x3D] << 8) + 4 + 20;
  struct Case {
    const char *Says;
    std::size_t Field;
  };
  const Case Cases[] = {{"SizeOfImage 0x0 is out of range", Optional + 56},
                        {"the entry point RVA 0x0 is not in a code section", Optional + 16}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Says);
    std::vector<std::uint8_t> Broken = Pe;
    std::fill_n(Broken.begin() + static_cast<std::ptrdiff_t>(C.Field), 4, 0);
    Scratch.Write("broken.efi", Broken);
    auto Says = [&](std::size_t Offset) {
      std::ostringstream Text;
      Text << "offset 0x" << std::hex << std::uppercase << Offset << ": ";
      return Text.str();
    };
    for (const std::vector<std::string> &Command :
         {std::vector<std::string>{"boot", "--emulate", "--efi", "broken.efi"},
          std::vector<std::string>{"run", "broken.efi"}}) {
      const ToolRun Loose = RunTool(Command, Scratch);
      EXPECT_EQ(Loose.ExitCode, 2) << Command[0];
      EXPECT_NE(Loose.Err.find("broken.efi: " + Says(C.Field) + C.Says), std::string::npos)
          << Loose.Err;
    }

    const auto File = image::MakePeimFile(Broken, image::ExecutableForm::Pe32, nullptr);
    ASSERT_TRUE(File);
    fv::VolumeSpec V;
    V.Size = 0x4000;
    image::AddAlignedFile(V, File->File, File->DataAlignment);
    // The volume is the BIOS region behind a 4 KiB flash descriptor: an offset must be counted in
    // the image, not in the region the emulator maps.
    std::vector<std::uint8_t> Flash(0x1000, 0xFF);
    const auto Put = [&Flash](std::size_t At, std::uint32_t Value) {
      std::memcpy(Flash.data() + At, &Value, 4);
    };
    Put(0x10, fv::kFlashDescriptorSignature);
    Put(0x14, 0x00040003); // regions at 0x40
    Put(0x18, 0x00100008);
    for (std::size_t Region = 0; Region < 16; ++Region) {
      Put(0x40 + 4 * Region, 0x7FFF); // unused
    }
    Put(0x40, 0);                                                // the descriptor: 0-0xFFF
    Put(0x44, 0x1000 >> 12 | (0x1000 + V.Size - 1) >> 12 << 16); // BIOS: the volume
    const std::vector<std::uint8_t> Volume = fv::MakeVolume(V);
    Flash.insert(Flash.end(), Volume.begin(), Volume.end());
    Scratch.Write("flash.bin", Flash);
    const fv::ImageScan Scan = fv::ScanImage(Flash);
    ASSERT_EQ(Scan.Layout.BiosOffset, 0x1000u);
    ASSERT_EQ(Scan.Volumes.size(), 1u);
    const fv::SectionInfo *Section =
        fv::FindSection(Scan.Volumes[0].Files.back(), fv::kSectionPe32);
    ASSERT_NE(Section, nullptr);
    const ToolRun InPlace = RunTool({"boot", "--emulate", "--image", "flash.bin"}, Scratch);
    EXPECT_EQ(InPlace.ExitCode, 2);
    EXPECT_NE(InPlace.Err.find("flash.bin: " + Says(Section->DataOffset + C.Field) +
                               "the QuorvelPei file's section cannot run: " + C.Says),
              std::string::npos)
        << InPlace.Err;
    // run counts the offset in the image too, whatever span of it the emulator maps.
    const ToolRun Alone = RunTool({"run", "--image", "flash.bin", "--file", "QuorvelPei"}, Scratch);
    EXPECT_EQ(Alone.ExitCode, 2);
    EXPECT_NE(Alone.Err.find("flash.bin: " + Says(Section->DataOffset + C.Field) + "file {" +
                             fv::GuidToString(fv::kQuorvelPeiFileGuid) +
                             "}: its section cannot run: " + C.Says),
              std::string::npos)
        << Alone.Err;
  }
}

// `run` names the instruction that faulted, in text and in JSON (fault.instruction, and the
// mnemonic of one a PEIM never executes), and refuses a module with imports, naming the first.
TEST(ToolEmulate, RunNamesTheFaultingInstructionAndRefusesImports) {
  ScratchDirectory Scratch;
  std::vector<std::uint8_t> Nops(64, 0x90);
  std::vector<std::uint8_t> Read = Nops;
  Read.insert(Read.end(), {0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0, 0xC3}); // mov rax, [0]
  std::vector<std::uint8_t> Lgdt = Nops;
  Lgdt.insert(Lgdt.end(), {0x0F, 0x01, 0x10, 0xC3}); // lgdt [rax]
  Scratch.Write("nops64.efi", emutest::CodeImage(Read));
  Scratch.Write("lgdt.efi", emutest::CodeImage(Lgdt));
  const std::uint64_t At = emu::kDefaultLoadAddress + 0x1000 + 64;
  const std::string AtHex = emu::HexText(At);

  const ToolRun Text = RunTool({"run", "nops64.efi"}, Scratch);
  EXPECT_EQ(Text.ExitCode, 1) << Text.Err;
  EXPECT_NE(Text.Out.find("emulation fault: read of unmapped memory at 0x0 (unmapped), "
                          "instruction at " +
                          AtHex),
            std::string::npos)
      << Text.Out;
  for (const char *Module : {"nops64.efi", "lgdt.efi"}) {
    SCOPED_TRACE(Module);
    const ToolRun Json = RunTool({"run", Module, "--json"}, Scratch);
    EXPECT_EQ(Json.ExitCode, 1) << Json.Err;
    const json Fault = json::parse(Json.Out)["entry"]["fault"];
    EXPECT_EQ(Fault["instruction"], At) << Fault;
    if (std::string(Module) == "lgdt.efi") {
      EXPECT_EQ(Fault["kind"], "instruction a PEIM never executes");
      EXPECT_EQ(Fault["address"], At);
      EXPECT_EQ(Fault["mnemonic"], "lgdt");
      EXPECT_NE(Fault["text"].get<std::string>().find(AtHex + " (image .text+0x40): lgdt"),
                std::string::npos)
          << Fault["text"];
    } else {
      EXPECT_TRUE(Fault["mnemonic"].is_null());
    }
  }

  Scratch.Write("imports.efi", emutest::CodeImage({0xC3}, image::kMachineX64, true));
  const ToolRun Imports = RunTool({"run", "imports.efi"}, Scratch);
  EXPECT_EQ(Imports.ExitCode, 2);
  EXPECT_NE(Imports.Err.find("imports.efi: offset 0xD0: the image imports from KERNEL32.dll "
                             "(first: ExitProcess): a PEIM has no imports"),
            std::string::npos)
      << Imports.Err;
  EXPECT_EQ(Imports.Out, "");
}

// The link map beside --efi gives the address where the module's messages are seen. A missing
// map, one of another module, and one whose observer address is wrong are each named in the
// report; the module is not blamed for the map and the boot succeeds.
TEST(ToolEmulate, WhatIsWrongWithTheLinkMapIsSaidAndNotBlamedOnTheModule) {
  ScratchDirectory Scratch;
  const std::vector<std::uint8_t> Image = Scratch.Read(QUORVEL_PEI_EFI);
  const std::vector<std::uint8_t> Map = Scratch.Read(QUORVEL_PEI_MAP);
  std::string MapText(Map.begin(), Map.end());
  // The observer's line moved to the entry point's address: code of the image, but no message in
  // the registers when it is reached.
  std::string Moved = MapText;
  const std::size_t Observer = Moved.find("?ObserveFormattedMessage@@");
  const std::size_t Entry = Moved.find("_ModuleEntryPoint");
  ASSERT_NE(Observer, std::string::npos);
  ASSERT_NE(Entry, std::string::npos);
  const auto RvaField = [](const std::string &Text, std::size_t At) {
    std::size_t Start = Text.find_first_not_of(' ', Text.find(' ', At));
    return std::pair<std::size_t, std::string>(Start, Text.substr(Start, 16));
  };
  const std::string EntryRva = RvaField(Moved, Entry).second;
  Moved.replace(RvaField(Moved, Observer).first, 16, EntryRva);
  const std::vector<std::uint8_t> Other = Scratch.Read(QUORVEL_CHANNEL_PROBE_MAP);

  struct Case {
    const char *Name;
    std::optional<std::vector<std::uint8_t>> Map;
    const char *Problem; // null: no problem
  };
  const Case Cases[] = {
      {"the right map", Map, nullptr},
      {"no map", std::nullopt, "no link map "},
      {"another module's map", Other, "does not match the image"},
      {"a wrong observer address", std::vector<std::uint8_t>(Moved.begin(), Moved.end()),
       "was reached with no message text"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Scratch.Write("module.efi", Image);
    std::filesystem::remove(Scratch.File("module.map"));
    if (C.Map) {
      Scratch.Write("module.map", *C.Map);
    }
    const ToolRun Json =
        RunTool({"boot", "--recovery", "--json", "--emulate", "--efi", "module.efi"}, Scratch);
    ASSERT_EQ(Json.ExitCode, 0) << Json.Err;
    const json Report = json::parse(Json.Out);
    EXPECT_TRUE(Report["entry"]["fault"].is_null()) << Report["entry"]["fault"];
    if (C.Problem == nullptr) {
      EXPECT_TRUE(Report["entry"]["map"]["problem"].is_null()) << Report["entry"]["map"];
      EXPECT_GT(Report["entry"]["messages"].get<int>(), 0);
      continue;
    }
    EXPECT_NE(Report["entry"]["map"]["problem"].get<std::string>().find(C.Problem),
              std::string::npos)
        << Report["entry"]["map"];
    EXPECT_EQ(Report["entry"]["messages"], 0);
    const ToolRun Text =
        RunTool({"boot", "--recovery", "--emulate", "--efi", "module.efi"}, Scratch);
    EXPECT_EQ(Text.ExitCode, 0) << Text.Err;
    EXPECT_NE(Text.Out.find("  link map: "), std::string::npos) << Text.Out;
  }
}

} // namespace
} // namespace quorvel::tool::test
