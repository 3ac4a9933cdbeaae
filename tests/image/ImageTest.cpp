// The firmware image as built keeps the rules for a PEIM that runs in place from flash, and the
// checks that enforce those rules catch each kind of breach.
#include "image/PeImage.h"
#include "image/StackUsage.h"
#include "tests/image/ImageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace quorvel::image {
namespace {

using test::kImageDir;
using test::kInputs;

std::vector<std::uint8_t> ReadOrFail(const std::filesystem::path &Path) {
  auto Bytes = ReadFileBytes(Path.string());
  EXPECT_TRUE(Bytes.has_value()) << Path;
  return Bytes.value_or(std::vector<std::uint8_t>{});
}

std::string ReadText(const std::filesystem::path &Path) {
  const auto Bytes = ReadOrFail(Path);
  return std::string(Bytes.begin(), Bytes.end());
}

bool AnyContains(const std::vector<std::string> &Lines, const std::string &Part) {
  return std::any_of(Lines.begin(), Lines.end(),
                     [&](const std::string &Line) { return Line.find(Part) != std::string::npos; });
}

std::vector<std::filesystem::path> FirmwareObjects() {
  std::vector<std::filesystem::path> Objects;
  for (const auto &Entry : std::filesystem::recursive_directory_iterator(kImageDir / "obj")) {
    if (Entry.path().extension() == ".obj") {
      Objects.push_back(Entry.path());
    }
  }
  return Objects;
}

class FirmwareImage : public ::testing::Test {
protected:
  void SetUp() override {
    Bytes = ReadOrFail(kImageDir / "QuorvelPei.efi");
    std::string Error;
    auto Parsed = ReadPeImage(Bytes, &Error);
    ASSERT_TRUE(Parsed.has_value()) << Error;
    Image = *Parsed;
    Map = ReadLinkMap(ReadText(kImageDir / "QuorvelPei.map"));
  }
  std::vector<std::uint8_t> Bytes;
  PeImage Image;
  LinkMap Map;
};

TEST_F(FirmwareImage, IsAPe32PlusBootServiceDriverEnteredAtModuleEntryPoint) {
  EXPECT_EQ(Image.Machine, 0x8664);
  EXPECT_EQ(Image.Magic, 0x20B);
  EXPECT_EQ(Image.Subsystem, 11);
  const auto Entry = FindSymbolRva(Map, "_ModuleEntryPoint");
  ASSERT_TRUE(Entry.has_value());
  EXPECT_EQ(Image.EntryRva, *Entry);
  EXPECT_EQ(Image.ImageBase, 0u);
}

TEST_F(FirmwareImage, HasDir64RelocationsNoImportsAndNoWritableData) {
  ASSERT_GT(Image.Directories.size(), static_cast<std::size_t>(kDirBaseReloc));
  EXPECT_EQ(Image.Directories[kDirImport].Size, 0u);
  EXPECT_EQ(Image.Directories[kDirIat].Size, 0u);
  EXPECT_EQ(Image.Directories[kDirDelayImport].Size, 0u);
  // RecoveryModeNotifyList holds two addresses (GUID, callback), so there are relocations.
  const auto Dir64 =
      std::count(Image.RelocationTypes.begin(), Image.RelocationTypes.end(), kRelocDir64);
  EXPECT_GE(Dir64, 2);
  for (std::uint16_t Type : Image.RelocationTypes) {
    EXPECT_TRUE(Type == kRelocDir64 || Type == kRelocAbsolute) << Type;
  }
  EXPECT_EQ(WritableBytes(Image), 0u);
  for (const Section &S : Image.Sections) {
    EXPECT_EQ(S.Characteristics & kScnMemWrite, 0u) << S.Name;
    EXPECT_NE(S.Name, ".data");
    EXPECT_NE(S.Name, ".bss");
  }
  EXPECT_TRUE(std::any_of(Image.Sections.begin(), Image.Sections.end(),
                          [](const Section &S) { return S.Name == ".reloc"; }));
}

TEST_F(FirmwareImage, PassesEveryRunInPlaceRule) {
  const auto Entry = FindSymbolRva(Map, "_ModuleEntryPoint");
  EXPECT_EQ(CheckFirmwareImage(Image, Entry ? std::optional<std::uint32_t>(*Entry) : std::nullopt),
            std::vector<std::string>{});
}

TEST_F(FirmwareImage, RecoveryNotifyListSitsInReadOnlyData) {
  const auto List = FindSymbolRva(Map, "?RecoveryModeNotifyList@@3QBUEFI_PEI_NOTIFY_DESCRIPTOR@@B");
  ASSERT_TRUE(List.has_value());
  const auto Holder = std::find_if(Image.Sections.begin(), Image.Sections.end(), [&](auto &S) {
    return *List >= S.VirtualAddress && *List < S.VirtualAddress + S.VirtualSize;
  });
  ASSERT_NE(Holder, Image.Sections.end());
  EXPECT_EQ(Holder->Name, ".rdata");
  EXPECT_EQ(Holder->Characteristics & kScnMemWrite, 0u);
}

TEST(FirmwareObjects, HaveNoWritableDataOrStaticConstructors) {
  const auto Objects = FirmwareObjects();
  ASSERT_GE(Objects.size(), 10u);
  for (const auto &Object : Objects) {
    std::string Error;
    const auto Sections = ReadObjectSections(ReadOrFail(Object), &Error);
    ASSERT_TRUE(Sections.has_value()) << Object << ": " << Error;
    EXPECT_EQ(CheckObjectSections(Object.filename().string(), *Sections),
              std::vector<std::string>{});
  }
}

TEST(FirmwareObjects, CompilerIntrinsicsCannotReachThemselves) {
  CallGraph Graph;
  for (const auto &Object : FirmwareObjects()) {
    std::string Error;
    ASSERT_TRUE(
        AddObject(Graph, Object.string(), Object.filename().string(), QUORVEL_OBJDUMP, &Error))
        << Error;
  }
  ASSERT_NE(Graph.Find(SymbolOf(Graph, "MemCopy")), nullptr);
  ASSERT_NE(Graph.Find("memcpy"), nullptr);
  EXPECT_EQ(IntrinsicRecursionFaults(Graph), std::vector<std::string>{});
  EXPECT_EQ(Reachable(Graph, "memcpy").count(SymbolOf(Graph, "MemCopy")), 1u);
}

// Byte offsets of the PE fields the mutations below touch.
struct PeLayout {
  explicit PeLayout(const std::vector<std::uint8_t> &Bytes) {
    Pe = Bytes[0x3C] | Bytes[0x3D] << 8;
    Optional = Pe + 24;
    Sections = Optional + (Bytes[Pe + 20] | Bytes[Pe + 21] << 8);
  }
  std::size_t Directory(std::size_t Index) const { return Optional + 112 + 8 * Index; }
  std::size_t SectionHeader(std::size_t Index) const { return Sections + 40 * Index; }
  std::size_t Pe, Optional, Sections;
};

void Put32(std::vector<std::uint8_t> &Bytes, std::size_t Offset, std::uint32_t Value) {
  for (int I = 0; I < 4; I++) {
    Bytes[Offset + I] = static_cast<std::uint8_t>(Value >> (8 * I));
  }
}
void Put16(std::vector<std::uint8_t> &Bytes, std::size_t Offset, std::uint16_t Value) {
  Bytes[Offset] = static_cast<std::uint8_t>(Value);
  Bytes[Offset + 1] = static_cast<std::uint8_t>(Value >> 8);
}

struct Breach {
  const char *What;
  void (*Apply)(std::vector<std::uint8_t> &, const PeLayout &);
  const char *Reported;
};

const Breach kBreaches[] = {
    {"writable code section",
     [](auto &B, const PeLayout &L) { B[L.SectionHeader(0) + 39] |= 0x80; }, "is writable"},
    {"an import directory",
     [](auto &B, const PeLayout &L) { Put32(B, L.Directory(kDirImport) + 4, 20); }, "an import"},
    {"a TLS directory", [](auto &B, const PeLayout &L) { Put32(B, L.Directory(kDirTls) + 4, 40); },
     "a TLS"},
    {"subsystem EFI application", [](auto &B, const PeLayout &L) { Put16(B, L.Optional + 68, 10); },
     "subsystem is 10"},
    {"machine IA-32", [](auto &B, const PeLayout &L) { Put16(B, L.Pe + 4, 0x14C); },
     "machine is 0x14C"},
    {"no base relocations",
     [](auto &B, const PeLayout &L) { Put32(B, L.Directory(kDirBaseReloc) + 4, 0); },
     "no base relocations"},
    {"a section named .data",
     [](auto &B, const PeLayout &L) { std::memcpy(&B[L.SectionHeader(1)], ".data\0\0", 8); },
     "static data"},
    {"a section placed apart from its file bytes",
     [](auto &B, const PeLayout &L) {
       const std::size_t At = L.SectionHeader(1) + 12;
       Put32(B, At, (B[At] | B[At + 1] << 8 | B[At + 2] << 16) + 0x1000);
     },
     "not laid out in the file as in memory"},
    {"an entry point off _ModuleEntryPoint",
     [](auto &B, const PeLayout &L) { B[L.Optional + 16] ^= 1; }, "is not _ModuleEntryPoint"},
};

TEST_F(FirmwareImage, RulesCatchEachBreach) {
  const auto Entry = FindSymbolRva(Map, "_ModuleEntryPoint");
  ASSERT_TRUE(Entry.has_value());
  const PeLayout Layout(Bytes);
  for (const Breach &B : kBreaches) {
    SCOPED_TRACE(B.What);
    std::vector<std::uint8_t> Broken = Bytes;
    B.Apply(Broken, Layout);
    std::string Error;
    const auto Parsed = ReadPeImage(Broken, &Error);
    ASSERT_TRUE(Parsed.has_value()) << Error;
    const auto Faults = CheckFirmwareImage(*Parsed, static_cast<std::uint32_t>(*Entry));
    EXPECT_TRUE(AnyContains(Faults, B.Reported)) << ::testing::PrintToString(Faults);
  }
}

TEST_F(FirmwareImage, HighLowRelocationIsCaught) {
  std::vector<std::uint8_t> Broken = Bytes;
  const PeLayout Layout(Broken);
  const std::uint32_t RelocRva =
      Broken[Layout.Directory(kDirBaseReloc)] | Broken[Layout.Directory(kDirBaseReloc) + 1] << 8;
  // Sections sit at their RVAs in the file, so the RVA is the file offset; the first entry
  // follows the 8-byte block header. Type 3 is a 32-bit HIGHLOW fix-up.
  Broken[RelocRva + 9] = static_cast<std::uint8_t>((Broken[RelocRva + 9] & 0x0F) | 0x30);
  const auto Parsed = ReadPeImage(Broken, nullptr);
  ASSERT_TRUE(Parsed.has_value());
  EXPECT_TRUE(AnyContains(CheckFirmwareImage(*Parsed), "type 3, not DIR64"));
}

TEST(FirmwareImageReader, RejectsWhatIsNotAPe32PlusImage) {
  std::string Error;
  EXPECT_FALSE(ReadPeImage(std::vector<std::uint8_t>(16, 0), &Error).has_value());
  EXPECT_EQ(Error, "no MZ header");
  auto Bytes = ReadOrFail(kImageDir / "QuorvelPei.efi");
  const PeLayout Layout(Bytes);
  Put16(Bytes, Layout.Optional, 0x10B); // PE32
  EXPECT_FALSE(ReadPeImage(Bytes, &Error).has_value());
  // A truncated file: the section table is cut off.
  auto Short = ReadOrFail(kImageDir / "QuorvelPei.efi");
  Short.resize(Layout.Sections + 10);
  EXPECT_FALSE(ReadPeImage(Short, &Error).has_value());
  EXPECT_NE(Error.find("section table"), std::string::npos);
}

// The build's gate, run on a module with writable globals and a static constructor.
TEST(ImageGate, RejectsWritableDataAndStaticConstructors) {
  const auto Report = kInputs / "Forbidden.report.txt";
  const auto Failed = kInputs / "Forbidden.report.failed.txt";
  std::filesystem::remove(Report);
  const ProgramResult Result =
      RunProgram({QUORVEL_IMAGE_CHECK, "--image", (kInputs / "Forbidden.efi").string(), "--map",
                  (kInputs / "Forbidden.map").string(), "--objdump", QUORVEL_OBJDUMP, "--report",
                  Report.string(), (kInputs / "ForbiddenStatics.obj").string()},
                 true);
  EXPECT_EQ(Result.ExitCode, 1) << Result.Output;
  EXPECT_NE(Result.Output.find("FAIL: section .data is writable"), std::string::npos)
      << Result.Output;
  EXPECT_NE(Result.Output.find("static constructor or thread-local section .CRT$XCU"),
            std::string::npos)
      << Result.Output;
  EXPECT_FALSE(std::filesystem::exists(Report));
  EXPECT_TRUE(std::filesystem::exists(Failed));
}

TEST(ImageReport, GivesSizesStackAndWritableData) {
  const std::string Report = ReadText(kImageDir / "QuorvelPei.report.txt");
  for (const char *Part :
       {"bytes in the file", ".text", ".rdata", ".reloc", "Writable static data: 0 bytes",
        "LogDebugMessageArgs (the channel", "deepest path", "Method:", "Checks: passed"}) {
    EXPECT_NE(Report.find(Part), std::string::npos) << Part;
  }
}

// The channel library's part of the report, and its objects under the same gate as the image's.
TEST(ImageReport, GivesTheChannelLibrarysSizesAndPerMessageStack) {
  const std::string Report = ReadText(kImageDir / "QuorvelPei.report.txt");
  for (const char *Part :
       {"Channel library QuorvelChannel.lib", "writable data 0 bytes", "QuorvelLogDebugMessage:",
        "QuorvelLogDebugMessageSlots:", "Stack a caller must allow for one message"}) {
    EXPECT_NE(Report.find(Part), std::string::npos) << Part;
  }
}

TEST(ImageGate, RejectsALibraryObjectWithWritableData) {
  const auto Report = kInputs / "Library.report.txt";
  const ProgramResult Result =
      RunProgram({QUORVEL_IMAGE_CHECK, "--image", (kImageDir / "QuorvelPei.efi").string(), "--map",
                  (kImageDir / "QuorvelPei.map").string(), "--objdump", QUORVEL_OBJDUMP, "--report",
                  Report.string(), "--library", (kImageDir / "QuorvelChannel.lib").string(),
                  "--library-object", (kInputs / "ForbiddenStatics.obj").string()},
                 true);
  EXPECT_EQ(Result.ExitCode, 1) << Result.Output;
  EXPECT_NE(Result.Output.find("ForbiddenStatics.obj: writable section .data"), std::string::npos)
      << Result.Output;
  EXPECT_NE(Result.Output.find("FAIL: the channel library has no QuorvelLogDebugMessage"),
            std::string::npos)
      << Result.Output;
  EXPECT_FALSE(std::filesystem::exists(Report));
}

} // namespace
} // namespace quorvel::image
