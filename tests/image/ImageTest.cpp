// The firmware image as built keeps the rules for a PEIM that runs in place from flash, and the
// checks that enforce those rules catch each kind of breach.
#include "fv/FvReader.h"
#include "fv/QuorvelPeiFile.h"
#include "image/PeImage.h"
#include "image/StackUsage.h"
#include "tests/image/ImageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <tuple>

namespace quorvel::image {
namespace {

using test::kImageDir;
using test::kInputs;

// A read failure is recorded as a non-fatal failure and an empty vector comes back, because the
// fatal ASSERT macros only work in functions that return void. The caller therefore runs on, and
// code that indexes the result needs bytes to be there.
std::vector<std::uint8_t> ReadOrFail(const std::filesystem::path &Path) {
  auto Bytes = ReadFileBytes(Path.string());
  EXPECT_TRUE(Bytes.has_value()) << Path;
  return Bytes.value_or(std::vector<std::uint8_t>{});
}

std::string ReadText(const std::filesystem::path &Path) {
  const auto Bytes = ReadOrFail(Path);
  return std::string(Bytes.begin(), Bytes.end());
}

// False for an empty list, so a check that reports no fault at all fails the tests that expect
// one.
bool AnyContains(const std::vector<std::string> &Lines, const std::string &Part) {
  return std::any_of(Lines.begin(), Lines.end(),
                     [&](const std::string &Line) { return Line.find(Part) != std::string::npos; });
}

// Walks the object directory and its subdirectories. The order is whatever the file system gives,
// so callers must not depend on it. A missing directory throws instead of returning an empty list.
std::vector<std::filesystem::path> FirmwareObjects() {
  std::vector<std::filesystem::path> Objects;
  for (const auto &Entry : std::filesystem::recursive_directory_iterator(kImageDir / "obj")) {
    if (Entry.path().extension() == ".obj") {
      Objects.push_back(Entry.path());
    }
  }
  return Objects;
}

// Each test gets its own fixture object, so the image is read and parsed afresh for each one. The
// fatal assertion in SetUp keeps a test body from running on an image that did not parse.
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
  // With a link base of 0, the value stored at a relocated address is simply the RVA of its
  // target.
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
  // ABSOLUTE entries are padding that fills a relocation block up to a 32-bit boundary and fix up
  // nothing, so they are allowed beside DIR64.
  for (std::uint16_t Type : Image.RelocationTypes) {
    EXPECT_TRUE(Type == kRelocDir64 || Type == kRelocAbsolute) << Type;
  }
  EXPECT_EQ(WritableBytes(Image), 0u);
  // The flag and the name are tested separately: a section named .data but marked read-only would
  // pass the flag test, and a writable section under another name would pass the name tests.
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
  // Comparing with an empty list, not just asking whether it is empty, makes a failure print the
  // faults themselves.
  EXPECT_EQ(CheckFirmwareImage(Image, Entry ? std::optional<std::uint32_t>(*Entry) : std::nullopt),
            std::vector<std::string>{});
}

// The constants are merged into the code section: read-only there as well.
TEST_F(FirmwareImage, RecoveryNotifyListSitsInReadOnlyData) {
  // This is the decorated C++ name, which encodes the type and constness as well as the
  // identifier. Changing the declaration of the list changes this string, and the lookup then
  // stops at the assertion below.
  const char *const Name = "?RecoveryModeNotifyList@@3QBUEFI_PEI_NOTIFY_DESCRIPTOR@@B";
  const auto Symbol = std::find_if(Map.Symbols.begin(), Map.Symbols.end(),
                                   [&](const MapSymbol &S) { return S.Name == Name; });
  ASSERT_NE(Symbol, Map.Symbols.end());
  // Part is the section name the map gives for the symbol, which can differ from the image section
  // that finally holds it. That one is found by address next.
  EXPECT_EQ(Symbol->Part, ".rdata");
  // The range is half-open: a section at 0x1000 with size 0x200 holds 0x1000 to 0x11FF, and 0x1200
  // is already outside it.
  const auto Holder = std::find_if(Image.Sections.begin(), Image.Sections.end(), [&](auto &S) {
    return Symbol->Rva >= S.VirtualAddress && Symbol->Rva < S.VirtualAddress + S.VirtualSize;
  });
  ASSERT_NE(Holder, Image.Sections.end());
  EXPECT_EQ(Holder->Characteristics & kScnMemWrite, 0u);
}

// The objects the gate reads are the ones the linker linked: the link-time optimised object and
// the few kept out of it, never per-source bitcode the optimiser has since merged.
TEST(FirmwareObjects, AreTheObjectsTheLinkerLinked) {
  // Only file names are kept, without directories, to match the object names in the map. Objects
  // of the same name in different subdirectories become one entry.
  std::set<std::string> Checked;
  for (const auto &Object : FirmwareObjects()) {
    Checked.insert(Object.filename().string());
  }
  EXPECT_EQ(Checked.count("QuorvelPei.lto.obj"), 1u);
  const LinkMap Map = ReadLinkMap(ReadText(kImageDir / "QuorvelPei.map"));
  // An empty map would let the loop below pass without checking anything.
  ASSERT_FALSE(Map.Symbols.empty());
  // The check runs one way: each symbol's object must be among the files found. An object file
  // that gave the map no symbol is not reported here.
  for (const MapSymbol &S : Map.Symbols) {
    EXPECT_EQ(Checked.count(S.Object), 1u) << S.Name << " comes from " << S.Object;
  }
  // The entry point and the engine are in the optimised object.
  for (const char *Name : {"_ModuleEntryPoint", "FormatElements", "FormatDecidedMessage"}) {
    const auto Found = std::find_if(Map.Symbols.begin(), Map.Symbols.end(),
                                    [&](auto &S) { return ShortName(S.Name) == Name; });
    ASSERT_NE(Found, Map.Symbols.end()) << Name;
    EXPECT_EQ(Found->Object, "QuorvelPei.lto.obj") << Name;
  }
}

// The stack report is exact for the linked code: every function the linker placed in the image
// has a frame size and a disassembly in the objects it was linked from.
TEST_F(FirmwareImage, EveryLinkedFunctionHasAKnownFrame) {
  CallGraph Graph;
  std::set<std::string> Linked;
  // Collects the objects that gave the image at least one symbol. Only these enter the call graph,
  // so a function found in it cannot come from an object the map does not mention.
  for (const MapSymbol &S : Map.Symbols) {
    Linked.insert(S.Object);
  }
  for (const auto &Object : FirmwareObjects()) {
    if (Linked.count(Object.filename().string()) != 0) {
      std::string Error;
      ASSERT_TRUE(
          AddObject(Graph, Object.string(), Object.filename().string(), QUORVEL_OBJDUMP, &Error))
          << Error;
    }
  }
  std::size_t Functions = 0;
  for (const MapSymbol &S : Map.Symbols) {
    // Being in an executable section is not enough to be a function, since read-only constants are
    // merged into the code section. The .text test below leaves those out: a constant there lies
    // in executable memory but has .rdata as its Part.
    const bool InCode = std::any_of(Image.Sections.begin(), Image.Sections.end(), [&](auto &Sec) {
      return (Sec.Characteristics & kScnMemExecute) != 0 && S.Rva >= Sec.VirtualAddress &&
             S.Rva < Sec.VirtualAddress + Sec.VirtualSize;
    });
    if (!InCode || S.Part != ".text") {
      continue;
    }
    Functions++;
    const FunctionNode *Node = Graph.Find(S.Name, S.Object);
    ASSERT_NE(Node, nullptr) << S.Name;
    // Functions in different objects can share a name, so the node must also belong to the object
    // the map names. Otherwise another function's frame size could be taken for this one's.
    EXPECT_EQ(Node->Object, S.Object) << S.Name;
    EXPECT_TRUE(Node->Frame.has_value() && Node->Disassembled) << S.Name;
  }
  // A floor on the count, so that a filter that matches nothing cannot make the test pass.
  EXPECT_GE(Functions, 5u);
}

TEST(FirmwareObjects, HaveNoWritableDataOrStaticConstructors) {
  const auto Objects = FirmwareObjects();
  // Guards against an empty or half-filled object directory, over which the loop would find
  // nothing wrong.
  ASSERT_GE(Objects.size(), 3u);
  for (const auto &Object : Objects) {
    std::string Error;
    const auto Sections = ReadObjectSections(ReadOrFail(Object), &Error);
    ASSERT_TRUE(Sections.has_value()) << Object << ": " << Error;
    EXPECT_EQ(CheckObjectSections(Object.filename().string(), *Sections),
              std::vector<std::string>{});
  }
}

// A compiler may turn a byte-copying loop into a call to memcpy. Inside memcpy itself, or in a
// helper it calls, that would recurse until the stack runs out. The graph here takes in all the
// object files, not only those the map names.
TEST(FirmwareObjects, CompilerIntrinsicsCannotReachThemselves) {
  CallGraph Graph;
  for (const auto &Object : FirmwareObjects()) {
    std::string Error;
    ASSERT_TRUE(
        AddObject(Graph, Object.string(), Object.filename().string(), QUORVEL_OBJDUMP, &Error))
        << Error;
  }
  // Both functions must be in the graph first, because a search for recursion through absent
  // functions finds none.
  ASSERT_NE(Graph.Find(SymbolOf(Graph, "MemCopy")), nullptr);
  ASSERT_NE(Graph.Find("memcpy"), nullptr);
  EXPECT_EQ(IntrinsicRecursionFaults(Graph), std::vector<std::string>{});
  // Shows that the graph really holds the path from memcpy to MemCopy. If call edges were lost,
  // the recursion check above would pass for the wrong reason.
  EXPECT_EQ(Reachable(Graph, "memcpy").count(SymbolOf(Graph, "MemCopy")), 1u);
}

// Byte offsets of the PE fields the mutations below touch.
struct PeLayout {
  // The header offset is read from 0x3C, low 16 bits only. The optional header follows the 4-byte
  // signature and 20-byte file header, and its size, stored at Pe + 20, leads to the section
  // table. With Pe at 0x80 and a size of 0xF0, Optional is 0x98 and Sections is 0x188. Nothing is
  // bounds-checked, so Bytes must hold a whole, well-formed image.
  explicit PeLayout(const std::vector<std::uint8_t> &Bytes) {
    Pe = Bytes[0x3C] | Bytes[0x3D] << 8;
    Optional = Pe + 24;
    Sections = Optional + (Bytes[Pe + 20] | Bytes[Pe + 21] << 8);
  }
  // The data directories start 112 bytes into a PE32+ optional header. Each is an RVA followed by
  // a size, 4 bytes each, so adding 4 to this offset reaches the size.
  std::size_t Directory(std::size_t Index) const { return Optional + 112 + 8 * Index; }
  std::size_t SectionHeader(std::size_t Index) const { return Sections + 40 * Index; }
  std::size_t Pe, Optional, Sections;
};

// Writes little-endian, as PE fields are stored: 0x12345678 becomes 78 56 34 12. The caller must
// make sure that four bytes exist at Offset.
void Put32(std::vector<std::uint8_t> &Bytes, std::size_t Offset, std::uint32_t Value) {
  for (int I = 0; I < 4; I++) {
    Bytes[Offset + I] = static_cast<std::uint8_t>(Value >> (8 * I));
  }
}
void Put16(std::vector<std::uint8_t> &Bytes, std::size_t Offset, std::uint16_t Value) {
  Bytes[Offset] = static_cast<std::uint8_t>(Value);
  Bytes[Offset + 1] = static_cast<std::uint8_t>(Value >> 8);
}

// One way to damage a good image. Apply is a plain function pointer, so the lambdas in the table
// cannot capture anything and work only from the bytes and the layout passed in.
struct Breach {
  const char *What;
  void (*Apply)(std::vector<std::uint8_t> &, const PeLayout &);
  // Part of the expected fault's text, not the whole message.
  const char *Reported;
};

// Each change must leave an image that still parses, so that the rule check and not the reader
// catches it. Byte 39 of a section header is the top byte of its characteristics, where 0x80 is
// the writable flag. In the optional header, offset 16 is the entry point and 68 the subsystem; Pe
// + 4 is the machine. The entries that use SectionHeader(1) need at least two sections.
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
     "for machine 0x14C (IA-32)"},
    {"no base relocations",
     [](auto &B, const PeLayout &L) { Put32(B, L.Directory(kDirBaseReloc) + 4, 0); },
     "no base relocations"},
    {"a section named .data",
     [](auto &B, const PeLayout &L) { std::memcpy(&B[L.SectionHeader(1)], ".data\0\0", 8); },
     "static data"},
    {"a section placed apart from its file bytes",
     [](auto &B, const PeLayout &L) {
       // Offset 12 of a section header is the section's virtual address. Raising it by 0x1000
       // while the file pointer stays put breaks the match between file and memory: a section at
       // 0x1000 in both is then claimed to be at 0x2000. The sum reads three bytes, enough for
       // addresses below 16 MB.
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
    // A fresh copy for each breach, so the damage does not add up. The layout, taken from the
    // intact image, stays right for every copy.
    std::vector<std::uint8_t> Broken = Bytes;
    B.Apply(Broken, Layout);
    std::string Error;
    const auto Parsed = ReadPeImage(Broken, &Error);
    ASSERT_TRUE(Parsed.has_value()) << Error;
    const auto Faults = CheckFirmwareImage(*Parsed, static_cast<std::uint32_t>(*Entry));
    // Other faults may be reported as well, since one change can break more than one rule.
    EXPECT_TRUE(AnyContains(Faults, B.Reported)) << ::testing::PrintToString(Faults);
  }
}

TEST_F(FirmwareImage, HighLowRelocationIsCaught) {
  std::vector<std::uint8_t> Broken = Bytes;
  const PeLayout Layout(Broken);
  // Only the low two bytes of the RVA are read, so the relocations must start below 0x10000. An
  // entry is 16 bits, little-endian, with the type in the top four: 0xA010 is stored as 10 A0, and
  // the change to its second byte makes it 0x3010, which is type 3 at the same page offset.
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
  // The magic is the first field of the optional header, so this changes the declared format and
  // leaves all the other bytes as they were.
  Put16(Bytes, Layout.Optional, 0x10B); // PE32
  EXPECT_FALSE(ReadPeImage(Bytes, &Error).has_value());
  // A truncated file: the section table is cut off.
  auto Short = ReadOrFail(kImageDir / "QuorvelPei.efi");
  // Keeps the headers whole but only 10 of the first section header's 40 bytes, so the reader gets
  // as far as the section table before it runs out. The layout taken from Bytes fits because both
  // were read from the same file.
  Short.resize(Layout.Sections + 10);
  EXPECT_FALSE(ReadPeImage(Short, &Error).has_value());
  EXPECT_NE(Error.find("section table"), std::string::npos);
}

// The build's gate, run on a module with writable globals and a static constructor, compiled per
// source and through the link-time step.
TEST(ImageGate, RejectsWritableDataAndStaticConstructors) {
  // The two names follow different patterns: Forbidden goes with ForbiddenStatics.obj, and
  // ForbiddenLto with ForbiddenLto.lto.obj.
  for (const char *Name : {"Forbidden", "ForbiddenLto"}) {
    SCOPED_TRACE(Name);
    const std::string Stem = Name;
    const auto Object =
        kInputs / (Stem == "Forbidden" ? "ForbiddenStatics.obj" : Stem + ".lto.obj");
    const auto Report = kInputs / (Stem + ".report.txt");
    const auto Failed = kInputs / (Stem + ".report.failed.txt");
    // Clears any report left by an earlier run, so that its absence at the end says something
    // about this run.
    std::filesystem::remove(Report);
    const ProgramResult Result =
        RunProgram({QUORVEL_IMAGE_CHECK, "--image", (kInputs / (Stem + ".efi")).string(), "--map",
                    (kInputs / (Stem + ".map")).string(), "--objdump", QUORVEL_OBJDUMP, "--report",
                    Report.string(), Object.string()},
                   true);
    EXPECT_EQ(Result.ExitCode, 1) << Result.Output;
    // Seed, an initialised global that is not const, is what needs a .data section.
    EXPECT_NE(Result.Output.find("FAIL: section .data is writable"), std::string::npos)
        << Result.Output;
    // The linker gathers pointers to C++ start-up constructors in .CRT$XCU. The constructor of
    // Started puts one there. Both faults are expected from one run, so the gate must not stop at
    // the first.
    EXPECT_NE(Result.Output.find("static constructor or thread-local section .CRT$XCU"),
              std::string::npos)
        << Result.Output;
    EXPECT_FALSE(std::filesystem::exists(Report));
    EXPECT_TRUE(std::filesystem::exists(Failed));
  }
}

// The gate on the packaged file: a TE section that is not this image, or a volume whose file is
// not the .ffs, fails the build and leaves neither packaged file behind.
TEST(ImageGate, RejectsAPackageThatDoesNotCarryTheImage) {
  namespace fs = std::filesystem;
  // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable string, which
  // then holds the name of the new directory.
  std::string Template = (fs::temp_directory_path() / "quorvel-gate-XXXXXX").string();
  ASSERT_NE(mkdtemp(Template.data()), nullptr);
  const fs::path Dir = Template;
  std::vector<std::string> Objects;
  for (const auto &Object : FirmwareObjects()) {
    Objects.push_back(Object.string());
  }
  struct Case {
    const char *What;
    bool ChangeVolume; // one byte of the TE image in the volume's copy of the file
    bool ChangeFfs;    // the same byte in QuorvelPei.ffs
    // Null marks the case that must pass.
    const char *Reported;
  };
  // The unchanged case is the control: it shows that the copies pass, so a later failure comes
  // from the changed byte. Changing both copies alike keeps the volume and the .ffs in agreement,
  // leaving the difference from the .efi to be found. Changing only the .ffs makes the two
  // disagree.
  const Case Cases[] = {
      {"as built", false, false, nullptr},
      {"TE section that is not the image", true, true,
       "the TE section is not QuorvelPei.efi converted to the TE form"},
      {"volume file that is not the .ffs", false, true,
       "the QuorvelPei file in QuorvelPeiSample.fv is not QuorvelPei.ffs"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // Read again for each case, so that no case inherits the byte changed by the one before.
    auto Volume = ReadOrFail(kImageDir / "QuorvelPeiSample.fv");
    auto Ffs = ReadOrFail(kImageDir / "QuorvelPei.ffs");
    const auto Scan = fv::ScanImage(Volume);
    ASSERT_EQ(Scan.Volumes.size(), 1u);
    const fv::FileInfo *File = fv::FindFile(Scan.Volumes[0], fv::kQuorvelPeiFileGuid);
    ASSERT_NE(File, nullptr);
    const fv::SectionInfo *Te = fv::FindSection(*File, fv::kSectionTe);
    ASSERT_NE(Te, nullptr);
    // A byte of code, with the file's data checksum mended so the file stays sound.
    const std::size_t At = Te->DataOffset + 0x100;
    // At counts from the start of the volume, while the .ffs holds the file alone, so the file's
    // own offset is taken off. With the file at 0x100 in the volume, byte 0x300 there is byte
    // 0x200 in the .ffs.
    for (auto [Bytes, Offset, Change] : {std::tuple{&Volume, At, C.ChangeVolume},
                                         std::tuple{&Ffs, At - File->Offset, C.ChangeFfs}}) {
      const std::size_t FileStart = Bytes == &Volume ? File->Offset : 0;
      if (Change) {
        (*Bytes)[Offset] ^= 0x01; // the byte's value moves by one either way
        // The data checksum is an 8-bit sum, so it must move against the byte. If the flip turns
        // 0x48 into 0x49, the checksum drops by one, and if it turns 0x49 into 0x48, it rises by
        // one. The cast wraps 0x00 to 0xFF, which keeps the sum right modulo 256.
        const int Delta = ((*Bytes)[Offset] & 0x01) ? 1 : -1;
        (*Bytes)[FileStart + fv::kFileChecksumOffset] =
            static_cast<std::uint8_t>((*Bytes)[FileStart + fv::kFileChecksumOffset] - Delta);
      }
    }
    const fs::path VolumeCopy = Dir / "QuorvelPeiSample.fv";
    const fs::path FfsCopy = Dir / "QuorvelPei.ffs";
    const fs::path Report = Dir / "QuorvelPei.report.txt";
    // The stream is a temporary that closes at the end of its statement, so both files are
    // complete before the gate starts. They are written for each case because a failing gate
    // deletes them.
    for (auto [Path, Bytes] : {std::pair{VolumeCopy, &Volume}, std::pair{FfsCopy, &Ffs}}) {
      std::ofstream(Path, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char *>(Bytes->data()),
                 static_cast<std::streamsize>(Bytes->size()));
    }
    // The image, map and objects are the build's own, but the .ffs and volume are the copies in
    // the temporary directory, since the gate removes those two when it fails.
    std::vector<std::string> Command = {QUORVEL_IMAGE_CHECK,
                                        "--image",
                                        (kImageDir / "QuorvelPei.efi").string(),
                                        "--map",
                                        (kImageDir / "QuorvelPei.map").string(),
                                        "--objdump",
                                        QUORVEL_OBJDUMP,
                                        "--object-dir",
                                        (kImageDir / "obj").string(),
                                        "--ffs",
                                        FfsCopy.string(),
                                        "--volume",
                                        VolumeCopy.string(),
                                        "--report",
                                        Report.string()};
    Command.insert(Command.end(), Objects.begin(), Objects.end());
    const ProgramResult Result = RunProgram(Command, true);
    if (C.Reported == nullptr) {
      EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
      EXPECT_TRUE(fs::exists(Report) && fs::exists(FfsCopy) && fs::exists(VolumeCopy));
    } else {
      EXPECT_EQ(Result.ExitCode, 1) << Result.Output;
      EXPECT_NE(Result.Output.find("FAIL: " + std::string(C.Reported)), std::string::npos)
          << Result.Output;
      EXPECT_NE(Result.Output.find("FAILED  the FFS's executable section"), std::string::npos);
      // None of the three may exist, so a single file left behind is enough to fail.
      EXPECT_FALSE(fs::exists(Report) || fs::exists(FfsCopy) || fs::exists(VolumeCopy));
    }
    // Removes the report of the passing case, which would otherwise look like one written by the
    // failing case after it.
    fs::remove(Report);
  }
  std::error_code Ignored;
  // The error_code overload does not throw for file system errors, so trouble with the clean-up
  // cannot fail the test.
  fs::remove_all(Dir, Ignored);
}

TEST(ImageReport, GivesSizesStackAndWritableData) {
  const std::string Report = ReadText(kImageDir / "QuorvelPei.report.txt");
  // Reads the report the firmware build left and looks for each piece on its own, so the order is
  // not checked. Pieces that span a line break do fix what follows: the Gates heading must be
  // directly followed by the passed line for the loose image.
  for (const char *Part :
       {"bytes in the file", ".text", ".rdata", ".reloc", "Writable static data: 0 bytes",
        "Package QuorvelPei.ffs", "TE section", "(TE header)", "placement: image base",
        "MessageArgs (the channel", "deepest path",
        "Method:", "Gates (a failure fails the build):\n  passed  the loose image",
        "Targets (met or missed; never fail the build):\n",
        "the FFS's executable section (TE, section header included): ",
        "the channel's worst-case stack (Log", "deepest path of the module: ", "Checks: passed"}) {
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
  // The image and map are the build's own, so the faults looked for below concern the library. Its
  // objects are passed apart from the .lib, and the only one given is ForbiddenStatics.obj. That
  // is why QuorvelLogDebugMessage is reported missing although the real library file is named.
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
