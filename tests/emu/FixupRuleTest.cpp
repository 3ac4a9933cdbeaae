// One rule for where a DIR64 fix-up may write, kept alike by every reader of an image: the
// rebase for execute in place, the build's gate, the emulator's loader and `fv list`. A fix-up
// must lie wholly inside one section's data; one in the headers, across two sections or past
// the image (a page near 4 GiB included, whose RVA must not wrap) makes the image malformed, and
// the rebase then leaves its bytes as they were.
#include "tests/emu/EmuTestSupport.h"
#include "tests/tools/ToolRunner.h"

#include "emu/ImageLoader.h"
#include "fv/FvWriter.h"
#include "image/Rebase.h"
#include "image/TeImage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace quorvel::emutest {
namespace {

using Bytes = std::vector<std::uint8_t>;

void Put(Bytes &B, std::size_t At, std::uint64_t Value, int Width) {
  for (int I = 0; I < Width; ++I) {
    B[At + I] = static_cast<std::uint8_t>(Value >> (8 * I));
  }
}

struct Form {
  bool Te;
  Bytes Image;
  std::int64_t Shift; // file offset of RVA 0
  image::PeImage Pe;
};

Form MakeForm(bool Te) {
  const Bytes Pe = ReadBuilt(QUORVEL_PEI_EFI);
  if (!Te) {
    return {false, Pe, 0, image::ReadPeImage(Pe, nullptr).value()};
  }
  const Bytes TeBytes = image::ConvertPeToTe(Pe, nullptr).value();
  const image::TeImage Read = image::ReadTeImage(TeBytes, nullptr).value();
  return {true, TeBytes, std::int64_t{image::kTeHeaderSize} - Read.StrippedSize, Read.Pe};
}

// The image with its first relocation block holding one DIR64 entry, at Page + Offset; the
// block's other entries become padding.
Bytes WithOneFixup(const Form &F, std::uint32_t Page, std::uint16_t Offset) {
  Bytes B = F.Image;
  const std::size_t Block =
      static_cast<std::size_t>(F.Pe.Directories[image::kDirBaseReloc].Rva + F.Shift);
  std::uint32_t BlockSize = 0;
  std::memcpy(&BlockSize, &B[Block + 4], 4);
  Put(B, Block, Page, 4);
  for (std::size_t Entry = Block + 8; Entry < Block + BlockSize; Entry += 2) {
    Put(B, Entry, Entry == Block + 8 ? 0xA000u | Offset : 0, 2);
  }
  return B;
}

// A PEIM holding the image in its section, alone in a volume.
Bytes FlashWith(const Form &F, const Bytes &Image) {
  fv::VolumeSpec V;
  V.Size = 0x10000;
  fv::FileSpec File;
  File.Name = fv::ParseGuid("1B2C3D4E-5F60-4A7B-8C9D-0E1F2A3B4C5D");
  File.Type = fv::kFileTypePeim;
  File.Sections = {fv::MakePeiDepexTrueSection(),
                   F.Te ? fv::MakeSection(fv::kSectionTe, Image) : fv::MakePe32Section(Image)};
  V.Files = {fv::MakeFileFor(V, File)};
  return fv::MakeVolume(V);
}

TEST(FixupRule, EveryReaderRefusesAFixupOutsideASectionsData) {
  for (const bool Te : {false, true}) {
    const Form F = MakeForm(Te);
    SCOPED_TRACE(Te ? "TE" : "PE32");
    const std::uint8_t Type = Te ? image::kSectionTypeTe : image::kSectionTypePe32;
    const image::Section &Text = F.Pe.Sections.front();
    const std::uint32_t TextEnd = Text.VirtualAddress + std::max(Text.VirtualSize, Text.RawSize);
    const std::uint32_t PeHeader = F.Image[0x3C] | F.Image[0x3D] << 8;
    const std::uint32_t Stripped = static_cast<std::uint32_t>(image::kTeHeaderSize - F.Shift);
    struct Case {
      const char *Name;
      bool Applies; // to this form
      std::uint32_t Page;
      std::uint16_t Offset;
      bool Inside;
    };
    const Case Cases[] = {
        {"a page near 4 GiB whose RVA wraps to 8 at 32 bits", true, 0xFFFFFFF8, 0x10, false},
        {"the ImageBase field", !Te, 0, static_cast<std::uint16_t>(PeHeader + 4 + 20 + 24), false},
        {"the MZ at RVA 0", !Te, 0, 0, false},
        {"the TE header's ImageBase, at RVA StrippedSize - 24", Te, 0,
         static_cast<std::uint16_t>(Stripped - 24), false},
        {"across the end of .text", true, (TextEnd - 4) & ~0xFFFu,
         static_cast<std::uint16_t>((TextEnd - 4) & 0xFFF), false},
        {"the last 8 bytes of .text", true, (TextEnd - 8) & ~0xFFFu,
         static_cast<std::uint16_t>((TextEnd - 8) & 0xFFF), true},
    };
    for (const Case &C : Cases) {
      if (!C.Applies) {
        continue;
      }
      SCOPED_TRACE(C.Name);
      const Bytes Image = WithOneFixup(F, C.Page, C.Offset);
      std::ostringstream Rva;
      Rva << "at RVA 0x" << std::hex << std::uppercase << std::uint64_t{C.Page} + C.Offset;
      auto Names = [&](const std::string &Text) {
        return Text.find(Rva.str() + " fixes up bytes outside every section's data") !=
               std::string::npos;
      };

      // The rebase: refused with the image's bytes untouched.
      Bytes Rebased = Image;
      const std::uint64_t Moving = static_cast<std::uint64_t>(0xFFFF1000 - F.Shift);
      try {
        image::RebaseInPlace(Type, Rebased, Moving);
        EXPECT_TRUE(C.Inside) << "rebased";
      } catch (const image::RebaseError &Error) {
        EXPECT_FALSE(C.Inside) << Error.what();
        EXPECT_TRUE(Names(Error.what())) << Error.what();
        EXPECT_EQ(Rebased, Image);
      }

      // The gate.
      std::vector<std::string> Faults;
      if (Te) {
        Faults = image::CheckFirmwareTeImage(image::ReadTeImage(Image, nullptr).value());
      } else {
        Faults = image::CheckFirmwareImage(image::ReadPeImage(Image, nullptr).value());
      }
      EXPECT_EQ(std::any_of(Faults.begin(), Faults.end(), Names), !C.Inside)
          << ::testing::PrintToString(Faults);

      // The emulator's loader (it loads PE32+ images; a TE image runs in place only, through
      // the view `fv list` shows below).
      if (!Te) {
        try {
          emu::ImageLayout Layout = emu::PlanImage(Image, emu::kDefaultLoadAddress);
          Bytes Memory(Layout.MappedSize);
          emu::PlaceImage(Image, Layout, Memory);
          EXPECT_TRUE(C.Inside) << "loaded";
        } catch (const emu::LoadError &Error) {
          EXPECT_FALSE(C.Inside) << Error.what();
          EXPECT_TRUE(Names(Error.what())) << Error.what();
        }
      }

      // `fv list`: the section's image named with its problem, or shown as one that can run.
      tool::test::ScratchDirectory Scratch;
      Scratch.Write("flash.bin", FlashWith(F, Image));
      const tool::test::ToolRun List =
          tool::test::RunTool({"fv", "list", "flash.bin", "--json"}, Scratch);
      ASSERT_EQ(List.ExitCode, 0) << List.Err;
      const nlohmann::json Shown =
          nlohmann::json::parse(List.Out)["volumes"][0]["files"][0]["sections"][1]["image"];
      if (C.Inside) {
        EXPECT_TRUE(Shown["problem"].is_null()) << Shown.dump();
      } else {
        EXPECT_TRUE(Shown["problem"].is_string() && Names(Shown["problem"].get<std::string>()))
            << Shown.dump();
      }
    }
  }
}

} // namespace
} // namespace quorvel::emutest
