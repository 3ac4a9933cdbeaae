// quorvel: run QuorvelPei on a simulated PEI phase and read what it leaves behind.
#include "tools/Commands.h"
#include "tools/ToolSupport.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <iostream>

namespace {

using namespace quorvel::tool;

// Runs the chosen command's action; the actions are bound to the options structures below.
std::function<int()> Action;

void AddFormatArguments(CLI::App &Command, std::string &Format,
                        std::vector<std::string> &Arguments) {
  Command.add_option("FORMAT", Format, "The format text, in the module's directive language")
      ->required();
  Command.add_option("ARG", Arguments,
                     "One 64-bit slot each, TYPE:VALUE with TYPE int, str, wstr, guid, time, "
                     "status or null");
}

} // namespace

int main(int argc, char **argv) {
  CLI::App App{"quorvel: run QuorvelPei on a simulated PEI phase and read what it leaves behind.\n"
               "Exit codes: 0 success, 1 the module or the boot reported a failure, 2 a usage or "
               "input error."};
  App.require_subcommand(1);
  App.set_help_all_flag("--help-all", "Every command's help");

  // boot
  BootCommandOptions Boot;
  CLI::App *BootCommand = App.add_subcommand(
      "boot", "One simulated PEI phase: the Foundation announces the PEI core and each PEIM, "
              "enters QuorvelPei and, in a recovery boot, installs the recovery PPI");
  BootCommand->add_flag("--recovery", Boot.Recovery, "Boot in recovery mode");
  BootCommand
      ->add_option("--image", Boot.Images,
                   "A firmware image (one volume or a flash image); may be repeated. "
                   "Without it the built-in sample firmware is booted")
      ->type_name("FILE")
      ->allow_extra_args(false);
  BootCommand
      ->add_option("--cmos", Boot.Cmos,
                   "CMOS image loaded before the boot (when it exists) and saved after")
      ->type_name("FILE");
  BootCommand
      ->add_option("--time", Boot.Time,
                   "Clock for the boot, \"YYYY-MM-DD HH:MM\" (default: the host's local time)")
      ->type_name("\"YYYY-MM-DD HH:MM\"");
  BootCommand
      ->add_option("--stop-at", Boot.StopAt,
                   "End the boot right after this module's entry (a PEIM's name, PEICORE, "
                   "or a GUID), as a hang there would")
      ->type_name("NAME|GUID");
  BootCommand->add_flag("--messages", Boot.Messages,
                        "Also print every message the module formatted");
  BootCommand->add_flag("--trace", Boot.Trace, "Also print every port access");
  BootCommand->add_flag("--json", Boot.Json, "Print one JSON object");
  // How QuorvelPei is entered (Boot.Entry): the host build, or the firmware image emulated.
  CLI::Option *Emulate = BootCommand->add_flag_callback(
      "--emulate", [&] { Boot.Entry = EntryMethod::Emulated; },
      "Enter QuorvelPei as firmware under x86-64 emulation, not the host build: the QuorvelPei "
      "file the images hold, run in place at its flash address (without --image or with "
      "--efi: a loose image)");
  BootCommand
      ->add_option("--efi", Boot.EmulatedImage,
                   "The image --emulate runs (default: the QuorvelPei.efi of this build); its "
                   ".map beside it lets the module's messages be seen")
      ->type_name("FILE")
      ->needs(Emulate);
  BootCommand
      ->add_option("--flash-base", Boot.FlashBase,
                   "Address of the first byte of the image holding QuorvelPei, where --emulate "
                   "maps it (default: the image ends at 4 GiB)")
      ->type_name("ADDR");
  std::vector<std::string> InsertModule;
  CLI::Option *Insert =
      BootCommand
          ->add_option("--insert-module", InsertModule,
                       "Boot the images with this FFS file inserted as fv insert would, in "
                       "memory (default: the QuorvelPei.ffs of this build)")
          ->type_name("[FFS]")
          ->expected(0, 1);
  BootCommand->callback([&] {
    if (Insert->count() > 0) {
      Boot.InsertModule = InsertModule.empty() ? std::string() : InsertModule.front();
    }
    Action = [&] { return RunBoot(Boot); };
  });

  // cmos show / cmos read
  CLI::App *Cmos = App.add_subcommand("cmos", "Read the boot-progress area of a CMOS image");
  Cmos->require_subcommand(1);
  CmosShowOptions Show;
  CLI::App *ShowCommand =
      Cmos->add_subcommand("show", "Decode a CMOS image (256 bytes, or the upper 128 bytes alone)");
  ShowCommand->add_option("FILE", Show.File, "The CMOS image")->required();
  ShowCommand
      ->add_option("--image", Show.Images,
                   "Firmware image whose files the records are resolved against; may be "
                   "repeated")
      ->type_name("FILE")
      ->allow_extra_args(false);
  CLI::Option *ShowJson = ShowCommand->add_flag("--json", Show.Json, "Print one JSON object");
  ShowCommand->add_flag("--map", Show.Map, "Draw the 256 bytes as a 16x16 grid by region")
      ->excludes(ShowJson);
  ShowCommand->callback([&] { Action = [&] { return RunCmosShow(Show); }; });

  CmosReadOptions Read;
  CLI::App *ReadCommand = Cmos->add_subcommand(
      "read", "Read this PC's upper CMOS bank through ports 0x72/0x73 (root, /dev/port) and decode "
              "or save it");
  ReadCommand->add_option("--out", Read.Out, "Save the 128 bytes to this file instead of decoding")
      ->type_name("FILE");
  ReadCommand
      ->add_option("--port-device", Read.Device,
                   "The port device to use (default /dev/port); tests give a stand-in")
      ->type_name("FILE");
  CLI::Option *ReadJson = ReadCommand->add_flag("--json", Read.Json, "Print one JSON object");
  ReadCommand->add_flag("--map", Read.Map, "Draw the bytes as a 16x16 grid by region")
      ->excludes(ReadJson);
  ReadCommand->callback([&] { Action = [&] { return RunCmosRead(Read); }; });

  // format
  FormatOptions Format;
  CLI::App *FormatCommand = App.add_subcommand(
      "format", "Format one text with the module's engine and write exactly its bytes");
  FormatCommand->add_option("--size", Format.Size, "Buffer size (default 255)")
      ->check(CLI::Range(std::size_t{1}, kMaxFormatBufferSize))
      ->type_name("N");
  FormatCommand->add_flag("--json", Format.Json, "Print {\"text\": ..., \"count\": N} instead");
  AddFormatArguments(*FormatCommand, Format.Format, Format.Arguments);
  FormatCommand->callback([&] { Action = [&] { return RunFormat(Format); }; });

  // log
  LogOptions Log;
  CLI::App *LogCommand = App.add_subcommand(
      "log", "Send one message through the module's channel on the simulated CMOS/RTC");
  LogCommand
      ->add_option("--cmos", Log.Cmos,
                   "CMOS image loaded before the message (when it exists) and saved after")
      ->type_name("FILE");
  LogCommand
      ->add_option("--time", Log.Time,
                   "Clock, \"YYYY-MM-DD HH:MM\" (default: the host's local time)")
      ->type_name("\"YYYY-MM-DD HH:MM\"");
  LogCommand->add_option("--level", Log.Level, "Message level (default 0x40)")->type_name("N");
  LogCommand->add_flag("--json", Log.Json, "Print one JSON object");
  AddFormatArguments(*LogCommand, Log.Format, Log.Arguments);
  LogCommand->callback([&] { Action = [&] { return RunLog(Log); }; });

  // fv list
  CLI::App *Fv = App.add_subcommand("fv", "Firmware volumes");
  Fv->require_subcommand(1);
  FvListOptions List;
  CLI::App *ListCommand = Fv->add_subcommand(
      "list", "The volumes, files and sections the simulated Foundation sees in an image");
  ListCommand->add_option("FILE", List.File, "The firmware image")->required();
  ListCommand
      ->add_option("--flash-base", List.FlashBase,
                   "Address of the image's first byte, for where each PE32/TE image lies "
                   "(default: the image ends at 4 GiB)")
      ->type_name("ADDR");
  ListCommand->add_flag("--json", List.Json, "Print one JSON object");
  ListCommand->callback([&] { Action = [&] { return RunFvList(List); }; });

  // fv insert / remove / replace
  FvEditOptions Edit;
  auto AddEdit = [&](const char *Name, const char *Help, FvEditKind Kind) {
    CLI::App *Command = Fv->add_subcommand(Name, Help);
    Command->add_option("IMAGE", Edit.Image, "The flash image (one volume or many)")->required();
    if (Kind != FvEditKind::Insert) {
      Command->add_option("GUID", Edit.Guid, "Name GUID of the file to take out")->required();
    }
    if (Kind != FvEditKind::Remove) {
      Command->add_option("FFS", Edit.Ffs, "The FFS file to place")->required();
    }
    Command->add_option("--out", Edit.Out, "The edited image (IMAGE itself is left as it is)")
        ->required()
        ->type_name("OUT");
    if (Kind != FvEditKind::Remove) {
      Command
          ->add_option("--volume", Edit.Volume,
                       "The volume: its number (0 is the first) or its name GUID (default: the "
                       "volume of --after/--before, else the one holding the PEI core, else 0)")
          ->type_name("N|GUID");
      CLI::Option *After =
          Command->add_option("--after", Edit.After, "Into the first free space after this file")
              ->type_name("GUID");
      Command->add_option("--before", Edit.Before, "Into the last free space before this file")
          ->type_name("GUID")
          ->excludes(After);
      Command
          ->add_option("--flash-base", Edit.FlashBase,
                       "Address of the image's first byte, where the rebase puts the image "
                       "(default: the image ends at 4 GiB)")
          ->type_name("ADDR");
      Command->add_flag("--no-rebase", Edit.NoRebase,
                        "Leave a PE32/TE image as it is instead of rebasing it to run in place");
    }
    Command->add_flag("--json", Edit.Json, "Print one JSON object");
    Command->callback([&, Kind] {
      Edit.Kind = Kind;
      Action = [&] { return RunFvEdit(Edit); };
    });
  };
  AddEdit("insert", "Place an FFS file into free space of a volume of a flash image",
          FvEditKind::Insert);
  AddEdit("remove", "Take a file out of a flash image, leaving free space or a pad file",
          FvEditKind::Remove);
  AddEdit("replace", "Put an FFS file in the place of a file of a flash image",
          FvEditKind::Replace);

  try {
    App.parse(argc, argv);
  } catch (const CLI::CallForHelp &Help) {
    return App.exit(Help);
  } catch (const CLI::CallForAllHelp &Help) {
    return App.exit(Help);
  } catch (const CLI::ParseError &Error) {
    App.exit(Error);
    return kExitUsage;
  }
  try {
    const int Code = Action ? Action() : kExitUsage;
    // A report that could not be written (a full disk, say) is not a success.
    if (!std::cout.flush()) {
      std::cerr << "quorvel: cannot write to standard output\n";
      return kExitUsage;
    }
    return Code;
  } catch (const InputError &Error) {
    std::cerr << "quorvel: " << Error.what() << "\n";
    return kExitUsage;
  } catch (const std::exception &Error) {
    std::cerr << "quorvel: " << Error.what() << "\n";
    return kExitUsage;
  }
}
