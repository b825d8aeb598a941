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


// What the board answers the boot manager until its device policies are built: no virtual network
// adapters of the BMC to hide from the device list.
BOOLEAN IsBmcVirtualUsbNic(const BootDevice &) { return FALSE; }

}  // namespace boot
