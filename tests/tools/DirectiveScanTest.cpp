// The tool's directive scanner must take exactly the slots the engine takes, of the kinds it
// reads them as; otherwise `format` and `log` would accept arguments the engine misreads.
#include "tools/FormatArguments.h"

#include "print/FormatText.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quorvel::tool {
namespace {

TEST(DirectiveScan, TakesTheSlotsTheEngineTakes) {
  // Each format is followed by "|%ld" and one more slot holding a sentinel: the engine prints the
  // sentinel only when it took exactly the slots the scanner listed before it. Each slot is filled
  // with a value of the kind the scanner says, so a wrong kind would print garbage or fault.
  const char *const Formats[] = {
      "plain text", "%d",         "%5.3d", "%-+ ,ld", "%LX%lx%u%X", "%c%p",
      "%*d",        "%.*a",       "%*.*s", "%*5d",    "%5*d",       "%l*d",
      "%0*.*x",     "%-*.*a|%S",  "%%",    "%5%",     "%y%i%#x",    "%.|",
      "%\n%d",      "a\nb%g%t%r", "%*g",   "%-40.8g", "%.a%.0c",    "100%% %a %s %c",
  };
  const char Text8[] = "abc";
  const CHAR16 Text16[] = u"hi";
  const EFI_GUID Guid = {
      0x609F29FE, 0x8FA7, 0x4C77, {0xA6, 0xF8, 0x18, 0x6F, 0x7E, 0x74, 0xE8, 0x03}};
  const EFI_TIME Time = {2026, 3, 5, 14, 7, 59, 0, 0, 0, 0, 0};
  for (const char *Format : Formats) {
    SCOPED_TRACE(Format);
    std::vector<std::uint64_t> Slots;
    for (const SlotDemand &Demand : ScanDirectives(Format)) {
      switch (Demand.Use) {
      case SlotUse::Number:
        Slots.push_back(Demand.Star ? 3 : 7);
        break;
      case SlotUse::Status:
        Slots.push_back(0x800000000000000Eull);
        break;
      case SlotUse::Pointer:
        Slots.push_back(0x1234);
        break;
      case SlotUse::Text8:
        Slots.push_back(reinterpret_cast<std::uintptr_t>(Text8));
        break;
      case SlotUse::Text16:
        Slots.push_back(reinterpret_cast<std::uintptr_t>(Text16));
        break;
      case SlotUse::Guid:
        Slots.push_back(reinterpret_cast<std::uintptr_t>(&Guid));
        break;
      case SlotUse::Time:
        Slots.push_back(reinterpret_cast<std::uintptr_t>(&Time));
        break;
      }
    }
    Slots.push_back(0x5EA5EA);
    const std::string Probe = std::string(Format) + "|%ld";
    CHAR8 Buffer[512];
    const UINTN Count = FormatAsciiText(Buffer, sizeof Buffer, Probe.c_str(),
                                        ArgumentCursor{Slots.data(), Slots.data() + Slots.size()});
    const std::string Output(Buffer, Count);
    ASSERT_GE(Output.size(), 8u) << Output;
    EXPECT_EQ(Output.substr(Output.size() - 8), "|6202858") << Output;
  }
}

TEST(DirectiveScan, NamesTheDirectiveAndStopsWhereTheFormatEnds) {
  const std::vector<SlotDemand> Demands = ScanDirectives("ab %-*.*a %5%  %ld%*");
  ASSERT_EQ(Demands.size(), 5u);
  EXPECT_EQ(Demands[0].Directive, "%-*.*a");
  EXPECT_EQ(Demands[0].Offset, 3u);
  EXPECT_TRUE(Demands[0].Star);
  EXPECT_TRUE(Demands[1].Star);
  EXPECT_EQ(Demands[2].Use, SlotUse::Text8);
  EXPECT_FALSE(Demands[2].Star);
  EXPECT_EQ(Demands[3].Directive, "%ld");
  // A '*' in a directive the format cuts short still takes its slot, as in the engine.
  EXPECT_EQ(Demands[4].Directive, "%*");
  EXPECT_TRUE(Demands[4].Star);
  EXPECT_TRUE(ScanDirectives("abc%").empty());
  EXPECT_TRUE(ScanDirectives("abc%5").empty());
}

} // namespace
} // namespace quorvel::tool
