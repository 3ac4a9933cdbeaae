// The stack estimate behind the image report, on small call graphs written the way llvm-objdump
// and -fstack-usage print them.
#include "image/StackUsage.h"

#include <gtest/gtest.h>

namespace quorvel::image {
namespace {

// One function's code: "call F", "jmp F" (a tail jump), "call *" (through a pointer), "lea F"
// (takes F's address), or any other instruction text.
struct Function {
  // Goes unchanged into the label and into the relocations of callers, so a mangled symbol must be
  // spelled the same in both places.
  std::string Name;
  std::vector<std::string> Code;
};

// Builds the text as for an unlinked object: each function gets a section of its own starting at
// address 0, and the target of a call, jump or lea appears only in the relocation line after the
// instruction. The header says x.obj whatever object name the test passes to AddDisassembly.
std::string Disassembly(const std::vector<Function> &Functions) {
  std::string Text = "\nx.obj:\tfile format coff-x86-64\n\n";
  for (const Function &F : Functions) {
    Text += "Disassembly of section .text:\n\n0000000000000000 <" + F.Name + ">:\n";
    unsigned Address = 0;
    for (const std::string &Line : F.Code) {
      char Where[32];
      std::snprintf(Where, sizeof Where, "%8x:      \t", Address);
      // For a line without a space, such as "retq", find gives npos and adding 1 wraps to 0, so
      // Target is the whole line; only the call, jmp and lea branch uses it.
      const std::string Target = Line.substr(Line.find(' ') + 1);
      // Tested before the plain "call " prefix, which it also matches; otherwise a pointer call
      // would get a relocation naming "*" as its target.
      if (Line.rfind("call *", 0) == 0) {
        Text += Where + std::string("callq\t*16(%rcx)\n");
      } else if (Line.rfind("call ", 0) == 0 || Line.rfind("jmp ", 0) == 0 ||
                 Line.rfind("lea ", 0) == 0) {
        // The operand names the calling function itself, so a reader that trusted it instead of
        // the relocation would see every call as recursion.
        const std::string Mnemonic = Line.substr(0, Line.find(' '));
        Text += Where +
                (Mnemonic == "lea" ? std::string("leaq\t(%rip), %rcx")
                                   : Mnemonic + "q\t0x5 <" + F.Name + "+0x5>") +
                "\n";
        // The relocation sits one byte into the instruction, past a call's opcode: a call at
        // address 5 gets its relocation at 6. Where can be reused because its earlier text is
        // already in Text.
        std::snprintf(Where, sizeof Where, "\t\t%016x:  ", Address + 1);
        Text += Where + std::string("IMAGE_REL_AMD64_REL32\t") + Target + "\n";
      } else {
        Text += Where + Line + "\n";
      }
      // Every instruction counts as five bytes, the length of a near call, whatever its text.
      Address += 5;
    }
    Text += "\n";
  }
  return Text;
}

// One tab-separated line per function, for example "x.cpp:1:Core", 200, "static". A function left
// out of Frames has no entry at all, which differs from a frame of 0.
std::string StackUsage(const std::vector<std::pair<std::string, int>> &Frames) {
  std::string Text;
  for (const auto &[Name, Bytes] : Frames) {
    Text += "x.cpp:1:" + Name + "\t" + std::to_string(Bytes) + "\tstatic\n";
  }
  return Text;
}

std::vector<std::string> PathOf(const StackEstimate &Estimate) {
  std::vector<std::string> Names;
  for (const StackFrameStep &Step : Estimate.Path) {
    Names.push_back(Step.Function);
  }
  return Names;
}

// A channel and a re-entrant engine: the engine renders GUIDs and times through itself.
CallGraph EngineGraph() {
  CallGraph Graph;
  Graph.AddDisassembly(
      "x.obj", Disassembly({
                   {"Channel", {"subq\t$300, %rsp", "call Format", "retq"}},
                   {"Format", {"call Core", "retq"}},
                   {"Core", {"call RenderGuid", "call RenderTime", "call RenderNumber", "retq"}},
                   {"RenderGuid", {"call Pack", "retq"}},
                   {"Pack", {"call Core", "retq"}},
                   {"RenderTime", {"call PackTime", "retq"}},
                   {"PackTime", {"call Core", "retq"}},
                   {"RenderNumber", {"call Divide", "retq"}},
                   {"Divide", {"retq"}},
               }));
  Graph.AddStackUsage("x.obj", StackUsage({{"Channel", 300},
                                           {"Format", 50},
                                           {"Core", 200},
                                           {"RenderGuid", 100},
                                           {"Pack", 80},
                                           {"RenderTime", 60},
                                           {"PackTime", 90},
                                           {"RenderNumber", 40},
                                           {"Divide", 0}}));
  return Graph;
}

TEST(StackUsage, CountsOneNestedLevelOfAReentrantEngine) {
  const StackEstimate Estimate = DeepestStack(EngineGraph(), "Channel");
  // Of the two ways back into Core, the GUID one costs 108 + 88 = 196 bytes and the time one 68 +
  // 98 = 166, so the path takes the first. The nested Core may still go through RenderNumber,
  // which never leads back.
  EXPECT_EQ(PathOf(Estimate), (std::vector<std::string>{"Channel", "Format", "Core", "RenderGuid",
                                                        "Pack", "Core", "RenderNumber", "Divide"}));
  // Every frame plus 8 bytes of return address per call.
  EXPECT_EQ(Estimate.Bytes, 308u + 58 + 208 + 108 + 88 + 208 + 48 + 8);
  // The nested engine does not render a GUID or a time again.
  EXPECT_EQ(Estimate.NestingCut,
            (std::set<std::string>{"Core -> RenderGuid", "Core -> RenderTime"}));
  // Divide's frame of 0 is a known size, not a missing one, so it raises no problem.
  EXPECT_TRUE(Estimate.Problems.empty());
}

// The call to Small needs 24 + 8 = 32 bytes, less than the jump's 108. Were the jump counted as a
// call, the answer would be 24 + 108 = 132.
TEST(StackUsage, TailJumpRunsInPlaceOfTheCallersFrame) {
  CallGraph Graph;
  Graph.AddDisassembly(
      "x.obj",
      Disassembly({{"Root", {"call Small", "jmp Leaf"}}, {"Small", {"retq"}}, {"Leaf", {"retq"}}}));
  Graph.AddStackUsage("x.obj", StackUsage({{"Root", 16}, {"Small", 0}, {"Leaf", 100}}));
  const StackEstimate Estimate = DeepestStack(Graph, "Root");
  EXPECT_EQ(Estimate.Bytes, 108u); // Leaf's frame and the one return address, not Root's frame
  // An assertion that ends the test, since the next line indexes Path[1]. Root stays in the path
  // although its frame is not counted.
  ASSERT_EQ(Estimate.Path.size(), 2u);
  EXPECT_TRUE(Estimate.Path[1].TailJump);
}

// Callback's address is taken by a pointer stored in data, Handler's by lea. Unused has the
// largest frame but its address is never taken; if it were a candidate, the total would be 940
// instead of 640.
TEST(StackUsage, CallThroughAPointerReachesAddressTakenFunctions) {
  CallGraph Graph;
  Graph.AddDisassembly("x.obj", Disassembly({{"Caller", {"call *", "retq"}},
                                             {"Callback", {"retq"}},
                                             {"Registrar", {"lea Handler", "retq"}},
                                             {"Handler", {"retq"}},
                                             {"Unused", {"retq"}}}));
  Graph.AddDataRelocations("x.obj", "RELOCATION RECORDS FOR [.rdata]:\n"
                                    "OFFSET           TYPE                     VALUE\n"
                                    "0000000000000010 IMAGE_REL_AMD64_ADDR64   Callback\n");
  Graph.AddStackUsage("x.obj", StackUsage({{"Caller", 24},
                                           {"Callback", 500},
                                           {"Registrar", 0},
                                           {"Handler", 600},
                                           {"Unused", 900}}));
  const StackEstimate Followed = DeepestStack(Graph, "Caller");
  EXPECT_EQ(Followed.Bytes, 8u + 24 + 8 + 600); // Handler: its address is taken by lea
  EXPECT_EQ(Followed.IndirectCallers, std::set<std::string>{"Caller"});
  // Registrar is absent because taking an address does not make the taker a target.
  EXPECT_EQ(Reachable(Graph, "Caller"), (std::set<std::string>{"Callback", "Handler"}));

  // With false, the pointer call is not followed and only Caller's 24 + 8 bytes remain; it is
  // still listed, which shows that the total leaves something out.
  const StackEstimate Listed = DeepestStack(Graph, "Caller", false);
  EXPECT_EQ(Listed.Bytes, 32u);
  EXPECT_EQ(Listed.IndirectCallers, std::set<std::string>{"Caller"});
}

TEST(StackUsage, ReportsMissingFramesAndFunctions) {
  CallGraph Graph;
  Graph.AddDisassembly(
      "x.obj", Disassembly({{"Root", {"call NoFrame", "call Elsewhere"}}, {"NoFrame", {"retq"}}}));
  // NoFrame is left out on purpose, to provoke the first message below.
  Graph.AddStackUsage("x.obj", StackUsage({{"Root", 8}}));
  const StackEstimate Estimate = DeepestStack(Graph, "Root");
  // The comparison covers order as well as wording.
  EXPECT_EQ(Estimate.Problems,
            (std::vector<std::string>{"NoFrame has no -fstack-usage entry; its frame counts as 0",
                                      "Root calls Elsewhere, which no object defines"}));
  EXPECT_EQ(DeepestStack(Graph, "Absent").Problems,
            std::vector<std::string>{"Absent is not in the objects"});
}

// Same-named internal functions of two objects stay apart; calls resolve within the object first.
TEST(StackUsage, KeepsLocalFunctionsOfEachObjectApart) {
  CallGraph Graph;
  Graph.AddDisassembly(
      "a.obj", Disassembly({{"Root", {"call Helper", "call Other"}}, {"Helper", {"retq"}}}));
  Graph.AddDisassembly("b.obj", Disassembly({{"Other", {"call Helper"}}, {"Helper", {"retq"}}}));
  // Frames are filed under the object name, which must match the one given with the disassembly
  // for the two Helpers to keep 10 and 400 apart.
  Graph.AddStackUsage("a.obj", StackUsage({{"Root", 0}, {"Helper", 10}}));
  Graph.AddStackUsage("b.obj", StackUsage({{"Other", 0}, {"Helper", 400}}));
  // Root calls Other across objects, and Other calls the Helper of b.obj: 424 bytes. Had that call
  // gone to the Helper of a.obj, the sum would be 8 + 8 + 18 = 34.
  EXPECT_EQ(DeepestStack(Graph, "Root").Bytes, 8u + 8 + 408);
}

TEST(IntrinsicRecursion, FindsAHelperThatCallsBackIntoMemcpy) {
  CallGraph Sound;
  Sound.AddDisassembly("x.obj", Disassembly({{"memcpy", {"jmp ?MemCopy@@YAPEAXPEAXPEBX_K@Z"}},
                                             {"memset", {"jmp ?MemFill@@YAPEAXPEAX_KE@Z"}},
                                             {"?MemCopy@@YAPEAXPEAXPEBX_K@Z", {"retq"}},
                                             {"?MemFill@@YAPEAXPEAX_KE@Z", {"retq"}}}));
  // Forwarding one way, from memcpy to its helper, is no fault as long as the helper does not come
  // back.
  EXPECT_TRUE(IntrinsicRecursionFaults(Sound).empty());

  CallGraph Looping;
  Looping.AddDisassembly("x.obj", Disassembly({{"memcpy", {"jmp ?MemCopy@@YAPEAXPEAXPEBX_K@Z"}},
                                               {"?MemCopy@@YAPEAXPEAXPEBX_K@Z", {"call memcpy"}},
                                               {"?MemFill@@YAPEAXPEAX_KE@Z", {"call memset"}},
                                               {"memset", {"retq"}}}));
  // The memcpy pair forms a real loop and yields three messages. MemFill is reported for the call
  // alone: memset only returns here, so no message says that it reaches itself.
  EXPECT_EQ(IntrinsicRecursionFaults(Looping),
            (std::vector<std::string>{
                "MemCopy can call memcpy, which forwards back to it", "MemCopy can call itself",
                "MemFill can call memset, which forwards back to it", "memcpy can reach memcpy"}));
}

} // namespace
} // namespace quorvel::image
