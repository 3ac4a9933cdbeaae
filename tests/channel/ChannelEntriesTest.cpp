// The channel's C entries (progress/QuorvelChannel.h): the same texts and CMOS effects as
// LogDebugMessage for the same message and arguments, and no argument slot read past what the
// format's directives take (variadic entry) or past the count given (slot array).
#include "progress/QuorvelChannel.h"

#include "base/DebugChannel.h"
#include "base/Guids.h"
#include "sim/CmosRtc.h"
#include "tests/support/GuardPage.h"
#include "tests/support/MessageRecorder.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

// CallWithFrame(Entry, Rcx, Rdx, R8, R9, Frame) calls the Microsoft x64 function Entry with its
// stack pointer at Frame: the 32-byte shadow space there, the stack arguments right after it.
extern "C" void CallWithFrame(const void *Entry, std::uint64_t Rcx, std::uint64_t Rdx,
                              std::uint64_t R8, std::uint64_t R9, std::uint64_t *Frame);
asm(R"(
  .text
  .globl CallWithFrame
  .type CallWithFrame, @function
CallWithFrame:
  pushq %rbp
  movq %rsp, %rbp
  movq %rdi, %rax
  movq %rcx, %r10
  movq %r8, %r11
  movq %r9, %rsp
  movq %rsi, %rcx
  movq %r10, %r8
  movq %r11, %r9
  callq *%rax
  movq %rbp, %rsp
  popq %rbp
  retq
  .size CallWithFrame, .-CallWithFrame
)");

namespace quorvel::test {
namespace {

using Message = RecordedMessage;
using Recorder = MessageRecorder<>;

struct Effects {
  std::vector<Message> Messages;
  std::vector<sim::PortAccess> Trace;
  std::array<std::uint8_t, sim::kCmosSize> Cmos{};
};

// Runs Send on a chip with a used CMOS (history initialised, one group in use) and the clock set.
Effects Capture(const std::function<void()> &Send) {
  Effects Out;
  sim::CmosRtc Chip;
  for (unsigned I = sim::kRtcRegisterCount; I < sim::kCmosSize; I++) {
    Chip.Poke(static_cast<std::uint8_t>(I), static_cast<std::uint8_t>(I * 29 + 7));
  }
  Chip.Poke(0x98, 1);
  Chip.Poke(0x99, 1);
  Chip.SetClock({2024, 3, 15, 12, 30, 0});
  {
    sim::ScopedPortBus Bus(Chip);
    Recorder Sink(Out.Messages);
    Send();
  }
  Out.Trace = Chip.Trace();
  Out.Cmos = Chip.Contents();
  return Out;
}

void ExpectSameEffects(const Effects &Got, const Effects &Expected) {
  EXPECT_EQ(Got.Messages.size(), Expected.Messages.size());
  for (std::size_t I = 0; I < Got.Messages.size() && I < Expected.Messages.size(); I++) {
    EXPECT_EQ(Got.Messages[I].Text, Expected.Messages[I].Text) << "message " << I;
    EXPECT_EQ(Got.Messages[I], Expected.Messages[I]) << "message " << I;
  }
  EXPECT_EQ(Got.Trace, Expected.Trace);
  EXPECT_EQ(Got.Cmos, Expected.Cmos);
}

std::uint64_t Slot(const void *Pointer) {
  return reinterpret_cast<std::uintptr_t>(Pointer);
}

const EFI_TIME kTime = {2024, 3, 15, 12, 30, 45, 0, 0, 0, 0, 0};
const CHAR16 kWide[] = u"wide";

struct Case {
  const char *Format;
  std::vector<std::uint64_t> Slots;
};

// Markers (the PEI core's, a module entry, lower case), every directive, and formats that ask for
// more slots than given, which the C++ channel and the slot entry answer with zeros.
const std::vector<Case> &Cases() {
  static const std::vector<Case> List = {
      {"PEICORE.ENTRY([%g])\n", {Slot(&BrisaQuorvelHobGuid)}},
      {"%a.ENTRY([%g])\n", {Slot("PlatformInit"), Slot(&FidFileGuid)}},
      {"%a.entry([%g]) at %t\n", {Slot("Lower"), Slot(&PcdRecordFileGuid), Slot(&kTime)}},
      {"%d %u %x %X %ld|%5d|%-5d|%05d|%+d|% d|%,d|%c\n",
       {static_cast<std::uint64_t>(-42), 0xFFFFFFFF00000007ull, 0xBEEF, 0xCAFE,
        static_cast<std::uint64_t>(-1234567890123), 17, 17, 17, 17, 17, 1234567, 0x10041}},
      {"%p %*d|%.*a|%s %S|%r %r|%%|%y\r\n",
       {0x12345678ABCDull, 6, 99, 2, Slot("xyz"), Slot(kWide), Slot(kWide), 0, EncodeError(14)}},
      {"%a %s %g %t %r", {}},
      {"%d %a [%g]", {7}},
      {"no directives", {1, 2, 3}},
      {nullptr, {Slot(&BrisaQuorvelHobGuid)}},
  };
  return List;
}

// The variadic entry called with twelve slot arguments, the case's slots first and then zeros: it
// must take as many as the directives need.
void SendVariadic(const Case &C) {
  std::array<std::uint64_t, 12> S{};
  std::copy(C.Slots.begin(), C.Slots.end(), S.begin());
  QuorvelLogDebugMessage(DEBUG_INFO, C.Format, S[0], S[1], S[2], S[3], S[4], S[5], S[6], S[7], S[8],
                         S[9], S[10], S[11]);
}

TEST(ChannelEntries, SameTextsAndCmosAsTheChannelForTheSameMessage) {
  for (const Case &C : Cases()) {
    SCOPED_TRACE(C.Format ? C.Format : "(null format)");
    const Effects Channel = Capture([&] {
      LogDebugMessageArgs(DEBUG_INFO, C.Format,
                          ArgumentCursor{C.Slots.data(), C.Slots.data() + C.Slots.size()});
    });
    const Effects Slots = Capture(
        [&] { QuorvelLogDebugMessageSlots(DEBUG_INFO, C.Format, C.Slots.data(), C.Slots.size()); });
    const Effects Variadic = Capture([&] { SendVariadic(C); });
    ExpectSameEffects(Slots, Channel);
    ExpectSameEffects(Variadic, Channel);
    if (C.Format == nullptr) {
      EXPECT_TRUE(Channel.Messages.empty());
      EXPECT_TRUE(Channel.Trace.empty());
    }
  }
  // The markers did record: the PEI core's rotated the history, the entries wrote group 0.
  const Effects Boot = Capture([] {
    for (std::size_t I = 0; I < 3; I++) {
      SendVariadic(Cases()[I]);
    }
  });
  EXPECT_EQ(Boot.Cmos[0x99], 2);
  EXPECT_EQ(Boot.Cmos[0xA0], 0xD4) << "group 0 holds the last entry, the PCD record file's GUID";
}

TEST(ChannelEntries, VariadicEntryTakesTypedArgumentsAsLogDebugMessageDoes) {
  const EFI_GUID *Guid = &BrisaQuorvelHobGuid;
  const Effects Template = Capture([&] {
    LogDebugMessage(DEBUG_VERBOSE, "%a.ENTRY([%g]) %d %u %c %lx %r %s\n", "Typed", Guid, -5, 7u,
                    'x', 0x1122334455667788ull, EFI_NOT_FOUND, kWide);
  });
  const Effects Variadic = Capture([&] {
    QuorvelLogDebugMessage(DEBUG_VERBOSE, "%a.ENTRY([%g]) %d %u %c %lx %r %s\n", "Typed", Guid, -5,
                           7u, 'x', 0x1122334455667788ull, EFI_NOT_FOUND, kWide);
  });
  ExpectSameEffects(Variadic, Template);
  ASSERT_EQ(Variadic.Messages.size(), 1u);
  EXPECT_EQ(Variadic.Messages[0].Text, "Typed.ENTRY([609F29FE-8FA7-4C77-A6F8-186F7E74E803]) -5 7 "
                                       "x 1122334455667788 Not Found wide\r\n");
}

// The variadic entry entered on a frame whose argument slots end right at an inaccessible page:
// R8 and R9 carry the first two slots (homed into the shadow space), the rest lie on the stack.
void *VariadicFaultOnGuard(const GuardedRegion &Stack, const char *Format, std::size_t Passed) {
  std::uint64_t *Frame = reinterpret_cast<std::uint64_t *>(Stack.Top()) - (Passed + 2);
  std::fill(Frame, Frame + Passed + 2, 0);
  return FaultingAccess([&] {
    CallWithFrame(reinterpret_cast<const void *>(&QuorvelLogDebugMessage), DEBUG_INFO, Slot(Format),
                  0, 0, Frame);
  });
}

TEST(ChannelEntries, VariadicEntryReadsNoSlotPastWhatTheDirectivesTake) {
  static const GuardedRegion Stack(256 * 1024);
  // Slots passed: an even count, so the frame stays 16-byte aligned with the guard right after it.
  const struct {
    const char *Format;
    std::size_t Passed;
  } Fitting[] = {
      {"%d|%a", 2},
      {"%d %x %c %a", 4},
      {"%*d %.*a %g %t", 6},
      {"%s %S %r %p %u %X %ld %c %a %g", 10},
      {"PEICORE.ENTRY([%g]) %a %d %%", 4}, // takes 3; the fourth is passed but never wanted
  };
  for (const auto &F : Fitting) {
    SCOPED_TRACE(F.Format);
    void *Fault = nullptr;
    const Effects Guarded =
        Capture([&] { Fault = VariadicFaultOnGuard(Stack, F.Format, F.Passed); });
    EXPECT_EQ(Fault, nullptr) << "read past the slots the directives take";
    const Effects Channel = Capture([&] {
      LogDebugMessageArgs(DEBUG_INFO, F.Format, ArgumentCursor{nullptr, nullptr});
    });
    ExpectSameEffects(Guarded, Channel);
  }
  // The fixture does see a read past the slots: a format that wants two more faults at the guard.
  Capture([&] { EXPECT_EQ(VariadicFaultOnGuard(Stack, "%d %d %d %d %d %d", 4), Stack.Top()); });
}

TEST(ChannelEntries, SlotEntryReadsNoSlotPastItsCount) {
  static const GuardedRegion Region(4096);
  std::uint64_t *Slots = Region.SlotsBeforeGuard(2);
  Slots[0] = 42;
  Slots[1] = Slot("two");
  void *Fault = nullptr;
  const Effects Guarded = Capture([&] {
    Fault = FaultingAccess([&] {
      QuorvelLogDebugMessageSlots(DEBUG_INFO, "%d %a %d %a %g %t %r", Slots, 2);
      QuorvelLogDebugMessageSlots(DEBUG_INFO, "%d %a", nullptr, 5);
      // A count past the end of memory: the slots the format takes are still read, and the end
      // of the slots is never computed by a pointer sum that wraps.
      QuorvelLogDebugMessageSlots(DEBUG_INFO, "%d %a", Slots, ~std::uint64_t{0});
    });
  });
  EXPECT_EQ(Fault, nullptr);
  ASSERT_EQ(Guarded.Messages.size(), 3u);
  EXPECT_EQ(Guarded.Messages[0].Text, "42 two 0 <null string> <null guid> <null time> Success");
  EXPECT_EQ(Guarded.Messages[1].Text, "0 <null string>");
  EXPECT_EQ(Guarded.Messages[2].Text, "42 two");
}

TEST(ChannelEntries, SlotCountIsTheEnginesForTheCaller) {
  EXPECT_EQ(QuorvelFormatSlotCount("%a.ENTRY([%g]) %*d %%"), 4u);
  EXPECT_EQ(QuorvelFormatSlotCount(nullptr), 0u);
}

} // namespace
} // namespace quorvel::test
