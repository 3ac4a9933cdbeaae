// `fv insert|remove|replace` as a user runs them: every byte the edit writes lies in a range its
// JSON reports, OUT never reaches IMAGE, and the volume-top file is only taken out on request.
#include "ToolRunner.h"

#include "fv/FvFormat.h"
#include "fv/FvReader.h"
#include "fv/FvWriter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace quorvel::tool::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const EFI_GUID kFirst = fv::ParseGuid("A1B2C3D4-0001-4000-8000-000000000001");
const EFI_GUID kSecond = fv::ParseGuid("A1B2C3D4-0002-4000-8000-000000000002");
const EFI_GUID kPlaced = fv::ParseGuid("A1B2C3D4-0003-4000-8000-000000000003");

fv::Bytes Filler(std::size_t Size, std::uint8_t Seed) {
  fv::Bytes B(Size);
  for (std::size_t I = 0; I < Size; ++I) {
    B[I] = static_cast<std::uint8_t>(Seed + I * 11);
  }
  return B;
}

fv::FileSpec Raw(const EFI_GUID &Name, std::size_t Body, std::uint8_t Seed = 1) {
  fv::FileSpec F;
  F.Name = Name;
  F.Type = fv::kFileTypeRaw;
  F.RawData = Filler(Body, Seed);
  return F;
}

fv::Bytes Volume(std::vector<fv::Bytes> Files) {
  fv::VolumeSpec V;
  V.Size = 0x4000;
  V.Files = std::move(Files);
  return fv::MakeVolume(V);
}

// Every range of the JSON that names bytes (file, pads, removed, written), as [begin, end).
std::vector<std::pair<std::size_t, std::size_t>> Ranges(const json &Json, bool WrittenOnly) {
  std::vector<std::pair<std::size_t, std::size_t>> Out;
  auto Add = [&](const json &Range) {
    if (Range.is_object() && Range.contains("offset") && Range.contains("size")) {
      const std::size_t Begin = Range["offset"];
      Out.emplace_back(Begin, Begin + Range["size"].get<std::size_t>());
    }
  };
  if (!WrittenOnly) {
    Add(Json["file"]);
    Add(Json["removed"]);
    for (const json &Pad : Json["pads"]) {
      if (Pad["keeps_data"]) {
        // Part of a pad file with data: its header is written, its body kept.
        const std::size_t Begin = Pad["offset"];
        Out.emplace_back(Begin, Begin + fv::kFileHeaderSize);
      } else {
        Add(Pad);
      }
    }
  }
  if (Json.contains("written")) {
    for (const json &Range : Json["written"]) {
      Add(Range);
    }
  }
  return Out;
}

// Whether the ranges together hold every byte of [Begin, End).
bool Within(const std::vector<std::pair<std::size_t, std::size_t>> &Ranges, std::size_t Begin,
            std::size_t End) {
  for (std::size_t I = Begin; I < End; ++I) {
    if (std::none_of(Ranges.begin(), Ranges.end(),
                     [I](const auto &R) { return R.first <= I && I < R.second; })) {
      return false;
    }
  }
  return true;
}

class FvEditTool : public ::testing::Test {
protected:
  ToolRun Run(const std::vector<std::string> &Arguments) { return RunTool(Arguments, Scratch); }
  ScratchDirectory Scratch;
};

// Reused space holds bytes of its own: the tail of a deleted file taken with a replaced one, a
// pad file's data around the alignment gap after the placed file, a raised volume alignment.
// Every byte that changes lies in a range the JSON reports, and `written` holds them all.
TEST_F(FvEditTool, EveryByteTheEditWritesIsInARangeItReports) {
  fv::FileSpec Deleted = Raw(kSecond, 200, 5);
  Deleted.State |= fv::kStateDeleted;
  fv::FileSpec PadWithData = Raw(fv::kPadFileName, 400, 7);
  PadWithData.Type = fv::kFileTypePad;
  PadWithData.DataChecksum = false;
  // Its data around an erased run, the only part of it a file may take.
  std::fill(PadWithData.RawData->begin() + 8, PadWithData.RawData->begin() + 300, 0xFF);
  fv::FileSpec Aligned = Raw(kPlaced, 100, 9);
  Aligned.Type = fv::kFileTypeFreeform;
  Aligned.RawData.reset();
  Aligned.Sections = {fv::MakeSection(fv::kSectionRaw, Filler(100, 9))};
  Aligned.DataAlignment = 128;
  Scratch.Write("placed.ffs", fv::MakeFile(Raw(kPlaced, 101, 3)));
  Scratch.Write("aligned.ffs", fv::MakeFile(Aligned));

  struct Edit {
    const char *Name;
    fv::Bytes Image;
    std::vector<std::string> Arguments; // after the image
  };
  const std::string First = fv::GuidToString(kFirst);
  const std::string Second = fv::GuidToString(kSecond);
  const Edit Edits[] = {
      {"replace into the file and a deleted file after it",
       Volume({fv::MakeFile(Raw(kFirst, 300)), fv::MakeFile(Deleted)}),
       {"replace", First, "placed.ffs"}},
      {"insert into a pad file holding data",
       Volume({fv::MakeFile(PadWithData), fv::MakeFile(Raw(kSecond, 50))}),
       {"insert", "placed.ffs", "--before", Second}},
      {"insert raising the volume's alignment",
       Volume({fv::MakeFile(Raw(kFirst, 300)), fv::MakeFile(Raw(kSecond, 50))}),
       {"insert", "aligned.ffs"}},
      {"remove a file others follow",
       Volume({fv::MakeFile(Raw(kFirst, 300)), fv::MakeFile(Raw(kSecond, 50))}),
       {"remove", First}},
  };
  for (const Edit &E : Edits) {
    SCOPED_TRACE(E.Name);
    Scratch.Write("image.fv", E.Image);
    std::vector<std::string> Arguments = {"fv", E.Arguments[0], "image.fv"};
    Arguments.insert(Arguments.end(), E.Arguments.begin() + 1, E.Arguments.end());
    Arguments.insert(Arguments.end(), {"--out", "out.fv", "--json"});
    const ToolRun Result = Run(Arguments);
    ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
    const json Report = json::parse(Result.Out);
    const fv::Bytes After = Scratch.Read("out.fv");
    ASSERT_EQ(After.size(), E.Image.size());

    const auto Reported = Ranges(Report, false);
    const auto Written = Ranges(Report, true);
    for (const bool WrittenOnly : {false, true}) {
      for (std::size_t I = 0; I < After.size(); ++I) {
        if (After[I] != E.Image[I] && !Within(WrittenOnly ? Written : Reported, I, I + 1)) {
          ADD_FAILURE() << "byte 0x" << std::hex << I << " changed outside every range "
                        << (WrittenOnly ? "of written" : "the JSON reports");
          break;
        }
      }
    }
    // The file, its pads and the removed file are written ranges too; they come in order.
    for (const auto &[Begin, End] : Reported) {
      EXPECT_TRUE(Within(Written, Begin, End)) << std::hex << Begin << "-" << End;
    }
    for (std::size_t I = 1; I < Written.size(); ++I) {
      EXPECT_LE(Written[I - 1].second, Written[I].first) << "written ranges overlap";
    }
  }
}

// OUT that reaches IMAGE by any name is refused before anything is written.
TEST_F(FvEditTool, OutThatNamesImageIsRefused) {
  const fv::Bytes Image = Volume({fv::MakeFile(Raw(kFirst, 300))});
  Scratch.Write("image.fv", Image);
  Scratch.Write("placed.ffs", fv::MakeFile(Raw(kPlaced, 40)));
  fs::create_symlink("image.fv", Scratch.File("link.fv"));
  fs::create_hard_link(Scratch.File("image.fv"), Scratch.File("hard.fv"));
  const std::vector<std::string> Entries = Scratch.Entries();
  for (const std::string &Out :
       {std::string("image.fv"), std::string("./image.fv"), Scratch.File("image.fv"),
        std::string("link.fv"), std::string("hard.fv")}) {
    for (const std::vector<std::string> &Edit :
         {std::vector<std::string>{"insert", "image.fv", "placed.ffs"},
          std::vector<std::string>{"remove", "image.fv", fv::GuidToString(kFirst)}}) {
      SCOPED_TRACE(Edit[0] + " --out " + Out);
      std::vector<std::string> Arguments = {"fv"};
      Arguments.insert(Arguments.end(), Edit.begin(), Edit.end());
      Arguments.insert(Arguments.end(), {"--out", Out});
      const ToolRun Result = Run(Arguments);
      EXPECT_EQ(Result.ExitCode, 2);
      EXPECT_NE(Result.Err.find("names the same file as IMAGE"), std::string::npos) << Result.Err;
      EXPECT_EQ(Scratch.Read("image.fv"), Image);
      EXPECT_EQ(Scratch.Entries(), Entries);
    }
  }
}

// The volume-top file is taken out only with --force: remove refuses it, replace refuses a file
// of another name in its place; both write nothing.
TEST_F(FvEditTool, TheVolumeTopFileIsTakenOutOnlyWithForce) {
  const std::size_t Top = 64;
  const std::size_t First = 0x48 + 328; // header, then the 324-byte file on 8 bytes
  fv::FileSpec TopFile = Raw(fv::kVolumeTopFileGuid, Top - 24, 4);
  const fv::Bytes Image =
      Volume({fv::MakeFile(Raw(kFirst, 300)), fv::MakePadFile(0x4000 - Top - First, true),
              fv::MakeFile(TopFile)});
  ASSERT_EQ(fv::ScanImage(Image).Volumes.at(0).Files.back().Offset, 0x4000 - Top);
  Scratch.Write("image.fv", Image);
  Scratch.Write("other.ffs", fv::MakeFile(Raw(kPlaced, Top - 24)));
  const std::string TopGuid = fv::GuidToString(fv::kVolumeTopFileGuid);
  struct Case {
    std::vector<std::string> Arguments;
    std::string Says;
  };
  for (const Case &C :
       {Case{{"remove", "image.fv", TopGuid}, "holds the reset vector"},
        Case{{"replace", "image.fv", TopGuid, "other.ffs"}, "would leave the volume without it"}}) {
    SCOPED_TRACE(C.Arguments[0]);
    std::vector<std::string> Arguments = {"fv"};
    Arguments.insert(Arguments.end(), C.Arguments.begin(), C.Arguments.end());
    Arguments.insert(Arguments.end(), {"--out", "out.fv"});
    const ToolRun Refused = Run(Arguments);
    EXPECT_EQ(Refused.ExitCode, 2);
    EXPECT_NE(Refused.Err.find(C.Says), std::string::npos) << Refused.Err;
    EXPECT_NE(Refused.Err.find("--force"), std::string::npos) << Refused.Err;
    EXPECT_FALSE(fs::exists(Scratch.File("out.fv")));

    Arguments.push_back("--force");
    const ToolRun Forced = Run(Arguments);
    ASSERT_EQ(Forced.ExitCode, 0) << Forced.Err;
    const fv::ImageScan Scan = fv::ScanImage(Scratch.Read("out.fv"));
    EXPECT_EQ(fv::FindFile(Scan.Volumes.at(0), fv::kVolumeTopFileGuid), nullptr);
    fs::remove(Scratch.File("out.fv"));
  }
}

} // namespace
} // namespace quorvel::tool::test
