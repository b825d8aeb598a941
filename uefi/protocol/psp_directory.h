// The PSP directory in the boot flash, as the chip's firmware lays it out: the embedded firmware
// structure at a fixed flash address points at the directory, whose entries give each PSP
// component's type, size and flash address.
#pragma once

#include "uefi/base.h"

inline constexpr UINT64 kEmbeddedFirmwareStructureAddress = 0xFF0A0000;
inline constexpr UINT32 kEmbeddedFirmwareSignature = 0x55AA55AA;
// Offset in the embedded firmware structure of the directory's 32-bit flash address.
inline constexpr UINT32 kEmbeddedFirmwarePspDirectoryOffset = 0x14;

#pragma pack(push, 1)
struct PspDirectoryHeader {
  UINT32 Cookie;    // kPspDirectoryCookie
  UINT32 Checksum;  // Fletcher-32 over what follows it: the count, the reserved word and the entries
  UINT32 Count;
  UINT32 Reserved;
};
struct PspDirectoryEntry {
  UINT8 Type;
  UINT8 SubProgram;
  UINT16 Flags;
  UINT32 Size;
  UINT64 Location;  // flash address
};
#pragma pack(pop)
static_assert(sizeof(PspDirectoryHeader) == 16 && sizeof(PspDirectoryEntry) == 16);
inline constexpr UINT32 kPspDirectoryCookie = 0x50535024;  // "$PSP"
// At most this many entries in one directory.
inline constexpr UINT32 kPspDirectoryMaxEntries = 64;

inline constexpr UINT8 kPspEntryPspNvData = 0x04;
inline constexpr UINT8 kPspEntryFtpmNvData = 0x54;
