// The compatibility support module's extension of the legacy BIOS protocol: the 16-bit modules
// the CSM carries (found by module, vendor and device number), a copy of a table into the legacy
// area, the shadow RAM's write protection, and the BBS table. Only what the SMBIOS driver and the
// boot manager call is declared; the members between keep their places.
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/legacy_bios.h"

struct EfiLegacyBiosExt {
  // The embedded ROM image of a module; *imageStart points at the CSM's own copy.
  EFI_STATUS(EFIAPI *GetEmbeddedRom)(EfiLegacyBiosExt *self, UINT16 module, UINT16 vendorId, UINT16 deviceId, void **imageStart, UINTN *imageSize);
  // Copies size bytes into the legacy area (location bit 0: the F segment, bit 1: the E segment)
  // at the given alignment (0: none, else a power of two); the address of the copy, 0 on failure.
  UINTN(EFIAPI *CopyLegacyTable)(EfiLegacyBiosExt *self, const void *table, UINT16 size, UINT16 alignment, UINT16 location);
  EFI_STATUS(EFIAPI *UnlockShadow)(EfiLegacyBiosExt *self, UINT32 start, UINT32 length);
  EFI_STATUS(EFIAPI *LockShadow)(EfiLegacyBiosExt *self, UINT32 start, UINT32 length);
  void *Member5;
  void *Member6;
  void *Member7;
  void *Member8;
  void *Member9;
  void *Member10;
  void *Member11;
  // The BBS table the CSM keeps (the boot manager may rewrite its entries) and its entry count.
  EFI_STATUS(EFIAPI *GetBbsTable)(EfiLegacyBiosExt *self, BBS_TABLE **table, UINT8 *count);
};
static_assert(offsetof(EfiLegacyBiosExt, GetBbsTable) == 11 * 8);
inline constexpr EFI_GUID kEfiLegacyBiosExtProtocolGuid = {0x8E008510, 0x9BB1, 0x457D, {0x9F, 0x70, 0x89, 0x7A, 0xBA, 0x86, 0x5D, 0xB9}};

// The CSM's SMBIOS module (the 16-bit PnP functions), as GetEmbeddedRom numbers it.
inline constexpr UINT16 kCsmSmbiosRomModule = 1;
inline constexpr UINT16 kCsmSmbiosRomVendor = 0;
inline constexpr UINT16 kCsmSmbiosRomDevice = 3;
inline constexpr UINT16 kLegacyTableInFSegment = 1;
inline constexpr UINT16 kLegacyTableInESegment = 2;
