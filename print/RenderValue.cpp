// Value rendering for the format engine: number digits, status texts, GUIDs and times.
#include "print/RenderValue.h"
#include "pei/BaseMemory.h"
#include "print/FormatText.h"

// Byte-aligned, as its bytes are read: the compiler would otherwise start it on 16 bytes.
alignas(1) const CHAR8 DigitTable[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                         '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

namespace {

// The status texts in the order of the codes: the warnings 0 to 7, then the errors 1 to 35.
constexpr const CHAR8 *StatusTextList[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Warning File System",
    "Warning Reset Required",
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
    "IP Address Conflict",
    "HTTP Error",
};
constexpr UINTN WarningCount = 8;
constexpr UINTN StatusCount = sizeof StatusTextList / sizeof StatusTextList[0];
static_assert(StatusCount == WarningCount + 35);

constexpr UINTN PackedSize() {
  UINTN Size = 0;
  for (const CHAR8 *Text : StatusTextList) {
    while (*Text++ != 0) {
      Size++;
    }
    Size++;
  }
  return Size;
}

// The texts one after another, each with its zero byte, found through a 16-bit offset each:
// about two thirds of the rows padded to the longest text.
struct PackedStatusTexts {
  UINT16 Offsets[StatusCount];
  CHAR8 Bytes[PackedSize()];
};

constexpr PackedStatusTexts PackStatusTexts() {
  PackedStatusTexts Packed{};
  UINTN At = 0;
  for (UINTN Index = 0; Index < StatusCount; Index++) {
    Packed.Offsets[Index] = static_cast<UINT16>(At);
    const CHAR8 *Text = StatusTextList[Index];
    do {
      Packed.Bytes[At++] = *Text;
    } while (*Text++ != 0);
  }
  return Packed;
}

// Byte-aligned where only bytes are read; the offsets need their 2.
alignas(2) constexpr PackedStatusTexts StatusTexts = PackStatusTexts();

const CHAR8 *StatusText(UINTN Index) {
  return StatusTexts.Bytes + StatusTexts.Offsets[Index];
}

} // namespace

CHAR8 *RenderStatus(EFI_STATUS Status, CHAR8 *ValueBuffer) {
  if (Status <= 7) {
    return PlaceConstantText(StatusText(Status), ValueBuffer);
  }
  if ((Status & EFI_ERROR_BIT) != 0) {
    const UINT64 Code = Status & ~EFI_ERROR_BIT;
    if (Code >= 1 && Code <= 35) {
      return PlaceConstantText(StatusText(WarningCount + Code - 1), ValueBuffer);
    }
  }
  // 'X' is int-sized: the low 32 bits, without the top bit.
  return FormatValueText(ValueBuffer, "%08X", Status);
}

// The GUID's bytes in text order (the first three fields are little-endian), two digits each;
// a dash stands before the text's bytes 4, 6, 8 and 10.
alignas(1) const UINT8 GuidTextOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr UINT32 GuidDashes = (1u << 4) | (1u << 6) | (1u << 8) | (1u << 10);

// Written straight into ValueBuffer (36 characters and the zero byte): the GUID may sit at any
// alignment, so it is read a byte at a time.
CHAR8 *RenderGuid(const EFI_GUID *Guid, CHAR8 *ValueBuffer) {
  if (Guid == nullptr) {
    return PlaceConstantText("<null guid>", ValueBuffer);
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Guid);
  CHAR8 *Position = ValueBuffer;
  for (UINTN Index = 0; Index < 16; Index++) {
    if ((GuidDashes >> Index & 1) != 0) {
      *Position++ = '-';
    }
    Position = WriteHexPair(Position, Bytes[GuidTextOrder[Index]]);
  }
  *Position = 0;
  return Position;
}

CHAR8 *RenderTime(const EFI_TIME *Time, CHAR8 *ValueBuffer) {
  if (Time == nullptr) {
    return PlaceConstantText("<null time>", ValueBuffer);
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Time);
  return FormatValueText(ValueBuffer, "%02d/%02d/%04d  %02d:%02d", Bytes[2], Bytes[3],
                         LoadU16(Bytes), Bytes[4], Bytes[5]);
}

// Out of line: the slots of a nested rendering are on this frame only, not on every engine frame
// (the nested engine's included).
__attribute__((noinline)) CHAR8 *RenderSpecial(UINT8 Directive, UINT64 Slot, CHAR8 *ValueBuffer) {
  const VOID *Pointer = reinterpret_cast<const VOID *>(static_cast<UINTN>(Slot));
  if (Directive == 'g') {
    return RenderGuid(static_cast<const EFI_GUID *>(Pointer), ValueBuffer);
  }
  if (Directive == 't') {
    return RenderTime(static_cast<const EFI_TIME *>(Pointer), ValueBuffer);
  }
  return RenderStatus(Slot, ValueBuffer);
}
