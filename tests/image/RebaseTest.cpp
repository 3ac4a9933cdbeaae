// Rebasing QuorvelPei.efi (as PE32 and as TE) for execute in place: every DIR64 fix-up moves by
// exactly the difference at the RVA the relocation table names, ImageBase follows, nothing else
// changes; what cannot be rebased is refused and left as it was.
#include "image/Rebase.h"
#include "image/TeImage.h"
#include "tests/image/ImageTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace quorvel::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint64_t U64(const Bytes &B, std::size_t At) {
  std::uint64_t V = 0;
  std::memcpy(&V, B.data() + At, 8);
  return V;
}

struct Form {
  const char *Name;
  std::uint8_t SectionType;
  Bytes Image;
  std::int64_t Shift; // the file offset of RVA 0 in this form
};

std::vector<Form> Forms() {
  const Bytes Pe = test::LoosePe();
  const Bytes Te = ConvertPeToTe(Pe, nullptr).value();
  return {{"PE32", kSectionTypePe32, Pe, 0},
          {"TE", kSectionTypeTe, Te,
           std::int64_t{kTeHeaderSize} - ReadTeImage(Te, nullptr)->StrippedSize}};
}

TEST(Rebase, FixupsLandExactlyWhereTheRelocationTableSays) {
  for (const Form &F : Forms()) {
    SCOPED_TRACE(F.Name);
    const InPlaceView Before = ViewInPlace(F.SectionType, F.Image, 0);
    // Where ImageBase is stored.
    std::size_t BaseField = 16;
    if (F.SectionType == kSectionTypePe32) {
      BaseField = F.Image[0x3C] + (F.Image[0x3D] << 8) + 4 + 20 + 24;
    }
    // Where the data must lie for the image to run based at 0xFFFF1000.
    const std::uint64_t DataAddress = 0xFFFF1000 - F.Shift;
    Bytes Rebased = F.Image;
    const RebaseOutcome Done = RebaseInPlace(F.SectionType, Rebased, DataAddress);
    const std::uint64_t Delta = Done.NewBase - Done.OldBase;
    EXPECT_EQ(Done.OldBase, Before.ImageBase);
    EXPECT_EQ(Done.NewBase, ViewInPlace(F.SectionType, F.Image, DataAddress).RunsAt);
    EXPECT_EQ(U64(Rebased, BaseField), Done.NewBase);

    std::vector<bool> Fixed(F.Image.size(), false);
    std::size_t Dir64 = 0;
    for (const Relocation &R : Before.Pe.Relocations) {
      if (R.Type != kRelocDir64) {
        continue;
      }
      const std::size_t At = static_cast<std::size_t>(R.Rva + F.Shift);
      EXPECT_EQ(U64(Rebased, At), U64(F.Image, At) + Delta) << "RVA " << R.Rva;
      std::fill(Fixed.begin() + At, Fixed.begin() + At + 8, true);
      ++Dir64;
    }
    EXPECT_GT(Dir64, 0u);
    EXPECT_EQ(Done.Fixups, Dir64);
    std::fill(Fixed.begin() + BaseField, Fixed.begin() + BaseField + 8, true);
    for (std::size_t I = 0; I < F.Image.size(); ++I) {
      if (!Fixed[I]) {
        ASSERT_EQ(Rebased[I], F.Image[I]) << "byte " << I << " changed";
      }
    }
    // Based where it lies: it now runs in place, and a second rebase to the same place is none.
    EXPECT_TRUE(ViewInPlace(F.SectionType, Rebased, DataAddress).Based());
    Bytes Again = Rebased;
    RebaseInPlace(F.SectionType, Again, DataAddress);
    EXPECT_EQ(Again, Rebased);
  }
}

TEST(Rebase, RefusesWhatCannotBeRebasedAndLeavesItAsItWas) {
  for (const Form &F : Forms()) {
    SCOPED_TRACE(F.Name);
    const InPlaceView View = ViewInPlace(F.SectionType, F.Image, 0);
    // A fix-up entry turned into type HIGHLOW (3): the first entry of the first block.
    const DirectoryEntry Dir = View.Pe.Directories[kDirBaseReloc];
    Bytes WrongType = F.Image;
    const std::size_t Entry = static_cast<std::size_t>(Dir.Rva + F.Shift) + 8;
    WrongType[Entry + 1] = static_cast<std::uint8_t>((WrongType[Entry + 1] & 0x0F) | 0x30);

    struct Refusal {
      const char *Name;
      Bytes Image;
      std::uint64_t Address;
      const char *Says;
    };
    const Refusal Refusals[] = {
        {"a fix-up of another type", WrongType, static_cast<std::uint64_t>(0xFFFF1000 - F.Shift),
         "base relocation of type 3"},
        {"a base off its SectionAlignment", F.Image,
         static_cast<std::uint64_t>(0xFFFF1000 - F.Shift + 8),
         "not a multiple of its SectionAlignment"},
        {"no image at all", Bytes(64, 0x5A), 0xFFFF1000, "does not hold"},
    };
    for (const Refusal &R : Refusals) {
      SCOPED_TRACE(R.Name);
      Bytes Data = R.Image;
      try {
        RebaseInPlace(F.SectionType, Data, R.Address);
        ADD_FAILURE() << "rebased";
      } catch (const RebaseError &Error) {
        EXPECT_NE(std::string(Error.what()).find(R.Says), std::string::npos) << Error.what();
      }
      EXPECT_EQ(Data, R.Image);
    }
  }
}

// A PE32 image without a relocation directory holds no absolute address: unless it is marked
// relocations-stripped, its ImageBase alone moves.
TEST(Rebase, APe32ImageWithoutRelocationsMovesByItsImageBaseAlone) {
  const Bytes Pe = test::LoosePe();
  const std::size_t Header = Pe[0x3C] | Pe[0x3D] << 8;
  const std::size_t BaseField = Header + 4 + 20 + 24;
  Bytes NoDirectory = Pe;
  std::fill_n(NoDirectory.begin() + static_cast<std::ptrdiff_t>(Header + 24 + 112 + 8 * 5), 8, 0);
  Bytes Stripped = NoDirectory;
  Stripped[Header + 4 + 18] |= 0x01; // IMAGE_FILE_RELOCS_STRIPPED
  constexpr std::uint64_t Address = 0xFFFF1000;
  struct Case {
    const char *Name;
    Bytes Image;
    const char *Refused; // part of the refusal, or null
  };
  const Case Cases[] = {
      {"NoDirectory", NoDirectory, nullptr},
      {"MarkedStripped", Stripped, "marked relocations-stripped"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Data = C.Image;
    if (C.Refused) {
      try {
        RebaseInPlace(kSectionTypePe32, Data, Address);
        ADD_FAILURE() << "rebased";
      } catch (const RebaseError &Error) {
        EXPECT_NE(std::string(Error.what()).find(C.Refused), std::string::npos) << Error.what();
      }
      EXPECT_EQ(Data, C.Image);
      continue;
    }
    const RebaseOutcome Done = RebaseInPlace(kSectionTypePe32, Data, Address);
    EXPECT_EQ(Done.Fixups, 0u);
    EXPECT_EQ(Done.NewBase, Address);
    EXPECT_EQ(U64(Data, BaseField), Address);
    for (std::size_t I = 0; I < Data.size(); ++I) {
      if (I < BaseField || I >= BaseField + 8) {
        ASSERT_EQ(Data[I], C.Image[I]) << "byte " << I << " changed";
      }
    }
  }
}

// The packaged file runs in place wherever a volume puts it: it asks for a data alignment of at
// least its image's SectionAlignment, and inside the file the image starts on such a multiple.
TEST(Rebase, PackagedFileAsksForTheAlignmentItsImageNeeds) {
  const Bytes Ffs = ReadFileBytes((test::kImageDir / "QuorvelPei.ffs").string()).value();
  ASSERT_GE(Ffs.size(), 24u);
  static constexpr std::size_t Alignments[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  const std::size_t Alignment = Alignments[(Ffs[19] >> 3) & 7];
  std::optional<InPlaceView> View;
  for (std::size_t At = 24; At + 4 <= Ffs.size();) {
    const std::size_t Size = Ffs[At] | Ffs[At + 1] << 8 | Ffs[At + 2] << 16;
    ASSERT_GE(Size, 4u);
    if (Ffs[At + 3] == kSectionTypePe32 || Ffs[At + 3] == kSectionTypeTe) {
      const std::span<const std::uint8_t> Data(Ffs.data() + At + 4, Size - 4);
      View = ViewInPlace(Ffs[At + 3], Data, At + 4 - 24); // counted from the file's data
      break;
    }
    At = (At + Size + 3) / 4 * 4;
  }
  ASSERT_TRUE(View);
  EXPECT_GE(Alignment, View->SectionAlignment);
  EXPECT_EQ(View->RunsAt % View->SectionAlignment, 0u);
}

} // namespace
} // namespace quorvel::image
