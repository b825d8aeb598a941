// Steps whose work is still to be built. Each is in the table under its own name, in its place,
// and does nothing yet, so the order of the boot is already the final one.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"

namespace boot {

// Board device policies.
EFI_STATUS BoardSlotOpromPolicy() { return EFI_SUCCESS; }
EFI_STATUS ConnectBoardPciDevices() { return EFI_SUCCESS; }
EFI_STATUS BoardRedfishHostInterface() { return EFI_SUCCESS; }
EFI_STATUS WaitForBmcRedfish() { return EFI_SUCCESS; }

// USB host-controller preparation.
EFI_STATUS PrepareUsbHostControllers() { return EFI_SUCCESS; }
EFI_STATUS ConnectUsbHostControllers() { return EFI_SUCCESS; }
EFI_STATUS CallUsbStackMember5() { return EFI_SUCCESS; }

// Storage keys (KMIP, TPM and USB-key sources, system authentication).
EFI_STATUS KmipConfiguration() { return EFI_SUCCESS; }
EFI_STATUS KmipPciScan() { return EFI_SUCCESS; }
EFI_STATUS TpmKeyConfiguration() { return EFI_SUCCESS; }
EFI_STATUS TpmKeyPciScan() { return EFI_SUCCESS; }
EFI_STATUS UsbKeyConfiguration() { return EFI_SUCCESS; }
EFI_STATUS UsbKeyPciScan() { return EFI_SUCCESS; }
EFI_STATUS KmipUnlockDrives() { return EFI_SUCCESS; }
EFI_STATUS KmipSystemAuthentication() { return EFI_SUCCESS; }
EFI_STATUS KmipCleanUp() { return EFI_SUCCESS; }
EFI_STATUS KmipOneShotWork() { return EFI_SUCCESS; }
EFI_STATUS TpmUnlockDrives() { return EFI_SUCCESS; }
EFI_STATUS TpmSystemAuthentication() { return EFI_SUCCESS; }
EFI_STATUS TpmCleanUp() { return EFI_SUCCESS; }
EFI_STATUS TpmOneShotWork() { return EFI_SUCCESS; }
EFI_STATUS UsbKeyUnlockDrives() { return EFI_SUCCESS; }
EFI_STATUS UsbKeySystemAuthentication() { return EFI_SUCCESS; }
EFI_STATUS UsbKeyCleanUp() { return EFI_SUCCESS; }
EFI_STATUS UsbKeyOneShotWork() { return EFI_SUCCESS; }
EFI_STATUS KmsReachabilityProbe() { return EFI_SUCCESS; }

// Option-ROM policy and RAID reconnect.
EFI_STATUS ReconnectRaidControllers() { return EFI_SUCCESS; }
EFI_STATUS ShadowAllLegacyOproms() { return EFI_SUCCESS; }

// fTPM reset prompt.
EFI_STATUS FtpmResetPrompt() { return EFI_SUCCESS; }

// Fixed boot order.
EFI_STATUS FboStartUp() { return EFI_SUCCESS; }
EFI_STATUS FboReadMaps() { return EFI_SUCCESS; }
EFI_STATUS FboGroupHeaderBbsType() { return EFI_SUCCESS; }
EFI_STATUS FboWindowsToGoPriorities() { return EFI_SUCCESS; }
EFI_STATUS FboDeviceOrdersToOptions() { return EFI_SUCCESS; }
EFI_STATUS FboSetup() { return EFI_SUCCESS; }
EFI_STATUS FboMoveNetworkDevicesLast() { return EFI_SUCCESS; }
EFI_STATUS FboIndications() { return EFI_SUCCESS; }
EFI_STATUS FboGroupTags() { return EFI_SUCCESS; }
EFI_STATUS FboBbsTypeFixUps() { return EFI_SUCCESS; }
EFI_STATUS FboGroupOrder() { return EFI_SUCCESS; }
EFI_STATUS FboIpmiGroup() { return EFI_SUCCESS; }
EFI_STATUS FboHeaderTagsToMembers() { return EFI_SUCCESS; }
EFI_STATUS FboPrioritiesToOptions() { return EFI_SUCCESS; }
EFI_STATUS FboLegacyDeviceOrders() { return EFI_SUCCESS; }
EFI_STATUS FboDefaultUefiDeviceOrder() { return EFI_SUCCESS; }
EFI_STATUS FboEmptyHooks() { return EFI_SUCCESS; }
EFI_STATUS FboSetupOrderRecords() { return EFI_SUCCESS; }
EFI_STATUS FboOldBootOrder() { return EFI_SUCCESS; }

// IPMI boot flags.
EFI_STATUS UndoIpmiBootOverride() { return EFI_SUCCESS; }
EFI_STATUS ApplyIpmiBootFlags() { return EFI_SUCCESS; }

// Boot order shadow and setup boot hooks.
EFI_STATUS AddOrphanBootOptions() { return EFI_SUCCESS; }
EFI_STATUS SetupBootHooks() { return EFI_SUCCESS; }
EFI_STATUS SaveHvxBootOrder() { return EFI_SUCCESS; }

// Boot-settings image exchange with the BMC.
EFI_STATUS CreateBootSettingsOptions() { return EFI_SUCCESS; }
EFI_STATUS ExchangeBootSettingsWithBmc() { return EFI_SUCCESS; }

// Board boot groups and out-of-band boot variables.
EFI_STATUS WriteBootInfoRecords() { return EFI_SUCCESS; }
EFI_STATUS OobVariableHandlers() { return EFI_SUCCESS; }

// What the fixed boot order and the board answer the boot manager, as when the fixed boot order is
// skipped for the boot: the raw BBS type, no group names, no virtual network adapters to hide.
UINT16 GetLegacyFboGroup(const BBS_TABLE *entry) { return entry != nullptr ? entry->DeviceType : 0xFF; }
UINTN GetLegacyGroupOptionName(const BootOption &, CHAR16 *, UINTN) { return 0; }
BOOLEAN IsBmcVirtualUsbNic(const BootDevice &) { return FALSE; }

}  // namespace boot
