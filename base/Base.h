// Shared types of the module: fixed-width integers, status codes, GUIDs and the calling
// convention. Freestanding: only the compiler's own <stdint.h>/<stddef.h> are used, so the same
// header serves the firmware image and the host build.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint64_t UINTN;
typedef int64_t INTN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef bool BOOLEAN;
typedef void VOID;

static_assert(sizeof(void *) == 8, "the module is built for x86-64 only");

// Every call across the platform boundary (services, entry point, notify callbacks) uses the
// Microsoft x64 convention. The host build uses it too, so host tests exercise the same
// convention as the firmware image.
#define EFIAPI __attribute__((ms_abi))

typedef UINT64 EFI_STATUS;

constexpr UINT64 EFI_ERROR_BIT = 0x8000000000000000ull;
constexpr EFI_STATUS EncodeError(UINT64 Code) {
  return EFI_ERROR_BIT | Code;
}
constexpr bool EFI_ERROR(EFI_STATUS Status) {
  return (Status & EFI_ERROR_BIT) != 0;
}

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EncodeError(10);
constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);

// 16 bytes, little-endian fields; compared and copied as two 64-bit halves (pei/BaseMemory.h).
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// UEFI time layout; the format engine reads Year, Month, Day, Hour and Minute.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// Message levels the module uses on its debug channel.
constexpr UINT32 DEBUG_ERROR = 0x80000000u;
constexpr UINT32 DEBUG_INFO = 0x00000040u;
constexpr UINT32 DEBUG_VERBOSE = 0x00400000u;
