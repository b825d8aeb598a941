// The legacy-BIOS platform protocol of the compatibility support module: only the member the SMM
// buffer check asks (where the option-ROM shadow area ends) is called; the other slots keep their
// places.
#pragma once

#include "uefi/base.h"

enum EFI_GET_PLATFORM_INFO_MODE : UINT32 {
  EfiGetPlatformBinaryMpTable = 0,
  EfiGetPlatformBinaryOemIntData = 1,
  EfiGetPlatformBinaryOem16Data = 2,
  EfiGetPlatformBinaryOem32Data = 3,
  EfiGetPlatformBinaryTpmBinary = 4,
  EfiGetPlatformBinarySystemRom = 5,
  EfiGetPlatformPciExpressBase = 6,
  EfiGetPlatformPmmSize = 7,
  EfiGetPlatformEndOpromShadowAddr = 8,
};

struct EFI_LEGACY_BIOS_PLATFORM_PROTOCOL {
  EFI_STATUS(EFIAPI *GetPlatformInfo)(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL *self, EFI_GET_PLATFORM_INFO_MODE mode, void **table, UINTN *tableSize,
                                      UINTN *location, UINTN *alignment, UINT16 legacySegment, UINT16 legacyOffset);
  void *GetPlatformHandle;
  void *SmmInit;
  void *PlatformHooks;
  void *GetRoutingTable;
  void *TranslatePirq;
  void *PrepareToBoot;
};
inline constexpr EFI_GUID kEfiLegacyBiosPlatformProtocolGuid = {0x783658A3, 0x4172, 0x4421, {0xA2, 0x99, 0xE0, 0x09, 0x07, 0x9C, 0x0C, 0xB4}};
