// quorvel_image_check: the firmware build's gate and report.
//
//   quorvel_image_check --image QuorvelPei.efi --map QuorvelPei.map --objdump llvm-objdump
//                       --object-dir DIR --report QuorvelPei.report.txt OBJECT...
//                       [--library QuorvelChannel.lib --library-object OBJECT...]
//
// Fails (exit 1) when the image or an object breaks a rule for running in place from flash
// (image/PeImage.h) or when MemCopy/MemFill and the compiler's memcpy/memset can reach themselves;
// otherwise writes the report. Size and stack targets are reported, not enforced. Each OBJECT has
// its -fstack-usage file beside it (same name, extension .su).
#include "image/PeImage.h"
#include "image/StackUsage.h"

#include <algorithm>
#include <cstdio>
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

constexpr std::uint64_t kImageSizeTarget = 6 * 1024;
constexpr std::uint64_t kChannelStackTarget = 768;

struct Options {
  std::string Image, Map, Objdump, ObjectDir, Report;
  std::vector<std::string> Objects;
  std::string Library; // the channel library, QuorvelChannel.lib
  std::vector<std::string> LibraryObjects;
};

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
  return !O.Image.empty() && !O.Map.empty() && !O.Objdump.empty() && !O.Report.empty();
}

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

std::string Pad(std::string Text, std::size_t Width) {
  if (Text.size() < Width) {
    Text.append(Width - Text.size(), ' ');
  }
  return Text;
}

std::string Num(std::uint64_t Value, std::size_t Width) {
  std::string Text = std::to_string(Value);
  return Text.size() < Width ? std::string(Width - Text.size(), ' ') + Text : Text;
}

std::string Hex(std::uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// Bytes per (object, section) and per function, from the map's symbol addresses: each symbol runs
// to the next one or to the end of its section's data.
struct SpaceUse {
  std::map<std::string, std::map<std::string, std::uint64_t>> ByObject;
  std::vector<std::pair<std::uint64_t, std::string>> Functions; // size, name
  std::vector<std::pair<std::uint64_t, std::string>> Constants; // size, name
};

SpaceUse MeasureSpace(const PeImage &Image, const LinkMap &Map) {
  SpaceUse Use;
  for (std::size_t I = 0; I < Map.Symbols.size(); I++) {
    const MapSymbol &S = Map.Symbols[I];
    const Section *Holder = nullptr;
    for (const Section &Sec : Image.Sections) {
      if (S.Rva >= Sec.VirtualAddress && S.Rva < Sec.VirtualAddress + Sec.VirtualSize) {
        Holder = &Sec;
      }
    }
    if (Holder == nullptr) {
      continue;
    }
    std::uint64_t End = Holder->VirtualAddress + Holder->VirtualSize;
    if (I + 1 < Map.Symbols.size() && Map.Symbols[I + 1].Rva < End) {
      End = Map.Symbols[I + 1].Rva;
    }
    Use.ByObject[S.Object][Holder->Name] += End - S.Rva;
    if ((Holder->Characteristics & kScnMemExecute) != 0) {
      Use.Functions.emplace_back(End - S.Rva, ShortName(S.Name));
    } else if (Holder->Name != ".reloc") {
      // "??_C@..." is a string literal: named by its object instead.
      Use.Constants.emplace_back(End - S.Rva, S.Name.rfind("??_C@", 0) == 0
                                                  ? "a string in " + S.Object
                                                  : ShortName(S.Name));
    }
  }
  std::sort(Use.Functions.rbegin(), Use.Functions.rend());
  std::sort(Use.Constants.rbegin(), Use.Constants.rend());
  return Use;
}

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
  std::set<std::string> Cuts, Indirect;
  for (const std::string &Cut : Stack.NestingCut) {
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

constexpr std::uint32_t kScnLinkInfo = 0x00000200;
constexpr std::uint32_t kScnMemDiscardable = 0x02000000;

// The channel library for the platform's other PEI modules: its objects pass the image's object
// gate; the report gives their code and data sizes and the stack one message takes through each C
// entry. Objects the image also links were gated with it already.
void ReportLibrary(std::ostream &Out, const Options &O, std::vector<std::string> &Faults) {
  std::uint64_t Code = 0, ReadOnly = 0, Writable = 0;
  CallGraph Graph;
  std::string Error;
  for (const std::string &Object : O.LibraryObjects) {
    const std::string Name =
        O.ObjectDir.empty() ? Object : fs::relative(Object, O.ObjectDir).generic_string();
    const bool Gated = std::find(O.Objects.begin(), O.Objects.end(), Object) != O.Objects.end();
    if (const auto ObjectBytes = ReadFileBytes(Object); !ObjectBytes) {
      Faults.push_back("cannot read " + Object);
    } else if (const auto Sections = ReadObjectSections(*ObjectBytes, &Error); !Sections) {
      Faults.push_back(Name + ": " + Error);
    } else {
      if (!Gated) {
        for (const std::string &F : CheckObjectSections(Name, *Sections)) {
          Faults.push_back(F);
        }
      }
      for (const ObjectSection &S : *Sections) {
        if ((S.Characteristics & (kScnLinkRemove | kScnLinkInfo | kScnMemDiscardable)) != 0) {
          continue; // linker directives, address-significance tables: not in a linked module
        }
        ((S.Characteristics & kScnMemWrite)     ? Writable
         : (S.Characteristics & kScnMemExecute) ? Code
                                                : ReadOnly) += S.Size;
      }
    }
    if (!AddObject(Graph, Object, Name, O.Objdump, &Error)) {
      Faults.push_back(Name + ": " + Error);
    }
  }
  const auto Archive = ReadFileBytes(O.Library);
  Out << "Channel library " << fs::path(O.Library).filename().string() << " (for the platform's "
      << "PEI modules): " << O.LibraryObjects.size() << " objects, "
      << (Archive ? std::to_string(Archive->size()) : std::string("?")) << " bytes archived\n";
  Out << "  code " << Code << " bytes, read-only data " << ReadOnly << " bytes, writable data "
      << Writable << " bytes (target 0); a module's link keeps only what its calls reach\n";
  std::uint64_t PerMessage = 0;
  for (const char *Entry :
       {"QuorvelLogDebugMessage", "QuorvelLogDebugMessageSlots", "QuorvelFormatSlotCount"}) {
    const StackEstimate Stack = DeepestStack(Graph, SymbolOf(Graph, Entry));
    DescribeStack(Out, std::string("  ") + Entry, Stack,
                  "calls through a pointer, counted as reaching every address-taken function");
    if (Graph.Find(SymbolOf(Graph, Entry)) == nullptr) {
      Faults.push_back(std::string("the channel library has no ") + Entry);
    }
    PerMessage = std::max(PerMessage, Stack.Bytes);
  }
  Out << "  Stack a caller must allow for one message, beyond its own frame (its outgoing\n"
         "  arguments and the 32-byte shadow space): "
      << PerMessage << " bytes (same method as below)\n\n";
}

} // namespace

int main(int argc, char **argv) {
  Options O;
  if (!ParseOptions(argc, argv, O)) {
    std::cerr << "usage: quorvel_image_check --image EFI --map MAP --objdump TOOL "
                 "--object-dir DIR --report FILE OBJECT...\n";
    return 2;
  }
  std::vector<std::string> Faults;

  const auto Bytes = ReadFileBytes(O.Image);
  std::string Error;
  std::optional<PeImage> Image;
  if (!Bytes) {
    Faults.push_back("cannot read " + O.Image);
  } else if (Image = ReadPeImage(*Bytes, &Error); !Image) {
    Faults.push_back(O.Image + ": " + Error);
  }
  const LinkMap Map = ReadLinkMap(ReadText(O.Map));
  const auto EntryRva = FindSymbolRva(Map, "_ModuleEntryPoint");
  if (!EntryRva) {
    Faults.push_back("the link map has no _ModuleEntryPoint");
  }
  if (Image) {
    for (const std::string &F : CheckFirmwareImage(
             *Image, EntryRva ? std::optional<std::uint32_t>(*EntryRva) : std::nullopt)) {
      Faults.push_back(F);
    }
  }

  CallGraph Graph;
  for (const std::string &Object : O.Objects) {
    const std::string Name =
        O.ObjectDir.empty() ? Object : fs::relative(Object, O.ObjectDir).generic_string();
    if (const auto ObjectBytes = ReadFileBytes(Object); !ObjectBytes) {
      Faults.push_back("cannot read " + Object);
    } else if (const auto Sections = ReadObjectSections(*ObjectBytes, &Error); !Sections) {
      Faults.push_back(Name + ": " + Error);
    } else {
      for (const std::string &F : CheckObjectSections(Name, *Sections)) {
        Faults.push_back(F);
      }
    }
    if (!AddObject(Graph, Object, Name, O.Objdump, &Error)) {
      Faults.push_back(Name + ": " + Error);
    }
  }

  // The routines behind the compiler's block copies must not lead back into themselves.
  for (const std::string &F : IntrinsicRecursionFaults(Graph)) {
    Faults.push_back(F);
  }

  std::ostringstream Out;
  Out << "QuorvelPei firmware image report\n\n";
  if (Image) {
    Out << "Image " << fs::path(O.Image).filename().string() << ": " << Image->FileSize
        << " bytes in the file (target at most " << kImageSizeTarget << ": "
        << (Image->FileSize <= kImageSizeTarget ? "met" : "MISSED") << "), " << Image->SizeOfImage
        << " bytes in memory\n";
    Out << "  machine " << Hex(Image->Machine) << ", PE32+, subsystem " << Image->Subsystem
        << ", entry _ModuleEntryPoint at RVA " << Hex(Image->EntryRva) << ", base "
        << Hex(Image->ImageBase) << ", section/file alignment " << Image->SectionAlignment << "/"
        << Image->FileAlignment
        << (Image->SectionAlignment == Image->FileAlignment
                ? " (file layout = memory layout: runs in place)\n"
                : "\n");
    std::size_t Dir64 =
        std::count(Image->RelocationTypes.begin(), Image->RelocationTypes.end(), kRelocDir64);
    const bool Imports =
        Image->Directories.size() > kDirImport && Image->Directories[kDirImport].Size != 0;
    Out << "  base relocations: " << Dir64 << " DIR64; imports: " << (Imports ? "PRESENT" : "none")
        << "\n\n";
    Out << "Sections       RVA   size  in file  flags\n";
    Out << "  " << Pad("(headers)", 10) << Num(0, 6) << Num(Image->SizeOfHeaders, 7)
        << Num(Image->SizeOfHeaders, 9) << "\n";
    for (const Section &S : Image->Sections) {
      Out << "  " << Pad(S.Name, 10) << Num(S.VirtualAddress, 6) << Num(S.VirtualSize, 7)
          << Num(S.RawSize, 9) << "  " << Flags(S.Characteristics) << "\n";
    }
    Out << "\nWritable static data: " << WritableBytes(*Image) << " bytes (target 0)\n\n";

    const SpaceUse Use = MeasureSpace(*Image, Map);
    Out << "Space by object (from the link map)\n";
    for (const auto &[Object, PerSection] : Use.ByObject) {
      Out << "  " << Pad(Object, 28);
      for (const auto &[SectionName, Size] : PerSection) {
        Out << " " << SectionName << " " << Size;
      }
      Out << "\n";
    }
    for (const auto &[Title, List] : {std::pair{"Largest functions:", &Use.Functions},
                                      std::pair{"Largest constants:", &Use.Constants}}) {
      Out << Title;
      for (std::size_t I = 0; I < List->size() && I < 8; I++) {
        Out << (I ? ", " : " ") << (*List)[I].second << " " << (*List)[I].first;
      }
      Out << "\n";
    }
    for (const char *Intrinsic : {"memcpy", "memmove", "memset"}) {
      if (FindSymbolRva(Map, Intrinsic)) {
        Out << "  " << Intrinsic << " is linked in (the compiler emitted a call to it)\n";
      }
    }
    Out << "\n";
  }

  if (!O.Library.empty()) {
    ReportLibrary(Out, O, Faults);
  }

  const StackEstimate Channel = DeepestStack(Graph, SymbolOf(Graph, "LogDebugMessageArgs"));
  Out << "Stack\n";
  DescribeStack(Out, "  LogDebugMessageArgs (the channel, engine included)", Channel,
                "calls through a pointer, counted as reaching every address-taken function");
  Out << "  target at most " << kChannelStackTarget << ": "
      << (Channel.Bytes <= kChannelStackTarget && Channel.Problems.empty() ? "met" : "MISSED")
      << "\n";
  for (const char *Plain : {"_ModuleEntryPoint", "RecoveryModeNotify"}) {
    if (const std::string Root = SymbolOf(Graph, Plain); Graph.Find(Root) != nullptr) {
      DescribeStack(
          Out, std::string("  ") + ShortName(Root) + " (module frames only)",
          DeepestStack(Graph, Root, false),
          "PEI services called through the table (the Foundation's stack use comes on top)");
    }
  }
  Out << "  Method: frame sizes are the compiler's -fstack-usage figures (pushed registers, "
         "locals,\n"
         "  spills, outgoing arguments with the 32-byte shadow space); call edges are the call "
         "and\n"
         "  jmp instructions with relocations in llvm-objdump -dr of each object (every function\n"
         "  has its own section, so every direct call carries one). A path adds 8 bytes of return\n"
         "  address and the frame per call; a tail jump replaces the frame. A call through a\n"
         "  pointer is taken to reach every function whose address the objects take. A cycle (the\n"
         "  engine rendering GUIDs, times and status texts through itself) is entered again once:\n"
         "  the nested level is counted in full, and inside it no call that leads back into the\n"
         "  cycle is followed (nested texts do not nest again). The services the module calls\n"
         "  through the PEI services table run on the Foundation's code and are not counted.\n\n";

  Out << "Checks: " << (Faults.empty() ? "passed" : "FAILED") << "\n";
  for (const std::string &F : Faults) {
    Out << "  FAIL: " << F << "\n";
  }

  std::cout << Out.str();
  const fs::path Report(O.Report);
  const fs::path Failed = fs::path(O.Report).replace_extension(".failed.txt");
  std::error_code Ignored;
  fs::remove(Faults.empty() ? Failed : Report, Ignored);
  std::ofstream(Faults.empty() ? Report : Failed) << Out.str();
  return Faults.empty() ? 0 : 1;
}
