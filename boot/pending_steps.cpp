// Steps whose work is still to be built. Each is in the table under its own name, in its place,
// and does nothing yet, so the order of the boot is already the final one.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"

namespace boot {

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



}  // namespace boot
