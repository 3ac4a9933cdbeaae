// The files a user gives the tool stay theirs: outputs are written through a unique temporary
// file and renamed, where the user's path really leads (a link's target, every hard link), with
// the mode kept; read-only and non-regular targets are refused; inputs that are not regular
// files are refused unread; a CMOS file is rewritten only where the run changed it, and runs on
// one CMOS file follow each other instead of losing each other's updates.
#include "ToolRunner.h"

#include "fv/FvWriter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>

namespace quorvel::tool::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const char *const kEntryMessage = "QuorvelPei.ENTRY([863C0404-45CB-428A-85F2-FC550C8BD732])";

std::vector<std::uint8_t> Pattern(std::size_t Size, std::uint8_t Seed) {
  std::vector<std::uint8_t> Bytes(Size);
  for (std::size_t Index = 0; Index < Size; ++Index) {
    Bytes[Index] = static_cast<std::uint8_t>(Index * 13 + Seed);
  }
  return Bytes;
}

mode_t ModeOf(const std::string &Path) {
  struct stat Info {};
  EXPECT_EQ(::lstat(Path.c_str(), &Info), 0) << Path;
  return Info.st_mode;
}

class FileSafety : public ::testing::Test {
protected:
  ToolRun Run(const std::vector<std::string> &Arguments,
              const std::vector<std::string> &Environment = {}) {
    return RunTool(Arguments, Scratch, Environment);
  }

  // The port stand-in serves these 256 bytes to `cmos read`.
  std::vector<std::string> PortStandIn() {
    Scratch.Write("port-standin.bin", Pattern(256, 5));
    return {std::string("LD_PRELOAD=") + QUORVEL_PORT_STANDIN_LIBRARY,
            "QUORVEL_PORT_STANDIN=" + Scratch.File("port-standin.bin")};
  }

  // One command of each kind that saves a file, writing to Target.
  struct Writer {
    const char *Name;
    std::vector<std::string> Arguments;
    bool NeedsPorts;
  };
  std::vector<Writer> Writers(const std::string &Target) {
    return {
        {"cmos read --out",
         {"cmos", "read", "--port-device", Scratch.File("port-standin.bin"), "--out", Target},
         true},
        {"boot --cmos", {"boot", "--cmos", Target, "--time", "2026-01-01 10:00"}, false},
        {"log --cmos",
         {"log", "--cmos", Target, "--time", "2026-01-01 10:00", kEntryMessage},
         false},
    };
  }
  ToolRun RunWriter(const Writer &W) {
    return Run(W.Arguments, W.NeedsPorts ? PortStandIn() : std::vector<std::string>{});
  }

  ScratchDirectory Scratch;
};

// A fixed "<file>.tmp" was written and renamed: a user's own file of that name was lost, and a
// link planted there was followed, overwriting the file it named.
TEST_F(FileSafety, CmosSavesNeverUseAFixedTemporaryName) {
  Scratch.Write("cmos.bin.tmp", {'m', 'i', 'n', 'e'});
  Scratch.Write("victim", {'k', 'e', 'e', 'p'});
  fs::create_symlink("victim", Scratch.File("other.bin.tmp"));

  ASSERT_EQ(Run({"boot", "--cmos", "cmos.bin"}).ExitCode, 0);
  ASSERT_EQ(Run({"log", "--cmos", "other.bin", kEntryMessage}).ExitCode, 0);

  EXPECT_EQ(Scratch.Read("cmos.bin.tmp"), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
  EXPECT_EQ(Scratch.Read("victim"), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_TRUE(fs::is_symlink(Scratch.File("other.bin.tmp")));
  EXPECT_EQ(Scratch.Read("cmos.bin").size(), 256u);
  EXPECT_EQ(Scratch.Read("other.bin").size(), 256u);
  EXPECT_EQ(Scratch.Entries(), (std::vector<std::string>{"cmos.bin", "cmos.bin.tmp", "other.bin",
                                                         "other.bin.tmp", "victim"}))
      << "no temporary file is left behind";
}

// Each saving command on a link and a 0600 file: the file the user named is updated where it
// stands and the mode stays.
TEST_F(FileSafety, OutputsUpdateTheFileTheUserNamedWhereItStands) {
  fs::create_directory(Scratch.File("real"));
  for (const Writer &W : Writers("placeholder")) {
    SCOPED_TRACE(W.Name);
    const std::vector<std::uint8_t> Before = Pattern(256, 0x40);
    // A link to a file in another directory.
    Scratch.Write("real/linked.bin", Before);
    fs::remove(Scratch.File("link.bin"));
    fs::create_symlink("real/linked.bin", Scratch.File("link.bin"));
    // A private file.
    Scratch.Write("private.bin", Before);
    ::chmod(Scratch.File("private.bin").c_str(), 0600);

    for (const char *Target : {"link.bin", "private.bin"}) {
      Writer Command = W;
      std::replace(Command.Arguments.begin(), Command.Arguments.end(), std::string("placeholder"),
                   std::string(Target));
      const ToolRun Result = RunWriter(Command);
      ASSERT_EQ(Result.ExitCode, 0) << Target << ": " << Result.Err;
    }
    EXPECT_TRUE(fs::is_symlink(Scratch.File("link.bin")));
    EXPECT_NE(Scratch.Read("real/linked.bin"), Before) << "the link's target is updated";
    EXPECT_EQ(ModeOf(Scratch.File("private.bin")) & 0777, 0600u);
    EXPECT_NE(Scratch.Read("private.bin"), Before);
  }
  EXPECT_EQ(Scratch.Entries(),
            (std::vector<std::string>{"link.bin", "port-standin.bin", "private.bin", "real"}));
}

// A file with a second name was written in place, so a run killed meanwhile left old and new
// bytes mixed. It is refused, saying why, with both names as they were.
TEST_F(FileSafety, ATargetWithSeveralNamesIsRefused) {
  const std::vector<std::uint8_t> Before = Pattern(256, 0x40);
  Scratch.Write("first.bin", Before);
  fs::create_hard_link(Scratch.File("first.bin"), Scratch.File("second.bin"));
  Scratch.Write("image.fv", Scratch.Read("first.bin")); // any bytes: refused before reading
  std::vector<Writer> All = Writers("first.bin");
  All.push_back(
      {"fv remove --out",
       {"fv", "remove", "image.fv", "863C0404-45CB-428A-85F2-FC550C8BD732", "--out", "first.bin"},
       false});
  for (const Writer &W : All) {
    SCOPED_TRACE(W.Name);
    const ToolRun Result = RunWriter(W);
    EXPECT_EQ(Result.ExitCode, 2);
    EXPECT_NE(Result.Err.find("first.bin: has 2 names (hard links)"), std::string::npos)
        << Result.Err;
    EXPECT_NE(Result.Err.find("the other names would keep the old contents"), std::string::npos);
    EXPECT_EQ(Scratch.Read("first.bin"), Before);
    EXPECT_EQ(Scratch.Read("second.bin"), Before);
  }
  EXPECT_EQ(Scratch.Entries(),
            (std::vector<std::string>{"first.bin", "image.fv", "port-standin.bin", "second.bin"}));
}

// A save cut short (the run killed at its first flush, when the new contents are written and
// not yet in place) leaves the target as it was, or absent, and no temporary file beside it.
TEST_F(FileSafety, ASaveCutShortLeavesNothingBehind) {
  const std::vector<std::string> Kill = {std::string("LD_PRELOAD=") + QUORVEL_KILL_AT_SYNC_LIBRARY};
  const std::vector<std::uint8_t> Before = Pattern(256, 0x40);
  fv::VolumeSpec Volume;
  Volume.Size = 0x2000;
  fv::FileSpec Placed;
  Placed.Name = fv::ParseGuid("0E1D2C3B-4A59-4687-9A5B-6C7D8E9FA0B1");
  Placed.Type = fv::kFileTypeRaw;
  Placed.RawData = Pattern(100, 3);
  Scratch.Write("image.fv", fv::MakeVolume(Volume));
  Scratch.Write("placed.ffs", fv::MakeFile(Placed));
  for (const bool Exists : {true, false}) {
    std::vector<Writer> All = Writers("target.bin");
    All.erase(All.begin()); // cmos read needs a preload of its own
    All.push_back({"fv insert --out",
                   {"fv", "insert", "image.fv", "placed.ffs", "--out", "target.bin"},
                   false});
    for (const Writer &W : All) {
      SCOPED_TRACE(std::string(W.Name) + (Exists ? " over a file" : " to a new file"));
      fs::remove(Scratch.File("target.bin"));
      if (Exists) {
        Scratch.Write("target.bin", Before);
      }
      const ToolRun Result = Run(W.Arguments, Kill);
      EXPECT_EQ(Result.ExitCode, 128 + SIGKILL) << Result.Err;
      if (Exists) {
        EXPECT_EQ(Scratch.Read("target.bin"), Before);
      }
      std::vector<std::string> Left = {"image.fv", "placed.ffs"};
      if (Exists) {
        Left.push_back("target.bin");
      }
      EXPECT_EQ(Scratch.Entries(), Left);
    }
  }
}

// A read-only file, a FIFO and a directory given as the output: refused with a clear message,
// exit 2, each left exactly as it was.
TEST_F(FileSafety, ReadOnlyAndNonRegularOutputsAreRefused) {
  const std::vector<std::uint8_t> Before = Pattern(256, 0x22);
  Scratch.Write("readonly.bin", Before);
  ::chmod(Scratch.File("readonly.bin").c_str(), 0444);
  ASSERT_EQ(::mkfifo(Scratch.File("fifo").c_str(), 0644), 0);
  fs::create_directory(Scratch.File("directory"));
  struct Target {
    const char *Name;
    const char *Message;
  };
  std::vector<Target> Targets = {{"readonly.bin", "readonly.bin: is read-only"},
                                 {"fifo", "fifo: is a FIFO, not a regular file"},
                                 {"directory", "directory: is a directory, not a regular file"}};
  // As root, a read-only mode stops nothing and a device node (here a null device of our own)
  // could be replaced: both must still be refused.
  const bool Device = ::geteuid() == 0 &&
                      ::mknod(Scratch.File("device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  if (Device) {
    Targets.push_back({"device", "device: is a device, not a regular file"});
  }
  for (const Target &T : Targets) {
    for (const Writer &W : Writers(T.Name)) {
      SCOPED_TRACE(std::string(W.Name) + " " + T.Name);
      const ToolRun Result = RunWriter(W);
      EXPECT_EQ(Result.ExitCode, 2);
      EXPECT_NE(Result.Err.find(T.Message), std::string::npos) << Result.Err;
    }
  }
  EXPECT_EQ(Scratch.Read("readonly.bin"), Before);
  EXPECT_EQ(ModeOf(Scratch.File("readonly.bin")) & 0777, 0444u);
  EXPECT_TRUE(S_ISFIFO(ModeOf(Scratch.File("fifo"))));
  EXPECT_TRUE(fs::is_directory(Scratch.File("directory")));
  EXPECT_TRUE(fs::is_empty(Scratch.File("directory")));
  if (Device) {
    EXPECT_TRUE(S_ISCHR(ModeOf(Scratch.File("device"))));
    fs::remove(Scratch.File("device"));
  }
  EXPECT_EQ(Scratch.Entries(),
            (std::vector<std::string>{"directory", "fifo", "port-standin.bin", "readonly.bin"}));
}

// A FIFO with no writer (or a directory) named as an input: refused at once instead of waiting
// for a writer that never comes.
TEST_F(FileSafety, NonRegularInputsAreRefusedUnread) {
  ASSERT_EQ(::mkfifo(Scratch.File("fifo").c_str(), 0644), 0);
  std::vector<std::vector<std::string>> Commands = {
      {"cmos", "show", "fifo"},
      {"boot", "--image", "fifo"},
      {"fv", "list", "fifo"},
      {"cmos", "show", "."},
  };
#ifdef QUORVEL_FIRMWARE_DIR
  // Only a quorvel with the emulator reads an --efi image at all.
  Commands.push_back({"boot", "--emulate", "--efi", "fifo"});
  Commands.push_back({"run", "fifo"});
#endif
  for (const std::vector<std::string> &Arguments : Commands) {
    SCOPED_TRACE(Arguments[0] + " " + Arguments[1] + " " + Arguments.back());
    const ToolRun Result = Run(Arguments);
    EXPECT_EQ(Result.ExitCode, 2);
    EXPECT_NE(Result.Err.find("not a regular file"), std::string::npos) << Result.Err;
  }
}

// `log` with no entry marker touches no port, so the file stays byte for byte (the simulated
// clock is not written into it); a 128-byte upper-bank file stays 128 bytes, changed only where
// the module wrote; a 256-byte file keeps its clock bytes 0x00-0x0D.
TEST_F(FileSafety, ACmosFileIsRewrittenOnlyWhereTheRunChangedIt) {
  const std::vector<std::uint8_t> Whole = Pattern(256, 0x31);
  const std::vector<std::uint8_t> Upper(Whole.begin() + 128, Whole.end());
  Scratch.Write("whole.bin", Whole);
  Scratch.Write("upper.bin", Upper);
  for (const char *File : {"whole.bin", "upper.bin"}) {
    const ToolRun Plain =
        Run({"log", "--cmos", File, "--time", "2026-05-06 07:08", "no marker here"});
    ASSERT_EQ(Plain.ExitCode, 0) << Plain.Err;
  }
  EXPECT_EQ(Scratch.Read("whole.bin"), Whole);
  EXPECT_EQ(Scratch.Read("upper.bin"), Upper);

  struct Case {
    std::vector<std::string> Arguments;
  };
  for (const Case &C : {Case{{"log", "--time", "2026-05-06 07:08", kEntryMessage}},
                        Case{{"boot", "--recovery", "--time", "2026-05-06 07:08"}}}) {
    SCOPED_TRACE(C.Arguments[0]);
    Scratch.Write("whole.bin", Whole);
    Scratch.Write("upper.bin", Upper);
    for (const char *File : {"whole.bin", "upper.bin"}) {
      std::vector<std::string> Arguments = C.Arguments;
      Arguments.insert(Arguments.begin() + 1, {"--cmos", File});
      const ToolRun Result = Run(Arguments);
      ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
    }
    const std::vector<std::uint8_t> WholeAfter = Scratch.Read("whole.bin");
    const std::vector<std::uint8_t> UpperAfter = Scratch.Read("upper.bin");
    ASSERT_EQ(WholeAfter.size(), 256u);
    ASSERT_EQ(UpperAfter.size(), 128u);
    EXPECT_NE(UpperAfter, Upper) << "the module's record is written";
    EXPECT_TRUE(std::equal(WholeAfter.begin(), WholeAfter.begin() + 128, Whole.begin()))
        << "the lower bank, clock included, is as the file had it";
    EXPECT_TRUE(std::equal(UpperAfter.begin(), UpperAfter.end(), WholeAfter.begin() + 128))
        << "both files got the same upper bank";
  }
}

// Twenty boots on one CMOS file at once, with readers beside them: every boot exits 0 and lands
// in the history after exactly one other (its pushed record names a distinct predecessor), and
// every reader sees a whole image.
TEST_F(FileSafety, ParallelBootsOnOneCmosFileFollowEachOther) {
  ASSERT_EQ(Run({"boot", "--cmos", "same.bin", "--time", "2026-01-01 10:59"}).ExitCode, 0);
  constexpr int kBoots = 20;
  std::vector<std::vector<std::string>> Commands;
  for (int Minute = 0; Minute < kBoots; ++Minute) {
    char Time[32];
    std::snprintf(Time, sizeof Time, "2026-01-01 10:%02d", Minute);
    Commands.push_back({"boot", "--cmos", "same.bin", "--time", Time, "--json"});
    if (Minute % 2 == 0) {
      Commands.push_back({"cmos", "show", "same.bin", "--json"});
    }
  }
  const std::vector<ToolRun> Runs = RunToolsTogether(Commands, Scratch);

  std::multiset<int> Predecessors;
  std::set<int> Minutes = {59};
  for (std::size_t I = 0; I < Runs.size(); ++I) {
    ASSERT_EQ(Runs[I].ExitCode, 0) << Commands[I][0] << ": " << Runs[I].Err;
    const json Report = json::parse(Runs[I].Out);
    if (Commands[I][0] == "cmos") {
      EXPECT_EQ(Report["size"], 256);
      continue;
    }
    const json &History = Report["cmos"]["history"];
    ASSERT_FALSE(History.empty());
    Predecessors.insert(History.back()["minute"].get<int>());
    Minutes.insert(Report["cmos"]["current"]["minute"].get<int>());
  }
  EXPECT_EQ(Minutes.size(), kBoots + 1u);
  EXPECT_EQ(std::set<int>(Predecessors.begin(), Predecessors.end()).size(), Predecessors.size())
      << "two boots started from the same state: one update was lost";
  const json Final = json::parse(Run({"cmos", "show", "same.bin", "--json"}).Out);
  const int Last = Final["current"]["minute"].get<int>();
  EXPECT_EQ(Predecessors.count(Last), 0u) << "the file holds the last boot's record";
  EXPECT_EQ(Scratch.Entries(), (std::vector<std::string>{"same.bin"}));
}

} // namespace
} // namespace quorvel::tool::test
