// The real debug channel on the simulated CMOS/RTC: exact port traffic for entry announcements,
// none for everything else.
#include "tests/channel/GuardedText.h"
#include "tests/progress/CmosFixture.h"

#include "base/DebugChannel.h"
#include "base/Guids.h"
#include "progress/RecordDecision.h"

#include <array>
#include <string>
#include <vector>

namespace quorvel::test {
namespace {

// Sends messages through LogDebugMessage on a simulated CMOS/RTC chip and compares the chip's
// whole access trace with an expected one built by hand. AppendEntryRecord supplies the part of
// that trace which an entry announcement leaves, and tests of PEI core messages put the rotation
// or initialisation accesses in front of it. ChannelTest is also the installed message sink, so a
// test can check both the text an observer got and the ports touched. Traces compare in order, so
// a reordered access fails just as a wrong value does. The RecordDecision test and the
// static_asserts check the earlier decision, taken from the format alone, whether a message could
// record at all.
constexpr const char *kHobGuidText = "609F29FE-8FA7-4C77-A6F8-186F7E74E803";
constexpr const char *kHobGuidLower = "609f29fe-8fa7-4c77-a6f8-186f7e74e803";
constexpr const char *kCountingGuidText = "01020304-0506-0708-090A-0B0C0D0E0F10";
// The first four GUID bytes in text order, then the low byte of the sum of all sixteen: for this
// GUID the sum is 0x821, hence 0x21.
constexpr std::array<std::uint8_t, 5> kHobRecord{0x60, 0x9F, 0x29, 0xFE, 0x21};

// 2024-03-15 12:30: the clock reads 0x03, 0x15, 0x12, 0x30 and packs to 0x7B, 0x1E.
const sim::RtcDateTime kClock{2024, 3, 15, 12, 30, 0};

constexpr std::initializer_list<std::uint8_t> kScratchOrder = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5,
                                                               0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB,
                                                               0xCC, 0xCD, 0xCE, 0x90, 0x91};

// What an entry record makes after any rotation: identity, clock, time, scratch clear.
void AppendEntryRecord(Trace &Expected, const std::array<std::uint8_t, 5> &Record) {
  for (std::uint8_t Slot = 0; Slot < 5; ++Slot) {
    AppendCmosWrite(Expected, static_cast<std::uint8_t>(0xA0 + Slot), Record[Slot]);
  }
  // RTC register and BCD reading, in the order the channel must read them: month, day, hour,
  // minute.
  const std::pair<std::uint8_t, std::uint8_t> Clock[] = {
      {8, 0x03}, {7, 0x15}, {4, 0x12}, {2, 0x30}};
  for (const auto &[Register, Reading] : Clock) {
    Expected.push_back(PortAccess::Write(0x70, Register));
    Expected.push_back(PortAccess::Read(0x71, Reading));
  }
  AppendCmosWrite(Expected, 0xA5, 3);
  // Day, hour and minute share 16 bits: 15 * 2048 + 12 * 64 + 30 = 0x7B1E, high byte first. The
  // month went to 0xA5 unpacked.
  AppendCmosWrite(Expected, 0xA6, 0x7B);
  AppendCmosWrite(Expected, 0xA7, 0x1E);
  AppendCmosZeros(Expected, kScratchOrder);
}

Trace EntryRecordTrace(const std::array<std::uint8_t, 5> &Record) {
  Trace Expected;
  AppendEntryRecord(Expected, Record);
  return Expected;
}

struct SeenMessage {
  std::uint32_t Level;
  std::string Text;
  std::size_t PortAccessesBefore; // chip trace length when the observer saw the message
};

// SetUp must set the clock before a message is sent, because the time is part of the expected
// record. The sink that was installed before is kept and put back in TearDown, so no later test
// reports to a destroyed fixture.
class ChannelTest : public ChipTest, public host::MessageSink {
protected:
  void SetUp() override {
    Chip.SetClock(kClock);
    Previous = host::InstallMessageSink(this);
  }
  void TearDown() override { host::InstallMessageSink(Previous); }

  void OnMessage(std::uint32_t Level, const char *, const char *Text,
                 std::uint64_t Length) override {
    // The observer is promised a terminated text as well as a length, so the byte at Length itself
    // must be readable and zero.
    EXPECT_EQ(Text[Length], '\0');
    Seen.push_back({Level, std::string(Text, Length), Chip.Trace().size()});
  }

  std::array<std::uint8_t, 5> CurrentIdentity() const {
    return {Chip.Peek(0xA0), Chip.Peek(0xA1), Chip.Peek(0xA2), Chip.Peek(0xA3), Chip.Peek(0xA4)};
  }

  // Grows over the whole test; a test that expects one message per case has to clear it between
  // cases.
  std::vector<SeenMessage> Seen;
  host::MessageSink *Previous = nullptr;
};

TEST_F(ChannelTest, ExampleEntryMessageMakesExactlyItsPortSequence) {
  LogDebugMessage(DEBUG_INFO, "QuorvelPei.entry([%g])\n", &BrisaQuorvelHobGuid);
  EXPECT_EQ(Chip.Trace(), EntryRecordTrace(kHobRecord));
  // One index write to 0x72 per CMOS byte: 5 identity, 3 time and 17 scratch registers.
  EXPECT_EQ(CountWrites(Chip.Trace(), 0x72), 5u + 3u + 17u);
  // A plain entry record is written blind: reading CMOS through 0x73 belongs to the PEI core path,
  // which has to look at the history state first.
  for (const PortAccess &Access : Chip.Trace()) {
    EXPECT_FALSE(!Access.IsWrite && Access.Port == 0x73) << "CMOS read " << Access;
  }
  EXPECT_EQ(CurrentIdentity(), kHobRecord);
  EXPECT_EQ(Chip.Peek(0x98), 0) << "no rotation";
  ASSERT_EQ(Seen.size(), 1u);
  // The engine turns the format's "\n" into "\r\n".
  EXPECT_EQ(Seen[0].Text, std::string("QuorvelPei.entry([") + kHobGuidText + "])\r\n");
  EXPECT_EQ(Seen[0].PortAccessesBefore, 0u) << "observed before any CMOS access";
}

TEST_F(ChannelTest, DigitAndMarkerCaseDoNotChangeTheRecord) {
  const std::string Messages[] = {
      std::string("QuorvelPei.ENTRY([") + kHobGuidText + "])",
      std::string("quorvelpei.entry([") + kHobGuidLower + "])",
      std::string("Some text before.EnTrY([") + kHobGuidLower + "]) and after",
  };
  for (const std::string &Message : Messages) {
    Chip.ClearTrace();
    // Passing the text through "%a" hides the marker from the format, so it must be found in the
    // formatted text.
    LogDebugMessage(DEBUG_INFO, "%a", Message.c_str());
    EXPECT_EQ(Chip.Trace(), EntryRecordTrace(kHobRecord)) << Message;
  }
}

TEST_F(ChannelTest, PeiCoreMarkerInMixedCaseRotatesBeforeTheRecord) {
  // Initialised, one history group free: group 0 (carried byte included) moves to group 1.
  const std::uint8_t Group0[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xCF, 0xA5, 0xA6, 0xA7};
  const std::uint8_t Group1[] = {0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xDF, 0xAD, 0xAE, 0xAF};
  Chip.Poke(0x98, 1);
  Chip.Poke(0x99, 0);
  // A different value in each slot makes a swapped or skipped copy show up in the trace.
  for (std::uint8_t Slot = 0; Slot < 9; ++Slot) {
    Chip.Poke(Group0[Slot], static_cast<std::uint8_t>(0x50 + Slot));
  }

  LogDebugMessage(DEBUG_INFO, "PeiCore.eNTRY([%g])", &BrisaQuorvelHobGuid);

  Trace Expected;
  AppendCmosRead(Expected, 0x98, 1);
  AppendCmosRead(Expected, 0x99, 0);
  // The group count is raised before the first byte is copied.
  AppendCmosWrite(Expected, 0x99, 1);
  for (std::uint8_t Slot = 0; Slot < 9; ++Slot) {
    AppendCmosRead(Expected, Group0[Slot], static_cast<std::uint8_t>(0x50 + Slot));
    AppendCmosWrite(Expected, Group1[Slot], static_cast<std::uint8_t>(0x50 + Slot));
  }
  AppendEntryRecord(Expected, kHobRecord);
  EXPECT_EQ(Chip.Trace(), Expected);
  EXPECT_EQ(CurrentIdentity(), kHobRecord);
  // 0xCF is slot 5 of group 0, so it was poked with 0x55. The entry record does not write it,
  // whereas the other eight registers of the group are overwritten.
  EXPECT_EQ(Chip.Peek(0xCF), 0x55) << "carried byte stays in group 0";
}

TEST_F(ChannelTest, PeiCoreMarkerOnAFreshCmosInitialisesThenRecords) {
  LogDebugMessage(DEBUG_INFO, "PEICORE.ENTRY([%g])", &BrisaQuorvelHobGuid);
  Trace Expected;
  // Reading 0 from 0x98 selects initialisation: 0x99 is not read and nothing is copied to history.
  // 0x98 gets its 1 after all the clearing, and the scratch registers are then cleared a second
  // time by the record itself.
  AppendCmosRead(Expected, 0x98, 0);
  AppendCmosZeros(Expected, {0x98, 0x99, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xCF});
  AppendCmosZeros(Expected, kScratchOrder);
  AppendCmosWrite(Expected, 0x98, 1);
  AppendEntryRecord(Expected, kHobRecord);
  EXPECT_EQ(Chip.Trace(), Expected);
  EXPECT_EQ(Chip.Peek(0x98), 1);
  EXPECT_EQ(Chip.Peek(0x99), 0);
}

TEST_F(ChannelTest, MessagesWithoutAUsableMarkerTouchNoPort) {
  const std::string Guid = std::string("([") + kHobGuidText + "])";
  struct Case {
    const char *Why;
    std::string Message;
  };
  const Case Cases[] = {
      {"module message", "[QuorvelPei] Recovery mode notification: FID copied"},
      {"blank before (", "QuorvelPei.ENTRY " + Guid},
      {"no dot", "QuorvelPeiENTRY" + Guid},
      {"PEI core without dot", "PEICOREENTRY" + Guid},
      {"empty", ""},
      // 250 characters, then the marker: the 254-character text keeps only ".ENT".
      {"cut at the limit", std::string(250, '-') + ".ENTRY" + Guid},
  };
  for (const Case &C : Cases) {
    Seen.clear();
    LogDebugMessage(DEBUG_INFO, "%a", C.Message.c_str());
    EXPECT_TRUE(Chip.Trace().empty()) << C.Why;
    // A message that records nothing is still shown to the observer, exactly once.
    ASSERT_EQ(Seen.size(), 1u) << C.Why;
    EXPECT_EQ(Seen[0].Text, C.Message.substr(0, 254)) << C.Why;
  }
}

// The decision from the format alone: the module's messages and texts that only come near a
// marker are skipped; every way a marker can reach the text is not.
TEST(RecordDecision, SkipsOnlyFormatsThatCannotProduceAMarker) {
  struct Case {
    const char *Format;
    // True means that some arguments could complete a marker, not that a record follows: "%a" is
    // true here, yet the messages sent through it in the previous test touch no port.
    bool MayRecord;
  };
  const Case Cases[] = {
      {"[QuorvelPei]FfsFindFileByName FileHandle->Name =%g, FvNum= %d\n", false},
      {"[QuorvelPei]FfsFindNextVolume Status =%r, FvNum= %d\n", false},
      {"Volume 2 (FFS3). Entries checked (ENTRY count 17). Done.", false},
      {"QuorvelPei.ENTRY ([%g])", false},
      {"%g.ENTRX(%t)", false},
      {".ENTRY(", true},
      {"QuorvelPei.entry([%g])\n", true},
      {"%d.EnTrY([%g])", true},
      {"PEICORE.ENTRY(", true},
      {"%a", true},
      {"%-5s", true},
      {"%S", true},
      {"%c", true},
      {".ENTR%c(", true},
      {"A.E%.1rTRY(", true},   // "%.1r" of Not Found is "N"
      {"X.ENTRY%llll(", true}, // the '(' a directive prints
      {"X.ENTRY%0(", true},
      {"%%.ENTRY(", true}, // "%%" prints '%', the '.' is a literal
      {"", false},
      {"%", false},
      {"%.", false},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(FormatMayRecord(C.Format), C.MayRecord) << C.Format;
  }
  // Null is answered without being read.
  EXPECT_FALSE(FormatMayRecord(nullptr));
}

// The run-time decision reads a caller text's printed characters: one without '(' (within its
// precision and the 254 characters) is skipped unless a literal '(' follows within six bytes.
TEST(RecordDecision, CallerTextsAreDecidedByTheirPrintedCharacters) {
  const std::u16string WideParen = u"Name (x)";
  const std::u16string WidePlain = u"Name";
  std::u16string WideHigh = u"Z";
  WideHigh += static_cast<char16_t>(0x0128); // printed as its low byte, '('
  const std::string Long = std::string(300, 'x') + "(";
  struct Case {
    const char *Format;
    std::vector<UINT64> Slots;
    bool MayRecord;
    const char *Why;
  };
  const auto P = [](const void *Text) {
    return static_cast<UINT64>(reinterpret_cast<UINTN>(Text));
  };
  const Case Cases[] = {
      {"%a started by %a\n", {P("PlatformInit"), P("PeiCore")}, false, "plain names"},
      {"%a started by %a\n", {P("PlatformInit"), P("Core (1)")}, true, "a '(' in the second"},
      {"%a", {P("X.ENTRY(")}, true, "the whole marker in the text"},
      {"%a(", {P("X.ENTRY")}, true, "a literal '(' right after the text"},
      {"%a....(", {P("X")}, true, "a literal '(' six bytes after the text"},
      {"%a.ENTRY (", {P("X")}, false, "seven bytes after: the literal bytes decide"},
      {"%.4a", {P("Core(")}, false, "the precision cuts the text before its '('"},
      {"%.5a", {P("Core(")}, true, "... and after it"},
      {"%.*a", {4, P("Core(")}, false, "a '*' precision, before"},
      {"%.*a", {5, P("Core(")}, true, "a '*' precision, after"},
      {"%*a", {4, P("Core(")}, true, "a '*' width cuts nothing"},
      {"%.a", {P("(")}, true, "'.' alone is a precision of 1"},
      {"%.0a", {P("(")}, false, "precision 0 prints nothing"},
      {"%a", {P(Long.c_str())}, false, "past the 254 characters"},
      {"%a", {0}, false, "the null text"},
      {"%a %a", {P("x")}, false, "a missing slot reads as null"},
      {"%s", {P(WideParen.c_str())}, true, "16-bit text"},
      {"%S|", {P(WidePlain.c_str())}, false, "16-bit text without '('"},
      {"%s", {P(WideHigh.c_str())}, true, "a unit printed as its low byte"},
      {"%c", {'('}, true, "the character"},
      {"%c%c", {'x', 0x4128}, true, "the character's low byte"},
      {"%c", {'x'}, false, "another character"},
      {"%d %g %a\n", {7, 0, P("Name")}, false, "slots of other directives counted"},
      {"%*d%a", {3, 7, P("(")}, true, "a '*' slot counted"},
      {"%a.ENTRY([%g])", {P("Name"), 0}, true, "the dispatcher's marker"},
  };
  for (const Case &C : Cases) {
    const ArgumentCursor Cursor{C.Slots.data(), C.Slots.data() + C.Slots.size()};
    EXPECT_EQ(MessageMayRecord(C.Format, Cursor), C.MayRecord) << C.Format << ": " << C.Why;
  }
  EXPECT_FALSE(MessageMayRecord(nullptr, ArgumentCursor{nullptr, nullptr}));
}

// The run-time decision reads the format in aligned words: it finds what the byte scan finds for
// a format at every offset from a page's end, reading nothing past that page.
TEST(RecordDecision, WordScanStopsAtThePageThatEndsTheFormat) {
  const struct {
    const char *Text;
    bool MayRecord;
  } Formats[] = {{"X.ENTRY(", true}, {"no marker at all, a longer text", false},
                 {"%d(", true},      {"a.entry (", false},
                 {"", false},        {"%", false},
                 {"%a", false}};
  GuardedText Guarded;
  for (const auto &F : Formats) {
    for (std::size_t Pad = 0; Pad < 16; Pad++) {
      const std::string Text = std::string(Pad, 'q') + F.Text;
      // The zero is the page's last readable byte.
      const char *Placed = Guarded.Place(std::string_view(Text.c_str(), Text.size() + 1));
      const ArgumentCursor None{nullptr, nullptr};
      EXPECT_EQ(MessageMayRecord(Placed, None), F.MayRecord) << Text;
    }
  }
}

// A literal format is decided where it is written; any other at the channel.
static_assert(DebugFormat("[QuorvelPei]Succeed to read PCD record information\n").Unrecordable);
static_assert(!DebugFormat("%a.ENTRY([%g])").Unrecordable);
// The text holds no marker, but the cast makes it a plain pointer instead of a literal, so the
// decision is left to the channel.
static_assert(!DebugFormat(static_cast<const CHAR8 *>("[QuorvelPei]")).Unrecordable);

// Whether the text is formatted for an observer or not, every message leaves the same ports and
// CMOS: the skipped ones none.
TEST_F(ChannelTest, WithoutAnObserverTheSameMessagesLeaveTheSamePortsAndCmos) {
  const auto Send = [] {
    LogDebugMessage(DEBUG_INFO, "PEICORE.ENTRY([%g])", &BrisaQuorvelHobGuid);
    LogDebugMessage(DEBUG_VERBOSE,
                    "[QuorvelPei]FfsFindFileByName FileHandle->Name =%g, FvNum= %d\n",
                    &BrisaQuorvelHobGuid, 2);
    LogDebugMessage(DEBUG_INFO, "%a.ENTRY([%g])", "Later", &BrisaQuorvelHobGuid);
    LogDebugMessage(DEBUG_ERROR, "[QuorvelPei]FfsFindNextVolume Status =%r, FvNum= %d\n",
                    EFI_NOT_FOUND, 3);
    LogDebugMessage(DEBUG_INFO, "X.E%.1rTRY([%g])", EFI_NOT_FOUND, &BrisaQuorvelHobGuid);
    // Formats that are not literals: decided at the channel.
    const CHAR8 *const Skipped = "[QuorvelPei]FfsFindNextVolume Status =%r, FvNum= %d\n";
    const CHAR8 *const Recorded = "%a.ENTRY([%g])";
    LogDebugMessage(DEBUG_ERROR, Skipped, EFI_NOT_FOUND, 4);
    LogDebugMessage(DEBUG_INFO, Recorded, "Runtime", &BrisaQuorvelHobGuid);
    // Caller texts, decided by their characters: the skipped ones hold no '(' that could end a
    // marker; the others build one from the text and what follows it.
    LogDebugMessage(DEBUG_INFO, "%a started by %a\n", "PlatformInit", "PeiCore");
    LogDebugMessage(DEBUG_INFO, "%a([%g])", "Text.ENTRY", &BrisaQuorvelHobGuid);
    LogDebugMessage(DEBUG_INFO, "%a%a[%g])", "Split.EN", "TRY(", &BrisaQuorvelHobGuid);
    LogDebugMessage(DEBUG_INFO, "%.*a[%g])", UINT64{12}, "Cut.ENTRY(", &BrisaQuorvelHobGuid);
    LogDebugMessage(DEBUG_INFO, "%.*a[%g])", UINT64{11}, "Cut.ENTRY((", &BrisaQuorvelHobGuid);
    LogDebugMessage(DEBUG_INFO, "%.*a[%g])", UINT64{9}, "Cut.ENTRY(", &BrisaQuorvelHobGuid);
    LogDebugMessage(DEBUG_INFO, "%s.ENTRY([%g])", u"Wide", &BrisaQuorvelHobGuid);
    LogDebugMessage(DEBUG_INFO, "%s[%g])", u"Wide.ENTRY(", &BrisaQuorvelHobGuid);
    LogDebugMessage(DEBUG_INFO, "X.ENTRY%c[%g])", '(', &BrisaQuorvelHobGuid);
    LogDebugMessage(DEBUG_INFO, "%a: entry point returned %r\n", "MemoryInit", EFI_NOT_FOUND);
  };
  Send();
  EXPECT_EQ(Seen.size(), 17u);
  const Trace Observed = Chip.Trace();

  sim::CmosRtc Unobserved;
  Unobserved.SetClock(kClock);
  {
    sim::ScopedPortBus Bus2{Unobserved};
    host::InstallMessageSink(nullptr);
    Send();
    host::InstallMessageSink(this);
  }
  EXPECT_EQ(Seen.size(), 17u);
  EXPECT_EQ(Unobserved.Trace(), Observed);
  EXPECT_EQ(Unobserved.Contents(), Chip.Contents());
}

// Unlike a format the engine rejects, a null one does not reach the observer even as an empty
// text.
TEST_F(ChannelTest, NullFormatIsNeitherFormattedNorRecorded) {
  LogDebugMessage(DEBUG_ERROR, nullptr, &BrisaQuorvelHobGuid);
  EXPECT_TRUE(Chip.Trace().empty());
  EXPECT_TRUE(Seen.empty());
}

TEST_F(ChannelTest, FormatTheEngineRejectsReachesTheObserverAsAnEmptyText) {
  // Longer than the engine accepts: nothing is formatted, yet the observer gets a terminated text.
  const std::string TooLong = std::string(1000001, 'x') + ".ENTRY([" + kHobGuidText + "])";
  LogDebugMessage(DEBUG_INFO, TooLong.c_str());
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].Text, "");
  EXPECT_TRUE(Chip.Trace().empty());
}

TEST_F(ChannelTest, LevelIsNotConsulted) {
  // Two messages per level, one recording and one not. The marker is not the PEI core one, so no
  // rotation builds up and the same trace is expected at every level.
  for (const std::uint32_t Level : {0x40u, 0x400000u, 0x80000000u, 0u, 0xFFFFFFFFu}) {
    Chip.ClearTrace();
    LogDebugMessage(Level, "x.ENTRY([%g])", &BrisaQuorvelHobGuid);
    EXPECT_EQ(Chip.Trace(), EntryRecordTrace(kHobRecord)) << Level;
    Chip.ClearTrace();
    LogDebugMessage(Level, "[QuorvelPei] nothing to record\n");
    EXPECT_TRUE(Chip.Trace().empty()) << Level;
  }
  ASSERT_EQ(Seen.size(), 10u);
  // Two messages for each of the three levels before it put level 0 at index 6.
  EXPECT_EQ(Seen[6].Level, 0u);
}

TEST_F(ChannelTest, RecordComesFromTheFirstProperlyClosedBracket) {
  struct Case {
    const char *Why;
    std::string Message;
    std::array<std::uint8_t, 5> Record;
  };
  const std::string Counting = kCountingGuidText;
  // A '[' counts when its ']' stands 37 characters later, which is why "[boot " is passed over.
  // With 'G' read as 0, byte 0 loses 0x60 and the sum drops from 0x21 to 0xC1. In the last case
  // the GUID starts at 229, so the 254-character text keeps the marker but just 25 GUID characters
  // and no ']'.
  const Case Cases[] = {
      {"counting GUID", "A.ENTRY([" + Counting + "])", {0x01, 0x02, 0x03, 0x04, 0x88}},
      {"two GUIDs, an unclosed '[' first",
       "A.ENTRY([boot [" + Counting + "] [" + kHobGuidText + "])",
       {0x01, 0x02, 0x03, 0x04, 0x88}},
      {"non-hex digit counts as 0",
       "A.ENTRY([G09F29FE-8FA7-4C77-A6F8-186F7E74E803])",
       {0x00, 0x9F, 0x29, 0xFE, 0xC1}},
      {"no bracketed GUID", "A.ENTRY(" + std::string(kHobGuidText) + ")", {0, 0, 0, 0, 0}},
      {"closing bracket cut off",
       std::string(220, '-') + "A.ENTRY([" + kHobGuidText + "])",
       {0, 0, 0, 0, 0}},
  };
  for (const Case &C : Cases) {
    // Filled with a value no case expects, so that a zero identity proves the zeros were written
    // and not merely left over.
    for (std::uint8_t Index = 0xA0; Index <= 0xA4; ++Index) {
      Chip.Poke(Index, 0xEE);
    }
    Chip.ClearTrace();
    LogDebugMessage(DEBUG_INFO, "%a", C.Message.c_str());
    EXPECT_EQ(Chip.Trace(), EntryRecordTrace(C.Record)) << C.Why;
    EXPECT_EQ(CurrentIdentity(), C.Record) << C.Why;
  }
}

TEST_F(ChannelTest, PeiCoreMessageWithoutGuidStillRotatesAndRecordsZeros) {
  Chip.Poke(0x98, 1);
  Chip.Poke(0x99, 3);
  LogDebugMessage(DEBUG_INFO, "peicore.entry()");
  // Full history: 18 shift copies and 9 group-0 copies, then the zero identity.
  const Trace &Accesses = Chip.Trace();
  // Two CMOS reads (0x98 and 0x99) at two port accesses each, then 27 copies at four each, a read
  // and a write: 112 accesses before the 58 of the record.
  ASSERT_EQ(Accesses.size(), 2u * 2 + 4 * 27 + EntryRecordTrace({}).size());
  const Trace Tail(Accesses.end() - static_cast<std::ptrdiff_t>(EntryRecordTrace({}).size()),
                   Accesses.end());
  EXPECT_EQ(Tail, EntryRecordTrace({}));
  // With the history full the count stays at 3; the copies push the oldest group out instead.
  EXPECT_EQ(Chip.Peek(0x99), 3);
}

} // namespace
} // namespace quorvel::test
