/*
 * Estimates the deepest stack use below a function, from the compiler's -fstack-usage files and
 * objdump's listings. AddObject feeds each object's text into a CallGraph, which keeps one node
 * per object and symbol plus a shared set of names whose address is taken; those stand in as
 * targets of indirect calls. DeepestStack and Reachable then walk the graph through EdgesOf, so
 * the objects must be added before either is asked. IntrinsicRecursionFaults uses Reachable to
 * find memory routines that would call themselves.
 */
#include "image/StackUsage.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/wait.h>

namespace quorvel::image {
namespace {

// The object is part of the key so that file-local functions of the same name stay apart. Names
// are read line by line, so a newline cannot occur inside them.
std::string Key(const std::string &Object, const std::string &Name) {
  return Object + '\n' + Name;
}

std::string Trim(const std::string &Text) {
  const auto First = Text.find_first_not_of(" \t");
  if (First == std::string::npos) {
    return {};
  }
  return Text.substr(First, Text.find_last_not_of(" \t\r") - First + 1);
}

// Section symbols and labels are not functions.
bool LooksLikeFunctionSymbol(const std::string &Name) {
  return !Name.empty() && Name[0] != '.' && Name[0] != '$';
}

} // namespace

FunctionNode &CallGraph::Node(const std::string &Object, const std::string &Name) {
  auto [It, Inserted] = Nodes_.try_emplace(Key(Object, Name));
  if (Inserted) {
    It->second.Object = Object;
    It->second.Name = Name;
    ByName_.emplace(Name, It->first);
  }
  return It->second;
}

void CallGraph::AddStackUsage(const std::string &Object, const std::string &Text) {
  std::istringstream Lines(Text);
  std::string Line;
  while (std::getline(Lines, Line)) {
    std::istringstream Fields(Line);
    std::string Where, Bytes, Kind;
    // Expects three tab-separated fields, such as "a.cpp:12:5:Foo", "72" and "static"; a line with
    // fewer is skipped.
    if (!std::getline(Fields, Where, '\t') || !std::getline(Fields, Bytes, '\t') ||
        !std::getline(Fields, Kind)) {
      continue;
    }
    // Symbol names of this target never hold ':', so the name follows the last one.
    const std::string Name = Where.substr(Where.rfind(':') + 1);
    FunctionNode &F = Node(Object, Name);
    F.Frame = std::stoull(Bytes);
    // A prefix test, so that "dynamic,bounded" counts as dynamic too.
    F.DynamicFrame = Trim(Kind).rfind("dynamic", 0) == 0;
  }
}

void CallGraph::AddDisassembly(const std::string &Object, const std::string &Text) {
  static const std::regex FunctionStart(R"(^[0-9a-f]+ <(.+)>:\s*$)");
  // "      1a:      \tcallq\t0x1f <...>" ; the mnemonic is the first word after the address.
  static const std::regex Instruction(R"(^\s*[0-9a-f]+:\s+(\S+)\s*(.*)$)");
  static const std::regex Relocation(R"(^\s*[0-9a-f]+:\s+IMAGE_REL_AMD64_\S+\s+(\S+)\s*$)");
  std::istringstream Lines(Text);
  std::string Line;
  FunctionNode *Current = nullptr;
  std::string PendingMnemonic; // the instruction a following relocation line belongs to
  std::string PendingOperands;
  std::smatch Match;
  while (std::getline(Lines, Line)) {
    if (std::regex_match(Line, Match, FunctionStart)) {
      Current = &Node(Object, Match[1]);
      Current->Disassembled = true;
      PendingMnemonic.clear();
      continue;
    }
    if (Current == nullptr) {
      continue;
    }
    // Tested before Instruction, whose pattern also fits relocation lines: the relocation type
    // would be taken for a mnemonic and the pending call lost.
    if (std::regex_match(Line, Match, Relocation)) {
      const std::string Target = Match[1];
      if (!LooksLikeFunctionSymbol(Target)) {
        continue;
      }
      const bool IsCall = PendingMnemonic.rfind("call", 0) == 0;
      const bool IsJump = PendingMnemonic.rfind("jmp", 0) == 0;
      // A direct call or jump to the symbol is an edge. Any other use, such as a lea that loads
      // the address or a call through memory marked by '*', only shows that the name can be
      // reached through a pointer.
      if ((IsCall || IsJump) && PendingOperands.rfind('*', 0) != 0) {
        (IsCall ? Current->Calls : Current->TailJumps).push_back(Target);
      } else {
        AddressTakenNames_.insert(Target);
      }
      continue;
    }
    if (std::regex_match(Line, Match, Instruction)) {
      PendingMnemonic = Match[1];
      PendingOperands = Trim(Match[2]);
      const bool Branch =
          PendingMnemonic.rfind("call", 0) == 0 || PendingMnemonic.rfind("jmp", 0) == 0;
      if (Branch && PendingOperands.rfind('*', 0) == 0) {
        Current->IndirectCalls++;
      }
    }
  }
}

void CallGraph::AddDataRelocations(const std::string &Object, const std::string &Text) {
  (void)Object;
  // "RELOCATION RECORDS FOR [.rdata]:" then "OFFSET TYPE VALUE" lines.
  static const std::regex Header(R"(^RELOCATION RECORDS FOR \[(.+)\]:\s*$)");
  static const std::regex Record(R"(^[0-9a-f]+\s+IMAGE_REL_AMD64_\S+\s+(\S+)\s*$)");
  std::istringstream Lines(Text);
  std::string Line;
  bool InData = false;
  std::smatch Match;
  while (std::getline(Lines, Line)) {
    if (std::regex_match(Line, Match, Header)) {
      // Relocations in .text sections are left to AddDisassembly, which knows the instruction
      // behind each one; here they would turn every directly called function into an address-taken
      // one.
      InData = std::string(Match[1]).rfind(".text", 0) != 0;
      continue;
    }
    if (InData && std::regex_match(Line, Match, Record) && LooksLikeFunctionSymbol(Match[1])) {
      AddressTakenNames_.insert(Match[1]);
    }
  }
}

// Prefers the caller's own object, then a disassembled definition elsewhere, and last a node known
// only from stack usage. That last kind has no edges, so callers test Disassembled before relying
// on it; an unknown name gives null.
const FunctionNode *CallGraph::Find(const std::string &Name, const std::string &FromObject) const {
  if (auto It = Nodes_.find(Key(FromObject, Name)); It != Nodes_.end() && It->second.Disassembled) {
    return &It->second;
  }
  const FunctionNode *Any = nullptr;
  for (auto [It, End] = ByName_.equal_range(Name); It != End; ++It) {
    const FunctionNode &F = Nodes_.at(It->second);
    if (F.Disassembled) {
      return &F;
    }
    Any = Any ? Any : &F;
  }
  return Any;
}

std::vector<const FunctionNode *> CallGraph::AddressTaken() const {
  std::vector<const FunctionNode *> Functions;
  for (const std::string &Name : AddressTakenNames_) {
    // Names that resolve to no disassembled function, such as those of variables, drop out here.
    if (const FunctionNode *F = Find(Name); F != nullptr && F->Disassembled) {
      Functions.push_back(F);
    }
  }
  return Functions;
}

namespace {

struct Edge {
  const FunctionNode *To;
  bool TailJump;
};

// An indirect call gets an edge to each address-taken function, since the listing does not show
// the real target; this can only widen the result. These edges count as ordinary calls even for an
// indirect jump, so the caller's frame stays charged. Unresolved names are reported only when
// Missing is given.
std::vector<Edge> EdgesOf(const CallGraph &Graph, const FunctionNode &F,
                          std::vector<std::string> *Missing, bool FollowIndirect = true) {
  std::vector<Edge> Edges;
  auto Add = [&](const std::string &Name, bool TailJump) {
    if (const FunctionNode *To = Graph.Find(Name, F.Object); To != nullptr && To->Disassembled) {
      Edges.push_back({To, TailJump});
    } else if (Missing != nullptr) {
      Missing->push_back(F.Name + " calls " + Name + ", which no object defines");
    }
  };
  for (const std::string &Name : F.Calls) {
    Add(Name, false);
  }
  for (const std::string &Name : F.TailJumps) {
    Add(Name, true);
  }
  if (F.IndirectCalls != 0 && FollowIndirect) {
    for (const FunctionNode *To : Graph.AddressTaken()) {
      Edges.push_back({To, false});
    }
  }
  return Edges;
}

} // namespace

// Runs in three passes: Collect gathers the edges of all reachable functions, Tarjan marks those
// on cycles, and Visit adds up the bytes. The later passes read Edges without filling it, so
// Collect has to come first.
StackEstimate DeepestStack(const CallGraph &Graph, const std::string &Root, bool FollowIndirect) {
  StackEstimate Result;
  const FunctionNode *Start = Graph.Find(Root);
  if (Start == nullptr || !Start->Disassembled) {
    Result.Problems.push_back(Root + " is not in the objects");
    return Result;
  }

  std::map<const FunctionNode *, std::vector<Edge>> Edges;
  std::set<std::string> Problems;
  std::function<void(const FunctionNode *)> Collect = [&](const FunctionNode *F) {
    if (Edges.count(F) != 0) {
      return;
    }
    std::vector<std::string> Missing;
    // Stored before descending, so that a cycle leading back to F ends at the count test above.
    Edges[F] = EdgesOf(Graph, *F, &Missing, FollowIndirect);
    Problems.insert(Missing.begin(), Missing.end());
    if (!F->Frame) {
      Problems.insert(F->Name + " has no -fstack-usage entry; its frame counts as 0");
    } else if (F->DynamicFrame) {
      Problems.insert(F->Name + " has a dynamic frame; only its static part is counted");
    }
    if (F->IndirectCalls != 0) {
      Result.IndirectCallers.insert(F->Name);
    }
    // Collect adds entries to Edges during this loop; that is allowed because inserting into a
    // std::map leaves references to other elements valid.
    for (const Edge &E : Edges[F]) {
      Collect(E.To);
    }
  };
  Collect(Start);

  // Strongly connected components: a function on no cycle has a cost that does not depend on
  // the path to it, so it is worked out once.
  std::map<const FunctionNode *, int> Index, Low, ComponentOf;
  std::map<const FunctionNode *, bool> OnStack, InCycle;
  std::vector<const FunctionNode *> Stack;
  int Counter = 0;
  int Components = 0;
  std::function<void(const FunctionNode *)> Tarjan = [&](const FunctionNode *F) {
    Index[F] = Low[F] = Counter++;
    Stack.push_back(F);
    OnStack[F] = true;
    for (const Edge &E : Edges[F]) {
      if (Index.count(E.To) == 0) {
        Tarjan(E.To);
        Low[F] = std::min(Low[F], Low[E.To]);
      } else if (OnStack[E.To]) {
        Low[F] = std::min(Low[F], Index[E.To]);
      }
      // A component of one function is a cycle only if the function calls itself, which the size
      // test further down cannot tell.
      if (E.To == F) {
        InCycle[F] = true;
      }
    }
    // F is the first function reached in its component, so everything above it on Stack belongs to
    // the same one.
    if (Low[F] == Index[F]) {
      std::vector<const FunctionNode *> Members;
      const FunctionNode *Member = nullptr;
      do {
        Member = Stack.back();
        Stack.pop_back();
        OnStack[Member] = false;
        Members.push_back(Member);
        ComponentOf[Member] = Components;
      } while (Member != F);
      Components++;
      if (Members.size() > 1) {
        for (const FunctionNode *C : Members) {
          InCycle[C] = true;
        }
      }
    }
  };
  Tarjan(Start);

  struct Cost {
    std::uint64_t Bytes = 0;
    std::vector<StackFrameStep> Path;
  };
  std::map<const FunctionNode *, Cost> Memo;
  std::map<const FunctionNode *, int> OnPath;
  // Cycles re-entered on the current path. A cycle is entered again once (the nested level);
  // inside that level nothing that leads back into the cycle is followed.
  std::set<int> Nested;
  std::function<Cost(const FunctionNode *, bool)> Visit = [&](const FunctionNode *F,
                                                              bool TailJump) -> Cost {
    if (!InCycle[F]) {
      if (auto It = Memo.find(F); It != Memo.end()) {
        Cost C = It->second;
        // The stored path carries the edge kind of whichever caller came first, so it is set anew
        // for this one.
        C.Path.front().TailJump = TailJump;
        return C;
      }
    }
    const std::uint64_t Own = 8 + F->Frame.value_or(0); // return address and frame
    // Starts from F's own cost, which stands when no callee goes deeper. With frames 40 and 24, a
    // call costs 48 + 32 = 80 bytes, while a tail jump leaves the maximum of 48 and 32, which is
    // 48.
    Cost Best{Own, {}};
    OnPath[F]++;
    for (const Edge &E : Edges[F]) {
      const int Component = ComponentOf[E.To];
      const bool Cyclic = InCycle[E.To];
      // The edge left out is recorded, so a reader of the result can see where recursion was cut
      // and the figure stops being a bound.
      if (Cyclic && Nested.count(Component) != 0) {
        Result.NestingCut.insert(F->Name + " -> " + E.To->Name);
        continue;
      }
      // A function calling itself with a 24-byte frame is charged twice, 2 * 32 = 64 bytes; for A
      // and B calling each other the path is A, B, A. The mark is erased after the visit so that
      // sibling edges can enter the cycle again.
      const bool Reenters = OnPath[E.To] > 0;
      if (Reenters) {
        Nested.insert(Component);
      }
      Cost Below = Visit(E.To, E.TailJump);
      if (Reenters) {
        Nested.erase(Component);
      }
      // A tail jump leaves the caller's frame before the callee runs on the same return address.
      const std::uint64_t Total = E.TailJump ? Below.Bytes : Own + Below.Bytes;
      if (Total > Best.Bytes) {
        Best.Bytes = Total;
        Best.Path = std::move(Below.Path);
      }
    }
    OnPath[F]--;
    Best.Path.insert(Best.Path.begin(), StackFrameStep{F->Name, F->Frame.value_or(0), TailJump});
    if (!InCycle[F]) {
      Memo[F] = Best;
    }
    return Best;
  };
  Cost Deepest = Visit(Start, false);
  Result.Bytes = Deepest.Bytes;
  Result.Path = std::move(Deepest.Path);
  Result.Problems.assign(Problems.begin(), Problems.end());
  return Result;
}

// Root itself is in the result only if some path leads back to it, which is what lets callers test
// for recursion. Indirect calls are followed to all address-taken functions.
std::set<std::string> Reachable(const CallGraph &Graph, const std::string &Root) {
  std::set<std::string> Seen;
  std::vector<const FunctionNode *> Work;
  if (const FunctionNode *Start = Graph.Find(Root); Start != nullptr) {
    for (const Edge &E : EdgesOf(Graph, *Start, nullptr)) {
      Work.push_back(E.To);
    }
  }
  std::set<const FunctionNode *> Done;
  while (!Work.empty()) {
    const FunctionNode *F = Work.back();
    Work.pop_back();
    if (!Done.insert(F).second) {
      continue;
    }
    Seen.insert(F->Name);
    for (const Edge &E : EdgesOf(Graph, *F, nullptr)) {
      Work.push_back(E.To);
    }
  }
  return Seen;
}

bool AddObject(CallGraph &Graph, const std::string &ObjectPath, const std::string &Name,
               const std::string &Objdump, std::string *Error) {
  std::filesystem::path Su(ObjectPath);
  Su.replace_extension(".su");
  // The .su file is optional: without it the functions have no frame size, and DeepestStack names
  // those it reaches as problems.
  if (std::ifstream File(Su); File) {
    std::stringstream Text;
    Text << File.rdbuf();
    Graph.AddStackUsage(Name, Text.str());
  }
  // -dr prints each relocation below its instruction, and leaving out the raw bytes puts the
  // mnemonic first after the address; AddDisassembly depends on both.
  const ProgramResult Code = RunProgram({Objdump, "-dr", "--no-show-raw-insn", ObjectPath});
  const ProgramResult Relocations = RunProgram({Objdump, "-r", ObjectPath});
  if (Code.ExitCode != 0 || Relocations.ExitCode != 0) {
    if (Error != nullptr) {
      *Error = Objdump + " cannot read " + ObjectPath;
    }
    return false;
  }
  Graph.AddDisassembly(Name, Code.Output);
  Graph.AddDataRelocations(Name, Relocations.Output);
  return true;
}

std::vector<std::string> IntrinsicRecursionFaults(const CallGraph &Graph) {
  static const char *const Intrinsics[] = {"memcpy", "memmove", "memset"};
  std::vector<std::string> Faults;
  for (const char *Plain : {"MemCopy", "MemFill"}) {
    // The graph holds decorated symbols, so the plain name is translated first. A routine found in
    // no object gives an empty set and no fault.
    const auto Reached = Reachable(Graph, SymbolOf(Graph, Plain));
    for (const char *Intrinsic : Intrinsics) {
      if (Reached.count(Intrinsic) != 0) {
        Faults.push_back(std::string(Plain) + " can call " + Intrinsic +
                         ", which forwards back to it");
      }
    }
    if (Reached.count(SymbolOf(Graph, Plain)) != 0) {
      Faults.push_back(std::string(Plain) + " can call itself");
    }
  }
  for (const char *Intrinsic : Intrinsics) {
    const auto Reached = Reachable(Graph, Intrinsic);
    for (const char *Other : Intrinsics) {
      if (Reached.count(Other) != 0) {
        Faults.push_back(std::string(Intrinsic) + " can reach " + Other);
      }
    }
  }
  return Faults;
}

std::string ShortName(const std::string &Symbol) {
  if (Symbol.empty() || Symbol[0] != '?') {
    return Symbol;
  }
  const std::size_t Begin = Symbol.rfind("??$", 0) == 0 ? 3 : 1;
  return Symbol.substr(Begin, Symbol.find('@', Begin) - Begin);
}

std::string SymbolOf(const CallGraph &Graph, const std::string &Plain) {
  for (const auto &[Key, Node] : Graph.Nodes()) {
    if (Node.Disassembled && ShortName(Node.Name) == Plain) {
      return Node.Name;
    }
  }
  // Falling back to the plain name lets the lookup that follows fail in its usual way instead of
  // needing a special case.
  return Plain;
}

ProgramResult RunProgram(const std::vector<std::string> &Command, bool WithStandardError) {
  std::string Line;
  for (const std::string &Part : Command) {
    Line += '\'';
    for (char C : Part) {
      // Inside single quotes the shell interprets nothing but the closing quote, so a quote in the
      // text closes the string, adds an escaped one and reopens it: it's becomes 'it'\''s'.
      Line += C == '\'' ? std::string("'\\''") : std::string(1, C);
    }
    Line += "' ";
  }
  if (WithStandardError) {
    Line += "2>&1";
  }
  ProgramResult Result;
  FILE *Pipe = popen(Line.c_str(), "r");
  if (Pipe == nullptr) {
    return Result;
  }
  std::array<char, 4096> Chunk;
  // Reads to the end of the output before pclose, so the program is not cut off while still
  // writing.
  while (std::size_t Got = std::fread(Chunk.data(), 1, Chunk.size(), Pipe)) {
    Result.Output.append(Chunk.data(), Got);
  }
  const int Status = pclose(Pipe);
  // A program ended by a signal has no exit code and reports -1, which AddObject treats as a
  // failure.
  Result.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Result;
}

} // namespace quorvel::image
