// The chip maker's lookup of a PSP directory entry by type, over the directory in the boot flash
// (uefi/protocol/psp_directory.h). The flash is outside input: every field is checked before it is
// used, and a region is handed out only when it lies inside the flash.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/protocol/psp_directory.h"

// Where the flash that holds the directory lies: the top 16 MiB below 4 GiB.
inline constexpr UINT64 kPspFlashBase = 0xFF000000;
inline constexpr UINT64 kPspFlashSize = 0x01000000;

struct PspRegion {
  UINT64 address = 0;
  UINT32 size = 0;
};

// Fletcher-32 over little-endian 16-bit words (an odd last byte counts as a word of its own).
UINT32 PspDirectoryChecksum(std::span<const UINT8> bytes);

// The first entry of `type` in a directory's bytes (header and entries). EFI_VOLUME_CORRUPTED for
// a directory that does not hold together (cookie, count, checksum, an entry past the bytes);
// EFI_NOT_FOUND when no entry has the type or its region is empty or leaves the flash.
EFI_STATUS PspDirectoryFindInBytes(std::span<const UINT8> directory, UINT8 type, PspRegion &region);

// The same over the board's flash, found through the embedded firmware structure.
EFI_STATUS PspDirectoryFindEntry(UINT8 type, PspRegion &region);
