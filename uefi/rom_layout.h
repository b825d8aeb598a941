// The framework vendor's ROM-layout description: the "ROML" table a firmware file carries in a
// free-form section (the sub-type GUID, then signature, version, entry size and count, then the
// area entries), and the GUID under which the block built from it is published as a HOB-shaped
// configuration table.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID kRomLayoutHobGuid = {0x00781CA1, 0x5DE3, 0x405F, {0xAB, 0xB8, 0x37, 0x9C, 0x3C, 0x07, 0x69, 0x84}};
// The firmware file whose free-form section holds the table; also the section's sub-type GUID.
inline constexpr EFI_GUID kRomLayoutFileGuid = {0xC91C3C17, 0xFC74, 0x46E5, {0xBD, 0xBE, 0x6F, 0x48, 0x6A, 0x5A, 0x9F, 0x3C}};
inline constexpr UINT32 kRomLayoutSignature = 0x4C4D4F52;  // "ROML"

// An area entry, as much of it as is recorded; longer entries are cut, shorter ones refused.
#pragma pack(push, 1)
struct RomArea {
  EFI_GUID name;  // of the firmware volume
  UINT64 base;
  UINT32 word24;  // carried, not read
  UINT32 size;
  UINT32 word32;  // carried, not read
  UINT32 attributes;
};
#pragma pack(pop)
inline constexpr UINT32 kRomAreaSize = 40;
static_assert(sizeof(RomArea) == kRomAreaSize);

// An area whose firmware volumes are trusted.
inline constexpr UINT32 kRomAreaTrustedVolumes = 0x200;
