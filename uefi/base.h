// Base types, status values and GUIDs of UEFI and PI, as the two specifications define them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The host is x86-64 System V throughout: drivers and platform are built by one compiler, so the
// Microsoft calling convention of a real board buys nothing here and would break varargs members.
#define EFIAPI

using UINT8 = std::uint8_t;
using UINT16 = std::uint16_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using INT8 = std::int8_t;
using INT16 = std::int16_t;
using INT32 = std::int32_t;
using INT64 = std::int64_t;
using UINTN = std::uint64_t;
using INTN = std::int64_t;
using BOOLEAN = UINT8;
using CHAR8 = char;
using CHAR16 = char16_t;
using VOID = void;

// BOOLEAN is a plain byte, not bool: a value such as 2 is true in a condition but does not equal
// TRUE.
inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

using EFI_STATUS = UINTN;
using EFI_HANDLE = void *;
using EFI_EVENT = void *;
using EFI_TPL = UINTN;
using EFI_LBA = UINT64;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;

// The top bit of a 64-bit UINTN, which marks a status as an error.
inline constexpr UINTN kMaxBit = 0x8000000000000000ull;

// EfiErr(14), for example, is 0x800000000000000E. The code itself must leave the top bit alone.
constexpr EFI_STATUS EfiErr(UINTN code) { return kMaxBit | code; }
// Also sets bit 61 (kMaxBit >> 2), which keeps these codes apart from the EfiErr ones: PiDxeErr(2)
// is 0xA000000000000002, while EfiErr(2) is 0x8000000000000002. EFI_ERROR holds for both.
constexpr EFI_STATUS PiDxeErr(UINTN code) { return kMaxBit | (kMaxBit >> 2) | code; }
// Looks at the top bit only, so warnings pass as non-errors; code that must notice them has to
// compare with EFI_SUCCESS.
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & kMaxBit) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EfiErr(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiErr(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EfiErr(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiErr(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiErr(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EfiErr(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiErr(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiErr(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiErr(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiErr(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EfiErr(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EfiErr(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiErr(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EfiErr(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiErr(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EfiErr(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EfiErr(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EfiErr(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EfiErr(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiErr(20);
inline constexpr EFI_STATUS EFI_ABORTED = EfiErr(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EfiErr(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EfiErr(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiErr(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiErr(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiErr(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EfiErr(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiErr(28);
// The numbering jumps from 28 to 31 here, so codes cannot be counted off from their place in the
// list.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EfiErr(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EfiErr(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiErr(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EfiErr(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = EfiErr(35);

// Warnings reuse the low numbers of the errors without the top bit: 2 is EFI_WARN_DELETE_FAILURE,
// 0x8000000000000002 is EFI_INVALID_PARAMETER. The whole value must be compared, not just the low
// part.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

// PI's DXE error forms.
inline constexpr EFI_STATUS EFI_REQUEST_UNLOAD_IMAGE = PiDxeErr(1);
inline constexpr EFI_STATUS EFI_NOT_AVAILABLE_YET = PiDxeErr(2);

// The first three fields are integers in host order, so on x86-64 a Data1 of 0x8868E871 lies in
// memory as 71 E8 68 88, while the Data4 bytes keep their written order.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];

  // Compares field by field so that it also works in constant expressions, where memcmp cannot be
  // used.
  friend constexpr bool operator==(const EFI_GUID &a, const EFI_GUID &b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
};
// 4 + 2 + 2 + 8 bytes leave no padding, which the byte-wise comparison in GuidEqual depends on.
static_assert(sizeof(EFI_GUID) == 16);

// Compares GUIDs that may sit unaligned in a buffer.
inline bool GuidEqual(const void *a, const EFI_GUID &b) { return std::memcmp(a, &b, sizeof(EFI_GUID)) == 0; }

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Fills offset 7, so that Nanosecond falls on its 4-byte boundary at offset 8.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Minutes from UTC, -1440 to 1440, or EFI_UNSPECIFIED_TIMEZONE.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// 2047, outside the range of real offsets, so it cannot be mistaken for one.
inline constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;

// The fields take 9 bytes, but alignment rounds the structure up to 12.
struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  // Counts the whole table that begins with this header, not just these 24 bytes.
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field taken as zero, so it has to be renewed after a
  // change to the table.
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
