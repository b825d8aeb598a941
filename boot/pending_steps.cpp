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


// Option-ROM policy and RAID reconnect.
EFI_STATUS ReconnectRaidControllers() { return EFI_SUCCESS; }
EFI_STATUS ShadowAllLegacyOproms() { return EFI_SUCCESS; }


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

// What the board answers the boot manager until its device policies are built: no virtual network
// adapters of the BMC to hide from the device list.
BOOLEAN IsBmcVirtualUsbNic(const BootDevice &) { return FALSE; }

}  // namespace boot
