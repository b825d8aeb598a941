// The fixed-boot-order driver of the framework vendor (outside this system) and what the boot
// manager offers it: the group tables, the driver's protocol, the legacy group protocol, the
// marker its setup page installs after saving, and the vendor node that keeps a legacy option's
// group in its stored path.
#pragma once

#include "uefi/base.h"
#include "uefi/board_variables.h"

#pragma pack(push, 1)
// One row of a group table. A table is an array of rows ended by a row whose DevType is 0; the
// driver reads the tables, so the layout is fixed.
struct FboDeviceMap {
  UINT16 DevType;  // group type
  UINT16 BbsType;  // BBS device type of a legacy group, 0 for a UEFI group
  UINT16 Port;     // 0xFF: any port; else the disk port the row stands for
  UINT8 Attr;      // bit 3: disk row (the row may name a port); USB groups carry bit 1
};
#pragma pack(pop)
static_assert(sizeof(FboDeviceMap) == 7);

inline constexpr UINT8 kFboMapAttrDisk = 0x08;
inline constexpr UINT16 kFboAnyPort = 0xFF;

// The driver's protocol, under the fixed boot order's vendor GUID (kFixedBootOrderGuid). Members
// are called without an interface pointer. The first three take the group tables the boot
// manager built (legacy, UEFI, dual); the seventh to ninth hand back the tables in use.
struct QelFixedBootOrderProtocol {
  EFI_STATUS(EFIAPI *SetLegacyDevMap)(const FboDeviceMap *map);
  EFI_STATUS(EFIAPI *SetUefiDevMap)(const FboDeviceMap *map);
  EFI_STATUS(EFIAPI *SetDualDevMap)(const FboDeviceMap *map);
  void *SetupMember4;  // the members of the driver's own setup page, never called by the system
  void *SetupMember5;
  void *SetupMember6;
  const FboDeviceMap *(EFIAPI *GetLegacyDevMap)();
  const FboDeviceMap *(EFIAPI *GetUefiDevMap)();
  const FboDeviceMap *(EFIAPI *GetDualDevMap)();
};
static_assert(sizeof(QelFixedBootOrderProtocol) == 9 * 8);

// Installed by the fixed-boot-order driver's setup page once it has saved BootOrder itself: the
// boot manager then records BootOrder as its own (OldBootOrder), so the change is not taken for
// one made outside.
inline constexpr EFI_GUID kFboBootOrderSavedGuid = {0x1CBFC9B6, 0x7F1E, 0x4E9E, {0x80, 0x1F, 0xFB, 0xCE, 0x4D, 0x92, 0xA7, 0x6D}};

// The boot manager's answer to the driver: the legacy group of a BBS table entry by its index,
// 0xFFFF when there is none.
struct FboLegacyGroupProtocol {
  UINT16(EFIAPI *GetBbsIndexFboGroup)(UINT16 bbsIndex);
};
inline constexpr EFI_GUID kFboLegacyGroupProtocolGuid = {0x9F6C0010, 0xB001, 0x43D4, {0xA5, 0x26, 0x4C, 0x46, 0x28, 0x50, 0x76, 0x75}};

// The hardware vendor node (length 22) that follows the BBS node of a stored legacy option: the
// GUID, then the UINT16 group type.
inline constexpr EFI_GUID kFboGroupNodeGuid = {0x5CE8128B, 0x2CEC, 0x40F0, {0x83, 0x72, 0x80, 0x64, 0x0E, 0x3D, 0xC8, 0x58}};
inline constexpr UINTN kFboGroupNodeLength = 22;
