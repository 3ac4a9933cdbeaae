// An independent parser reads what the writer makes: UEFIExtract's report must list every file
// and name, and neither the report nor its messages may call anything invalid. Its exit code
// says nothing about checksums, so the text is what is checked; a damaged volume shows the check
// bites.
#include "FvSamples.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::fv {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> FindTool(const char *Name) {
  const char *Path = std::getenv("PATH");
  std::stringstream Dirs(Path ? Path : "");
  std::string Dir;
  while (std::getline(Dirs, Dir, ':')) {
    const fs::path Candidate = fs::path(Dir) / Name;
    std::error_code Ec;
    if (!Dir.empty() && fs::is_regular_file(Candidate, Ec)) {
      return Candidate;
    }
  }
  return std::nullopt;
}

std::string ReadText(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

std::string Lower(std::string Text) {
  for (char &C : Text) {
    C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  }
  return Text;
}

struct Report {
  std::string Table;    // the report file
  std::string Messages; // what the tool printed
};

// Runs the tool on Image in a fresh directory of our own.
Report RunUefiExtract(const fs::path &Tool, const Bytes &Image) {
  char Template[] = "/tmp/fv-crosscheck-XXXXXX";
  const char *Made = mkdtemp(Template);
  if (!Made) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const fs::path Dir(Made);
  std::ofstream(Dir / "volume.bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(Image.data()),
             static_cast<std::streamsize>(Image.size()));
  const std::string Command =
      "cd '" + Dir.string() + "' && '" + Tool.string() + "' volume.bin report > messages.txt 2>&1";
  const int Status = std::system(Command.c_str());
  EXPECT_EQ(Status, 0) << Command;
  Report R{ReadText(Dir / "volume.bin.report.txt"), ReadText(Dir / "messages.txt")};
  std::error_code Ec;
  fs::remove_all(Dir, Ec);
  return R;
}

class CrossCheck : public ::testing::TestWithParam<test::SampleOptions> {
protected:
  void SetUp() override {
    Tool = FindTool("UEFIExtract");
    if (!Tool) {
      GTEST_SKIP() << "UEFIExtract is not installed";
    }
  }
  std::optional<fs::path> Tool;
};

TEST_P(CrossCheck, IndependentParserAcceptsTheVolume) {
  VolumeSpec Plan = test::SampleSpec(GetParam());
  // The tool takes only erased 0xFF bytes as free space, so a volume without erase polarity is
  // built without any.
  if (!Plan.ErasePolarity) {
    Plan.BlockSize = 8;
  }
  const Bytes Image = MakeVolume(Plan);
  const auto Parsed = ParseVolume(Image, 0);
  ASSERT_TRUE(Parsed);

  const Report R = RunUefiExtract(*Tool, Image);
  ASSERT_FALSE(R.Table.empty()) << R.Messages;
  EXPECT_EQ(Lower(R.Table).find("invalid"), std::string::npos) << R.Table;
  EXPECT_EQ(Lower(R.Messages).find("invalid"), std::string::npos) << R.Messages;
  EXPECT_NE(R.Table.find(GetParam().Ffs3 ? "FFSv3" : "FFSv2"), std::string::npos) << R.Table;
  for (const FileInfo &F : Parsed->Files) {
    EXPECT_NE(R.Table.find("-- " + GuidToString(F.Name)), std::string::npos)
        << GuidToString(F.Name) << "\n"
        << R.Table;
  }
  EXPECT_NE(R.Table.find("| QuorvelPei"), std::string::npos) << R.Table;
  EXPECT_NE(R.Table.find("Compressed section"), std::string::npos) << R.Table;
}

INSTANTIATE_TEST_SUITE_P(Volumes, CrossCheck,
                         ::testing::Values(test::SampleOptions{false, true, true},
                                           test::SampleOptions{true, true, true},
                                           test::SampleOptions{false, true, false},
                                           test::SampleOptions{true, false, true}),
                         [](const auto &Info) {
                           return std::string(Info.param.Ffs3 ? "Ffs3" : "Ffs2") +
                                  (Info.param.ErasePolarity ? "Erased1" : "Erased0") +
                                  (Info.param.ExtendedHeader ? "ExtHeader" : "");
                         });

// The check bites: a broken header checksum is called invalid.
TEST_F(CrossCheck, DamagedVolumeIsCalledInvalid) {
  Bytes Image = MakeVolume(test::SampleSpec({}));
  const auto Parsed = ParseVolume(Image, 0);
  ASSERT_TRUE(Parsed);
  Image[Parsed->Files[1].Offset + 18] ^= 1;
  const Report R = RunUefiExtract(*Tool, Image);
  EXPECT_NE(Lower(R.Table + R.Messages).find("invalid"), std::string::npos)
      << R.Table << R.Messages;
}

} // namespace
} // namespace quorvel::fv
