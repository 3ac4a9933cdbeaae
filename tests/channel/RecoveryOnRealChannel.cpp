// The recovery tests' scenarios (tests/recovery, compiled unchanged into this executable) on the
// real debug channel.
//
// Those tests read what the module said through the recording-channel interface
// (tests/support/RecordingChannel.h). Here that interface is served over the real channel: the
// link wraps both channel entries (-Wl,--wrap), so every call the module makes is recorded with
// its level, format and argument slots, exactly as the recording channel keeps it, and then
// handed to the real channel. Around that call a message sink and a CMOS/RTC chip check what the
// real channel did with it: one observed message, formatted like the engine formats it into the
// channel's 255-byte capacity, a well-formed module message, and no port access at all.
#include "base/DebugChannel.h"
#include "print/FormatText.h"
#include "sim/CmosRtc.h"
#include "tests/recovery/RecoveryFixture.h"
#include "tests/support/RecordingChannel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ChannelEntry = void(UINT32 ErrorLevel, const CHAR8 *Format, ArgumentCursor Arguments);
// Both channel entries the module's LogDebugMessage calls: for formats decided at run time and
// for literal ones decided where they are written.
extern "C" ChannelEntry __real__Z19LogDebugMessageArgsjPKc14ArgumentCursor;
extern "C" ChannelEntry __wrap__Z19LogDebugMessageArgsjPKc14ArgumentCursor;
extern "C" ChannelEntry __real__Z26LogUnrecordableMessageArgsjPKc14ArgumentCursor;
extern "C" ChannelEntry __wrap__Z26LogUnrecordableMessageArgsjPKc14ArgumentCursor;

namespace quorvel::test {
namespace {

std::vector<RecordedMessage> &Store() {
  static std::vector<RecordedMessage> Messages;
  return Messages;
}

// Texts the real channel formatted, in order, since the last ClearRecordedMessages.
std::vector<std::string> &Texts() {
  static std::vector<std::string> Formatted;
  return Formatted;
}

struct Observed {
  std::uint32_t Level;
  const char *Format;
  std::string Text;
};

class Observer : public host::MessageSink {
public:
  Observer() : Previous(host::InstallMessageSink(this)) {}
  ~Observer() override { host::InstallMessageSink(Previous); }
  void OnMessage(std::uint32_t Level, const char *Format, const char *Text,
                 std::uint64_t Length) override {
    Seen.push_back({Level, Format, std::string(Text, Length)});
  }
  std::vector<Observed> Seen;

private:
  host::MessageSink *Previous;
};

bool StartsWith(const std::string &Text, const char *Prefix) {
  return Text.rfind(Prefix, 0) == 0;
}

} // namespace

const std::vector<RecordedMessage> &RecordedMessages() {
  return Store();
}
void ClearRecordedMessages() {
  Store().clear();
  Texts().clear();
}

} // namespace quorvel::test

namespace {

void RecordAndCheck(ChannelEntry *Real, UINT32 ErrorLevel, const CHAR8 *Format,
                    ArgumentCursor Arguments) {
  using namespace quorvel;
  test::RecordedMessage Message;
  Message.ErrorLevel = ErrorLevel;
  Message.Format = Format != nullptr ? Format : "(null)";
  Message.Slots.assign(Arguments.Next, Arguments.End);
  test::Store().push_back(Message);

  char Expected[256] = {};
  const UINTN ExpectedLength = Format ? FormatAsciiText(Expected, 255, Format, Arguments) : 0;

  sim::CmosRtc Chip;
  test::Observer Sink;
  {
    sim::ScopedPortBus Bus(Chip);
    Real(ErrorLevel, Format, Arguments);
  }
  EXPECT_TRUE(Chip.Trace().empty()) << "a module message touched a port: " << Message.Format;
  if (Format == nullptr) {
    EXPECT_TRUE(Sink.Seen.empty());
    return;
  }
  ASSERT_EQ(Sink.Seen.size(), 1u) << Message.Format;
  const test::Observed &Seen = Sink.Seen[0];
  EXPECT_EQ(Seen.Level, ErrorLevel);
  EXPECT_EQ(Seen.Format, Format);
  EXPECT_EQ(Seen.Text, std::string(Expected, ExpectedLength));
  EXPECT_TRUE(test::StartsWith(Seen.Text, "[QuorvelPei]") ||
              test::StartsWith(Seen.Text, "PcdPeiGetFid fails: "))
      << Seen.Text;
  EXPECT_TRUE(Seen.Text.size() >= 2 && Seen.Text.compare(Seen.Text.size() - 2, 2, "\r\n") == 0)
      << Seen.Text;
  EXPECT_EQ(Seen.Text.find('%'), std::string::npos) << Seen.Text;
  test::Texts().push_back(Seen.Text);
}

} // namespace

extern "C" void __wrap__Z19LogDebugMessageArgsjPKc14ArgumentCursor(UINT32 ErrorLevel,
                                                                   const CHAR8 *Format,
                                                                   ArgumentCursor Arguments) {
  RecordAndCheck(__real__Z19LogDebugMessageArgsjPKc14ArgumentCursor, ErrorLevel, Format, Arguments);
}

extern "C" void
__wrap__Z26LogUnrecordableMessageArgsjPKc14ArgumentCursor(UINT32 ErrorLevel, const CHAR8 *Format,
                                                          ArgumentCursor Arguments) {
  RecordAndCheck(__real__Z26LogUnrecordableMessageArgsjPKc14ArgumentCursor, ErrorLevel, Format,
                 Arguments);
}

namespace recoverytest {
namespace {

// The texts themselves, for a few scenarios of the recovery tests' fixture.
TEST(RealChannelTexts, RecoveryBootSaysWhereTheFidWasFoundAndThatThePcdRecordWasRead) {
  Boot B(StandardVolumes(MakeRecord(3)));
  ASSERT_EQ(B.Enter(), EFI_SUCCESS);
  EXPECT_EQ(B.Recover(), EFI_SUCCESS);
  EXPECT_EQ(quorvel::test::Texts(),
            (std::vector<std::string>{"[QuorvelPei]FfsFindFileByName FileHandle->Name "
                                      "=3FD1D3A2-99F7-420B-BC69-8BB1D492A332, FvNum= 2\r\n",
                                      "[QuorvelPei]Succeed to read PCD record information\r\n"}));
}

TEST(RealChannelTexts, FailuresNameTheirStatusAsText) {
  fv::VolumeSpec WithoutFid;
  WithoutFid.Files = {OtherFile(WithoutFid)};
  const fv::Bytes Volume = fv::MakeVolume(WithoutFid);
  {
    Boot B({Volume, Volume, Volume});
    ASSERT_EQ(B.Enter(), EFI_SUCCESS);
    EXPECT_EQ(B.Recover(), EFI_NOT_FOUND);
    EXPECT_EQ(
        quorvel::test::Texts(),
        (std::vector<std::string>{"[QuorvelPei]FfsFindNextVolume Status =Not Found, FvNum= 3\r\n",
                                  "PcdPeiGetFid fails: Not Found\r\n"}));
  }
  ForgetMessages();
  {
    Boot B({});
    B.Foundation.InjectFault(sim::PeiService::CreateHob, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(B.Enter(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(quorvel::test::Texts(),
              (std::vector<std::string>{
                  "[QuorvelPei] CreateHob fails for BrisaQuorvelHob Out of Resources\r\n"}));
  }
}

} // namespace
} // namespace recoverytest
