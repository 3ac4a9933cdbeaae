// Placing a PE32+ image: sections at their RVAs, DIR64 relocations applied for the chosen base,
// and every malformed header or relocation refused rather than followed outside the image.
#include "emu/ImageLoader.h"
#include "tests/emu/EmuTestSupport.h"

#include <cstring>
#include <functional>
#include <set>

namespace quorvel::emutest {
namespace {

// Read from disk once, on the first call. Every caller shares this copy, so a test that damages an
// image must copy it first.
const std::vector<std::uint8_t> &Probe() {
  static const std::vector<std::uint8_t> Bytes = ReadBuilt(QUORVEL_PROBE_EFI);
  return Bytes;
}

// Runs the loader's two steps, planning and then placing, and returns the mapped bytes. A
// LoadError from either step passes to the caller, and Out is then left unwritten.
std::vector<std::uint8_t> Place(std::span<const std::uint8_t> File, std::uint64_t Base,
                                emu::ImageLayout *Out = nullptr) {
  emu::ImageLayout Layout = emu::PlanImage(File, Base);
  // The fixed fill makes bytes that PlaceImage leaves alone equal in two placements, so comparing
  // them shows only what depends on the base.
  std::vector<std::uint8_t> Memory(Layout.MappedSize, 0xCC);
  emu::PlaceImage(File, Layout, Memory);
  if (Out) {
    *Out = Layout;
  }
  return Memory;
}

// Offsets of the header fields the malformed cases change.
struct Headers {
  std::size_t Optional = 0; // optional header
  std::size_t Sections = 0; // section table
  std::uint16_t SectionCount = 0;

  // File must be an intact PE image, since no offset is checked here. With Pe = 0x80 and an
  // optional header of 0xF0 bytes, Optional is 0x98 (4 signature and 20 file header bytes on) and
  // Sections is 0x188.
  explicit Headers(const std::vector<std::uint8_t> &File) {
    std::uint32_t Pe = 0;
    std::memcpy(&Pe, File.data() + 0x3C, 4);
    std::uint16_t OptionalSize = 0;
    std::memcpy(&SectionCount, File.data() + Pe + 6, 2);
    std::memcpy(&OptionalSize, File.data() + Pe + 20, 2);
    Optional = Pe + 24;
    Sections = Optional + OptionalSize;
  }
  std::size_t Section(const std::vector<std::uint8_t> &File, const char *Name) const {
    for (std::size_t I = 0; I < SectionCount; I++) {
      const std::size_t At = Sections + 40 * I;
      // A section name fills 8 bytes and has no terminator when it uses them all, hence the
      // bounded compare.
      if (std::strncmp(reinterpret_cast<const char *>(File.data() + At), Name, 8) == 0) {
        return At;
      }
    }
    throw std::runtime_error(std::string("no section ") + Name);
  }
};

// T sets how many bytes are overwritten, so callers name it: a plain literal would be an int and
// spill into the field after a 16-bit one.
template <typename T> void Put(std::vector<std::uint8_t> &File, std::size_t At, T Value) {
  std::memcpy(File.data() + At, &Value, sizeof Value);
}
template <typename T> T Get(const std::vector<std::uint8_t> &File, std::size_t At) {
  T Value{};
  std::memcpy(&Value, File.data() + At, sizeof Value);
  return Value;
}

TEST(ImageLoader, SectionsLandAtTheirRvasAndOnlyDir64TargetsMoveWithTheBase) {
  emu::ImageLayout Low, High;
  const std::vector<std::uint8_t> A = Place(Probe(), 0x10000000, &Low);
  const std::vector<std::uint8_t> B = Place(Probe(), 0x7F0000000000, &High);
  ASSERT_EQ(A.size(), B.size());
  EXPECT_EQ(Low.EntryAddress(), 0x10000000 + Low.EntryRva);
  EXPECT_GT(Low.RelocationsApplied, 0u) << "the probe's notify list holds two pointers";
  EXPECT_EQ(Low.RelocationsApplied, High.RelocationsApplied);

  // Raw data of every section, except where a relocation landed.
  std::set<std::size_t> Moved;
  for (std::size_t I = 0; I < A.size(); I++) {
    if (A[I] != B[I]) {
      // Rounding down gathers the changed bytes of one pointer into one entry. A pointer at 0x2010
      // going from 0x10002010 to 0x7F0000002010 differs at 0x2013 and 0x2015, and both give
      // 0x2010.
      Moved.insert(I & ~std::size_t{7});
    }
  }
  EXPECT_LE(Moved.size(), Low.RelocationsApplied);
  for (std::size_t At : Moved) {
    EXPECT_EQ(Get<std::uint64_t>(B, At) - Get<std::uint64_t>(A, At), 0x7F0000000000 - 0x10000000)
        << "at RVA " << At;
    EXPECT_TRUE(emu::PlanImage(Probe(), 0x10000000).Describe(0x10000000 + At).rfind(".rdata", 0) ==
                0);
  }
  for (const image::Section &S : Low.Pe.Sections) {
    // Raw data may be padded beyond VirtualSize, and a section may be larger in memory than in the
    // file; only the shorter length has bytes to compare.
    const std::size_t Copied = std::min(S.VirtualSize, S.RawSize);
    for (std::size_t I = 0; I < Copied; I++) {
      if (!Moved.count((S.VirtualAddress + I) & ~std::size_t{7})) {
        ASSERT_EQ(A[S.VirtualAddress + I], Probe()[S.RawOffset + I]) << S.Name << "+" << I;
      }
    }
  }
  EXPECT_EQ(Low.Describe(Low.EntryAddress()).rfind(".text+", 0), 0u);
  EXPECT_EQ(Low.Describe(0x10000000 - 1), "");
}

TEST(ImageLoader, MalformedImagesAreRefusedWithTheReason) {
  const Headers H(Probe());
  struct Case {
    const char *Name;
    std::function<void(std::vector<std::uint8_t> &)> Break;
    const char *Reason;
  };
  const Case Cases[] = {
      {"truncated", [](auto &F) { F.resize(0x90); }, "not a loadable image"},
      {"machine", [&](auto &F) { Put<std::uint16_t>(F, H.Optional - 20, 0x014C); },
       "for machine 0x14C (IA-32), not x86-64"},
      {"machine AArch64", [](auto &F) { F = CodeImage({0xC3}, 0xAA64); },
       "for machine 0xAA64 (AArch64), not x86-64"},
      // A PEIM has nobody to resolve imports: run, it would call through an empty table.
      {"imports", [](auto &F) { F = CodeImage({0xC3}, image::kMachineX64, true); },
       "imports from KERNEL32.dll (first: ExitProcess): a PEIM has no imports"},
      {"imports unreadable",
       [](auto &F) {
         F = CodeImage({0xC3}, image::kMachineX64, true);
         Put<std::uint32_t>(F, 0x1800 + 12, 0x7FFFFFF0); // the DLL's name outside the image
       },
       "import directory (RVA 0x1800, 40 bytes) whose first import cannot be read"},
      {"huge image", [&](auto &F) { Put<std::uint32_t>(F, H.Optional + 56, 0x40000000); },
       "SizeOfImage"},
      {"headers past the file",
       [&](auto &F) { Put<std::uint32_t>(F, H.Optional + 60, 0x00F00000); }, "SizeOfHeaders"},
      {"section past SizeOfImage",
       [&](auto &F) { Put<std::uint32_t>(F, H.Section(F, ".text") + 12, 0x00FFF000); },
       "runs past SizeOfImage"},
      {"entry in data",
       [&](auto &F) {
         Put<std::uint32_t>(F, H.Optional + 16, Get<std::uint32_t>(F, H.Section(F, ".rdata") + 12));
       },
       "not in a code section"},
      {"relocation of another type",
       [&](auto &F) {
         const std::size_t Reloc = Get<std::uint32_t>(F, H.Section(F, ".reloc") + 20);
         Put<std::uint16_t>(F, Reloc + 8, 0x3000); // HIGHLOW
       },
       "type 3"},
      {"relocation outside the image",
       [&](auto &F) {
         const std::size_t Reloc = Get<std::uint32_t>(F, H.Section(F, ".reloc") + 20);
         Put<std::uint32_t>(F, Reloc, 0x00FFF000); // page RVA
       },
       "outside every section's data"},
      {"relocation block size",
       [&](auto &F) {
         const std::size_t Reloc = Get<std::uint32_t>(F, H.Section(F, ".reloc") + 20);
         Put<std::uint32_t>(F, Reloc + 4, 0x7FFF);
       },
       "bad size"},
  };
  for (const Case &C : Cases) {
    std::vector<std::uint8_t> File = Probe();
    C.Break(File);
    try {
      Place(File, 0x10000000);
      ADD_FAILURE() << C.Name << ": accepted";
    } catch (const emu::LoadError &Error) {
      EXPECT_NE(std::string(Error.what()).find(C.Reason), std::string::npos)
          << C.Name << ": " << Error.what();
    }
  }
  EXPECT_THROW(Place(Probe(), 0x10000800), emu::LoadError) << "base not page-aligned";
}

} // namespace
} // namespace quorvel::emutest
