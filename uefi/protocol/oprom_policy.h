// The option-ROM policy protocols BootManagerDxe installs for the PCI bus and legacy-BIOS drivers.
// ProcessOpRom is called without an interface pointer.
#pragma once

#include "uefi/base.h"

struct QelOpromPolicy {
  // EFI_SUCCESS: the UEFI option ROM of a device of this PCI class may run; EFI_UNSUPPORTED: not.
  EFI_STATUS(EFIAPI *CheckClassPolicy)(QelOpromPolicy *self, UINT8 pciClass);
  // record: the legacy BIOS's record of one option ROM (PCI I/O first, execute flag at byte 16),
  // or NULL at the end of the option-ROM pass.
  void(EFIAPI *ProcessOpRom)(void *record);
};
inline constexpr EFI_GUID kQelOpromPolicyGuid = {0x542D6248, 0x4198, 0x4960, {0x9F, 0x59, 0x23, 0x84, 0x64, 0x6D, 0x63, 0xB4}};

struct QelCsmOpromPolicy {
  EFI_STATUS(EFIAPI *CheckDevicePolicy)(QelCsmOpromPolicy *self, EFI_HANDLE pciHandle);
  void(EFIAPI *ProcessOpRom)(void *record);
};
inline constexpr EFI_GUID kQelCsmOpromPolicyGuid = {0xDC14E697, 0x775A, 0x4C3B, {0xA1, 0x1A, 0xED, 0xC3, 0x8E, 0x1B, 0xE3, 0xE6}};

// What the legacy BIOS hands the policies for one legacy option ROM (ProcessOpRom and the
// OpromStartEnd protocol's interface): the device's PCI I/O first, the execute flag at byte 16
// (non-zero: the ROM runs). The bytes between belong to the legacy BIOS.
struct QelOpromRecord {
  void *PciIo;
  UINT64 Reserved;
  UINT8 Execute;
};
static_assert(offsetof(QelOpromRecord, Execute) == 16);

// Installed by the legacy BIOS, once per legacy option ROM, just before it decides whether to run
// it; the interface is the ROM's QelOpromRecord.
inline constexpr EFI_GUID kQelOpromStartEndGuid = {0xF2A128FF, 0x257B, 0x456E, {0x9D, 0xE8, 0x63, 0xE7, 0xC7, 0xDC, 0xDF, 0xAC}};

// RaidDriverBlockingStatus (under the platform's own vendor, kNvramKeepOnReclaimGuid): one byte;
// non-zero asks the boot manager to restart the drivers of the RAID controllers.
inline constexpr CHAR16 kRaidDriverBlockingStatusName[] = u"RaidDriverBlockingStatus";
