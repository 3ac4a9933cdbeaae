// Value rendering for the format engine: number digits, status texts, GUIDs and times.
#include "print/RenderValue.h"
#include "pei/BaseMemory.h"
#include "print/FormatText.h"

// Byte-aligned, as its bytes are read: the compiler would otherwise start it on 16 bytes.
alignas(1) const CHAR8 DigitTable[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                         '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// Byte-aligned, as its bytes are read: the compiler would otherwise start it on 16 bytes.
alignas(1) const CHAR8 WarningStatusTexts[8][25] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Warning File System",
    "Warning Reset Required",
};

// Byte-aligned, as its bytes are read: the compiler would otherwise start it on 16 bytes.
alignas(1) const CHAR8 ErrorStatusTexts[35][21] = {
    "Load Error",           "Invalid Parameter",  "Unsupported",
    "Bad Buffer Size",      "Buffer Too Small",   "Not Ready",
    "Device Error",         "Write Protected",    "Out of Resources",
    "Volume Corrupt",       "Volume Full",        "No Media",
    "Media changed",        "Not Found",          "Access Denied",
    "No Response",          "No mapping",         "Time out",
    "Not started",          "Already started",    "Aborted",
    "ICMP Error",           "TFTP Error",         "Protocol Error",
    "Incompatible Version", "Security Violation", "CRC Error",
    "End of Media",         "Reserved (29)",      "Reserved (30)",
    "End of File",          "Invalid Language",   "Compromised Data",
    "IP Address Conflict",  "HTTP Error",
};

CHAR8 *RenderStatus(EFI_STATUS Status, CHAR8 *ValueBuffer) {
  if (Status <= 7) {
    return PlaceConstantText(WarningStatusTexts[Status], ValueBuffer);
  }
  if ((Status & EFI_ERROR_BIT) != 0) {
    const UINT64 Code = Status & ~EFI_ERROR_BIT;
    if (Code >= 1 && Code <= 35) {
      return PlaceConstantText(ErrorStatusTexts[Code - 1], ValueBuffer);
    }
  }
  // 'X' is int-sized: the low 32 bits, without the top bit.
  return FormatValueText(ValueBuffer, "%08X", Status);
}

CHAR8 *RenderGuid(const EFI_GUID *Guid, CHAR8 *ValueBuffer) {
  if (Guid == nullptr) {
    return PlaceConstantText("<null guid>", ValueBuffer);
  }
  // The GUID may sit at any alignment, so its fields are read as unaligned loads. Each field is an
  // int-sized argument; the frame under the nested engine holds the eleven slots and nothing else.
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Guid);
  UINT64 Slots[11];
  Slots[0] = LoadU32(Bytes);
  Slots[1] = LoadU16(Bytes + 4);
  Slots[2] = LoadU16(Bytes + 6);
  for (UINTN I = 0; I < 8; I++) {
    Slots[3 + I] = Bytes[8 + I];
  }
  return FormatElements(ValueBuffer, ValueBufferSize,
                        "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                        ArgumentCursor{Slots, Slots + 11});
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
