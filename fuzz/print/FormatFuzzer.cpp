// Drives FormatAsciiText with arbitrary formats, argument slots and buffer sizes.
//
// Input: 2 bytes buffer size selector, 16 slot selectors, 32 bytes of four 64-bit values, then
// the format (up to the first zero byte or the end). Every slot the format reads as a pointer
// gets one of a few valid objects (or null); every other slot gets a number.
//
// Checks: nothing is written outside the buffer; a rejected call writes nothing at all; an
// accepted call returns at most BufferSize - 1, ends its text with a zero byte at the count and
// touches nothing after it; a text cut short is the start of the same text given more room; and
// a text that fits is the same with the cursor bounded at FormatSlotCount slots.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "print/FormatText.h"

namespace {

constexpr size_t SlotCount = 16;
constexpr size_t HeaderSize = 2 + SlotCount + 4 * 8;
constexpr size_t CanarySize = 32;
constexpr unsigned char Canary = 0xA5;
constexpr unsigned char Untouched = 0xCC;
constexpr size_t RoomyBufferSize = 1000;

// Pointer targets. Each row starts with the object and is zero-padded, so any row reads as a
// terminated 8-bit text, a terminated 16-bit text, a GUID and an EFI_TIME alike: a slot read the
// wrong way by the engine is still a read of valid memory, and ASan sees any read beyond it.
struct Targets {
  alignas(8) unsigned char Rows[10][320];

  Targets() {
    std::memset(Rows, 0, sizeof Rows);
    std::strcpy(reinterpret_cast<char *>(Rows[0]), "abc");
    std::memset(Rows[1], 'L', 300); // longer than any buffer the fuzzer gives
    const char16_t Wide[] = {u'H', u'i', 0x0141, 0x0100, u'!', 0};
    std::memcpy(Rows[2], Wide, sizeof Wide);
    const EFI_GUID Guid = {
        0x609F29FE, 0x8FA7, 0x4C77, {0xA6, 0xF8, 0x18, 0x6F, 0x7E, 0x74, 0xE8, 0x03}};
    std::memcpy(Rows[3], &Guid, sizeof Guid);
    std::memset(Rows[4], 0xFF, 16); // a GUID and a time with every field at its maximum
    const EFI_TIME Time = {2026, 3, 5, 14, 7, 59, 0, 0, 0, 0, 0};
    std::memcpy(Rows[5], &Time, sizeof Time);
    std::memcpy(Rows[6] + 1, &Guid, sizeof Guid); // unaligned
    std::memcpy(Rows[7] + 1, Wide, sizeof Wide);  // unaligned 16-bit text
    // Rows[8] and Rows[9]: empty texts.
  }

  UINT64 Pick(unsigned char Selector) const {
    const unsigned Index = Selector % 12;
    if (Index >= 10) {
      return 0; // null pointer
    }
    const unsigned char *Row = Rows[Index];
    if (Index == 6 || Index == 7) {
      Row += 1;
    }
    return reinterpret_cast<uintptr_t>(Row);
  }
};

const Targets &PointerTargets() {
  static const Targets Instance;
  return Instance;
}

// Which slots the format reads as pointers. Follows the directive grammar only as far as slot
// use goes: after '%', flags, digits, '.' and length letters take nothing, each '*' takes one
// slot, then the directive letter takes one slot or none.
void MarkPointerSlots(const char *Format, bool *IsPointer) {
  size_t Slot = 0;
  for (const char *P = Format; *P != 0; P++) {
    if (*P != '%') {
      continue;
    }
    for (P++; *P != 0 && std::strchr(" +-,lL.*0123456789", *P) != nullptr; P++) {
      if (*P == '*') {
        Slot++;
      }
    }
    if (*P == 0) {
      break;
    }
    if (std::strchr("asSgt", *P) != nullptr) {
      if (Slot < SlotCount) {
        IsPointer[Slot] = true;
      }
      Slot++;
    } else if (std::strchr("cduxXpr", *P) != nullptr) {
      Slot++;
    }
  }
}

UINT64 PickNumber(unsigned char Selector, const UINT64 *Values) {
  const UINT64 Small = Selector >> 3;
  switch (Selector & 7) {
  case 0:
  case 1:
  case 2:
  case 3:
    return Values[Selector & 3];
  case 4:
    return Small;
  case 5:
    return 0 - Small;
  case 6:
    return EFI_ERROR_BIT | Small; // an error status, with or without a text
  default:
    return Values[Small & 3] >> (Small >> 2);
  }
}

UINTN PickBufferSize(UINT16 Selector) {
  switch (Selector % 64) {
  case 0:
    return 0;
  case 1:
    return TextLengthLimit + 1;
  case 2:
    return 38;
  default:
    return 1 + Selector % 300;
  }
}

struct Guarded {
  std::vector<unsigned char> Storage;
  UINTN Size;

  explicit Guarded(UINTN BufferSize)
      : Storage(BufferSize + 2 * CanarySize, Canary), Size(BufferSize) {
    std::memset(Storage.data() + CanarySize, Untouched, BufferSize);
  }
  CHAR8 *Buffer() { return reinterpret_cast<CHAR8 *>(Storage.data() + CanarySize); }

  void CheckCanaries() const {
    for (size_t I = 0; I < CanarySize; I++) {
      if (Storage[I] != Canary || Storage[CanarySize + Size + I] != Canary) {
        std::abort();
      }
    }
  }
  void CheckUntouchedFrom(UINTN Offset) const {
    for (UINTN I = Offset; I < Size; I++) {
      if (Storage[CanarySize + I] != Untouched) {
        std::abort();
      }
    }
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < HeaderSize) {
    return 0;
  }
  const UINT16 SizeSelector = static_cast<UINT16>(Data[0] | (Data[1] << 8));
  const uint8_t *Selectors = Data + 2;
  UINT64 Values[4];
  std::memcpy(Values, Data + 2 + SlotCount, sizeof Values);
  const std::string Format(reinterpret_cast<const char *>(Data + HeaderSize), Size - HeaderSize);

  bool IsPointer[SlotCount] = {};
  MarkPointerSlots(Format.c_str(), IsPointer);
  UINT64 Slots[SlotCount];
  for (size_t I = 0; I < SlotCount; I++) {
    Slots[I] =
        IsPointer[I] ? PointerTargets().Pick(Selectors[I]) : PickNumber(Selectors[I], Values);
  }
  const ArgumentCursor Cursor{Slots, Slots + SlotCount};

  const UINTN BufferSize = PickBufferSize(SizeSelector);
  // A claimed size above the limit is rejected before the buffer is touched; give it a small one.
  const bool Rejected = BufferSize == 0 || BufferSize > TextLengthLimit;
  Guarded Out(Rejected ? 16 : BufferSize);
  const UINTN Result = FormatAsciiText(Out.Buffer(), BufferSize, Format.c_str(), Cursor);
  Out.CheckCanaries();
  if (Rejected) {
    if (Result != 0) {
      std::abort();
    }
    Out.CheckUntouchedFrom(0);
    return 0;
  }
  if (Result > BufferSize - 1 || Out.Buffer()[Result] != 0) {
    std::abort();
  }
  Out.CheckUntouchedFrom(Result + 1);

  // The same call with more room: the shorter text must be its beginning.
  Guarded Roomy(RoomyBufferSize);
  const UINTN Full = FormatAsciiText(Roomy.Buffer(), RoomyBufferSize, Format.c_str(), Cursor);
  Roomy.CheckCanaries();
  const UINTN Expected = Full < BufferSize - 1 ? Full : BufferSize - 1;
  if (Result != Expected || std::memcmp(Out.Buffer(), Roomy.Buffer(), Result) != 0) {
    std::abort();
  }

  // A text that fit took no slot past FormatSlotCount: bounded there, the cursor gives the same.
  const UINTN Counted = FormatSlotCount(Format.c_str());
  if (Full + 1 < RoomyBufferSize && Counted < SlotCount) {
    Guarded Bounded(RoomyBufferSize);
    const UINTN Again = FormatAsciiText(Bounded.Buffer(), RoomyBufferSize, Format.c_str(),
                                        ArgumentCursor{Slots, Slots + Counted});
    if (Again != Full || std::memcmp(Bounded.Buffer(), Roomy.Buffer(), Full) != 0) {
      std::abort();
    }
  }
  return 0;
}
