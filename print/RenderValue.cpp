// Value rendering for the format engine: number digits, status texts, GUIDs and times.
#include "print/RenderValue.h"
#include "pei/BaseMemory.h"
#include "print/FormatText.h"

const CHAR8 DigitTable[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                              '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

const CHAR8 WarningStatusTexts[8][25] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Warning File System",
    "Warning Reset Required",
};

const CHAR8 ErrorStatusTexts[35][21] = {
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

CHAR8 *ValueToReversedDigits(CHAR8 *Digits, UINT64 Value, UINT32 Radix) {
  *Digits = 0;
  do {
    UINT32 Remainder;
    // One call per radix, so each divides by a constant (a shift, or a multiplication).
    Value = (Radix == 16) ? DivideWithRemainder(Value, 16, &Remainder)
                          : DivideWithRemainder(Value, 10, &Remainder);
    *++Digits = DigitTable[Remainder];
  } while (Value != 0);
  return Digits;
}

void RenderNumber(DirectiveState &State, UINT64 Slot, CHAR8 *ValueBuffer) {
  UINT64 Value = Slot;
  if ((State.Flags & LongValue) == 0) {
    Value = static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(static_cast<UINT32>(Slot))));
  }

  State.Prefix = 0;
  if ((State.Flags & ShowPlus) != 0) {
    State.Prefix = '+';
  } else if ((State.Flags & ShowBlank) != 0) {
    State.Prefix = ' ';
  }

  UINT32 Radix = 16;
  if ((State.Flags & HexRadix) == 0) {
    Radix = 10;
    if ((State.Flags & GroupThousands) != 0) {
      State.Grouping = true;
      State.Flags &= ~ZeroFill;
      State.Precision = 1;
    }
    if (static_cast<INT64>(Value) < 0 && (State.Flags & UnsignedValue) == 0) {
      State.Prefix = '-';
      // Unsigned negation: the most negative value stays as it is, which read unsigned is its
      // own magnitude.
      Value = 0 - Value;
    }
    if ((State.Flags & UnsignedValue) != 0 && (State.Flags & LongValue) == 0) {
      Value = static_cast<UINT32>(Value);
    }
  } else if ((State.Flags & LongValue) == 0) {
    Value = static_cast<UINT32>(Value);
  }

  UINT64 Digits =
      static_cast<UINT64>(ValueToReversedDigits(ValueBuffer, Value, Radix) - ValueBuffer);
  if (Value == 0 && State.Precision == 0) {
    Digits = 0;
  }

  State.Count = Digits;
  if (State.Grouping) {
    // Phase 0 at the first digit of a group of three: a ',' follows every third digit.
    State.GroupPhase = (Digits % 3 == 0) ? 0 : static_cast<UINT32>(3 - Digits % 3);
    if (Digits > 0) {
      State.Count += (Digits - 1) / 3;
    }
  }
  if (State.Prefix != 0) {
    State.Precision++;
    State.Count++;
  }
  if ((State.Flags & (ZeroFill | WidthGiven | PrecisionGiven | LeftJustify)) ==
      (ZeroFill | WidthGiven)) {
    State.Precision = State.Width;
  }

  State.Flags |= NumberArgument;
  // The most significant digit; ValueBuffer[0] holds the zero byte that ends the run downwards.
  State.Text = ValueBuffer + Digits;
}

const CHAR8 *RenderStatus(EFI_STATUS Status, CHAR8 *ValueBuffer) {
  if (Status <= 7) {
    return WarningStatusTexts[Status];
  }
  if ((Status & EFI_ERROR_BIT) != 0) {
    const UINT64 Code = Status & ~EFI_ERROR_BIT;
    if (Code >= 1 && Code <= 35) {
      return ErrorStatusTexts[Code - 1];
    }
  }
  // 'X' is int-sized: the low 32 bits, without the top bit.
  FormatAsciiTextArgs(ValueBuffer, ValueBufferSize, "%08X", Status);
  return ValueBuffer;
}

const CHAR8 *RenderGuid(const EFI_GUID *Guid, CHAR8 *ValueBuffer) {
  if (Guid == nullptr) {
    return "<null guid>";
  }
  // Read byte-wise: the GUID may sit at any alignment.
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Guid);
  FormatAsciiTextArgs(ValueBuffer, ValueBufferSize,
                      "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", LoadU32(Bytes),
                      LoadU16(Bytes + 4), LoadU16(Bytes + 6), Bytes[8], Bytes[9], Bytes[10],
                      Bytes[11], Bytes[12], Bytes[13], Bytes[14], Bytes[15]);
  return ValueBuffer;
}

const CHAR8 *RenderTime(const EFI_TIME *Time, CHAR8 *ValueBuffer) {
  if (Time == nullptr) {
    return "<null time>";
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Time);
  FormatAsciiTextArgs(ValueBuffer, ValueBufferSize, "%02d/%02d/%04d  %02d:%02d", Bytes[2], Bytes[3],
                      LoadU16(Bytes), Bytes[4], Bytes[5]);
  return ValueBuffer;
}
