// Whole SPI flash images as platform builds lay them out, written here byte by byte (not by the
// project's volume writer, which would only agree with itself): a flash descriptor, a
// management-engine region whose bytes hold a stray "_FVH", and a BIOS region with a variable
// store, a main volume holding an LZMA-compressed nested volume, and a PEI volume whose last file
// is the volume-top file. On each variant `fv list` must agree with UEFIExtract, `fv insert` must
// place QuorvelPei before the volume-top file, based where the descriptor maps it, touching
// nothing else, and `boot --emulate` must capture the FID record running it in place.
#include "tests/support/LzmaStream.h"
#include "tests/tools/ToolRunner.h"

#include "base/Guids.h"
#include "fv/FlashLayout.h"
#include "fv/FvWriter.h" // GuidToString, ParseGuid
#include "fv/QuorvelPeiFile.h"
#include "image/PeImage.h"
#include "image/TeImage.h"
#include "sim/SampleFirmware.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace quorvel::tool::test {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kFlashTop = fv::kFlashTop; // 1 GiB in the sanitizer build

// ---- The fixture writer ----

void Put(Bytes &B, std::size_t At, std::uint64_t Value, int Width) {
  for (int I = 0; I < Width; ++I) {
    B[At + static_cast<std::size_t>(I)] = static_cast<std::uint8_t>(Value >> (8 * I));
  }
}

// Each structure is made at its full size and filled in: g++ -O3 takes a vector grown from 4 or
// 16 bytes for a copy out of its bounds.
void Copy(Bytes &To, std::size_t At, std::span<const std::uint8_t> Data) {
  std::copy(Data.begin(), Data.end(), To.begin() + static_cast<std::ptrdiff_t>(At));
}

void PutGuid(Bytes &To, std::size_t At, const EFI_GUID &Guid) {
  std::memcpy(To.data() + At, &Guid, 16);
}

// A section: 4-byte header (size, type), then the data.
Bytes Sec(std::uint8_t Type, std::span<const std::uint8_t> Data) {
  Bytes S(4 + Data.size());
  Put(S, 0, S.size(), 3);
  S[3] = Type;
  Copy(S, 4, Data);
  return S;
}

// Sections one after another, each on a 4-byte boundary.
Bytes Stream(const std::vector<Bytes> &Sections) {
  std::size_t Size = 0;
  for (const Bytes &S : Sections) {
    Size = ((Size + 3) & ~std::size_t{3}) + S.size();
  }
  Bytes Out(Size, 0);
  std::size_t At = 0;
  for (const Bytes &S : Sections) {
    At = (At + 3) & ~std::size_t{3};
    Copy(Out, At, S);
    At += S.size();
  }
  return Out;
}

Bytes Ui(const std::u16string &Name) {
  Bytes Data;
  for (const char16_t C : Name + u'\0') {
    Data.push_back(static_cast<std::uint8_t>(C));
    Data.push_back(static_cast<std::uint8_t>(C >> 8));
  }
  return Sec(0x15, Data);
}

// A GUID-defined section: definition GUID, DataOffset, Attributes, Extra (a CRC), then the data.
Bytes Guided(const EFI_GUID &Definition, std::uint16_t Attributes, const Bytes &Extra,
             const Bytes &Data) {
  Bytes Body(20 + Extra.size() + Data.size());
  PutGuid(Body, 0, Definition);
  Put(Body, 16, 4 + 20 + Extra.size(), 2);
  Put(Body, 18, Attributes, 2);
  Copy(Body, 20, Extra);
  Copy(Body, 20 + Extra.size(), Data);
  return Sec(0x02, Body);
}

Bytes Lzma(const Bytes &Data) {
  return quorvel::test::LzmaAlone(Data, Data.size());
}

std::uint32_t Crc32(std::span<const std::uint8_t> Data) {
  std::uint32_t Crc = 0xFFFFFFFFu;
  for (const std::uint8_t Byte : Data) {
    Crc ^= Byte;
    for (int K = 0; K < 8; ++K) {
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1)));
    }
  }
  return ~Crc;
}

// An FFS file (erase polarity 1, DATA_VALID) of Type holding Data.
Bytes File(const EFI_GUID &Name, std::uint8_t Type, const Bytes &Data,
           std::uint8_t Attributes = 0) {
  Bytes F(24 + Data.size(), 0);
  PutGuid(F, 0, Name);
  F[18] = Type;
  F[19] = Attributes;
  Put(F, 20, 24 + Data.size(), 3);
  std::uint8_t Sum = 0;
  for (std::size_t I = 0; I < 24; ++I) {
    Sum = static_cast<std::uint8_t>(Sum + F[I]);
  }
  F[16] = static_cast<std::uint8_t>(-Sum);
  F[17] = 0xAA;
  F[23] = 0xF8;
  Copy(F, 24, Data);
  return F;
}

// A pad file, named with erased bytes as builders name theirs.
Bytes Pad(std::size_t Size) {
  const EFI_GUID Erased = {
      0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  return File(Erased, 0xF0, Bytes(Size - 24, 0xFF));
}

const EFI_GUID kFfs2 = fv::ParseGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
const EFI_GUID kNvStore = fv::ParseGuid("FFF12B8D-7696-4C8B-A985-2747075B4F50");
const EFI_GUID kVariableStore = fv::ParseGuid("DDCF3616-3275-4164-98B6-FE85707FFE7D");
const EFI_GUID kLzmaGuid = fv::ParseGuid("EE4E5898-3914-4259-9D6E-DC7BD79403CF");
const EFI_GUID kCrc32Guid = fv::ParseGuid("FC1BCDB0-7D31-49AA-936A-A4600D9DD083");
const EFI_GUID kVolumeTop = fv::ParseGuid("1BA0062E-C779-4582-8566-336AE8F78F09");
const EFI_GUID kPeiCore = fv::ParseGuid("52C05B14-0B98-496C-BC3B-04B50211D680");
const EFI_GUID kTePeim = fv::ParseGuid("A1B2C3D4-1111-4A2B-8C3D-4E5F60718293");
const EFI_GUID kPe32Peim = fv::ParseGuid("A1B2C3D4-2222-4A2B-8C3D-4E5F60718293");
const EFI_GUID kDxeDriver = fv::ParseGuid("A1B2C3D4-3333-4A2B-8C3D-4E5F60718293");
const EFI_GUID kNestedHolder = fv::ParseGuid("A1B2C3D4-4444-4A2B-8C3D-4E5F60718293");
const EFI_GUID kInnerDriver = fv::ParseGuid("A1B2C3D4-5555-4A2B-8C3D-4E5F60718293");
const EFI_GUID kInnerRaw = fv::ParseGuid("A1B2C3D4-6666-4A2B-8C3D-4E5F60718293");
const EFI_GUID kChecked = fv::ParseGuid("A1B2C3D4-7777-4A2B-8C3D-4E5F60718293");
const EFI_GUID kSubtype = fv::ParseGuid("8D2E3F4A-5B6C-4D7E-8F90-A1B2C3D4E5F6");

// A volume of Size bytes: a 72-byte header (one block-map entry of 4 KiB blocks), the files on
// 8-byte boundaries, erased free space. With Top, the volume-top file ends at the volume's last
// byte, a pad file before it (or, with ErasedBeforeTop, erased space).
Bytes Volume(const EFI_GUID &FileSystem, std::size_t Size, const std::vector<Bytes> &Files,
             const std::optional<Bytes> &Top = std::nullopt, bool ErasedBeforeTop = false) {
  Bytes V(Size, 0xFF);
  std::fill(V.begin(), V.begin() + 72, 0);
  std::memcpy(&V[16], &FileSystem, 16);
  Put(V, 32, Size, 8);
  Put(V, 40, 0x4856465F, 4);
  Put(V, 44, 0x0004FEFF, 4); // erase polarity, 16-byte alignment, the usual capabilities
  Put(V, 48, 72, 2);
  V[55] = 2;
  Put(V, 56, Size / 0x1000, 4);
  Put(V, 60, 0x1000, 4);
  std::uint16_t Sum = 0;
  for (std::size_t I = 0; I < 72; I += 2) {
    Sum = static_cast<std::uint16_t>(Sum + (V[I] | V[I + 1] << 8));
  }
  Put(V, 50, static_cast<std::uint16_t>(-Sum), 2);
  std::size_t At = 72;
  for (const Bytes &F : Files) {
    std::copy(F.begin(), F.end(), V.begin() + static_cast<std::ptrdiff_t>(At));
    At = (At + F.size() + 7) & ~std::size_t{7};
  }
  if (Top) {
    const std::size_t TopAt = Size - Top->size();
    if (!ErasedBeforeTop) {
      const Bytes Gap = Pad(TopAt - At);
      std::copy(Gap.begin(), Gap.end(), V.begin() + static_cast<std::ptrdiff_t>(At));
    }
    std::copy(Top->begin(), Top->end(), V.begin() + static_cast<std::ptrdiff_t>(TopAt));
  }
  return V;
}

// The non-volatile data volume: a variable-store header and no variables yet.
Bytes NvVolume(std::size_t Size) {
  Bytes V = Volume(kNvStore, Size, {});
  Bytes Store(28, 0);
  PutGuid(Store, 0, kVariableStore);
  Put(Store, 16, Size - 72, 4);
  Store[20] = 0x5A; // formatted
  Store[21] = 0xFE; // healthy
  std::copy(Store.begin(), Store.end(), V.begin() + 72);
  return V;
}

struct Variant {
  const char *Name;
  bool Descriptor;
  bool RegionAfterBios;
  bool ErasedBeforeTop;
  // Shapes of shipped images: the older descriptor layout (read clock 20 MHz) with erased words
  // after its five regions, an update file with a 2 KiB capsule header in front, a BIOS region
  // above 16 MiB whose lower volumes lie below the reset window.
  bool ErasedAfterFiveRegions = false;
  bool Capsule = false;
  bool Large = false;
};

constexpr std::size_t kImageSize = 0x200000;
constexpr std::size_t kBiosOffset = 0x80000;
constexpr std::size_t kAfterBios = 0x20000; // the platform-data region that may follow it
constexpr std::size_t kPeiSize = 0x20000;
constexpr std::size_t kLargeImageSize = 24u << 20;
constexpr std::size_t kCapsuleHeaderSize = 0x800;
const EFI_GUID kEfiCapsule = fv::ParseGuid("3B6686BD-0D76-4030-B70E-B5519E2FC5A0");

// An update file: EFI_CAPSULE_HEADER (GUID, HeaderSize, Flags, CapsuleImageSize) padded to
// kCapsuleHeaderSize, then the image.
Bytes InCapsule(const Bytes &Image) {
  Bytes File(kCapsuleHeaderSize + Image.size(), 0);
  PutGuid(File, 0, kEfiCapsule);
  Put(File, 16, kCapsuleHeaderSize, 4);
  Put(File, 20, 0x00050000, 4); // persist across reset, initiate reset
  Put(File, 24, File.size(), 4);
  Copy(File, kCapsuleHeaderSize, Image);
  return File;
}

struct Flash {
  Bytes Image;
  Bytes File;           // as written: the image, or the capsule holding it
  std::size_t Lead = 0; // the capsule header's bytes before the image
  std::size_t BiosOffset = 0, BiosEnd = 0;
  std::size_t PeiVolume = 0; // offset in the image
};

Bytes ReadBytes(const std::string &Path) {
  return image::ReadFileBytes(Path).value();
}

Flash MakeImage(const Variant &V) {
  const Bytes Pe = ReadBytes(QUORVEL_PROBE_EFI);
  Bytes Te = image::ConvertPeToTe(Pe, nullptr).value();
  const Bytes Depex = Sec(0x1B, Bytes{0x06, 0x08});

  // The PEI volume: PEI core, a TE and a PE32 PEIM, the module's FID and PCD record files, and
  // the volume-top file holding the reset vector.
  const auto Freeform = [&](const EFI_GUID &Name, std::span<const std::uint8_t> Data) {
    Bytes Body(16 + Data.size());
    PutGuid(Body, 0, kSubtype);
    Copy(Body, 16, Data);
    return File(Name, 0x02, Sec(0x18, Body));
  };
  Bytes Reset(0x40, 0x90);
  Reset[Reset.size() - 16] = 0xEB; // jmp $ at 0xFFFFFFF0
  Reset[Reset.size() - 15] = 0xFE;
  Flash F;
  F.BiosOffset = V.Descriptor ? kBiosOffset : 0;
  const std::size_t Whole = V.Large ? kLargeImageSize : kImageSize;
  const std::size_t Size = V.Descriptor ? Whole : Whole - kBiosOffset;
  F.BiosEnd = Size - (V.RegionAfterBios ? kAfterBios : 0);
  F.PeiVolume = F.BiosEnd - kPeiSize;
  const Bytes Core = File(kPeiCore, 0x04, Stream({Sec(0x19, Bytes(64, 0xCC)), Ui(u"PeiCore")}));
  // The TE PEIM's header follows the core, its depex and its section header; its base says it
  // runs there (an emulated boot enters it there: the probe answers the file handle, which picks
  // none of its paths, with Invalid Parameter).
  const std::size_t TeAt = F.PeiVolume + 72 + ((Core.size() + 7) & ~std::size_t{7}) + 24 + 8 + 4;
  Put(Te, 16, kFlashTop - F.BiosEnd + TeAt + 40 - (Te[6] | Te[7] << 8), 8);
  const std::vector<Bytes> PeiFiles = {
      Core, File(kTePeim, 0x06, Stream({Depex, Sec(0x12, Te), Ui(u"TePeim")})),
      File(kPe32Peim, 0x06, Stream({Depex, Sec(0x10, Pe), Ui(u"Pe32Peim")})),
      Freeform(FidFileGuid, sim::SampleFidRecord()),
      Freeform(PcdRecordFileGuid, sim::SamplePcdRecordData())};
  const Bytes PeiVolume =
      Volume(kFfs2, kPeiSize, PeiFiles, File(kVolumeTop, 0x01, Reset), V.ErasedBeforeTop);

  // The main volume: a DXE driver, a CRC32-checked file, and an LZMA-compressed nested volume.
  const Bytes Inner = Volume(kFfs2, 0x4000,
                             {File(kInnerDriver, 0x07, Stream({Sec(0x10, Pe), Ui(u"Inner")})),
                              File(kInnerRaw, 0x01, Bytes(300, 0x11))});
  const Bytes Compressed = Lzma(Sec(0x17, Inner));
  const Bytes Checked = Stream({Sec(0x19, Bytes(40, 0x22)), Ui(u"Checked")});
  Bytes Crc(4);
  Put(Crc, 0, Crc32(Checked), 4);
  const Bytes MainVolume =
      Volume(kFfs2, 0x10000,
             {File(kDxeDriver, 0x07, Stream({Sec(0x13, Bytes{0x06, 0x08}), Sec(0x10, Pe)})),
              File(kNestedHolder, 0x0B, Guided(kLzmaGuid, 0x01, {}, Compressed)),
              File(kChecked, 0x02, Guided(kCrc32Guid, 0x02, Crc, Checked))});

  F.Image.assign(Size, 0xFF);
  const auto Place = [&F](std::size_t At, const Bytes &Part) {
    std::copy(Part.begin(), Part.end(), F.Image.begin() + static_cast<std::ptrdiff_t>(At));
  };
  Place(F.BiosOffset, NvVolume(0x10000));
  Place(F.BiosOffset + 0x10000, MainVolume);
  Place(F.PeiVolume, PeiVolume);
  if (V.Descriptor) {
    std::fill(F.Image.begin(), F.Image.begin() + 0x1000, 0xFF);
    Put(F.Image, 0x10, 0x0FF0A55A, 4);
    Put(F.Image, 0x14, 0x00040003, 4); // FRBA 0x40, FCBA 0x30, one component
    Put(F.Image, 0x18, 0x10100208, 4); // FMBA 0x80, FPSBA 0x100, ISL 0x10
    Put(F.Image, 0x1C, 0x00000000, 4);
    Put(F.Image, 0x30, 0x00000004, 4); // component density
    Put(F.Image, 0xEFC, 0, 4);         // no flash-part table
    for (std::size_t Region = 0; Region < 16; ++Region) {
      Put(F.Image, 0x40 + 4 * Region,
          V.ErasedAfterFiveRegions && Region >= 5 ? 0xFFFFFFFF : 0x00007FFF, 4); // unused
    }
    const auto Region = [&F](std::size_t Number, std::size_t Begin, std::size_t End) {
      Put(F.Image, 0x40 + 4 * Number, (Begin >> 12) | ((End - 1) >> 12) << 16, 4);
    };
    Region(0, 0, 0x1000);
    Region(1, F.BiosOffset, F.BiosEnd);
    Region(2, 0x1000, kBiosOffset);
    if (V.RegionAfterBios) {
      Region(4, F.BiosEnd, Size);
    }
    // The management engine's bytes are its own: here, among others, a stray signature.
    for (std::size_t I = 0x1000; I < kBiosOffset; ++I) {
      F.Image[I] = static_cast<std::uint8_t>(I * 131 >> 3);
    }
    Put(F.Image, 0x2000 + 40, 0x4856465F, 4);
    Put(F.Image, 0x2000 + 32, 0x1000, 8);
    if (V.RegionAfterBios) {
      std::fill(F.Image.begin() + static_cast<std::ptrdiff_t>(F.BiosEnd), F.Image.end(), 0x3C);
    }
  }
  F.Lead = V.Capsule ? kCapsuleHeaderSize : 0;
  F.File = V.Capsule ? InCapsule(F.Image) : F.Image;
  return F;
}

const Variant kVariants[] = {
    {"Descriptor", true, false, false},
    {"RegionAfterBios", true, true, false},
    {"BareBios", false, false, false},
    {"ErasedBeforeTopFile", true, true, true},
    {"FiveRegionsErasedAfter", true, false, false, true},
    {"FiveRegionsPlatformDataAfterBios", true, true, false, true},
    {"CapsuleHeader", true, false, false, false, true},
    {"BiosAbove16MiB", true, false, false, false, false, true},
};

// ---- UEFIExtract's view ----

struct Listed {
  std::string Kind; // "volume" or "file"
  std::string Guid; // a volume's file system, a file's name
  bool operator==(const Listed &) const = default;
};

std::ostream &operator<<(std::ostream &Out, const Listed &L) {
  return Out << L.Kind << " " << L.Guid;
}

struct Extracted {
  std::vector<Listed> Items;
  std::vector<std::size_t> NonUefiData; // offsets of data it found in free space
  std::string Report;
  std::vector<std::string> Messages; // about volumes and files, not the descriptor's other regions
};

// UEFIExtract parses a management-engine region as the engine's own firmware and gives up on
// any other bytes there, so it reads a copy whose ME region is erased; the region is opaque to
// both readers all the same.
Extracted RunUefiExtract(const ScratchDirectory &Scratch, const std::string &Image, bool Descriptor,
                         std::size_t Lead = 0) {
  Bytes Copy = Scratch.Read(Image);
  if (Descriptor) {
    const auto Begin = Copy.begin() + static_cast<std::ptrdiff_t>(Lead);
    std::fill(Begin + 0x1000, Begin + kBiosOffset, 0xFF);
  }
  Scratch.Write("their-" + Image, Copy);
  const std::string Command = "cd '" + Scratch.Path().string() + "' && UEFIExtract their-" + Image +
                              " report > uefiextract.log 2>&1";
  EXPECT_EQ(std::system(Command.c_str()), 0);
  Extracted E;
  std::ifstream Report(Scratch.File("their-" + Image + ".report.txt"));
  std::ifstream Log(Scratch.File("uefiextract.log"));
  std::stringstream R;
  R << Report.rdbuf();
  E.Report = R.str();
  // UEFIExtract takes every flash to end at 4 GiB: with the sanitizer build's top, TE bases
  // are none it knows, which says nothing about the image.
  const bool OtherTop = kFlashTop != 0x100000000ull;
  for (std::string Line; std::getline(Log, Line);) {
    if (!Line.empty() && Line.rfind("parseMeRegion", 0) != 0 &&
        Line.rfind("parseIntelImage", 0) != 0 &&
        !(OtherTop && Line.rfind("checkTeImageBase", 0) == 0)) {
      E.Messages.push_back(Line);
    }
  }
  const std::regex Row(
      R"(^\s*(Volume|File)\s*\|[^|]*\|[^|]*\|[^|]*\|[^|]*\|\s*-+\s*([0-9A-F-]{36}))");
  const std::regex Data(R"(^\s*Padding\s*\|\s*Non-empty\s*\|\s*([0-9A-F]+))");
  std::istringstream Lines(E.Report);
  for (std::string Line; std::getline(Lines, Line);) {
    std::smatch Match;
    if (std::regex_search(Line, Match, Row)) {
      E.Items.push_back({Match[1] == "Volume" ? "volume" : "file", Match[2]});
    } else if (std::regex_search(Line, Match, Data)) {
      E.NonUefiData.push_back(std::stoul(Match[1], nullptr, 16));
    }
  }
  return E;
}

// ---- Ours ----

void Flatten(const json &Volume, std::vector<Listed> &Items);

void FlattenSections(const json &Sections, std::vector<Listed> &Items) {
  for (const json &S : Sections) {
    FlattenSections(S["sections"], Items);
    for (const json &V : S["volumes"]) {
      Flatten(V, Items);
    }
  }
}

void Flatten(const json &Volume, std::vector<Listed> &Items) {
  Items.push_back({"volume", Volume["file_system"]});
  for (const json &F : Volume["files"]) {
    if (F["type"] == "PAD") {
      continue; // UEFIExtract shows pad files as padding, under no name
    }
    Items.push_back({"file", F["guid"]});
    FlattenSections(F["sections"], Items);
  }
}

class RealFlash : public ::testing::TestWithParam<Variant> {
protected:
  void SetUp() override {
    if (std::system("command -v UEFIExtract > /dev/null") != 0) {
      GTEST_SKIP() << "UEFIExtract is not installed";
    }
    F = MakeImage(GetParam());
    Scratch.Write("flash.bin", F.File);
    // The README's worked example is one of these images: this writes them out to run it.
    if (const char *Dir = std::getenv("QUORVEL_WRITE_FLASH_IMAGES")) {
      std::ofstream(std::filesystem::path(Dir) / (std::string(GetParam().Name) + ".bin"),
                    std::ios::binary)
          .write(reinterpret_cast<const char *>(F.File.data()),
                 static_cast<std::streamsize>(F.File.size()));
    }
  }
  ToolRun Run(const std::vector<std::string> &Arguments) { return RunTool(Arguments, Scratch); }
  // The mapping the commands must report.
  std::string Mapping() const { return GetParam().Descriptor ? "descriptor" : "default"; }
  std::uint64_t FlashAddress(std::size_t Offset) const { return kFlashTop - F.BiosEnd + Offset; }

  Flash F;
  ScratchDirectory Scratch;
};

TEST_P(RealFlash, ListAgreesWithUefiExtract) {
  const ToolRun List = Run({"fv", "list", "flash.bin", "--json"});
  const json Listing = json::parse(List.Out);
  ASSERT_TRUE(Listing.contains("volumes")) << List.Out;
  EXPECT_EQ(Listing["flash"]["mapping"], Mapping());
  EXPECT_EQ(Listing["flash"]["bios_offset"], F.BiosOffset);
  EXPECT_EQ(Listing["flash"]["bios_length"], F.BiosEnd - F.BiosOffset);
  std::vector<Listed> Ours;
  for (const json &V : Listing["volumes"]) {
    Flatten(V, Ours);
  }
  const Extracted Theirs = RunUefiExtract(Scratch, "flash.bin", GetParam().Descriptor, F.Lead);
  const std::size_t TopAt = F.BiosEnd - 0x40 - 24;
  if (GetParam().ErasedBeforeTop) {
    // The file after erased space is data in free space to it, a file to us (reported too).
    ASSERT_EQ(Theirs.NonUefiData, std::vector<std::size_t>{TopAt}) << Theirs.Report;
    ASSERT_EQ(Ours.back(), (Listed{"file", fv::GuidToString(kVolumeTop)}));
    Ours.pop_back();
  }
  EXPECT_EQ(Ours, Theirs.Items) << Theirs.Report;

  // The volumes by kind, the stray signature in the ME region not among them.
  ASSERT_EQ(Listing["volumes"].size(), 3u);
  EXPECT_EQ(Listing["volumes"][0]["kind"], "nv_store");
  EXPECT_EQ(Listing["volumes"][0]["offset"], F.BiosOffset);
  EXPECT_EQ(Listing["volumes"][1]["kind"], "ffs");
  EXPECT_EQ(Listing["volumes"][2]["offset"], F.PeiVolume);
  const json &Files = Listing["volumes"][2]["files"];
  EXPECT_TRUE(Files.back()["volume_top"]);
  const json &Nested = Listing["volumes"][1]["files"][1]["sections"][0];
  EXPECT_EQ(Nested["definition"], fv::GuidToString(kLzmaGuid));
  EXPECT_EQ(Nested["opened"], "decompressed");
  EXPECT_TRUE(Nested["sections"][0]["volumes"][0]["in_compressed"]);
  EXPECT_EQ(Listing["volumes"][1]["files"][2]["sections"][0]["note"].get<std::string>().find(
                "checked") != std::string::npos,
            true);

  // Problems: none on either side, but data in free space, which both report (and, as it
  // follows, UEFIExtract finds no volume-top file).
  std::vector<std::string> Expected;
  if (GetParam().ErasedBeforeTop) {
    Expected = {"parseVolumeNonUefiData: non-UEFI data found in volume's free space",
                "parse: not a single Volume Top File is found, the image may be corrupted"};
  }
  EXPECT_EQ(Theirs.Messages, Expected);
  if (GetParam().ErasedBeforeTop) {
    ASSERT_EQ(Listing["problems"].size(), 1u) << Listing["problems"].dump();
    EXPECT_NE(Listing["problems"][0]["what"].get<std::string>().find("data in free space"),
              std::string::npos);
    EXPECT_EQ(Listing["problems"][0]["offset"], TopAt);
    EXPECT_EQ(List.ExitCode, 2);
  } else {
    EXPECT_TRUE(Listing["problems"].empty()) << Listing["problems"].dump();
    EXPECT_EQ(List.ExitCode, 0) << List.Err;
  }

  // The text says the same: the mapping, the kinds, the labels.
  const ToolRun Text = Run({"fv", "list", "flash.bin"});
  EXPECT_NE(Text.Out.find("flash mapping: " + Mapping()), std::string::npos) << Text.Out;
  EXPECT_NE(Text.Out.find("non-volatile data (variable store), not FFS"), std::string::npos);
  EXPECT_NE(Text.Out.find("volume-top file"), std::string::npos);
  EXPECT_NE(Text.Out.find("loaded by the DXE phase"), std::string::npos);
  EXPECT_NE(Text.Out.find("inside a compressed section"), std::string::npos);
}

TEST_P(RealFlash, InsertPlacesTheModuleBeforeTheVolumeTopFileAndBootsItInPlace) {
  const ToolRun Insert =
      Run({"fv", "insert", "flash.bin", QUORVEL_PEI_FFS, "--out", "edited.bin", "--json"});
  if (GetParam().ErasedBeforeTop) {
    // A volume with data in free space is not edited, and nothing is written.
    EXPECT_EQ(Insert.ExitCode, 2);
    EXPECT_NE(Insert.Err.find("data in free space"), std::string::npos) << Insert.Err;
    EXPECT_FALSE(std::filesystem::exists(Scratch.File("edited.bin")));
    return;
  }
  ASSERT_EQ(Insert.ExitCode, 0) << Insert.Err;
  // What would lose the reset vector or the input is refused, and nothing is written.
  const std::vector<std::vector<std::string>> Refused = {
      {"fv", "remove", "flash.bin", fv::GuidToString(kVolumeTop), "--out", "refused.bin"},
      {"fv", "insert", "flash.bin", QUORVEL_PEI_FFS, "--out", "flash.bin"}};
  for (const std::vector<std::string> &Command : Refused) {
    const ToolRun Refusal = Run(Command);
    EXPECT_EQ(Refusal.ExitCode, 2) << Command[1] << Refusal.Err;
    EXPECT_FALSE(std::filesystem::exists(Scratch.File("refused.bin")));
    EXPECT_EQ(Scratch.Read("flash.bin"), F.File);
  }
  const json Placed = json::parse(Insert.Out);
  EXPECT_EQ(Placed["flash"]["mapping"], Mapping());
  EXPECT_EQ(Placed["volume"]["index"], 2); // the PEI volume, the one with the PEI core
  const std::size_t At = Placed["file"]["offset"];
  const std::size_t End = At + Placed["file"]["size"].get<std::size_t>();
  const std::size_t TopAt = F.PeiVolume + kPeiSize - 0x40 - 24;
  EXPECT_LE(End, TopAt);
  EXPECT_EQ(Placed["image"]["data_address"], FlashAddress(Placed["image"]["data_offset"]));

  // Every byte outside the file and the pad files written is the input's (a capsule header's
  // included: the ranges count from the image inside it).
  const Bytes After = Scratch.Read("edited.bin");
  ASSERT_EQ(After.size(), F.File.size());
  std::vector<std::pair<std::size_t, std::size_t>> Written = {{At, End}};
  for (const json &P : Placed["pads"]) {
    Written.emplace_back(P["offset"],
                         P["offset"].get<std::size_t>() + P["size"].get<std::size_t>());
  }
  if (!Placed["volume"]["alignment_raised_to"].is_null()) {
    Written.emplace_back(F.PeiVolume, F.PeiVolume + 72);
  }
  for (std::size_t I = 0; I < After.size(); ++I) {
    if (After[I] != F.File[I]) {
      const std::size_t At = I - F.Lead;
      const bool Inside =
          I >= F.Lead && std::any_of(Written.begin(), Written.end(), [At](const auto &R) {
            return At >= R.first && At < R.second;
          });
      ASSERT_TRUE(Inside) << "file byte 0x" << std::hex << I;
    }
  }
  const ToolRun List = Run({"fv", "list", "edited.bin"});
  EXPECT_EQ(List.ExitCode, 0) << List.Err;
  EXPECT_NE(List.Out.find("runs in place"), std::string::npos);
  const Extracted Theirs = RunUefiExtract(Scratch, "edited.bin", GetParam().Descriptor, F.Lead);
  EXPECT_EQ(Theirs.Messages, std::vector<std::string>{});
  EXPECT_NE(Theirs.Report.find(fv::GuidToString(fv::kQuorvelPeiFileGuid) + " | QuorvelPei"),
            std::string::npos);

  // Booted from the flash: run in place where the descriptor maps it, and the FID record taken.
  const ToolRun Boot = Run({"boot", "--recovery", "--emulate", "--image", "edited.bin", "--json"});
  ASSERT_EQ(Boot.ExitCode, 0) << Boot.Err << Boot.Out;
  const json Report = json::parse(Boot.Out);
  EXPECT_EQ(Report["flash"][0]["mapping"], Mapping());
  const json &InPlace = Report["entry"]["in_place"];
  EXPECT_TRUE(InPlace["based_where_it_lies"]);
  EXPECT_EQ(InPlace["mapping"], Mapping());
  EXPECT_EQ(InPlace["flash_base"], FlashAddress(F.BiosOffset));
  EXPECT_EQ(InPlace["flash_size"], F.BiosEnd - F.BiosOffset);
  EXPECT_EQ(InPlace["data_address"], Placed["image"]["data_address"]);
  EXPECT_TRUE(Report["entry"]["fault"].is_null());
  std::string Fid;
  for (const std::uint8_t Byte : sim::SampleFidRecord()) {
    static const char *Digits = "0123456789ABCDEF";
    Fid += Digits[Byte >> 4];
    Fid += Digits[Byte & 15];
  }
  std::string Captured = Report["recovery_hob"]["fid_record"];
  std::transform(Captured.begin(), Captured.end(), Captured.begin(), ::toupper);
  Captured.erase(std::remove(Captured.begin(), Captured.end(), ' '), Captured.end());
  EXPECT_EQ(Captured, Fid);
  const json &Pcd = Report["pcd_location"];
  EXPECT_EQ(Pcd["flash_address"], FlashAddress(Pcd["image_offset"]));
  // The PEI volume holds the PEI core, so the Foundation numbers it 0 (the boot firmware volume
  // first, as a board does); fv list numbers it 2, counting the two volumes before it. The text
  // gives both, saying which is which.
  EXPECT_EQ(Pcd["volume"], 0);
  EXPECT_EQ(Pcd["image_volume"], 2);
  const ToolRun Text = Run({"boot", "--recovery", "--image", "edited.bin"});
  EXPECT_NE(Text.Out.find("edited.bin (3 volumes; the Foundation holds the 2 FFS ones)"),
            std::string::npos)
      << Text.Out;
  EXPECT_NE(Text.Out.find("in the Foundation's volume 0 at offset 0x"), std::string::npos)
      << Text.Out;
  EXPECT_NE(Text.Out.find(", which is volume 2 of edited.bin in fv list's numbering, at image "
                          "offset 0x"),
            std::string::npos)
      << Text.Out;
}

// What each shipped shape adds: the older descriptor's regions as they are, the capsule header
// listed and kept byte for byte (and, under a header of no known kind, no mapping guessed), the
// volumes below a large BIOS region's reset window listed without an address and given no
// PEI-phase file to run in place unless --flash-base says where they lie.
class ShippedFlash : public RealFlash {};

TEST_P(ShippedFlash, IsMappedAsTheBoardMapsIt) {
  const Variant &V = GetParam();
  const ToolRun List = Run({"fv", "list", "flash.bin", "--json"});
  ASSERT_EQ(List.ExitCode, 0) << List.Err;
  const json Listing = json::parse(List.Out);
  if (V.ErasedAfterFiveRegions) {
    std::vector<unsigned> Numbers;
    for (const json &Region : Listing["flash"]["regions"]) {
      Numbers.push_back(Region["number"]);
    }
    const std::vector<unsigned> Expected =
        V.RegionAfterBios ? std::vector<unsigned>{0, 1, 2, 4} : std::vector<unsigned>{0, 1, 2};
    EXPECT_EQ(Numbers, Expected);
  }
  if (V.Capsule) {
    const json &Capsule = Listing["capsule"];
    EXPECT_EQ(Capsule["guid"], fv::GuidToString(kEfiCapsule));
    EXPECT_EQ(Capsule["header_size"], kCapsuleHeaderSize);
    EXPECT_EQ(Capsule["flags"], 0x00050000);
    EXPECT_EQ(Capsule["image_size"], F.File.size());
    EXPECT_EQ(Capsule["image_offset"], kCapsuleHeaderSize);
    EXPECT_EQ(Listing["size"], F.Image.size());
    const ToolRun Text = Run({"fv", "list", "flash.bin"});
    EXPECT_NE(Text.Out.find("capsule: EFI capsule header {" + fv::GuidToString(kEfiCapsule)),
              std::string::npos)
        << Text.Out;
    const ToolRun Insert = Run({"fv", "insert", "flash.bin", QUORVEL_PEI_FFS, "--out", "e.bin"});
    ASSERT_EQ(Insert.ExitCode, 0) << Insert.Err;
    EXPECT_NE(Insert.Err.find("no longer matches"), std::string::npos) << Insert.Err;
    const Bytes Edited = Scratch.Read("e.bin");
    ASSERT_EQ(Edited.size(), F.File.size());
    EXPECT_TRUE(std::equal(F.File.begin(), F.File.begin() + kCapsuleHeaderSize, Edited.begin()));

    // A header whose CapsuleImageSize runs past the file: listed, and no edit trusts it.
    Bytes Long = F.File;
    Put(Long, 24, F.File.size() + 1, 4);
    Scratch.Write("long.bin", Long);
    const ToolRun Listed = Run({"fv", "list", "long.bin"});
    EXPECT_EQ(Listed.ExitCode, 2);
    EXPECT_NE(Listed.Err.find("CapsuleImageSize"), std::string::npos) << Listed.Err;
    const ToolRun Kept = Run({"fv", "insert", "long.bin", QUORVEL_PEI_FFS, "--out", "refused.bin"});
    EXPECT_EQ(Kept.ExitCode, 2);
    EXPECT_NE(Kept.Err.find("CapsuleImageSize"), std::string::npos) << Kept.Err;
    EXPECT_FALSE(std::filesystem::exists(Scratch.File("refused.bin")));

    // A header of no known kind: the descriptor behind it is counted, not guessed at.
    Bytes Unknown = F.File;
    Unknown[0] ^= 0x55;
    Scratch.Write("unknown.bin", Unknown);
    const ToolRun Said = Run({"fv", "list", "unknown.bin", "--json"});
    EXPECT_EQ(Said.ExitCode, 2);
    const json Unmapped = json::parse(Said.Out);
    EXPECT_EQ(Unmapped["flash"]["mapping"], "unknown");
    EXPECT_NE(Said.Err.find("0x800 bytes of no known header"), std::string::npos) << Said.Err;
    EXPECT_NE(Said.Err.find("--flash-base"), std::string::npos) << Said.Err;
    const std::vector<std::vector<std::string>> Refused = {
        {"fv", "insert", "unknown.bin", QUORVEL_PEI_FFS, "--out", "refused.bin"},
        {"boot", "--recovery", "--emulate", "--image", "unknown.bin"}};
    for (const std::vector<std::string> &Command : Refused) {
      const ToolRun Refusal = Run(Command);
      EXPECT_EQ(Refusal.ExitCode, 2) << Command[0] << Refusal.Err;
      EXPECT_NE(Refusal.Err.find("the flash mapping is not known"), std::string::npos)
          << Refusal.Err;
      EXPECT_FALSE(std::filesystem::exists(Scratch.File("refused.bin")));
    }
    const std::string Base = std::to_string(kFlashTop - F.BiosEnd - kCapsuleHeaderSize);
    EXPECT_EQ(Run({"fv", "insert", "unknown.bin", QUORVEL_PEI_FFS, "--out", "given.bin",
                   "--flash-base", Base})
                  .ExitCode,
              0);
  }
  if (V.Large) {
    const json &Volumes = Listing["volumes"];
    ASSERT_EQ(Volumes.size(), 3u);
    EXPECT_TRUE(Volumes[0]["flash_address"].is_null());
    EXPECT_TRUE(Volumes[1]["flash_address"].is_null());
    EXPECT_EQ(Volumes[2]["flash_address"], FlashAddress(F.PeiVolume));
    EXPECT_EQ(Listing["flash"]["reset_window_address"], kFlashTop - (16u << 20));
    const ToolRun Text = Run({"fv", "list", "flash.bin"});
    EXPECT_NE(Text.Out.find("no flash address at reset"), std::string::npos) << Text.Out;
    const ToolRun Refusal = Run(
        {"fv", "insert", "flash.bin", QUORVEL_PEI_FFS, "--volume", "1", "--out", "refused.bin"});
    EXPECT_EQ(Refusal.ExitCode, 2);
    EXPECT_NE(Refusal.Err.find("below the top 16 MiB"), std::string::npos) << Refusal.Err;
    EXPECT_FALSE(std::filesystem::exists(Scratch.File("refused.bin")));
    const std::uint64_t Base = 0x80000000;
    const ToolRun Given =
        Run({"fv", "insert", "flash.bin", QUORVEL_PEI_FFS, "--volume", "1", "--out", "given.bin",
             "--flash-base", std::to_string(Base), "--json"});
    ASSERT_EQ(Given.ExitCode, 0) << Given.Err;
    const json Placed = json::parse(Given.Out);
    EXPECT_EQ(Placed["image"]["data_address"],
              Base + Placed["image"]["data_offset"].get<std::uint64_t>());
  }
}

INSTANTIATE_TEST_SUITE_P(Images, RealFlash, ::testing::ValuesIn(kVariants),
                         [](const auto &Info) { return std::string(Info.param.Name); });
// The variants from FiveRegionsErasedAfter on are the shipped shapes.
INSTANTIATE_TEST_SUITE_P(Images, ShippedFlash,
                         ::testing::ValuesIn(std::begin(kVariants) + 4, std::end(kVariants)),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// ---- Data in the pad before the volume-top file, the FIT, and a verified boot block ----

// Boards keep data in the pad file before the volume-top file: here its last kTail bytes, none
// of them erased. With Fit they hold the firmware interface table, a microcode update, a startup
// ACM, a key manifest and a boot policy manifest (the FIT pointer in the volume-top file's
// data); with TwoVolumes a BIOS startup module entry covers the main volume too.
struct Guarded {
  const char *Name;
  bool Fit;
  bool TwoVolumes;
};

constexpr std::size_t kTail = 0x1000;
constexpr bool kSanitizerTop = kFlashTop != 0x100000000ull;
constexpr std::size_t kTopFileSize = 24 + 0x40;

struct GuardedFlash {
  Flash F;
  std::size_t PadAt = 0;  // the pad file before the volume-top file
  std::size_t TailAt = 0; // its data
  std::size_t FitAt = 0;
  std::vector<std::uint8_t> FitTypes; // in table order, the header first

  // The tail's non-erased bytes (a FIT entry's flash address holds 0xFF bytes).
  std::size_t TailData() const {
    return static_cast<std::size_t>(
        std::count_if(F.Image.begin() + static_cast<std::ptrdiff_t>(TailAt),
                      F.Image.begin() + static_cast<std::ptrdiff_t>(TailAt + kTail),
                      [](std::uint8_t Byte) { return Byte != 0xFF; }));
  }
};

GuardedFlash MakeGuardedImage(const Guarded &G) {
  GuardedFlash Out;
  Out.F = MakeImage({G.Name, true, false, false});
  Flash &F = Out.F;
  const std::size_t TopAt = F.PeiVolume + kPeiSize - kTopFileSize;
  // The pad file is the one before the volume-top file: find its header by its type.
  for (std::size_t At = F.PeiVolume + 72; At < TopAt; At += 8) {
    const std::size_t Size = F.Image[At + 20] | F.Image[At + 21] << 8 | F.Image[At + 22] << 16;
    if (F.Image[At + 18] == 0xF0 && Size == TopAt - At) {
      Out.PadAt = At;
    }
  }
  Out.TailAt = TopAt - kTail;
  for (std::size_t I = 0; I < kTail; ++I) {
    F.Image[Out.TailAt + I] = static_cast<std::uint8_t>(0x20 + I % 0x5F); // a vendor block
  }
  if (!G.Fit) {
    return Out;
  }
  const auto Address = [&F](std::size_t Offset) { return kFlashTop - F.BiosEnd + Offset; };
  // The parts, each on a 16-byte boundary of the tail.
  const std::size_t Microcode = Out.TailAt + 0x100, MicrocodeSize = 0x400;
  const std::size_t Acm = Microcode + MicrocodeSize, AcmSize = 0x400;
  const std::size_t Keym = Acm + AcmSize, KeymSize = 0x100;
  const std::size_t Acbp = Keym + KeymSize, AcbpSize = 0x200;
  Bytes &B = F.Image;
  // Microcode update: header version 1, DataSize, TotalSize, the dwords adding up to 0.
  std::fill(B.begin() + Microcode, B.begin() + Microcode + MicrocodeSize, 0x11);
  Put(B, Microcode, 1, 4);
  Put(B, Microcode + 4, 0x2A, 4);
  Put(B, Microcode + 8, 0x01012027, 4);
  Put(B, Microcode + 12, 0x000906A3, 4);
  Put(B, Microcode + 16, 0, 4);
  Put(B, Microcode + 20, 1, 4);
  Put(B, Microcode + 24, 0x80, 4);
  Put(B, Microcode + 28, MicrocodeSize - 48, 4);
  Put(B, Microcode + 32, MicrocodeSize, 4);
  std::fill(B.begin() + Microcode + 36, B.begin() + Microcode + 48, 0);
  std::uint32_t Sum = 0;
  for (std::size_t I = 0; I < MicrocodeSize; I += 4) {
    Sum += static_cast<std::uint32_t>(B[Microcode + I] | B[Microcode + I + 1] << 8 |
                                      B[Microcode + I + 2] << 16 | B[Microcode + I + 3] << 24);
  }
  Put(B, Microcode + 16, 0u - Sum, 4);
  // Startup ACM: module type 2, its size in dwords.
  Put(B, Acm, 2, 2);
  Put(B, Acm + 24, AcmSize / 4, 4);
  std::copy_n("__KEYM__", 8, B.begin() + Keym);
  std::copy_n("__ACBP__", 8, B.begin() + Acbp);
  std::copy_n("__IBBS__", 8, B.begin() + Acbp + 0x20);
  struct Entry {
    std::uint64_t Address;
    std::uint32_t Size;
    std::uint8_t Type;
  };
  std::vector<Entry> Entries = {{Address(Microcode), 0, 0x01},
                                {Address(Acm), 0, 0x02},
                                {Address(Keym), KeymSize, 0x0B},
                                {Address(Acbp), AcbpSize, 0x0C}};
  if (G.TwoVolumes) {
    const std::size_t Main = F.BiosOffset + 0x10000;
    Entries.insert(Entries.begin() + 2, {Address(Main), 0x10000 / 16, 0x07});
  }
  Out.FitAt = Out.TailAt;
  std::copy_n("_FIT_   ", 8, B.begin() + Out.FitAt);
  Put(B, Out.FitAt + 8, Entries.size() + 1, 3);
  B[Out.FitAt + 11] = 0;
  Put(B, Out.FitAt + 12, 0x0100, 2);
  B[Out.FitAt + 14] = 0x80; // C_V: the table's bytes add up to 0
  B[Out.FitAt + 15] = 0;
  Out.FitTypes = {0};
  for (std::size_t I = 0; I < Entries.size(); ++I) {
    const std::size_t E = Out.FitAt + 16 * (I + 1);
    Put(B, E, Entries[I].Address, 8);
    Put(B, E + 8, Entries[I].Size, 3);
    B[E + 11] = 0;
    Put(B, E + 12, 0x0100, 2);
    B[E + 14] = Entries[I].Type;
    B[E + 15] = 0;
    Out.FitTypes.push_back(Entries[I].Type);
  }
  std::uint8_t Check = 0;
  for (std::size_t I = 0; I < 16 * (Entries.size() + 1); ++I) {
    Check = static_cast<std::uint8_t>(Check + B[Out.FitAt + I]);
  }
  B[Out.FitAt + 15] = static_cast<std::uint8_t>(-Check);
  // The pointer at 4 GiB - 0x40: the first bytes of the volume-top file's data.
  Put(B, F.BiosEnd - 0x40, Address(Out.FitAt), 8);
  return Out;
}

const Guarded kGuarded[] = {
    {"PadDataTail", false, false},
    {"FitVerifiedBoot", true, false},
    {"TwoVolumeBootBlock", true, true},
};

// UEFIExtract's FIT table, printed among its messages: the rows, and the messages apart from
// them and from its notes on the structures the table points at (this fixture's ACM and
// manifests are placeholders, not signed structures).
struct FitRow {
  std::uint64_t Address = 0;
  unsigned Version = 0;
};
struct FitRows {
  std::vector<FitRow> Entries;
  std::vector<std::string> Messages;
};

FitRows TheirFit(const std::vector<std::string> &Messages) {
  FitRows Out;
  const std::regex Row(R"(^\s*(_FIT_|[0-9A-F]{16}h)\s*\|\s*[0-9A-F]+h\s*\|\s*([0-9A-F]{4})h\s*\|)");
  for (const std::string &Line : Messages) {
    std::smatch Match;
    if (std::regex_search(Line, Match, Row)) {
      const std::string Address = Match[1];
      Out.Entries.push_back({Address == "_FIT_" ? 0 : std::stoull(Address, nullptr, 16),
                             static_cast<unsigned>(std::stoul(Match[2], nullptr, 16))});
    } else if (Line.rfind("---", 0) != 0 && Line.find("Type / Info") == std::string::npos &&
               Line.rfind("findFitRecursive", 0) != 0 && Line.rfind("parseFitEntry", 0) != 0) {
      Out.Messages.push_back(Line);
    }
  }
  return Out;
}

std::string FidHex() {
  std::string Fid;
  for (const std::uint8_t Byte : sim::SampleFidRecord()) {
    static const char *Digits = "0123456789ABCDEF";
    Fid += Digits[Byte >> 4];
    Fid += Digits[Byte & 15];
  }
  return Fid;
}

class GuardedImage : public ::testing::TestWithParam<Guarded> {
protected:
  void SetUp() override {
    if (std::system("command -v UEFIExtract > /dev/null") != 0) {
      GTEST_SKIP() << "UEFIExtract is not installed";
    }
    G = MakeGuardedImage(GetParam());
    Scratch.Write("flash.bin", G.F.Image);
    // As RealFlash's images, for the README's examples.
    if (const char *Dir = std::getenv("QUORVEL_WRITE_FLASH_IMAGES")) {
      std::ofstream(std::filesystem::path(Dir) / (std::string(GetParam().Name) + ".bin"),
                    std::ios::binary)
          .write(reinterpret_cast<const char *>(G.F.Image.data()),
                 static_cast<std::streamsize>(G.F.Image.size()));
    }
  }
  ToolRun Run(const std::vector<std::string> &Arguments) { return RunTool(Arguments, Scratch); }
  std::uint64_t FlashAddress(std::size_t Offset) const { return kFlashTop - G.F.BiosEnd + Offset; }

  GuardedFlash G;
  ScratchDirectory Scratch;
};

TEST_P(GuardedImage, ListShowsThePadsDataTheFitAndTheBootBlockAsUefiExtractReadsThem) {
  const ToolRun List = Run({"fv", "list", "flash.bin", "--json"});
  ASSERT_EQ(List.ExitCode, 0) << List.Err;
  const json Listing = json::parse(List.Out);
  std::vector<Listed> Ours;
  for (const json &V : Listing["volumes"]) {
    Flatten(V, Ours);
  }
  const Extracted Theirs = RunUefiExtract(Scratch, "flash.bin", true);
  EXPECT_EQ(Ours, Theirs.Items) << Theirs.Report;
  // Both see the pad's data; UEFIExtract lists the FIT as a table after its messages.
  const FitRows Rows = TheirFit(Theirs.Messages);
  EXPECT_EQ(Rows.Messages,
            std::vector<std::string>{"parsePadFileBody: non-UEFI data found in padding file"});
  EXPECT_TRUE(Listing["problems"].empty()) << Listing["problems"].dump();

  const json &Files = Listing["volumes"][2]["files"];
  const json &Pad = Files[Files.size() - 2];
  EXPECT_EQ(Pad["offset"], G.PadAt);
  EXPECT_TRUE(Pad["pad_with_data"]);
  const std::size_t NonErased = G.TailData();
  EXPECT_EQ(Pad["non_erased_bytes"], NonErased);
  const ToolRun Text = Run({"fv", "list", "flash.bin"});
  EXPECT_NE(Text.Out.find("pad file with data (" + std::to_string(NonErased) + " non-erased bytes"),
            std::string::npos)
      << Text.Out;

  const json &Fit = Listing["fit"];
  if (!GetParam().Fit) {
    // The volume-top file's data at the pointer leads nowhere: a note, no table.
    EXPECT_TRUE(Fit["offset"].is_null()) << Fit.dump();
    EXPECT_FALSE(Fit["verified_boot"]);
    EXPECT_TRUE(Rows.Entries.empty());
    EXPECT_FALSE(Listing["volumes"][2]["verified_boot_block"]);
    return;
  }
  // The same entries, at the same addresses, of the same versions. (UEFIExtract takes every
  // flash to end at 4 GiB: with the sanitizer build's top the pointer leads it nowhere.)
  ASSERT_EQ(Rows.Entries.size(), kSanitizerTop ? 0 : Fit["entries"].size()) << Theirs.Report;
  for (std::size_t I = 1; I < Rows.Entries.size(); ++I) {
    EXPECT_EQ(Rows.Entries[I].Address, Fit["entries"][I]["address"].get<std::uint64_t>());
    EXPECT_EQ(Rows.Entries[I].Version, Fit["entries"][I]["version"].get<unsigned>());
  }
  ASSERT_FALSE(Fit.is_null());
  EXPECT_EQ(Fit["offset"], G.FitAt);
  EXPECT_EQ(Fit["address"], FlashAddress(G.FitAt));
  EXPECT_TRUE(Fit["notes"].empty()) << Fit["notes"].dump();
  ASSERT_EQ(Fit["entries"].size(), G.FitTypes.size());
  for (std::size_t I = 0; I < G.FitTypes.size(); ++I) {
    const json &E = Fit["entries"][I];
    SCOPED_TRACE(E.dump());
    EXPECT_EQ(E["type"], G.FitTypes[I]);
    EXPECT_EQ(E["version"], 0x0100);
    EXPECT_EQ(E["checksum"].is_null(), I != 0);
    if (I == 0) {
      continue;
    }
    const std::size_t Offset = E["offset"];
    EXPECT_EQ(E["address"], FlashAddress(Offset));
    if (G.FitTypes[I] == 0x07) {
      // The BIOS startup module: the whole main volume.
      EXPECT_EQ(E["in"]["volume"], 1);
      EXPECT_EQ(E["size"], 0x10000);
    } else {
      EXPECT_EQ(E["in"]["volume"], 2);
      EXPECT_EQ(E["in"]["file_offset"], G.PadAt);
      EXPECT_TRUE(E["in"]["pad_with_data"]);
    }
  }
  EXPECT_EQ(Fit["entries"][1]["type_name"], "microcode update");
  EXPECT_EQ(Fit["entries"][1]["size"], 0x400); // its TotalSize
  EXPECT_TRUE(Fit["verified_boot"]);
  const json Block = GetParam().TwoVolumes ? json{1, 2} : json{2};
  EXPECT_EQ(Fit["verified_boot_volumes"], Block);
  EXPECT_EQ(Listing["volumes"][1]["verified_boot_block"], GetParam().TwoVolumes);
  EXPECT_TRUE(Listing["volumes"][2]["verified_boot_block"]);
  EXPECT_NE(Text.Out.find("volume 2 (verified boot block) at 0x"), std::string::npos) << Text.Out;
  EXPECT_NE(Text.Out.find(" boot policy manifest at flash 0x"), std::string::npos) << Text.Out;
}

TEST_P(GuardedImage, InsertKeepsEveryByteItDoesNotOwnAndTheModuleRunsInPlace) {
  const bool Verified = GetParam().Fit;
  std::vector<std::string> Insert = {"fv",    "insert",     "flash.bin", QUORVEL_PEI_FFS,
                                     "--out", "edited.bin", "--json"};
  if (Verified) {
    // The boot block is refused, and nothing is written; the FIT's bytes even with --force.
    std::vector<std::vector<std::string>> Refused = {Insert,
                                                     {"fv", "remove", "flash.bin",
                                                      fv::GuidToString(kVolumeTop), "--force",
                                                      "--out", "edited.bin"}};
    if (GetParam().TwoVolumes) {
      Refused.push_back(
          {"fv", "insert", "flash.bin", QUORVEL_PEI_FFS, "--volume", "1", "--out", "edited.bin"});
    }
    const std::vector<std::string> Says = {"re-signed", "the FIT pointer", "re-signed"};
    for (std::size_t I = 0; I < Refused.size(); ++I) {
      SCOPED_TRACE(Refused[I][1]);
      const ToolRun Refusal = Run(Refused[I]);
      EXPECT_EQ(Refusal.ExitCode, 2) << Refusal.Out;
      EXPECT_NE(Refusal.Err.find(Says[I]), std::string::npos) << Refusal.Err;
      EXPECT_FALSE(std::filesystem::exists(Scratch.File("edited.bin")));
    }
    EXPECT_NE(Run(Refused[0]).Err.find("boot policy manifest (FIT entry"), std::string::npos);
    // A boot that inserts the module in memory goes ahead, saying the board would reject it.
    const ToolRun InMemory = Run(
        {"boot", "--recovery", "--emulate", "--insert-module", "--image", "flash.bin", "--json"});
    ASSERT_EQ(InMemory.ExitCode, 0) << InMemory.Err;
    EXPECT_EQ(json::parse(InMemory.Out)["inserted"]["warnings"].size(), 1u);
    // Its text says why the edit went ahead: no --force was given.
    const ToolRun InMemoryText =
        Run({"boot", "--recovery", "--emulate", "--insert-module", "--image", "flash.bin"});
    EXPECT_NE(InMemoryText.Out.find("warning (inserted in memory only, as --force would): "),
              std::string::npos)
        << InMemoryText.Out;
    EXPECT_EQ(InMemoryText.Out.find("warning (--force)"), std::string::npos);
    Insert.push_back("--force");
  }
  const ToolRun Placed = Run(Insert);
  ASSERT_EQ(Placed.ExitCode, 0) << Placed.Err;
  const json Report = json::parse(Placed.Out);
  EXPECT_EQ(Report["volume"]["index"], 2);
  EXPECT_EQ(Report["warnings"].size(), Verified ? 1u : 0u) << Report["warnings"].dump();
  const std::size_t At = Report["file"]["offset"];
  EXPECT_LT(At + Report["file"]["size"].get<std::size_t>(), G.TailAt);

  // Every byte that changed lies in a written range and was erased, or was the pad's header.
  const Bytes &Before = G.F.Image;
  const Bytes After = Scratch.Read("edited.bin");
  ASSERT_EQ(After.size(), Before.size());
  std::vector<std::pair<std::size_t, std::size_t>> Written;
  for (const json &R : Report["written"]) {
    Written.emplace_back(R["offset"],
                         R["offset"].get<std::size_t>() + R["size"].get<std::size_t>());
  }
  for (std::size_t I = 0; I < After.size(); ++I) {
    if (After[I] == Before[I]) {
      continue;
    }
    ASSERT_TRUE(std::any_of(Written.begin(), Written.end(),
                            [I](const auto &R) { return I >= R.first && I < R.second; }))
        << "byte 0x" << std::hex << I;
    ASSERT_TRUE(Before[I] == 0xFF || (I >= G.PadAt && I < G.PadAt + 24))
        << "non-erased byte 0x" << std::hex << I << " changed";
  }
  EXPECT_EQ(Report["image"]["data_address"], FlashAddress(Report["image"]["data_offset"]));

  // The edited image: the pad's data, now in a pad file of its own after the module, and the
  // FIT as they were; both readers content; the module run in place takes the FID record.
  const json Listing = json::parse(Run({"fv", "list", "edited.bin", "--json"}).Out);
  EXPECT_TRUE(Listing["problems"].empty()) << Listing["problems"].dump();
  const json &Files = Listing["volumes"][2]["files"];
  EXPECT_TRUE(Files[Files.size() - 2]["pad_with_data"]);
  EXPECT_EQ(Files[Files.size() - 2]["non_erased_bytes"], G.TailData());
  if (Verified) {
    EXPECT_EQ(Listing["fit"]["entries"].size(), G.FitTypes.size());
    EXPECT_TRUE(Listing["fit"]["notes"].empty());
  }
  const FitRows Rows = TheirFit(RunUefiExtract(Scratch, "edited.bin", true).Messages);
  EXPECT_EQ(Rows.Messages,
            std::vector<std::string>{"parsePadFileBody: non-UEFI data found in padding file"});
  EXPECT_EQ(Rows.Entries.size(), Verified && !kSanitizerTop ? G.FitTypes.size() : 0u);
  const ToolRun Boot = Run({"boot", "--recovery", "--emulate", "--image", "edited.bin", "--json"});
  ASSERT_EQ(Boot.ExitCode, 0) << Boot.Err << Boot.Out;
  const json Booted = json::parse(Boot.Out);
  EXPECT_TRUE(Booted["entry"]["in_place"]["based_where_it_lies"]);
  EXPECT_EQ(Booted["entry"]["in_place"]["data_address"], Report["image"]["data_address"]);
  std::string Captured = Booted["recovery_hob"]["fid_record"];
  std::transform(Captured.begin(), Captured.end(), Captured.begin(), ::toupper);
  Captured.erase(std::remove(Captured.begin(), Captured.end(), ' '), Captured.end());
  EXPECT_EQ(Captured, FidHex());
}

INSTANTIATE_TEST_SUITE_P(Shapes, GuardedImage, ::testing::ValuesIn(kGuarded),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A FIT pointer that leads nowhere, or a table that does not hold, is a note of the listing,
// nothing more: the image is sound and edited as any other.
TEST(FitPointer, LeadingNowhereIsANoteOnly) {
  struct Case {
    const char *Name;
    std::function<void(GuardedFlash &)> Mutate;
    const char *Note;
  };
  const auto Pointer = [](GuardedFlash &G, std::uint64_t Value) {
    Put(G.F.Image, G.F.BiosEnd - 0x40, Value, 8);
  };
  const Case Cases[] = {
      {"outside the image", [&](GuardedFlash &G) { Pointer(G, 0x1000); },
       "leads outside the image's mapped span"},
      {"to no header",
       [&](GuardedFlash &G) { Pointer(G, kFlashTop - G.F.BiosEnd + G.TailAt + 0x40); },
       "holds no \"_FIT_   \" header"},
      {"a table that runs past the flash's end",
       [&](GuardedFlash &G) {
         std::copy_n("_FIT_   ", 8, G.F.Image.begin() + static_cast<std::ptrdiff_t>(G.FitAt));
         Put(G.F.Image, G.FitAt + 8, 0xFFFFFF, 3);
         G.F.Image[G.FitAt + 14] = 0; // no checksum to fail
         // The manifests' entries unused: no verified boot, the edit goes ahead.
         G.F.Image[G.FitAt + 3 * 16 + 14] = 0x7F;
         G.F.Image[G.FitAt + 4 * 16 + 14] = 0x7F;
       },
       "the FIT declares 16777215 entries; "},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    GuardedFlash G = MakeGuardedImage({"Fit", true, false});
    C.Mutate(G);
    ScratchDirectory Scratch;
    Scratch.Write("flash.bin", G.F.Image);
    const ToolRun List = RunTool({"fv", "list", "flash.bin", "--json"}, Scratch);
    EXPECT_EQ(List.ExitCode, 0) << List.Err;
    const json Fit = json::parse(List.Out)["fit"];
    ASSERT_EQ(Fit["notes"].size(), 1u) << Fit.dump();
    EXPECT_NE(Fit["notes"][0].get<std::string>().find(C.Note), std::string::npos);
    EXPECT_EQ(Fit["offset"].is_null(),
              std::string(C.Name) != "a table that runs past the flash's end");
    const ToolRun Insert =
        RunTool({"fv", "insert", "flash.bin", QUORVEL_PEI_FFS, "--out", "edited.bin"}, Scratch);
    EXPECT_EQ(Insert.ExitCode, 0) << Insert.Err;
  }
}

} // namespace
} // namespace quorvel::tool::test
