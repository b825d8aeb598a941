// PI's legacy region protocol: decoding and write protection of the shadowed legacy BIOS area
// (0xC0000-0xFFFFF).
#pragma once

#include "uefi/base.h"

// A caller hands the protocol a start and a length inside the legacy area to switch decoding or
// write protection, and GetInfo reports the resulting state as descriptors carrying these values.
// They count from 0 in this order and cross a binary interface, so none may be moved.
enum EFI_LEGACY_REGION_ATTRIBUTE : UINT32 { LegacyRegionDecoded, LegacyRegionNotDecoded, LegacyRegionWriteEnabled, LegacyRegionWriteDisabled,
                                            LegacyRegionBootLocked, LegacyRegionNotLocked };

struct EFI_LEGACY_REGION_DESCRIPTOR {
  UINT32 Start;
  UINT32 Length;
  EFI_LEGACY_REGION_ATTRIBUTE Attribute;
  UINT32 Granularity;
};

struct EFI_LEGACY_REGION2_PROTOCOL {
  // granularity comes back with the bytes really affected, which can exceed length, so
  // neighbouring memory may change too.
  EFI_STATUS(EFIAPI *Decode)(EFI_LEGACY_REGION2_PROTOCOL *self, UINT32 start, UINT32 length, UINT32 *granularity, BOOLEAN *on);
  EFI_STATUS(EFIAPI *Lock)(EFI_LEGACY_REGION2_PROTOCOL *self, UINT32 start, UINT32 length, UINT32 *granularity);
  // Unlike Lock, this cannot be undone by UnLock before the next reset.
  EFI_STATUS(EFIAPI *BootLock)(EFI_LEGACY_REGION2_PROTOCOL *self, UINT32 start, UINT32 length, UINT32 *granularity);
  EFI_STATUS(EFIAPI *UnLock)(EFI_LEGACY_REGION2_PROTOCOL *self, UINT32 start, UINT32 length, UINT32 *granularity);
  EFI_STATUS(EFIAPI *GetInfo)(EFI_LEGACY_REGION2_PROTOCOL *self, UINT32 *descriptorCount, EFI_LEGACY_REGION_DESCRIPTOR **descriptor);
};
inline constexpr EFI_GUID kEfiLegacyRegion2ProtocolGuid = {0x70101EAF, 0x0085, 0x440C, {0xB3, 0x56, 0x8E, 0xE3, 0x6F, 0xEF, 0x24, 0xF0}};
