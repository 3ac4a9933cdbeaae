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
  bool Explain = false; // what the labels and "carried" mean
  bool Json = false;
  bool Map = false;
  ColourMode Colour = ColourMode::Auto;
};
int RunCmosShow(const CmosShowOptions &Options);

struct CmosReadOptions {
  std::optional<std::string> Out;
  std::string Device = kDefaultPortDevice;
  std::vector<std::string> Images;
  bool Explain = false;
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
  bool Trace = false; // list the port accesses, not only count them
  bool Json = false;
  std::optional<std::string> Format;
  std::optional<std::string> FormatFile;
  std::vector<std::string> Arguments;
};
int RunLog(const LogOptions &Options);

// One PEI module entered once under emulation on the simulated Foundation, with no
// announcements: a loose PE32+ or TE image (Module), or the file of one in the images (File: a
// GUID or a user-interface name), run where it lies (tools/RunCommand.cpp).
struct RunOptions {
  std::optional<std::string> Module;
  std::optional<std::string> File;
  std::vector<std::string> Images; // the volumes the Foundation holds
  std::optional<std::string> Map;  // the module's link map (default: MODULE.map beside it)
  std::optional<std::string> Cmos;
  std::optional<std::string> Time;
  std::optional<std::string> FlashBase;
  std::optional<std::string> BootMode; // --boot-mode NAME|VALUE
  bool Trace = false;
  bool Json = false;
};
int RunModule(const RunOptions &Options);

struct FvListOptions {
  std::string File;
  std::optional<std::string>
      FlashBase; // where the image's first byte lies (default: ends at 4 GiB)
  bool Json = false;
};
int RunFvList(const FvListOptions &Options);

// ffs pack / ffs show (tools/FfsCommands.cpp): one module's FFS file made and read back.
struct FfsPackOptions {
  std::string Module;
  std::string Guid;
  std::string Type = "peim"; // peim, pei-core, sec, combined, driver, freeform, raw
  std::optional<std::string> Name;
  std::optional<std::string> Version;
  std::optional<std::string> Depex;
  std::optional<std::string> DepexFile;
  bool Te = false;
  std::optional<std::string> Align;
  std::string Out;
  bool Json = false;
};
int RunFfsPack(const FfsPackOptions &Options);

struct FfsShowOptions {
  std::string File;
  bool Json = false;
};
int RunFfsShow(const FfsShowOptions &Options);

// fv insert / remove / replace (tools/FvEditCommands.cpp).
enum class FvEditKind { Insert, Remove, Replace };
struct FvEditOptions {
  FvEditKind Kind = FvEditKind::Insert;
  std::string Image;
  std::string Guid; // remove, replace: the file to take out
  std::string Ffs;  // insert, replace: the file to place
  std::string Out;
  std::optional<std::string> Volume; // N or a volume name GUID
  std::optional<std::string> After;
  std::optional<std::string> Before;
  std::optional<std::string> FlashBase;
  bool NoRebase = false;
  bool Force = false; // take the volume-top file out (remove, replace by another name)
  bool Json = false;
};
int RunFvEdit(const FvEditOptions &Options);

// How QuorvelPei is entered during a simulated boot: the host build of the module linked into
// the tool and called directly, or the firmware image run under emulation (--emulate,
// tools/EmulatedEntry.h).
enum class EntryMethod { HostBuild, Emulated };

struct BootCommandOptions {
  bool Recovery = false;
  std::optional<std::string> BootMode; // --boot-mode NAME|VALUE (recovery is --recovery)
  std::vector<std::string> Images;
  std::optional<std::string> Cmos;
  std::optional<std::string> Time;
  std::optional<std::string> StopAt;
  bool Messages = false;
  bool Trace = false;
  bool Explain = false; // what the CMOS report's labels and "carried" mean
  bool Json = false;
  EntryMethod Entry = EntryMethod::HostBuild;
  std::optional<std::string> EmulatedImage; // --efi: what --emulate runs (default: the build's)
  std::optional<std::string> FlashBase;     // where the image holding QuorvelPei lies
  // --insert-module [FFS]: boot with this file inserted as fv insert would (empty: the build's
  // QuorvelPei.ffs).
  std::optional<std::string> InsertModule;
};
struct InPlaceTarget; // tools/EmulatedEntry.h
// InPlace: the QuorvelPei file --emulate runs where it lies (null: Options.EmulatedImage loose).
std::unique_ptr<sim::ModuleRunner> MakeModuleRunner(const BootCommandOptions &Options,
                                                    const InPlaceTarget *InPlace = nullptr);
int RunBoot(const BootCommandOptions &Options);

} // namespace quorvel::tool
