// quorvel_image_check: the firmware build's gate and report.
//
//   quorvel_image_check --image QuorvelPei.efi --map QuorvelPei.map --objdump llvm-objdump
//                       [--object-dir DIR] [--ffs QuorvelPei.ffs --volume QuorvelPeiSample.fv]
//                       [--bitcode-dir DIR --nm llvm-nm]
//                       [--library QuorvelChannel.lib --library-object OBJECT...]
//                       --report QuorvelPei.report.txt OBJECT...
//
// Fails (exit 1) when the image or an object breaks a rule for running in place from flash
// (image/PeImage.h), when MemCopy/MemFill and the compiler's memcpy/memset can reach themselves,
// or, with --ffs and --volume, when the packaged file's executable section breaks those rules, is
// not this image (in the TE form the converter makes, or as it is for PE32), or is not placed so
// that it runs in place; a failure removes the report and the two packaged files, so nothing that
// failed is left to flash. Otherwise writes the report. Size and stack targets are reported, not
// enforced. Each OBJECT has its -fstack-usage file beside it (same name, extension .su).
#include "fv/FvReader.h"
#include "fv/QuorvelPeiFile.h"
#include "image/PeImage.h"
#include "image/PeimPackage.h"
#include "image/Rebase.h"
#include "image/StackUsage.h"
#include "image/TeImage.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvel::image;

namespace {

// Limits for the two figures reported as targets; passing them prints MISSED in the summary and
// leaves the exit code alone. The size limit is 6144 bytes and is compared with the section's full
// size, its own header included, so 6144 is met and 6145 is one over.
constexpr std::uint64_t kImageSizeTarget = 6 * 1024; // the FFS's executable section
constexpr std::uint64_t kChannelStackTarget = 880;

// The command line as text, nothing opened or checked yet. An empty string stands for an option
// that was not given, and main uses that to decide whether the package and library parts run.
struct Options {
  std::string Image, Map, Objdump, ObjectDir, Report, Ffs, Volume, BitcodeDir, Nm;
  std::vector<std::string> Objects;
  std::string Library; // the channel library, QuorvelChannel.lib
  std::vector<std::string> LibraryObjects;
};

// Walks the arguments once; what does not start with "--" is taken as an object path, so options
// and objects may be mixed in any order. Repeating a single-valued option keeps the last value,
// while each --library-object adds one more entry. Returns false at the first bad argument, with O
// partly filled.
bool ParseOptions(int argc, char **argv, Options &O) {
  for (int I = 1; I < argc; I++) {
    const std::string Arg = argv[I];
    auto Value = [&](std::string &Into) {
      if (I + 1 >= argc) {
        return false;
      }
      Into = argv[++I];
      return true;
    };
    bool Ok = true;
    if (Arg == "--image") {
      Ok = Value(O.Image);
    } else if (Arg == "--map") {
      Ok = Value(O.Map);
    } else if (Arg == "--objdump") {
      Ok = Value(O.Objdump);
    } else if (Arg == "--object-dir") {
      Ok = Value(O.ObjectDir);
    } else if (Arg == "--report") {
      Ok = Value(O.Report);
    } else if (Arg == "--library") {
      Ok = Value(O.Library);
    } else if (Arg == "--library-object") {
      Ok = Value(O.LibraryObjects.emplace_back());
    } else if (Arg == "--bitcode-dir") {
      Ok = Value(O.BitcodeDir);
    } else if (Arg == "--nm") {
      Ok = Value(O.Nm);
    } else if (Arg == "--ffs") {
      Ok = Value(O.Ffs);
    } else if (Arg == "--volume") {
      // The prefix test must follow the known options: it catches whatever else starts with "--",
      // so that a mistyped option is refused instead of being taken for an object path.
      Ok = Value(O.Volume);
    } else if (Arg.rfind("--", 0) == 0) {
      Ok = false;
    } else {
      O.Objects.push_back(Arg);
    }
    if (!Ok) {
      std::cerr << "quorvel_image_check: bad argument " << Arg << "\n";
      return false;
    }
  }
  // The equality tests make --ffs and --volume, and likewise --bitcode-dir and --nm, come in
  // pairs: both empty or both given passes, one alone does not. Later code relies on this and
  // tests just one of each pair.
  return !O.Image.empty() && !O.Map.empty() && !O.Objdump.empty() && !O.Report.empty() &&
         O.Ffs.empty() == O.Volume.empty() && O.BitcodeDir.empty() == O.Nm.empty();
}

// A file that cannot be opened gives an empty string, not an error. For the link map, main's test
// for _ModuleEntryPoint is what turns missing text into a fault.
std::string ReadText(const std::string &Path) {
  std::ifstream File(Path);
  std::stringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

std::string Flags(std::uint32_t Characteristics) {
  std::string Text;
  Text += (Characteristics & 0x40000000) ? 'R' : '-';
  Text += (Characteristics & kScnMemWrite) ? 'W' : '-';
  Text += (Characteristics & kScnMemExecute) ? 'X' : '-';
  return Text;
}

// Left-aligns in a column. Text already as wide as the column is returned whole, not cut, so a
// long name pushes the rest of its row to the right.
std::string Pad(std::string Text, std::size_t Width) {
  if (Text.size() < Width) {
    Text.append(Width - Text.size(), ' ');
  }
  return Text;
}

// Right-aligns a decimal number: Num(512, 6) gives three spaces and "512". A number wider than the
// column is printed in full.
std::string Num(std::uint64_t Value, std::size_t Width) {
  std::string Text = std::to_string(Value);
  return Text.size() < Width ? std::string(Width - Text.size(), ' ') + Text : Text;
}

// The longest result is "0x", 16 digits and the terminator, 19 characters, so the 24-character
// buffer holds any 64-bit value.
std::string Hex(std::uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// Bytes per (object, section) and per function, from the map's symbol addresses: each symbol runs
// to the next one or to the end of its section's data.
struct SpaceUse {
  // Keyed first by where a symbol came from (a bitcode source when known, else the map's object),
  // then by section name. Being ordered maps, they also fix the order of the report's rows.
  std::map<std::string, std::map<std::string, std::uint64_t>> ByObject;
  // Size comes first in the pair so that the plain pair comparison ranks by size, with the name
  // deciding between equal sizes.
  std::vector<std::pair<std::uint64_t, std::string>> Functions; // size, name
  std::vector<std::pair<std::uint64_t, std::string>> Constants; // size, name
};

// Which bitcode file defines each symbol (relative to Dir): the link-time optimised object
// holds them all, so this names the source a function or constant came from.
std::map<std::string, std::string> SymbolSources(const std::string &Dir, const std::string &Nm) {
  // Paths are made relative to Dir with forward slashes, so out/bc/core/Log.bc under out/bc
  // becomes core/Log.bc. emplace keeps the first source seen for a name; when several files define
  // the same symbol, the directory walk's order decides which one is credited.
  std::map<std::string, std::string> Sources;
  std::error_code Error;
  // Starting the walk with an error code means that a directory that cannot be opened gives no
  // entries instead of throwing. The resulting empty map makes ReportSpace fall back to the map's
  // object names.
  for (const auto &Entry : fs::recursive_directory_iterator(Dir, Error)) {
    if (Entry.path().extension() != ".bc") {
      continue;
    }
    const ProgramResult Listed =
        RunProgram({Nm, "--defined-only", "--format=just-symbols", Entry.path().string()});
    std::istringstream Names(Listed.Output);
    const std::string Source = fs::relative(Entry.path(), Dir).generic_string();
    for (std::string Name; std::getline(Names, Name);) {
      Sources.emplace(Name, Source);
    }
  }
  return Sources;
}

// Turns symbol addresses into sizes by taking the distance to the next symbol. This needs
// Map.Symbols in ascending address order, since a smaller following address would wrap the
// unsigned subtraction. For a section at 0x1000 of 0x300 bytes with symbols at 0x1000, 0x1040 and
// 0x1040, the sizes are 0x40, 0 and 0x2C0: of symbols sharing an address, the last gets the bytes.
// Padding after a symbol counts as part of it.
SpaceUse MeasureSpace(const PeImage &Image, const LinkMap &Map,
                      const std::map<std::string, std::string> &Sources) {
  SpaceUse Use;
  for (std::size_t I = 0; I < Map.Symbols.size(); I++) {
    const MapSymbol &S = Map.Symbols[I];
    const Section *Holder = nullptr;
    for (const Section &Sec : Image.Sections) {
      if (S.Rva >= Sec.VirtualAddress && S.Rva < Sec.VirtualAddress + Sec.VirtualSize) {
        Holder = &Sec;
      }
    }
    // A symbol whose address lies in no section occupies no image bytes to measure, so it is left
    // out of the totals.
    if (Holder == nullptr) {
      continue;
    }
    std::uint64_t End = Holder->VirtualAddress + Holder->VirtualSize;
    // The next symbol bounds this one only while it lies in the same section; otherwise the
    // section's own end does, so that the last symbol of a section does not absorb the gap before
    // the next section.
    if (I + 1 < Map.Symbols.size() && Map.Symbols[I + 1].Rva < End) {
      End = Map.Symbols[I + 1].Rva;
    }
    const auto Source = Sources.find(S.Name);
    const std::string &From = Source == Sources.end() ? S.Object : Source->second;
    // Constants merged into the code section are still counted as constants.
    const std::string &Part = S.Part.empty() ? Holder->Name : S.Part;
    Use.ByObject[From][Part] += End - S.Rva;
    // Both tests are needed: the section that holds the symbol must be executable, and the part it
    // was contributed from must be exactly .text. Read-only data merged into the code section
    // passes the first test and fails the second, so it lands among the constants.
    if ((Holder->Characteristics & kScnMemExecute) != 0 && Part == ".text") {
      Use.Functions.emplace_back(End - S.Rva, ShortName(S.Name));
    } else if (Holder->Name != ".reloc") {
      // "??_C@..." is a string literal: named by its object instead.
      Use.Constants.emplace_back(End - S.Rva, S.Name.rfind("??_C@", 0) == 0 ? "a string in " + From
                                                                            : ShortName(S.Name));
    }
  }
  // Sorting through reverse iterators leaves the largest first, which ReportSpace relies on when
  // it prints just the head of each list.
  std::sort(Use.Functions.rbegin(), Use.Functions.rend());
  std::sort(Use.Constants.rbegin(), Use.Constants.rend());
  return Use;
}

// Prints one estimate from DeepestStack: the total, the path that reaches it indented two spaces
// per level, then the notes that qualify the number. Each step shows its own frame, so the printed
// frames do not add up to the total until return addresses are counted. IndirectNote lets the
// caller say how calls through a pointer were treated for this estimate.
void DescribeStack(std::ostream &Out, const std::string &Title, const StackEstimate &Stack,
                   const char *IndirectNote) {
  Out << Title << ": " << Stack.Bytes << " bytes\n";
  Out << "  deepest path (own frame; each call adds 8 bytes of return address):\n";
  for (std::size_t I = 0; I < Stack.Path.size(); I++) {
    const StackFrameStep &Step = Stack.Path[I];
    Out << "    " << std::string(2 * I, ' ')
        << (I == 0          ? ""
            : Step.TailJump ? "jmp "
                            : "-> ")
        << ShortName(Step.Function) << "  " << Step.Frame << "\n";
  }
  // Names are shortened before they enter the sets, so several entries that differ just in the
  // part ShortName drops print as one line, in alphabetical order.
  std::set<std::string> Cuts, Indirect;
  for (const std::string &Cut : Stack.NestingCut) {
    // Keeps the text before the first space and the text after the last one as the two ends of the
    // call, so the names inside a NestingCut entry must not contain spaces themselves.
    Cuts.insert(ShortName(Cut.substr(0, Cut.find(' '))) + " -> " +
                ShortName(Cut.substr(Cut.rfind(' ') + 1)));
  }
  for (const std::string &Caller : Stack.IndirectCallers) {
    Indirect.insert(ShortName(Caller));
  }
  for (const std::string &Cut : Cuts) {
    Out << "  nesting counted one level deep, not again: " << Cut << "\n";
  }
  if (!Indirect.empty()) {
    Out << "  " << IndirectNote << ":";
    for (const std::string &Caller : Indirect) {
      Out << " " << Caller;
    }
    Out << "\n";
  }
  for (const std::string &Problem : Stack.Problems) {
    Out << "  NOTE: " << Problem << "\n";
  }
}

// What the report sums up at its end: each gate (a failure fails the build) with its faults, and
// each target (met or missed, never failing the build). A report section adds its own.
struct Gate {
  // The title doubles as the gate's key in Findings::GateFaults. An empty Faults list means the
  // gate passed, so a gate must be registered even when nothing goes wrong, or the summary would
  // not mention it.
  std::string What;
  std::vector<std::string> Faults;
};
struct Target {
  std::string What;
  std::uint64_t Value = 0;
  std::uint64_t Limit = 0;
  // When false, the summary prints UNKNOWN whatever Value holds, so that an incomplete measurement
  // cannot be read as a target that was met.
  bool Known = true; // false when the figure could not be measured
};
struct Findings {
  std::deque<Gate> Gates; // a deque: GateFaults references stay valid as gates are added
  std::vector<Target> Targets;
  std::vector<std::string> Figures; // reported beside the targets, without a limit

  // Finds the gate by its title or adds it, and returns its list for the caller to append to.
  // Asking twice with the same text gives the same list; a title that differs by one character
  // makes a second gate. Gates print in the order in which they were first asked for.
  std::vector<std::string> &GateFaults(const std::string &What) {
    for (Gate &G : Gates) {
      if (G.What == What) {
        return G.Faults;
      }
    }
    Gates.push_back({What, {}});
    return Gates.back().Faults;
  }
  // Looks at gates alone: missed or unknown targets have no influence on the result or on the exit
  // code.
  bool Failed() const {
    return std::any_of(Gates.begin(), Gates.end(), [](const Gate &G) { return !G.Faults.empty(); });
  }
};

// One row per part of an image file: headers, then each section.
struct LayoutRow {
  std::string Name;
  std::uint64_t FileOffset = 0;
  std::uint64_t FileBytes = 0;
  // Empty also means that PrintLayout leaves out the memory and flags columns, since headers have
  // no section flags to show.
  std::optional<std::uint64_t> Rva; // none for headers
  std::uint64_t MemoryBytes = 0;
  std::uint32_t Characteristics = 0;
};

// The widths 15, 6, 9, 8 and 11 match the heading line's spacing; a change to one needs the same
// change in the other.
void PrintLayout(std::ostream &Out, const std::vector<LayoutRow> &Rows) {
  Out << "  part               at  in file     RVA  in memory  flags\n";
  for (const LayoutRow &R : Rows) {
    Out << "  " << Pad(R.Name, 15) << Num(R.FileOffset, 6) << Num(R.FileBytes, 9)
        << (R.Rva ? Num(*R.Rva, 8) + Num(R.MemoryBytes, 11) + "  " + Flags(R.Characteristics)
                  : std::string())
        << "\n";
  }
}

std::vector<LayoutRow> PeLayout(const PeImage &Image) {
  std::vector<LayoutRow> Rows{{"(headers)", 0, Image.SizeOfHeaders, {}, 0, 0}};
  for (const Section &S : Image.Sections) {
    Rows.push_back(
        {S.Name, S.RawOffset, S.RawSize, S.VirtualAddress, S.VirtualSize, S.Characteristics});
  }
  return Rows;
}

std::vector<LayoutRow> TeLayout(const TeImage &Te) {
  // The section table is taken to fill the space from the TE header to the first section's data.
  // With that data at offset 200 and the 40-byte header, its row shows 160 bytes, room for four
  // 40-byte section headers. The max keeps the subtraction below from wrapping when there are no
  // sections or the first offset is small; the row then shows 0.
  const std::uint64_t FirstData = std::max<std::uint64_t>(
      kTeHeaderSize, Te.Pe.Sections.empty() ? 0 : Te.Pe.Sections.front().RawOffset);
  std::vector<LayoutRow> Rows{
      {"(TE header)", 0, kTeHeaderSize, {}, 0, 0},
      {"(section table)", kTeHeaderSize, FirstData - kTeHeaderSize, {}, 0, 0}};
  for (const Section &S : Te.Pe.Sections) {
    Rows.push_back(
        {S.Name, S.RawOffset, S.RawSize, S.VirtualAddress, S.VirtualSize, S.Characteristics});
  }
  return Rows;
}

// The loose PE32+ image: header facts, its layout, writable data.
void ReportLooseImage(std::ostream &Out, const std::string &Name, const PeImage &Image,
                      Findings &F) {
  Out << "Image " << Name << " (the loose PE32+): " << Image.FileSize << " bytes in the file, "
      << Image.SizeOfImage << " bytes in memory\n";
  Out << "  machine " << Hex(Image.Machine) << ", PE32+, subsystem " << Image.Subsystem
      << ", entry _ModuleEntryPoint at RVA " << Hex(Image.EntryRva) << ", base "
      << Hex(Image.ImageBase) << ", section/file alignment " << Image.SectionAlignment << "/"
      << Image.FileAlignment
      << (Image.SectionAlignment == Image.FileAlignment
              ? " (file layout = memory layout: runs in place)\n"
              : "\n");
  std::size_t Dir64 =
      std::count(Image.RelocationTypes.begin(), Image.RelocationTypes.end(), kRelocDir64);
  // The directory list may be shorter than the import index, so its length is tested before the
  // entry is read. A directory with size 0 counts as absent.
  const bool Imports =
      Image.Directories.size() > kDirImport && Image.Directories[kDirImport].Size != 0;
  Out << "  base relocations: " << Dir64 << " DIR64; imports: " << (Imports ? "PRESENT" : "none")
      << "\n";
  PrintLayout(Out, PeLayout(Image));
  Out << "\nWritable static data: " << WritableBytes(Image)
      << " bytes (a gate: any fails the build)\n\n";
  F.Figures.push_back("loose " + Name + ": " + std::to_string(Image.FileSize) + " bytes");
}

// Bytes per object and the largest functions and constants, from the link map.
void ReportSpace(std::ostream &Out, const PeImage &Image, const LinkMap &Map,
                 const std::map<std::string, std::string> &Sources) {
  // Sources may be empty. Symbols are then credited to the objects named in the link map, and the
  // heading below says which of the two views the reader is getting.
  const SpaceUse Use = MeasureSpace(Image, Map, Sources);
  Out << "Space by object (from the link map"
      << (Sources.empty() ? ")\n"
                          : "; what the optimised object holds by the source (.bc) that defines "
                            "it, inlined code counted with its caller)\n");
  for (const auto &[Object, PerSection] : Use.ByObject) {
    Out << "  " << Pad(Object, 28);
    for (const auto &[SectionName, Size] : PerSection) {
      Out << " " << SectionName << " " << Size;
    }
    Out << "\n";
  }
  // The pairs hold pointers to the lists, which avoids copying them into the initializer list.
  // Both lists are already sorted largest first, so the first eight entries are the eight largest.
  for (const auto &[Title, List] : {std::pair{"Largest functions:", &Use.Functions},
                                    std::pair{"Largest constants:", &Use.Constants}}) {
    Out << Title;
    for (std::size_t I = 0; I < List->size() && I < 8; I++) {
      Out << (I ? ", " : " ") << (*List)[I].second << " " << (*List)[I].first;
    }
    Out << "\n";
  }
  // Shows which block routines ended up in the image. Their presence is just information here;
  // whether they can call themselves is judged by the recursion gate in main.
  for (const char *Intrinsic : {"memcpy", "memmove", "memset"}) {
    if (FindSymbolRva(Map, Intrinsic)) {
      Out << "  " << Intrinsic << " is linked in (the compiler emitted a call to it)\n";
    }
  }
  Out << "\n";
}

// The packaged file: it must be the one in the sample volume, rebased there to run in place at the
// 4 GiB end, carry this image as its one executable section (TE: the converter's output; PE32:
// the file itself), and place the image base on a multiple of its SectionAlignment wherever the
// volume's alignment lets it sit.
void ReportPackage(std::ostream &Out, const Options &O, std::span<const std::uint8_t> PeBytes,
                   const PeImage &Pe, std::optional<std::uint32_t> EntryRva, Findings &F) {
  // The gate is registered before the first early return, so it appears in the summary on each
  // path through this function.
  std::vector<std::string> &Faults =
      F.GateFaults("the FFS's executable section: this image, run-in-place rules, placement");
  const std::string FfsName = fs::path(O.Ffs).filename().string();
  const std::string VolumeName = fs::path(O.Volume).filename().string();
  const auto Ffs = ReadFileBytes(O.Ffs);
  const auto Volume = ReadFileBytes(O.Volume);
  if (!Ffs || !Volume) {
    Faults.push_back("cannot read " + (!Ffs ? O.Ffs : O.Volume));
    return;
  }
  namespace fv = quorvel::fv;
  const fv::ImageScan Scan = fv::ScanImage(*Volume);
  for (const fv::Problem &P : Scan.Problems) {
    Faults.push_back(VolumeName + " at " + Hex(P.Offset) + ": " + P.What);
  }
  const fv::VolumeInfo *Holder = nullptr;
  const fv::FileInfo *File = nullptr;
  // The loop goes on after the file is found, so that problems in later volumes are reported too.
  // The first match wins, and Holder is set with it, which is why a File that is not null implies
  // a Holder further down.
  for (const fv::VolumeInfo &V : Scan.Volumes) {
    for (const fv::Problem &P : V.Problems) {
      Faults.push_back(VolumeName + " at " + Hex(P.Offset) + ": " + P.What);
    }
    if (File == nullptr && (File = fv::FindFile(V, fv::kQuorvelPeiFileGuid)) != nullptr) {
      Holder = &V;
    }
  }
  if (File == nullptr) {
    Faults.push_back(VolumeName + " has no sound QuorvelPei file");
    return;
  }
  // The sample volume is a flash image of its own: its file is the package rebased where it lies,
  // as fv replace would rebase it, and every other byte is the volume's.
  const std::string NotTheFfs = "the QuorvelPei file in " + VolumeName + " is not " + FfsName +
                                " rebased to run where it lies in a flash ending at 4 GiB";
  std::optional<fv::RebaseNote> Rebased;
  // Checks the volume by repeating the edit: putting the package in place of the file already
  // there, with the in-place rebase, must give back the same volume byte for byte and at the same
  // offset. That single comparison covers the file's contents, its rebase and the bytes around it.
  // An edit that is refused becomes a fault of the gate instead of ending the program.
  try {
    fv::PlaceOptions Place;
    Place.Rebase = InPlaceRebaser();
    const fv::EditResult Expected = fv::ReplaceFile(*Volume, fv::kQuorvelPeiFileGuid, *Ffs, Place);
    // Kept before the comparison, so the report can still show the base addresses and fix-up count
    // when the volumes differ.
    Rebased = Expected.Rebase;
    if (Expected.Image != *Volume || Expected.FileOffset != File->Offset) {
      Faults.push_back(NotTheFfs);
    }
  } catch (const fv::EditError &Error) {
    Faults.push_back(NotTheFfs + ": " + Error.what());
  }
  // From here on, section offsets found in the volume's copy are used to slice the loose package.
  // With differing sizes those offsets need not fit, so the function stops.
  if (Ffs->size() != File->Size) {
    return;
  }
  ExecutablePlacement Placement;
  const std::vector<std::string> PlacementFaults =
      CheckPlacement(*Volume, *Holder, *File, Pe.SectionAlignment, &Placement);
  Faults.insert(Faults.end(), PlacementFaults.begin(), PlacementFaults.end());
  // Without an executable section there is nothing to slice, compare or measure. The faults
  // CheckPlacement returned have been added by then.
  if (Placement.Section == nullptr) {
    return;
  }
  // Section offsets share their origin with File->Offset, so subtracting that gives a position in
  // the package. With the file at 0x48, a section at 0x60 of 0x1004 bytes and its data at 0x64,
  // Body starts at 0x1C and runs 0x60 + 0x1004 - 0x64 = 0x1000 bytes.
  const fv::SectionInfo &Exec = *Placement.Section;
  const bool IsTe = Placement.Form == ExecutableForm::Te;
  // The image as packaged, before the sample volume's rebase.
  const auto Body = std::span(*Ffs).subspan(Exec.DataOffset - File->Offset,
                                            Exec.Offset + Exec.Size - Exec.DataOffset);
  Out << "Package " << FfsName << ": " << Ffs->size() << " bytes, " << (IsTe ? "TE" : "PE32")
      << " section " << Exec.Size << " bytes (" << Exec.HeaderSize << "-byte section header, "
      << Body.size() << " bytes of image)\n";
  const std::string ImageName = fs::path(O.Image).filename().string();
  if (IsTe) {
    std::string Error;
    // The conversion is run again on the loose image and compared with the package byte for byte,
    // so a package built from an older image is noticed.
    const auto Expected = ConvertPeToTe(PeBytes, &Error);
    if (!Expected) {
      Faults.push_back(ImageName + " has no TE form: " + Error);
    } else if (!std::equal(Body.begin(), Body.end(), Expected->begin(), Expected->end())) {
      Faults.push_back("the TE section is not " + ImageName + " converted to the TE form");
    }
    // Read from the packaged bytes, not from the fresh conversion, so the rules are applied to
    // what was actually packaged, even if the comparison above failed.
    if (const auto Te = ReadTeImage(Body, &Error); Te) {
      for (const std::string &Fault : CheckFirmwareTeImage(*Te, EntryRva)) {
        Faults.push_back("the TE image: " + Fault);
      }
      // Both sizes are made signed before subtracting, so a TE form larger than the loose image
      // would print as a negative saving and not as a huge number. Stripping 400 bytes and adding
      // the 40-byte header saves 360.
      Out << "  TE image: " << Body.size() << " bytes; " << Te->StrippedSize
          << " bytes of PE headers stripped, 40 of TE header in their place ("
          << static_cast<std::int64_t>(PeBytes.size()) - static_cast<std::int64_t>(Body.size())
          << " bytes fewer than the loose image); " << Te->Pe.Relocations.size()
          << " base relocation entries kept\n";
      PrintLayout(Out, TeLayout(*Te));
    }
  } else if (!std::equal(Body.begin(), Body.end(), PeBytes.begin(), PeBytes.end())) {
    Faults.push_back("the PE32 section is not " + ImageName);
  }
  Out << "  placement: image base at volume offset " << Placement.ImageBase << " (a multiple of "
      << Pe.SectionAlignment << " needed), file data at " << Placement.FileData
      << ", data alignment " << Placement.DataAlignment << ", volume alignment "
      << Placement.VolumeAlignment << "\n";
  if (Rebased) {
    Out << "  in " << VolumeName << ": rebased from " << Hex(Rebased->OldBase) << " to "
        << Hex(Rebased->NewBase) << " (" << Rebased->Fixups
        << " DIR64 fix-ups), to run in place in a flash ending at 4 GiB\n";
  }
  Out << "\n";
  // Measured on Exec.Size, section header included, and not on Body. This is reached just when an
  // executable section was found, so otherwise the summary has no line for this target.
  F.Targets.push_back({"the FFS's executable section (" + std::string(IsTe ? "TE" : "PE32") +
                           ", section header included)",
                       Exec.Size, kImageSizeTarget});
}

constexpr std::uint32_t kScnLinkInfo = 0x00000200;
constexpr std::uint32_t kScnMemDiscardable = 0x02000000;

// The channel library for the platform's other PEI modules: its objects pass the image's object
// gate; the report gives their code and data sizes and the stack one message takes through each C
// entry. Objects the image also links were gated with it already.
void ReportLibrary(std::ostream &Out, const Options &O, Findings &F) {
  // Works on its own call graph, separate from the image's, so that functions of the PEI module do
  // not enter the stack figures given to users of the library.
  std::vector<std::string> &Faults =
      F.GateFaults("the channel library: objects without writable data or static constructors, "
                   "its C entries present");
  std::uint64_t Code = 0, ReadOnly = 0, Writable = 0;
  CallGraph Graph;
  std::string Error;
  for (const std::string &Object : O.LibraryObjects) {
    const std::string Name =
        O.ObjectDir.empty() ? Object : fs::relative(Object, O.ObjectDir).generic_string();
    // Compared as plain path strings, so an object counts as gated just when both lists spell its
    // path the same way. A different spelling does no harm beyond checking it twice. Sizes are
    // added up either way.
    const bool Gated = std::find(O.Objects.begin(), O.Objects.end(), Object) != O.Objects.end();
    if (const auto ObjectBytes = ReadFileBytes(Object); !ObjectBytes) {
      Faults.push_back("cannot read " + Object);
    } else if (const auto Sections = ReadObjectSections(*ObjectBytes, &Error); !Sections) {
      Faults.push_back(Name + ": " + Error);
    } else {
      if (!Gated) {
        for (const std::string &Fault : CheckObjectSections(Name, *Sections)) {
          Faults.push_back(Fault);
        }
      }
      // Each remaining section falls into exactly one total. The writable flag is tested first, so
      // a section that is both writable and executable counts as writable data, the figure that
      // must stay at 0; what is neither writable nor executable counts as read-only data.
      for (const ObjectSection &S : *Sections) {
        if ((S.Characteristics & (kScnLinkRemove | kScnLinkInfo | kScnMemDiscardable)) != 0) {
          continue; // linker directives, address-significance tables: not in a linked module
        }
        ((S.Characteristics & kScnMemWrite)     ? Writable
         : (S.Characteristics & kScnMemExecute) ? Code
                                                : ReadOnly) += S.Size;
      }
    }
    // Done for each object even if its sections could not be read, so that one run reports as many
    // faults as it can.
    if (!AddObject(Graph, Object, Name, O.Objdump, &Error)) {
      Faults.push_back(Name + ": " + Error);
    }
  }
  const auto Archive = ReadFileBytes(O.Library);
  Out << "Channel library " << fs::path(O.Library).filename().string() << " (for the platform's "
      << "PEI modules): " << O.LibraryObjects.size() << " objects, "
      << (Archive ? std::to_string(Archive->size()) : std::string("?")) << " bytes archived\n";
  Out << "  code " << Code << " bytes, read-only data " << ReadOnly << " bytes, writable data "
      << Writable << " bytes (a gate: any fails the build); a module's link keeps only what its "
      << "calls reach\n";
  std::uint64_t PerMessage = 0;
  for (const char *Entry :
       {"QuorvelLogDebugMessage", "QuorvelLogDebugMessageSlots", "QuorvelFormatSlotCount"}) {
    const StackEstimate Stack = DeepestStack(Graph, SymbolOf(Graph, Entry));
    DescribeStack(Out, std::string("  ") + Entry, Stack,
                  "calls through a pointer, counted as reaching every address-taken function");
    // A missing entry is a fault because the estimate alone could not show it: it says nothing
    // about whether the function exists in the library.
    if (Graph.Find(SymbolOf(Graph, Entry)) == nullptr) {
      Faults.push_back(std::string("the channel library has no ") + Entry);
    }
    // The largest and not the sum, since one message goes through one entry: figures of 700, 760
    // and 40 bytes give 760.
    PerMessage = std::max(PerMessage, Stack.Bytes);
  }
  Out << "  Stack a caller must allow for one message, beyond its own frame (its outgoing\n"
         "  arguments and the 32-byte shadow space): "
      << PerMessage << " bytes (same method as below)\n\n";
  F.Figures.push_back("channel library: " + std::to_string(Code) + " bytes of code, " +
                      std::to_string(ReadOnly) + " of read-only data, " +
                      std::to_string(PerMessage) + " bytes of stack per message");
}

// The deepest stack of the channel and of the entry points.
void ReportStack(std::ostream &Out, const CallGraph &Graph, Findings &F) {
  // The module's messages reach the channel through either call; the one for literal formats
  // that cannot record is the only one an image whose formats all are such links.
  std::string ChannelName = "LogDebugMessageArgs";
  StackEstimate Channel = DeepestStack(Graph, SymbolOf(Graph, ChannelName));
  if (const std::string Other = SymbolOf(Graph, "LogUnrecordableMessageArgs");
      Graph.Find(Other) != nullptr) {
    const StackEstimate Unrecordable = DeepestStack(Graph, Other);
    if (Graph.Find(SymbolOf(Graph, ChannelName)) == nullptr || Unrecordable.Bytes > Channel.Bytes) {
      ChannelName = "LogUnrecordableMessageArgs";
      Channel = Unrecordable;
    }
  }
  Out << "Stack\n";
  DescribeStack(Out, "  " + ChannelName + " (the channel, engine included)", Channel,
                "calls through a pointer, counted as reaching every address-taken function");
  F.Targets.push_back({"the channel's worst-case stack (" + ChannelName + ")", Channel.Bytes,
                       kChannelStackTarget, Channel.Problems.empty()});
  std::string Deepest = ChannelName;
  std::uint64_t DeepestBytes = Channel.Bytes;
  for (const char *Plain : {"_ModuleEntryPoint", "RecoveryModeNotify"}) {
    if (const std::string Root = SymbolOf(Graph, Plain); Graph.Find(Root) != nullptr) {
      const StackEstimate Stack = DeepestStack(Graph, Root, false);
      DescribeStack(
          Out, std::string("  ") + ShortName(Root) + " (module frames only)", Stack,
          "PEI services called through the table (the Foundation's stack use comes on top)");
      if (Stack.Bytes > DeepestBytes) {
        Deepest = ShortName(Root);
        DeepestBytes = Stack.Bytes;
      }
    }
  }
  F.Figures.push_back("deepest path of the module: " + Deepest + ", " +
                      std::to_string(DeepestBytes) + " bytes (module frames)");
  Out << "  Method: frame sizes are the compiler's -fstack-usage figures (pushed registers, "
         "locals,\n"
         "  spills, outgoing arguments with the 32-byte shadow space) for the objects the linker\n"
         "  linked (the link-time optimised object and those kept out of it); call edges are\n"
         "  the call and jmp instructions with relocations in llvm-objdump -dr of each object\n"
         "  (every function has its own section, so every direct call carries one). A path adds\n"
         "  8 bytes of return address and the frame per call; a tail jump replaces the frame. A\n"
         "  call through a pointer is taken to reach every function whose address the objects\n"
         "  take. A cycle (the engine rendering GUIDs, times and status texts through itself) is\n"
         "  entered again once: the nested level is counted in full, and inside it no call that\n"
         "  leads back into the cycle is followed (nested texts do not nest again). The services\n"
         "  the module calls through the PEI services table run on the Foundation's code and are\n"
         "  not counted.\n\n";
}

// Gates and targets, plainly apart.
void ReportSummary(std::ostream &Out, const Findings &F) {
  // Reads the findings without adding to them, so it has to run after the other report parts.
  // Gates are listed first with a verdict each, and their individual faults come at the very end,
  // where they are easiest to find in a build log.
  Out << "Gates (a failure fails the build):\n";
  for (const Gate &G : F.Gates) {
    Out << "  " << (G.Faults.empty() ? "passed" : "FAILED") << "  " << G.What << "\n";
  }
  Out << "Targets (met or missed; never fail the build):\n";
  for (const Target &T : F.Targets) {
    // A value equal to the limit is met: with a limit of 880, 880 prints "met" and 881 prints
    // "MISSED" with "(1 over)". Known is tested first so that an unmeasured figure gets neither
    // verdict.
    Out << "  "
        << (!T.Known             ? "UNKNOWN"
            : T.Value <= T.Limit ? "met"
                                 : "MISSED")
        << "  " << T.What << ": " << T.Value << " bytes, target at most " << T.Limit;
    if (T.Known && T.Value > T.Limit) {
      Out << " (" << T.Value - T.Limit << " over)";
    }
    Out << "\n";
  }
  Out << "Reported without a target:\n";
  for (const std::string &Figure : F.Figures) {
    Out << "  " << Figure << "\n";
  }
  Out << "\nChecks: " << (F.Failed() ? "FAILED" : "passed") << "\n";
  for (const Gate &G : F.Gates) {
    for (const std::string &Fault : G.Faults) {
      Out << "  FAIL: " << Fault << "\n";
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  Options O;
  if (!ParseOptions(argc, argv, O)) {
    std::cerr << "usage: quorvel_image_check --image EFI --map MAP --objdump TOOL "
                 "[--object-dir DIR] [--ffs FFS --volume FV] [--bitcode-dir DIR --nm TOOL] "
                 "[--library LIB --library-object OBJECT...] --report FILE OBJECT...\n";
    // Exit code 2 marks a bad command line, apart from 1 for failed gates. Nothing has been read,
    // written or removed at this point.
    return 2;
  }
  Findings F;
  // These references point into F and stay in use while later report parts add more gates.
  // Creating the three gates first also puts them at the top of the summary.
  std::vector<std::string> &ImageFaults = F.GateFaults(
      "the loose image: run in place, no loader directories, DIR64 relocations only, no writable "
      "data (0 bytes)");
  std::vector<std::string> &ObjectFaults =
      F.GateFaults("the linked objects: no writable data, no static constructors");
  // The list from IntrinsicRecursionFaults is later assigned through this reference, which
  // replaces the gate's list as a whole; faults pushed here before that assignment would be lost.
  std::vector<std::string> &RecursionFaults =
      F.GateFaults("MemCopy/MemFill and memcpy/memmove/memset cannot reach themselves");

  // Image is set just when these bytes could be read, so code that tests Image may use *Bytes
  // without testing it again.
  const auto Bytes = ReadFileBytes(O.Image);
  std::string Error;
  std::optional<PeImage> Image;
  if (!Bytes) {
    ImageFaults.push_back("cannot read " + O.Image);
  } else if (Image = ReadPeImage(*Bytes, &Error); !Image) {
    ImageFaults.push_back(O.Image + ": " + Error);
  }
  // Looked up even when the image could not be read, so that a missing entry symbol is reported in
  // the same run as other faults.
  const LinkMap Map = ReadLinkMap(ReadText(O.Map));
  const auto EntryRva = FindSymbolRva(Map, "_ModuleEntryPoint");
  const auto Entry =
      EntryRva ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*EntryRva)) : std::nullopt;
  if (!EntryRva) {
    ImageFaults.push_back("the link map has no _ModuleEntryPoint");
  }
  if (Image) {
    for (const std::string &Fault : CheckFirmwareImage(*Image, Entry)) {
      ImageFaults.push_back(Fault);
    }
  }

  // Holds the functions and calls of the objects linked into the image. It must be complete before
  // the recursion check and ReportStack use it, since a missing object would hide call paths.
  CallGraph Graph;
  for (const std::string &Object : O.Objects) {
    const std::string Name =
        O.ObjectDir.empty() ? Object : fs::relative(Object, O.ObjectDir).generic_string();
    if (const auto ObjectBytes = ReadFileBytes(Object); !ObjectBytes) {
      ObjectFaults.push_back("cannot read " + Object);
    } else if (const auto Sections = ReadObjectSections(*ObjectBytes, &Error); !Sections) {
      ObjectFaults.push_back(Name + ": " + Error);
    } else {
      for (const std::string &Fault : CheckObjectSections(Name, *Sections)) {
        ObjectFaults.push_back(Fault);
      }
    }
    if (!AddObject(Graph, Object, Name, O.Objdump, &Error)) {
      ObjectFaults.push_back(Name + ": " + Error);
    }
  }
  // The routines behind the compiler's block copies must not lead back into themselves.
  RecursionFaults = IntrinsicRecursionFaults(Graph);

  // The report is built in memory because its file name depends on the outcome, and parts of it
  // still add faults of their own.
  std::ostringstream Out;
  Out << "QuorvelPei firmware image report\n\n";
  // Without a readable image there is nothing to compare the package with, so these parts are
  // skipped. The image gate already has a fault then, so the run fails and the packaged files are
  // removed regardless.
  if (Image) {
    ReportLooseImage(Out, fs::path(O.Image).filename().string(), *Image, F);
    if (!O.Ffs.empty()) {
      ReportPackage(Out, O, *Bytes, *Image, Entry, F);
    }
    ReportSpace(Out, *Image, Map,
                O.BitcodeDir.empty() ? std::map<std::string, std::string>{}
                                     : SymbolSources(O.BitcodeDir, O.Nm));
  }
  if (!O.Library.empty()) {
    ReportLibrary(Out, O, F);
  }
  ReportStack(Out, Graph, F);
  ReportSummary(Out, F);

  std::cout << Out.str();
  const bool Failed = F.Failed();
  const fs::path Report(O.Report);
  // replace_extension swaps the last extension alone: QuorvelPei.report.txt becomes
  // QuorvelPei.report.failed.txt. The distinct name keeps a build step that waits for the normal
  // report from seeing one after a failure.
  const fs::path FailedReport = fs::path(O.Report).replace_extension(".failed.txt");
  std::error_code Ignored;
  // Removes the report of the opposite outcome, so that a result left by an earlier run does not
  // stand beside the new one. A file that is not there is not an error.
  fs::remove(Failed ? Report : FailedReport, Ignored);
  if (Failed) {
    // Nothing that failed the gate is left to flash.
    for (const std::string &Packaged : {O.Ffs, O.Volume}) {
      // Both paths are empty when the tool was run without --ffs and --volume; there is then no
      // package to remove.
      if (!Packaged.empty()) {
        fs::remove(Packaged, Ignored);
      }
    }
  }
  std::ofstream(Failed ? FailedReport : Report) << Out.str();
  return Failed ? 1 : 0;
}
