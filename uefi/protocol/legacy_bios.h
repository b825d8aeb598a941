// The legacy BIOS protocol of the compatibility support module and its BBS table of legacy boot
// devices. Only GetBbsInfo, LegacyBoot and ShadowAllLegacyOproms are called by the system; the
// other members keep their places.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

// BootPriority values with a meaning of their own.
inline constexpr UINT16 BBS_DO_NOT_BOOT_FROM = 0xFFFC;
// These reserved values fill the top of the UINT16 range, so a numeric sort leaves them behind
// ordinary positions such as 0 or 1. Code that assigns positions must stay below 0xFFFC.
inline constexpr UINT16 BBS_LOWEST_PRIORITY = 0xFFFD;
inline constexpr UINT16 BBS_UNPRIORITIZED_ENTRY = 0xFFFE;
inline constexpr UINT16 BBS_IGNORE_ENTRY = 0xFFFF;

#pragma pack(push, 1)
// One device's entry in the table shared with the 16-bit side, hence the packing: with natural
// alignment Bus would move from offset 2 to 4 and everything after it would be misread.
struct BBS_TABLE {
  UINT16 BootPriority;
  UINT32 Bus;
  UINT32 Device;
  UINT32 Function;
  UINT8 Class;
  UINT8 SubClass;
  // A real-mode address split in two, offset first: segment 0xF000 with offset 0x1234 is linear
  // address 0xF1234. The boot handler and description pairs below work the same way.
  UINT16 MfgStringOffset;
  UINT16 MfgStringSegment;
  UINT16 DeviceType;
  UINT16 StatusFlags;
  UINT16 BootHandlerOffset;
  UINT16 BootHandlerSegment;
  UINT16 DescStringOffset;
  UINT16 DescStringSegment;
  UINT32 InitPerReserved;
  UINT32 AdditionalIrq13Handler;
  UINT32 AdditionalIrq18Handler;
  UINT32 AdditionalIrq19Handler;
  UINT32 AdditionalIrq40Handler;
  // This single byte at offset 52 leaves the UINT32 fields after it on odd offsets, starting at
  // 53, so they should be reached through the packed struct and not through a plain UINT32
  // pointer.
  UINT8 AssignedDriveNumber;
  UINT32 AdditionalIrq41Handler;
  UINT32 AdditionalIrq46Handler;
  UINT32 IBV1;
  UINT32 IBV2;
};
#pragma pack(pop)
// The entries lie back to back, so entry n starts at n * 69; entry 2 is at byte 138.
static_assert(sizeof(BBS_TABLE) == 69);
static_assert(offsetof(BBS_TABLE, DeviceType) == 20);

// Calls go through fixed slots, so even a member that is not used must stay, or the ones behind it
// would call the wrong function.
struct EFI_LEGACY_BIOS_PROTOCOL {
  BOOLEAN(EFIAPI *Int86)(EFI_LEGACY_BIOS_PROTOCOL *self, UINT8 biosInt, void *registers);
  BOOLEAN(EFIAPI *FarCall86)(EFI_LEGACY_BIOS_PROTOCOL *self, UINT16 segment, UINT16 offset, void *registers, void *stack, UINTN stackSize);
  EFI_STATUS(EFIAPI *CheckPciRom)(EFI_LEGACY_BIOS_PROTOCOL *self, EFI_HANDLE pciHandle, void **romImage, UINTN *romSize, UINTN *flags);
  EFI_STATUS(EFIAPI *InstallPciRom)(EFI_LEGACY_BIOS_PROTOCOL *self, EFI_HANDLE pciHandle, void **romImage, UINTN *flags, UINT8 *diskStart,
                                    UINT8 *diskEnd, void **romShadowAddress, UINT32 *shadowedRomSize);
  EFI_STATUS(EFIAPI *LegacyBoot)(EFI_LEGACY_BIOS_PROTOCOL *self, BBS_BBS_DEVICE_PATH *bootOption, UINT32 loadOptionsSize, void *loadOptions);
  EFI_STATUS(EFIAPI *UpdateKeyboardLedStatus)(EFI_LEGACY_BIOS_PROTOCOL *self, UINT8 leds);
  // hddInfo points at the CSM's HDD_INFO array, which the system never reads.
  EFI_STATUS(EFIAPI *GetBbsInfo)(EFI_LEGACY_BIOS_PROTOCOL *self, UINT16 *hddCount, void **hddInfo, UINT16 *bbsCount, BBS_TABLE **bbsTable);
  EFI_STATUS(EFIAPI *ShadowAllLegacyOproms)(EFI_LEGACY_BIOS_PROTOCOL *self);
  EFI_STATUS(EFIAPI *PrepareToBootEfi)(EFI_LEGACY_BIOS_PROTOCOL *self, UINT16 *bbsCount, BBS_TABLE **bbsTable);
  EFI_STATUS(EFIAPI *GetLegacyRegion)(EFI_LEGACY_BIOS_PROTOCOL *self, UINTN legacyMemorySize, UINTN region, UINTN alignment, void **legacyMemoryAddress);
  EFI_STATUS(EFIAPI *CopyLegacyRegion)(EFI_LEGACY_BIOS_PROTOCOL *self, UINTN legacyMemorySize, void *legacyMemoryAddress, void *legacyMemorySourceAddress);
  EFI_STATUS(EFIAPI *BootUnconventionalDevice)(EFI_LEGACY_BIOS_PROTOCOL *self, UINT8 attributes, UINTN bbsEntry, void *beerData, void *serviceAreaData);
};
// The two checks pin the slots at offsets 32 and 48. ShadowAllLegacyOproms comes straight after
// GetBbsInfo, at 56, and has no check of its own.
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, LegacyBoot) == 4 * 8);
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, GetBbsInfo) == 6 * 8);
inline constexpr EFI_GUID kEfiLegacyBiosProtocolGuid = {0xDB9A1E3D, 0x45CB, 0x4ABB, {0x85, 0x3B, 0xE5, 0x38, 0x7F, 0xDB, 0x2E, 0x2D}};
