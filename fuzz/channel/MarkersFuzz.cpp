// Feeds arbitrary texts of 0 to 254 characters to the marker scan and the GUID parse. Each text
// is placed so that its last character is the last readable byte: the functions are given
// (Text, Length) and must read nothing at or past Text[Length]. The results are checked against
// a plain restatement of the marker and bracket rules, the parsed record included.
#include "progress/EntryMarker.h"
#include "tests/channel/GuardedText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kMaxMessageLength = 254;

bool LetterOrSelf(unsigned char Marker, unsigned char Character) {
  if (Marker >= 'A' && Marker <= 'Z') {
    return Character == Marker || Character == Marker + 0x20;
  }
  return Character == Marker;
}

bool ReferenceContains(std::string_view Text, std::string_view Marker) {
  for (std::size_t Start = 0; Start + Marker.size() <= Text.size(); ++Start) {
    std::size_t I = 0;
    while (I < Marker.size() && LetterOrSelf(static_cast<unsigned char>(Marker[I]),
                                             static_cast<unsigned char>(Text[Start + I]))) {
      ++I;
    }
    if (I == Marker.size()) {
      return true;
    }
  }
  return false;
}

bool ReferenceHasBracketedGuid(std::string_view Text) {
  for (std::size_t Open = 0; Open + ENTRY_GUID_BRACKET_SPAN < Text.size(); ++Open) {
    if (Text[Open] == '[' && Text[Open + ENTRY_GUID_BRACKET_SPAN] == ']') {
      return true;
    }
  }
  return false;
}

// The record the bracket rule gives, digit by digit: from the first '[' whose ']' stands 37 places
// on, 32 digits (a non-digit, or a place at or past the ']', counts as 0), a '-' passed after each
// pair.
EntryRecord ReferenceRecord(std::string_view Text) {
  EntryRecord Record{};
  for (std::size_t Open = 0; Open + ENTRY_GUID_BRACKET_SPAN < Text.size(); ++Open) {
    const std::size_t Close = Open + ENTRY_GUID_BRACKET_SPAN;
    if (Text[Open] != '[' || Text[Close] != ']') {
      continue;
    }
    std::size_t At = Open + 1;
    const auto Digit = [&](std::size_t Place) -> unsigned {
      if (Place >= Close) {
        return 0;
      }
      const char C = Text[Place];
      if (C >= '0' && C <= '9') {
        return static_cast<unsigned>(C - '0');
      }
      if ((C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F')) {
        return static_cast<unsigned>((C | 0x20) - 'a' + 10);
      }
      return 0;
    };
    unsigned Sum = 0;
    for (std::size_t Pair = 0; Pair < 16; ++Pair) {
      const unsigned Byte = Digit(At) * 16 + Digit(At + 1);
      At += 2;
      Sum += Byte;
      if (Pair < 4) {
        Record.GuidPrefix[Pair] = static_cast<std::uint8_t>(Byte);
      }
      if (At < Close && Text[At] == '-') {
        ++At;
      }
    }
    Record.Checksum = static_cast<std::uint8_t>(Sum);
    break;
  }
  return Record;
}

void Check(bool Condition) {
  if (!Condition) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  static quorvel::test::GuardedText Memory;
  const std::size_t Length = Size < kMaxMessageLength ? Size : kMaxMessageLength;
  const std::string_view Input(reinterpret_cast<const char *>(Data), Length);
  const CHAR8 *Text = Memory.Place(Input);

  const bool Entry = ContainsEntryMarker(Text, Length);
  const bool PeiCore = ContainsPeiCoreEntryMarker(Text, Length);
  Check(Entry == ReferenceContains(Input, ".ENTRY("));
  Check(PeiCore == ReferenceContains(Input, "PEICORE.ENTRY("));
  Check(!PeiCore || Entry);

  EntryRecord Record{{0xA5, 0xA5, 0xA5, 0xA5}, 0xA5};
  ParseEntryGuid(Text, Length, &Record);
  if (!ReferenceHasBracketedGuid(Input)) {
    Check(Record.GuidPrefix[0] == 0 && Record.GuidPrefix[1] == 0 && Record.GuidPrefix[2] == 0 &&
          Record.GuidPrefix[3] == 0 && Record.Checksum == 0);
  }
  const EntryRecord Expected = ReferenceRecord(Input);
  Check(std::memcmp(&Record, &Expected, sizeof Record) == 0);
  return 0;
}
