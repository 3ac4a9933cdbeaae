// The quorvel commands. main() parses the command line into these options; each Run function
// prints its report to standard output and returns the exit code. Errors in the command line or
// in input files are thrown as InputError (exit 2).
#pragma once

#include "tools/CmosView.h"
#include "tools/PortDevice.h"

#include "base/Base.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::sim {
class ModuleRunner;
}

namespace quorvel::tool {

struct CmosShowOptions {
  std::string File;
  std::vector<std::string> Images;
  bool Json = false;
  bool Map = false;
  ColourMode Colour = ColourMode::Auto;
};
int RunCmosShow(const CmosShowOptions &Options);

struct CmosReadOptions {
  std::optional<std::string> Out;
  std::string Device = kDefaultPortDevice;
  std::vector<std::string> Images;
  bool Json = false;
  bool Map = false;
  ColourMode Colour = ColourMode::Auto;
};
int RunCmosRead(const CmosReadOptions &Options);

inline constexpr std::size_t kDefaultFormatBufferSize = 255;
inline constexpr std::size_t kMaxFormatBufferSize = 1000000;

// The format is FORMAT, or the contents of --format-file (then every positional is an ARG).
struct FormatOptions {
  std::string Size = std::to_string(kDefaultFormatBufferSize);
  bool Json = false;
  std::optional<std::string> Format;
  std::optional<std::string> FormatFile;
  std::vector<std::string> Arguments;
};
int RunFormat(const FormatOptions &Options);

struct LogOptions {
  std::optional<std::string> Cmos;
  std::optional<std::string> Time;
  std::string Level = "0x40";
  bool Json = false;
  std::optional<std::string> Format;
  std::optional<std::string> FormatFile;
  std::vector<std::string> Arguments;
};
int RunLog(const LogOptions &Options);

struct FvListOptions {
  std::string File;
  bool Json = false;
};
int RunFvList(const FvListOptions &Options);

// How QuorvelPei is entered during a simulated boot: the host build of the module linked into
// the tool and called directly, or the firmware image run under emulation (--emulate,
// tools/EmulatedEntry.h).
enum class EntryMethod { HostBuild, Emulated };

struct BootCommandOptions {
  bool Recovery = false;
  std::vector<std::string> Images;
  std::optional<std::string> Cmos;
  std::optional<std::string> Time;
  std::optional<std::string> StopAt;
  bool Messages = false;
  bool Trace = false;
  bool Json = false;
  EntryMethod Entry = EntryMethod::HostBuild;
  std::optional<std::string> EmulatedImage; // --efi: what --emulate runs (default: the build's)
};
std::unique_ptr<sim::ModuleRunner> MakeModuleRunner(const BootCommandOptions &Options);
int RunBoot(const BootCommandOptions &Options);

} // namespace quorvel::tool
