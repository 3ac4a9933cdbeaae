// Worst-case stack depth of a call tree in the firmware image, from the compiler's per-function
// frame sizes (-fstack-usage) and the call edges in the objects' disassembly (llvm-objdump -dr).
//
// A function's frame from -fstack-usage covers its pushes of callee-saved registers, its locals,
// spill slots and the outgoing argument area with the 32-byte shadow space; it does not cover the
// 8-byte return address its caller's `call` pushes, which is added per level here. A tail jump
// (`jmp` to another function) runs the callee in place of the caller's frame. An indirect call may
// land on any function whose address is taken in the objects (named in data or by a non-call
// instruction), unless the caller asks for calls through pointers to be listed instead. Recursion
// is followed until a function stands twice on the path, so one nested level of a re-entrant engine
// is counted and deeper nesting is not.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::image {

struct FunctionNode {
  std::string Object; // where it is defined
  std::string Name;   // symbol name as the objects spell it
  std::optional<std::uint64_t> Frame;
  bool DynamicFrame = false;          // alloca or variable-length arrays
  std::vector<std::string> Calls;     // symbol names, in order met
  std::vector<std::string> TailJumps; // symbol names
  unsigned IndirectCalls = 0;         // call/jmp through a register or memory operand
  bool Disassembled = false;
};

class CallGraph {
public:
  // One object's -fstack-usage text: "file:line:name<TAB>bytes<TAB>static|dynamic[,bounded]".
  void AddStackUsage(const std::string &Object, const std::string &Text);
  // One object's `llvm-objdump -dr` text: functions, their calls and tail jumps; relocations
  // against functions outside call and jump instructions mark them as address-taken.
  void AddDisassembly(const std::string &Object, const std::string &Text);
  // One object's `llvm-objdump -r` text: functions named by relocations in data sections are
  // address-taken (tables of callbacks).
  void AddDataRelocations(const std::string &Object, const std::string &Text);

  // The node for Name as seen from Object: its own definition first, then any object's.
  const FunctionNode *Find(const std::string &Name, const std::string &FromObject = {}) const;
  std::vector<const FunctionNode *> AddressTaken() const;
  const std::map<std::string, FunctionNode> &Nodes() const { return Nodes_; }

private:
  FunctionNode &Node(const std::string &Object, const std::string &Name);
  std::map<std::string, FunctionNode> Nodes_; // key: object + '\n' + name
  std::multimap<std::string, std::string> ByName_;
  std::set<std::string> AddressTakenNames_;
};

struct StackFrameStep {
  std::string Function;
  std::uint64_t Frame = 0; // the function's own frame
  bool TailJump = false;   // entered by a tail jump rather than a call
};

struct StackEstimate {
  // Bytes below the caller's stack pointer at the call: return addresses and frames of the
  // deepest path. Unknown frames count as 0 and are listed in Problems.
  std::uint64_t Bytes = 0;
  std::vector<StackFrameStep> Path;      // root first
  std::vector<std::string> Problems;     // unknown frames, dynamic frames, missing functions
  std::set<std::string> NestingCut;      // "A -> B" edges not followed inside the nested level
  std::set<std::string> IndirectCallers; // functions on some path that call through a pointer
};

// FollowIndirect: take calls through pointers to reach every address-taken function; otherwise
// they are only listed in IndirectCallers (calls that leave the image, such as PEI services).
StackEstimate DeepestStack(const CallGraph &Graph, const std::string &Root,
                           bool FollowIndirect = true);

// Reads one firmware object into the graph: its -fstack-usage file beside it (same name, extension
// .su; an object without functions has none) and its code and relocations through Objdump
// (llvm-objdump). Name is how the object is known in the graph. False, with the reason in Error,
// when Objdump cannot read it.
bool AddObject(CallGraph &Graph, const std::string &ObjectPath, const std::string &Name,
               const std::string &Objdump, std::string *Error);

// Ways the routines behind the compiler's block copies could call themselves: MemCopy or MemFill
// reaching memcpy/memmove/memset or themselves, or one of those reaching any of them.
std::vector<std::string> IntrinsicRecursionFaults(const CallGraph &Graph);

// The symbol of a function known by its plain name ("MemCopy" for "?MemCopy@@YA..."); the name
// itself when no disassembled function has it.
std::string SymbolOf(const CallGraph &Graph, const std::string &Plain);

// Readable form of an MSVC-mangled name: "?Name@..." and "??$Name@..." (a template) -> "Name";
// C names stay as they are.
std::string ShortName(const std::string &Symbol);

// Runs a program through the shell with each argument quoted, and collects its standard output
// (and standard error too when asked). ExitCode is -1 when it could not run or did not exit.
struct ProgramResult {
  int ExitCode = -1;
  std::string Output;
};
ProgramResult RunProgram(const std::vector<std::string> &Command, bool WithStandardError = false);

// Every function reached from Root by one or more calls, tail jumps or indirect calls; Root itself
// is in the set only when a path leads back to it.
std::set<std::string> Reachable(const CallGraph &Graph, const std::string &Root);

} // namespace quorvel::image
