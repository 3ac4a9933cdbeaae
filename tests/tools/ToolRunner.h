// Runs the built quorvel binary as a child process, in a scratch directory of its own, and
// collects its exit code and output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::tool::test {

struct ToolRun {
  int ExitCode = -1; // 128 + signal number when the child was killed by a signal
  std::string Out;
  std::string Err;
};

class ScratchDirectory {
public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &operator=(const ScratchDirectory &) = delete;

  const std::filesystem::path &Path() const { return Root; }
  std::string File(const std::string &Name) const { return (Root / Name).string(); }
  void Write(const std::string &Name, const std::vector<std::uint8_t> &Bytes) const;
  std::vector<std::uint8_t> Read(const std::string &Name) const;
  std::vector<std::string> Entries() const; // file names, sorted

private:
  std::filesystem::path Root;
};

// Runs quorvel with Arguments (no shell), Environment entries added to the parent's, standard
// input empty (or Input's bytes), in Directory. A run still going after 60 s is killed (exit
// 128 + 9).
ToolRun RunTool(const std::vector<std::string> &Arguments, const ScratchDirectory &Directory,
                const std::vector<std::string> &Environment = {},
                const std::optional<std::string> &Input = std::nullopt);
// Starts one quorvel per command at once, then waits for all of them; results in command order.
std::vector<ToolRun> RunToolsTogether(const std::vector<std::vector<std::string>> &Commands,
                                      const ScratchDirectory &Directory);

// As RunTool, with standard output a terminal (a pseudo-terminal in raw mode, so the bytes come
// back as written); standard error is not collected.
ToolRun RunToolOnTerminal(const std::vector<std::string> &Arguments,
                          const ScratchDirectory &Directory,
                          const std::vector<std::string> &Environment = {});

} // namespace quorvel::tool::test
