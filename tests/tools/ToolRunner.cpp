/*
 * Starts the quorvel binary with posix_spawn and gathers what it leaves behind: exit code,
 * standard output and, except on a terminal, standard error. An ordinary run has two halves:
 * StartTool points the child's streams at temporary files, and FinishTool waits, reads those files
 * back and deletes them. Keeping the halves apart lets RunToolsTogether have several children
 * alive at once. The terminal variant instead reads a pseudo-terminal while the child is still
 * running. Both routes build the child's vectors with ChildCommand and start it inside the
 * ScratchDirectory.
 */
#include "ToolRunner.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <pty.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace quorvel::tool::test {

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadText(const std::filesystem::path &Path) {
  std::ifstream Stream(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
}

// The tool's argument and environment vectors for posix_spawn: Extra comes before this process's
// own environment, so it wins for a name set twice.
class ChildCommand {
public:
  ChildCommand(const std::vector<std::string> &Arguments, const std::vector<std::string> &Extra)
      : Argv_{QUORVEL_BINARY}, Env_(Extra) {
    Argv_.insert(Argv_.end(), Arguments.begin(), Arguments.end());
    for (char **Entry = environ; *Entry != nullptr; ++Entry) {
      Env_.emplace_back(*Entry);
    }
    // Pointers are taken only once both string vectors are complete: a later insertion could
    // reallocate them and leave the earlier pointers dangling.
    for (std::string &Argument : Argv_) {
      ArgvPointers_.push_back(Argument.data());
    }
    // Both vectors must end in a null pointer, which is how posix_spawn finds their length.
    ArgvPointers_.push_back(nullptr);
    for (std::string &Entry : Env_) {
      EnvPointers_.push_back(Entry.data());
    }
    EnvPointers_.push_back(nullptr);
  }
  // A copy's pointer vectors would still point into the strings of the object it was copied from.
  ChildCommand(const ChildCommand &) = delete;
  ChildCommand &operator=(const ChildCommand &) = delete;
  char *const *Argv() { return ArgvPointers_.data(); }
  char *const *Env() { return EnvPointers_.data(); }

private:
  std::vector<std::string> Argv_;
  std::vector<std::string> Env_;
  std::vector<char *> ArgvPointers_;
  std::vector<char *> EnvPointers_;
};

} // namespace

ScratchDirectory::ScratchDirectory() {
  std::string Template = (std::filesystem::temp_directory_path() / "quorvel-tool-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so Template holds the real directory name
  // afterwards.
  if (::mkdtemp(Template.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  Root = Template;
}

ScratchDirectory::~ScratchDirectory() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code Error;
  std::filesystem::remove_all(Root, Error);
}

void ScratchDirectory::Write(const std::string &Name,
                             const std::vector<std::uint8_t> &Bytes) const {
  std::ofstream Stream(Root / Name, std::ios::binary | std::ios::trunc);
  Stream.write(reinterpret_cast<const char *>(Bytes.data()),
               static_cast<std::streamsize>(Bytes.size()));
}

std::vector<std::uint8_t> ScratchDirectory::Read(const std::string &Name) const {
  const std::string Text = ReadText(Root / Name);
  return std::vector<std::uint8_t>(Text.begin(), Text.end());
}

std::vector<std::string> ScratchDirectory::Entries() const {
  std::vector<std::string> Names;
  for (const auto &Entry : std::filesystem::directory_iterator(Root)) {
    Names.push_back(Entry.path().filename().string());
  }
  // Directory iteration has no specified order; sorting lets a test compare against a fixed list.
  std::sort(Names.begin(), Names.end());
  return Names;
}

namespace {

constexpr int kTimeoutSeconds = 60; // a run that hangs is killed and fails its test

// A run between its start and its collection. Child stays -1 if the spawn failed, and InFd stays
// -1 if no input was given; FinishTool tests both.
struct StartedTool {
  pid_t Child = -1;
  int OutFd = -1, ErrFd = -1, InFd = -1;
  std::string OutPath, ErrPath, InPath;
};

StartedTool StartTool(const std::vector<std::string> &Arguments, const ScratchDirectory &Directory,
                      const std::vector<std::string> &Environment,
                      const std::optional<std::string> &Input) {
  // Output files live outside the scratch directory so tests can list its entries exactly.
  char OutTemplate[] = "/tmp/quorvel-tool-out-XXXXXX";
  char ErrTemplate[] = "/tmp/quorvel-tool-err-XXXXXX";
  char InTemplate[] = "/tmp/quorvel-tool-in-XXXXXX";
  StartedTool Started;
  Started.OutFd = ::mkstemp(OutTemplate);
  Started.ErrFd = ::mkstemp(ErrTemplate);
  Started.OutPath = OutTemplate;
  Started.ErrPath = ErrTemplate;
  if (Input) {
    Started.InFd = ::mkstemp(InTemplate);
    Started.InPath = InTemplate;
    // Written through a second open of the file, so InFd's own offset stays at 0 and the child
    // reads from the first byte. The temporary stream is destroyed at the end of this statement,
    // which flushes the input before the spawn.
    std::ofstream(InTemplate, std::ios::binary) << *Input;
  }

  ChildCommand Command(Arguments, Environment);

  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // The child starts in the scratch directory, so relative paths land there.
  posix_spawn_file_actions_addchdir_np(&Actions, Directory.Path().c_str());
  if (Started.InFd >= 0) {
    posix_spawn_file_actions_adddup2(&Actions, Started.InFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&Actions, Started.OutFd, 1);
  posix_spawn_file_actions_adddup2(&Actions, Started.ErrFd, 2);
  const int Spawned =
      posix_spawn(&Started.Child, QUORVEL_BINARY, &Actions, nullptr, Command.Argv(), Command.Env());
  posix_spawn_file_actions_destroy(&Actions);
  // The pid is unspecified after a failed spawn. With -1, FinishTool skips the wait and the run
  // keeps its default exit code of -1.
  if (Spawned != 0) {
    Started.Child = -1;
  }
  return Started;
}

ToolRun FinishTool(StartedTool &Started) {
  ToolRun Run;
  if (Started.Child > 0) {
    int Status = 0;
    // The limit counts from this call, not from the spawn: in RunToolsTogether, a later tool's 60
    // s begin once the earlier ones are collected.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
    bool Killed = false;
    // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
    // been reaped.
    while (::waitpid(Started.Child, &Status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > Deadline) {
        ::kill(Started.Child, SIGKILL);
        ::waitpid(Started.Child, &Status, 0);
        Killed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Exit status 2 gives 2; death by SIGKILL, signal 9, gives 137.
    Run.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    if (Killed) {
      Run.Err = "(killed after " + std::to_string(kTimeoutSeconds) + " s)\n";
    }
  }
  ::close(Started.OutFd);
  ::close(Started.ErrFd);
  if (Started.InFd >= 0) {
    ::close(Started.InFd);
    ::unlink(Started.InPath.c_str());
  }
  // Opening by path starts at the beginning of the file, whereas OutFd shares its offset with the
  // child's writes.
  Run.Out = ReadText(Started.OutPath);
  // Appended, so a timeout note stays ahead of whatever the child wrote.
  Run.Err += ReadText(Started.ErrPath);
  ::unlink(Started.OutPath.c_str());
  ::unlink(Started.ErrPath.c_str());
  return Run;
}

} // namespace

ToolRun RunTool(const std::vector<std::string> &Arguments, const ScratchDirectory &Directory,
                const std::vector<std::string> &Environment,
                const std::optional<std::string> &Input) {
  StartedTool Started = StartTool(Arguments, Directory, Environment, Input);
  return FinishTool(Started);
}

std::vector<ToolRun> RunToolsTogether(const std::vector<std::vector<std::string>> &Commands,
                                      const ScratchDirectory &Directory) {
  std::vector<StartedTool> Started;
  // Every child is started before the first wait. Since output goes to files, not pipes, a child
  // whose turn has not come cannot block on a full pipe.
  for (const std::vector<std::string> &Arguments : Commands) {
    Started.push_back(StartTool(Arguments, Directory, {}, std::nullopt));
  }
  std::vector<ToolRun> Runs;
  for (StartedTool &Tool : Started) {
    Runs.push_back(FinishTool(Tool));
  }
  return Runs;
}

ToolRun RunToolOnTerminal(const std::vector<std::string> &Arguments,
                          const ScratchDirectory &Directory,
                          const std::vector<std::string> &Environment) {
  ToolRun Run;
  int Master = -1, Slave = -1;
  if (::openpty(&Master, &Slave, nullptr, nullptr, nullptr) != 0) {
    return Run;
  }
  // Raw mode switches off output processing, which could turn "\n" into "\r\n". It is set before
  // the spawn so that it covers the child's first byte.
  termios Mode{};
  ::tcgetattr(Slave, &Mode);
  ::cfmakeraw(&Mode);
  ::tcsetattr(Slave, TCSANOW, &Mode);

  ChildCommand Command(Arguments, Environment);

  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addchdir_np(&Actions, Directory.Path().c_str());
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&Actions, Slave, 1);
  posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&Actions, Master);
  pid_t Child = -1;
  const int Spawned =
      posix_spawn(&Child, QUORVEL_BINARY, &Actions, nullptr, Command.Argv(), Command.Env());
  posix_spawn_file_actions_destroy(&Actions);
  ::close(Slave);
  // The parent's copy of Slave has to be closed by now: while it stayed open, the read below would
  // block after the child exits instead of failing.
  if (Spawned == 0) {
    // Read until the child's end closes the terminal (EIO on Linux).
    char Chunk[4096];
    for (;;) {
      const ssize_t Got = ::read(Master, Chunk, sizeof Chunk);
      if (Got <= 0) {
        break;
      }
      Run.Out.append(Chunk, static_cast<std::size_t>(Got));
    }
    // Reaped only after the output is drained; a child with more output than the terminal buffers
    // would otherwise block in write while the parent waited for it.
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    Run.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  }
  ::close(Master);
  return Run;
}

} // namespace quorvel::tool::test
