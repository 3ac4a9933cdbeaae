// quorvel: run QuorvelPei on a simulated PEI phase and read what it leaves behind.
#include "tools/Commands.h"
#include "tools/ToolSupport.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string_view>

namespace {

// How the commands map an image to flash addresses without --flash-base (fv/FlashLayout.h).
constexpr const char *kFlashBaseRule =
    "(default: a flash descriptor's BIOS region ends at 4 GiB, else the image does; of an update "
    "file with a capsule header, the image inside it; only the top 16 MiB has an address at "
    "reset; an image whose mapping is not known needs this; the image must end at or below "
    "4 GiB)";

using namespace quorvel::tool;

// Runs the chosen command's action; the actions are bound to the options structures below.
std::function<int()> Action;

// Shared by format and log. CLI11 fills positionals in the order they are added, so the first word
// lands in Format even when --format-file is given, and the command's action has to count it as an
// ARG then. The three references are written during the parse and must outlive it.
void AddFormatArguments(CLI::App &Command, std::optional<std::string> &Format,
                        std::optional<std::string> &FormatFile,
                        std::vector<std::string> &Arguments) {
  Command.add_option("FORMAT", Format,
                     "The format text, in the module's directive language (not with "
                     "--format-file)");
  Command.add_option("ARG", Arguments,
                     "One 64-bit slot each, TYPE:VALUE with TYPE int, str, wstr, guid, time, "
                     "status or null");
  Command
      .add_option("--format-file", FormatFile,
                  "Take the format from this file, byte for byte (- for standard input); every "
                  "positional argument is then an ARG")
      ->type_name("FILE");
}

// --cmos and --time as boot, run and log take them; What is what runs ("boot").
void AddCmosAndClock(CLI::App &Command, std::optional<std::string> &Cmos,
                     std::optional<std::string> &Time, const std::string &What) {
  // What is spliced into the help texts: "message" gives "loaded before the message".
  Command
      .add_option("--cmos", Cmos,
                  "CMOS image loaded before the " + What + " (when it exists) and saved after")
      ->type_name("FILE");
  Command
      .add_option("--time", Time,
                  "Clock for the " + What +
                      ", \"YYYY-MM-DD HH:MM\" (default: the host's local time)")
      ->type_name("\"YYYY-MM-DD HH:MM\"");
}

// --boot-mode as boot and run take it.
void AddBootMode(CLI::App &Command, std::optional<std::string> &Mode, const std::string &What) {
  Command
      .add_option("--boot-mode", Mode,
                  "The boot mode the " + What +
                      " starts in (GetBootMode, the PHIT): full-configuration (default), "
                      "minimal-configuration, no-configuration-changes, "
                      "full-configuration-plus-diagnostics, default-settings, s4-resume, "
                      "s5-resume, manufacturing, s2-resume, s3-resume, flash-update, recovery, "
                      "or a value")
      ->type_name("NAME|VALUE");
}

// --color for the CMOS map.
void AddColourOption(CLI::App &Command, ColourMode &Mode) {
  Command
      .add_option_function<std::string>(
          "--color",
          [&Mode](const std::string &Value) {
            // The IsMember check runs before this callback, so the last arm stands for "auto"
            // alone. When the option is not given the callback does not run and Mode keeps its
            // default.
            Mode = Value == "always"  ? ColourMode::Always
                   : Value == "never" ? ColourMode::Never
                                      : ColourMode::Auto;
          },
          "Colour the --map by region: auto (a terminal, unless NO_COLOR is set), always, never")
      ->check(CLI::IsMember({"auto", "always", "never"}))
      ->type_name("auto|always|never");
}

// How far apart two words are: insertions, deletions and substitutions (Levenshtein).
std::size_t EditDistance(std::string_view A, std::string_view B) {
  std::vector<std::size_t> Row(B.size() + 1);
  for (std::size_t J = 0; J <= B.size(); ++J) {
    Row[J] = J;
  }
  for (std::size_t I = 1; I <= A.size(); ++I) {
    // Diagonal holds the previous round's Row[J - 1], which the loop has overwritten by the time
    // it is needed; it must be saved before Row[0] changes.
    std::size_t Diagonal = Row[0];
    Row[0] = I;
    for (std::size_t J = 1; J <= B.size(); ++J) {
      const std::size_t Above = Row[J];
      // The cheapest of dropping a letter of A, adding a letter of B, and matching or substituting
      // the pair. Swapped letters count as two edits, so "shwo" is 2 away from "show".
      Row[J] = std::min({Row[J] + 1, Row[J - 1] + 1, Diagonal + (A[I - 1] == B[J - 1] ? 0 : 1)});
      Diagonal = Above;
    }
  }
  return Row[B.size()];
}

// " (the closest is 'PREFIX CANDIDATE')" for the candidate nearest Word, when it is near enough to
// be a slip (two edits at most, and at most half the word); nothing otherwise.
std::string Closest(std::string_view Word, const std::vector<std::string> &Candidates,
                    const std::string &Prefix = "") {
  std::string Best;
  std::size_t BestDistance = SIZE_MAX;
  for (const std::string &Candidate : Candidates) {
    const std::size_t Distance = EditDistance(Word, Candidate);
    // The strict comparison keeps the first of several equally near candidates, so the order of
    // the list decides ties.
    if (Distance < BestDistance) {
      Best = Candidate;
      BestDistance = Distance;
    }
  }
  // "shwo" at distance 2 from "show" passes, as 2 * 2 is not above 4; a one-letter word never
  // does, since any different candidate costs at least 1 and 2 is above 1. With no candidates the
  // distance is still SIZE_MAX and the first test returns before the doubling could wrap.
  if (BestDistance > 2 || BestDistance * 2 > Word.size()) {
    return "";
  }
  // Prefix is only printed and takes no part in the distance, so a short word is not judged by the
  // length of its group's name.
  return " (the closest is '" + Prefix + Best + "')";
}

std::string Joined(const std::vector<std::string> &Items) {
  std::string Text;
  for (const std::string &Item : Items) {
    Text += (Text.empty() ? "" : ", ") + Item;
  }
  return Text;
}

std::vector<CLI::App *> Commands(CLI::App &Group) {
  // The filter that accepts everything matters: with a filter CLI11 returns the subcommands that
  // are defined, without one only those the parse has chosen, which is what ChosenCommand asks
  // for.
  return Group.get_subcommands([](CLI::App *) { return true; });
}

std::vector<std::string> CommandNames(CLI::App &Group) {
  std::vector<std::string> Names;
  for (CLI::App *Command : Commands(Group)) {
    Names.push_back(Command->get_name());
  }
  return Names;
}

// "quorvel cmos show" for that command.
std::string CommandPath(const CLI::App &Command) {
  // Climbs from the command to the root, putting each name in front. The root is named "quorvel",
  // so callers cut those seven letters and the space with substr(8). They must not do that for the
  // root's own path, which is only seven characters long and would make substr throw.
  std::string Path = Command.get_name();
  for (const CLI::App *Parent = Command.get_parent(); Parent != nullptr;
       Parent = Parent->get_parent()) {
    Path = Parent->get_name() + " " + Path;
  }
  return Path;
}

// The command the parse got to: the last subcommand chosen at each level.
const CLI::App &ChosenCommand(const CLI::App &App) {
  // Gives the root itself when the parse failed before any subcommand, so callers that cut the
  // path must test for that or know that the parse succeeded.
  const CLI::App *Command = &App;
  while (!Command->get_subcommands().empty()) {
    Command = Command->get_subcommands().back();
  }
  return *Command;
}

// Every command that takes no further command, in the order of the help.
void Leaves(CLI::App &Group, std::vector<CLI::App *> &Found) {
  // Appends to Found without clearing it and never adds Group itself, so a command without
  // subcommands yields nothing.
  for (CLI::App *Command : Commands(Group)) {
    if (Commands(*Command).empty()) {
      Found.push_back(Command);
    } else {
      Leaves(*Command, Found);
    }
  }
}

// A command's help with its full name in the usage line ("Usage: quorvel cmos show ...").
std::string HelpOf(const CLI::App &Command) {
  if (Command.get_parent() == nullptr) {
    // App::help() would show the chosen command's help instead (help's own, for "quorvel help").
    return Command.get_formatter()->make_help(&Command, Command.get_name(),
                                              CLI::AppFormatMode::Normal);
  }
  // CLI11 puts the command's own name after the text it is given, so only the parent's path is
  // passed: "quorvel cmos" for show.
  return Command.help(CommandPath(*Command.get_parent()));
}

// The root's help followed by that of each leaf command. Groups such as cmos and fv get no section
// of their own, as Leaves passes through them.
std::string AllHelp(CLI::App &App) {
  std::string Text = HelpOf(App);
  std::vector<CLI::App *> Found;
  Leaves(App, Found);
  for (CLI::App *Command : Found) {
    Text += "\n" + HelpOf(*Command);
  }
  return Text;
}

// What a command was given but does not take: an unknown option, with the closest one it has, or
// a word too many.
std::optional<std::string> CheckExtras(const CLI::App &Command) {
  // There are leftovers to read only because main calls allow_extras on the leaf commands before
  // parsing; otherwise CLI11 would have thrown its own error. Only the first one is reported.
  std::vector<std::string> Extras = Command.remaining();
  // CLI11 keeps the "--" that ends the options among the leftovers.
  Extras.erase(std::remove(Extras.begin(), Extras.end(), "--"), Extras.end());
  if (Extras.empty()) {
    return std::nullopt;
  }
  const std::string Path = CommandPath(Command);
  const std::string &First = Extras[0];
  std::string What;
  // A lone "-" counts as a word and not as an option.
  if (First.size() > 1 && First[0] == '-') {
    std::vector<std::string> Names;
    for (const CLI::Option *Option : Command.get_options()) {
      for (const std::string &Long : Option->get_lnames()) {
        // The dashes are added because First still has its own: "--jsno" is then 2 edits from
        // "--json", well under half of its six letters.
        Names.push_back("--" + Long);
      }
    }
    What = "unknown option '" + First + "'" + Closest(First, Names);
  } else {
    What = "unexpected argument '" + First + "'";
  }
  // Cutting the path is allowed here, as a successful parse has chosen at least one subcommand.
  return Path.substr(8) + ": " + What + "\nsee '" + Path + " --help'";
}

// The words before the command's own arguments name a command at each level; CLI11 would only
// say "A subcommand is required" for a word it does not know. Returns an error message, or
// nothing when the parser may go on.
std::optional<std::string> CheckCommandWords(CLI::App &App, int argc, char **argv) {
  // Walks argv from the root, one group per word, and stops at the first leaf command or help
  // flag. What follows is left to the parser, so a command's own arguments are never judged here.
  CLI::App *Group = &App;
  const std::vector<std::string> HelpFlags = {"-h", "--help", "--help-all"};
  for (int Index = 1; Index < argc; ++Index) {
    const std::string Word = argv[Index];
    // Empty at the root, whose path has nothing after the program name to show.
    const std::string Where = Group == &App ? "" : " of '" + CommandPath(*Group).substr(8) + "'";
    if (!Word.empty() && Word[0] == '-') {
      std::vector<std::string> Flags = HelpFlags;
      if (Group == &App) {
        Flags.push_back("--version");
      }
      // A help flag ends the check at once, and --version does so only at the top level. Any other
      // option before the command is an error, as the groups themselves take none.
      if (std::find(Flags.begin(), Flags.end(), Word) != Flags.end()) {
        return std::nullopt;
      }
      return "unknown option '" + Word + "'" + Where + Closest(Word, Flags) +
             "; a command comes first: " + Joined(CommandNames(*Group));
    }
    CLI::App *Chosen = nullptr;
    for (CLI::App *Command : Commands(*Group)) {
      if (Command->get_name() == Word) {
        Chosen = Command;
      }
    }
    if (Chosen == nullptr) {
      // With the group's name in front a slip reads "unknown command 'cmos shwo' (the closest is
      // 'cmos show')".
      const std::string Prefix = Group == &App ? "" : CommandPath(*Group).substr(8) + " ";
      // "quorvel version" means the option.
      const std::string Option = Group == &App && (Word == "version" || Word == "help-all")
                                     ? " (did you mean 'quorvel --" + Word + "'?)"
                                     : "";
      return "unknown command '" + Prefix + Word + "'" +
             (Option.empty() ? Closest(Word, CommandNames(*Group), Prefix) : Option) +
             "; commands: " + Joined(CommandNames(*Group));
    }
    if (Commands(*Chosen).empty()) {
      return std::nullopt;
    }
    Group = Chosen;
  }
  // The words ran out at the root or at a group. The message lists the full commands below that
  // point: "quorvel cmos" names cmos show and cmos read, and a bare "quorvel" names them all.
  std::vector<CLI::App *> Found;
  Leaves(*Group, Found);
  std::vector<std::string> Paths;
  for (CLI::App *Command : Found) {
    Paths.push_back(CommandPath(*Command).substr(8));
  }
  return "a command is required: " + Joined(Paths) + " (see 'quorvel --help')";
}

} // namespace

int main(int argc, char **argv) {
  CLI::App App{"quorvel: run QuorvelPei on a simulated PEI phase and read what it leaves behind.\n"
               "Exit codes: 0 success, 1 the module or the boot reported a failure, 2 a usage or "
               "input error.",
               "quorvel"};
  App.require_subcommand(1);
  App.set_help_all_flag("--help-all", "Every command's help");
  App.set_version_flag("--version", "quorvel " QUORVEL_VERSION, "Print the version and exit");
  // Wide enough for the longest option with its value and constraint ("--efi FILE Needs: ...").
  App.get_formatter()->column_width(36);
  // A script that asked for JSON gets an object for every error, the command line's included.
  for (int Index = 1; Index < argc && std::string_view(argv[Index]) != "--"; ++Index) {
    if (std::string_view(argv[Index]) == "--json") {
      SetJsonErrors(true);
    }
  }

  // boot
  BootCommandOptions Boot;
  CLI::App *BootCommand = App.add_subcommand(
      "boot", "One simulated PEI phase: the Foundation announces the PEI core and each PEIM, "
              "enters QuorvelPei and, in a recovery boot, installs the recovery PPI");
  BootCommand->add_flag("--recovery", Boot.Recovery, "Boot in recovery mode");
  AddBootMode(*BootCommand, Boot.BootMode, "boot");
  BootCommand
      ->add_option("--image", Boot.Images,
                   "A firmware image (one volume or a flash image); may be repeated. "
                   "Without it the built-in sample firmware is booted")
      ->type_name("FILE")
      ->allow_extra_args(false);
  AddCmosAndClock(*BootCommand, Boot.Cmos, Boot.Time, "boot");
  BootCommand
      ->add_option("--stop-at", Boot.StopAt,
                   "End the boot right after this module's entry (a PEIM's name, PEICORE, "
                   "or a GUID), as a hang there would")
      ->type_name("NAME|GUID");
  BootCommand->add_flag("--messages", Boot.Messages,
                        "Also print every message the module formatted");
  BootCommand->add_flag("--trace", Boot.Trace, "Also print every port access");
  BootCommand->add_flag("--explain", Boot.Explain,
                        "Say what the CMOS report's labels and \"carried\" mean");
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
                   "maps it " +
                       std::string(kFlashBaseRule))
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

  // run
  RunOptions Run;
  CLI::App *RunCommand = App.add_subcommand(
      "run", "Enter one PEI module once under x86-64 emulation on the simulated Foundation, with "
             "nothing announced: a loose PE32+ or TE image, or its file in the --image files, "
             "run in place");
  RunCommand->add_option("MODULE", Run.Module, "The module's image (PE32+ or TE), run loose");
  RunCommand
      ->add_option("--file", Run.File,
                   "Run this file of the --image files instead (a file GUID or a user-interface "
                   "name), where it lies in the flash")
      ->type_name("GUID|NAME");
  RunCommand
      ->add_option("--image", Run.Images,
                   "A firmware image whose volumes the Foundation holds; may be repeated")
      ->type_name("FILE")
      ->allow_extra_args(false);
  RunCommand
      ->add_option("--map", Run.Map,
                   "The module's link map, for its messages (default: MODULE.map beside it)")
      ->type_name("FILE");
  AddCmosAndClock(*RunCommand, Run.Cmos, Run.Time, "run");
  RunCommand
      ->add_option("--flash-base", Run.FlashBase,
                   "Address of the first byte of the --image files " + std::string(kFlashBaseRule))
      ->type_name("ADDR");
  AddBootMode(*RunCommand, Run.BootMode, "run");
  RunCommand->add_flag("--trace", Run.Trace, "Also list every port access");
  RunCommand->add_flag("--json", Run.Json, "Print one JSON object");
  RunCommand->callback([&] { Action = [&] { return RunModule(Run); }; });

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
  AddColourOption(*ShowCommand, Show.Colour);
  ShowCommand->add_flag("--explain", Show.Explain, "Say what the labels and \"carried\" mean");
  ShowCommand->callback([&] { Action = [&] { return RunCmosShow(Show); }; });

  CmosReadOptions Read;
  CLI::App *ReadCommand = Cmos->add_subcommand(
      "read", "Read this PC's upper CMOS bank through ports 0x72/0x73 (root, /dev/port) and decode "
              "or save it");
  ReadCommand
      ->add_option("--out", Read.Out,
                   "Save the 128 bytes to this file instead of decoding (--map still draws them)")
      ->type_name("FILE");
  ReadCommand
      ->add_option("--port-device", Read.Device,
                   "The port device to use (default /dev/port); tests give a stand-in")
      ->type_name("FILE");
  CLI::Option *ReadJson = ReadCommand->add_flag("--json", Read.Json, "Print one JSON object");
  ReadCommand
      ->add_option("--image", Read.Images,
                   "Firmware image whose files the records are resolved against; may be "
                   "repeated")
      ->type_name("FILE")
      ->allow_extra_args(false);
  ReadCommand->add_flag("--map", Read.Map, "Draw the bytes as a 16x16 grid by region")
      ->excludes(ReadJson);
  AddColourOption(*ReadCommand, Read.Colour);
  ReadCommand->add_flag("--explain", Read.Explain, "Say what the labels and \"carried\" mean");
  ReadCommand->callback([&] { Action = [&] { return RunCmosRead(Read); }; });

  // format
  FormatOptions Format;
  CLI::App *FormatCommand = App.add_subcommand(
      "format", "Format one text with the module's engine and write exactly its bytes");
  FormatCommand->add_option("--size", Format.Size, "Buffer size, 1 to 1000000 (default 255)")
      ->type_name("N");
  FormatCommand->add_flag("--json", Format.Json, "Print {\"text\": ..., \"count\": N} instead");
  AddFormatArguments(*FormatCommand, Format.Format, Format.FormatFile, Format.Arguments);
  FormatCommand->callback([&] { Action = [&] { return RunFormat(Format); }; });

  // log
  LogOptions Log;
  CLI::App *LogCommand = App.add_subcommand(
      "log", "Send one message through the module's channel on the simulated CMOS/RTC");
  AddCmosAndClock(*LogCommand, Log.Cmos, Log.Time, "message");
  LogCommand->add_option("--level", Log.Level, "Message level (default 0x40)")->type_name("N");
  LogCommand->add_flag("--trace", Log.Trace, "Also list every port access");
  LogCommand->add_flag("--json", Log.Json, "Print one JSON object");
  AddFormatArguments(*LogCommand, Log.Format, Log.FormatFile, Log.Arguments);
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
                   "Address of the image's first byte, for where each PE32/TE image lies " +
                       std::string(kFlashBaseRule))
      ->type_name("ADDR");
  ListCommand->add_flag("--json", List.Json, "Print one JSON object");
  ListCommand->callback([&] { Action = [&] { return RunFvList(List); }; });

  // ffs pack / ffs show
  CLI::App *Ffs = App.add_subcommand("ffs", "FFS files of single modules");
  Ffs->require_subcommand(1);
  FfsPackOptions Pack;
  CLI::App *PackCommand = Ffs->add_subcommand(
      "pack", "Package a module into an FFS file: its PE32 or TE section placed for the image's "
              "alignment, a dependency expression, a name and a version, as fv insert takes it");
  PackCommand
      ->add_option("MODULE", Pack.Module,
                   "The module's PE32+ (or TE) image; any bytes "
                   "for freeform and raw")
      ->required();
  PackCommand->add_option("--guid", Pack.Guid, "The file's name GUID")
      ->required()
      ->type_name("GUID");
  PackCommand
      ->add_option("--type", Pack.Type,
                   "The file type (default peim): peim, pei-core, sec, combined, driver, "
                   "freeform (the bytes in a RAW section), raw (the bytes as the file's data)")
      ->type_name("TYPE");
  PackCommand->add_option("--name", Pack.Name, "A USER_INTERFACE section with this name")
      ->type_name("TEXT");
  PackCommand->add_option("--version", Pack.Version, "A VERSION section with this text")
      ->type_name("TEXT");
  CLI::Option *DepexText =
      PackCommand
          ->add_option("--depex", Pack.Depex,
                       "The dependency expression: TRUE, FALSE, GUID, AND, OR, NOT and "
                       "parentheses (default TRUE for peim and combined)")
          ->type_name("EXPR");
  PackCommand->add_option("--depex-file", Pack.DepexFile, "Read the dependency expression here")
      ->type_name("FILE")
      ->excludes(DepexText);
  PackCommand->add_flag("--te", Pack.Te, "Convert a PE32+ image to the TE form (a TE section)");
  PackCommand
      ->add_option("--align", Pack.Align,
                   "Put the image base on a multiple of N from the file's data (default: the "
                   "image's SectionAlignment)")
      ->type_name("N");
  PackCommand->add_option("--out", Pack.Out, "The FFS file to write")
      ->required()
      ->type_name("FILE.ffs");
  PackCommand->add_flag("--json", Pack.Json, "Print one JSON object");
  PackCommand->callback([&] { Action = [&] { return RunFfsPack(Pack); }; });

  FfsShowOptions FfsShow;
  CLI::App *FfsShowCommand = Ffs->add_subcommand(
      "show", "What an FFS file holds, as fv list reads it, the dependency expression decoded");
  FfsShowCommand->add_option("FILE", FfsShow.File, "The FFS file")->required();
  FfsShowCommand->add_flag("--json", FfsShow.Json, "Print one JSON object");
  FfsShowCommand->callback([&] { Action = [&] { return RunFfsShow(FfsShow); }; });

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
                       "Address of the image's first byte, where the rebase puts the image " +
                           std::string(kFlashBaseRule))
          ->type_name("ADDR");
      Command->add_flag("--no-rebase", Edit.NoRebase,
                        "Leave a PE32/TE image as it is instead of rebasing it to run in place");
    }
    Command->add_flag("--force", Edit.Force,
                      Kind == FvEditKind::Insert
                          ? "Edit a volume of the verified boot block all the same (the board "
                            "rejects it until the boot policy manifest is re-signed)"
                          : "Also take out the volume-top file (the reset vector): remove it, or "
                            "replace it with a file of another name; edit a volume of the "
                            "verified boot block all the same");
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

  // help [COMMAND]...
  std::vector<std::string> HelpWords;
  CLI::App *HelpCommand =
      App.add_subcommand("help", "Help for a command, e.g. quorvel help cmos show");
  HelpCommand->add_option("COMMAND", HelpWords, "The command");
  HelpCommand->callback([&] {
    Action = [&]() -> int {
      CLI::App *Target = &App;
      std::string Path;
      for (const std::string &Word : HelpWords) {
        CLI::App *Next = nullptr;
        for (CLI::App *Command : Commands(*Target)) {
          Next = Command->get_name() == Word ? Command : Next;
        }
        if (Next == nullptr) {
          std::cerr << ErrorLines("unknown command '" + Path + Word + "'" +
                                  Closest(Word, CommandNames(*Target), Path) +
                                  "; commands: " + Joined(CommandNames(*Target)));
          return kExitUsage;
        }
        Path += Word + " ";
        Target = Next;
      }
      std::cout << HelpOf(*Target);
      return kExitSuccess;
    };
  });

  if (const std::optional<std::string> Problem = CheckCommandWords(App, argc, argv)) {
    return ReportError(*Problem, {}, kExitUsage);
  }
  // Leftovers are reported by CheckExtras, which can name the option meant.
  std::vector<CLI::App *> AllCommands;
  Leaves(App, AllCommands);
  for (CLI::App *Command : AllCommands) {
    Command->allow_extras();
  }
  try {
    App.parse(argc, argv);
  } catch (const CLI::CallForHelp &Help) {
    return App.exit(Help);
  } catch (const CLI::CallForAllHelp &) {
    std::cout << AllHelp(App);
    return kExitSuccess;
  } catch (const CLI::CallForVersion &Version) {
    return App.exit(Version);
  } catch (const CLI::ParseError &Error) {
    const CLI::App &Command = ChosenCommand(App);
    const std::string Path = CommandPath(Command);
    const std::string Name = Command.get_parent() ? Path.substr(8) + ": " : "";
    return ReportError(Name + Error.what() + "\nsee '" + Path + " --help'", {}, kExitUsage);
  }
  if (const std::optional<std::string> Problem = CheckExtras(ChosenCommand(App))) {
    return ReportError(*Problem, {}, kExitUsage);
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
    return ReportError(Error.what(), Error.Fields(), kExitUsage);
  } catch (const std::exception &Error) {
    return ReportError(Error.what(), {}, kExitUsage);
  }
}
