// What the module said, in one place: every message assertion of the recovery tests goes through
// Said and TakeMessages.
//
// These tests link the recording channel, so a message is compared by level, format and argument
// slots. To run them on the real channel instead, only this file changes: TakeMessages would
// collect formatted texts from a quorvel::host::MessageSink, and comparing would render the
// expected format and slots with FormatAsciiText first.
#pragma once

#include "tests/support/RecordingChannel.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace recoverytest {

struct Said {
  UINT32 Level = 0;
  std::string Format;
  std::vector<std::uint64_t> Slots;
  bool operator==(const Said &) const = default;
};

inline void PrintTo(const Said &Message, std::ostream *Out) {
  *Out << "{0x" << std::hex << Message.Level << ", \"";
  for (char C : Message.Format) {
    if (C == '\n') {
      *Out << "\\n";
    } else {
      *Out << C;
    }
  }
  *Out << "\"";
  for (std::uint64_t Slot : Message.Slots) {
    *Out << ", 0x" << Slot;
  }
  *Out << "}" << std::dec;
}

inline std::uint64_t Slot(const void *Pointer) {
  return reinterpret_cast<std::uintptr_t>(Pointer);
}

// The messages since the last call.
inline std::vector<Said> TakeMessages() {
  std::vector<Said> Messages;
  for (const auto &Recorded : quorvel::test::RecordedMessages()) {
    Messages.push_back({Recorded.ErrorLevel, Recorded.Format, Recorded.Slots});
  }
  quorvel::test::ClearRecordedMessages();
  return Messages;
}
inline void ForgetMessages() {
  quorvel::test::ClearRecordedMessages();
}

// The module's messages.
inline Said CreateHobFails(EFI_STATUS Status) {
  return {DEBUG_ERROR, "[QuorvelPei] CreateHob fails for BrisaQuorvelHob %r\n", {Status}};
}
inline Said GetHobFails() {
  return {DEBUG_ERROR, "[QuorvelPei] Get BrisaQuorvelHob fail.\n", {}};
}
inline Said FidFound(const void *File, UINTN FvNum) {
  return {DEBUG_VERBOSE,
          "[QuorvelPei]FfsFindFileByName FileHandle->Name =%g, FvNum= %d\n",
          {Slot(File), FvNum}};
}
inline Said NoMoreVolumes(EFI_STATUS Status, UINTN FvNum) {
  return {DEBUG_ERROR, "[QuorvelPei]FfsFindNextVolume Status =%r, FvNum= %d\n", {Status, FvNum}};
}
inline Said GetFidFails(EFI_STATUS Status) {
  return {DEBUG_ERROR, "PcdPeiGetFid fails: %r\n", {Status}};
}
inline Said FidFileTooSmall(std::uint64_t Size, UINTN FvNum) {
  return {DEBUG_ERROR, "[QuorvelPei]FID file too small, Size= %ld, FvNum= %d\n", {Size, FvNum}};
}
inline Said PcdPublished() {
  return {DEBUG_INFO, "[QuorvelPei]Succeed to read PCD record information\n", {}};
}
inline Said PcdLocationHobFails() {
  return {DEBUG_ERROR, "[QuorvelPei] CreateHob fails for the PCD record location\n", {}};
}

} // namespace recoverytest
