// The storage-key steps of the boot manager's control flow, in their places of the table.
#include "boot/steps.h"
#include "boot/storagekeys/kestrune.h"

namespace boot {

// Each function here takes nothing, calls its counterpart in storagekeys and hands that status
// back unchanged, so the table of boot steps can hold plain function pointers. No state is kept in
// this layer; what one step leaves for a later one lives in the storagekeys state, such as the TPM
// password that TpmSystemAuthentication compares with its record. The order therefore matters:
// configuration and scan for all three sources, then drives, authentication, clean-up and one-shot
// work source by source, and the KMS probe last.
EFI_STATUS KmipConfiguration() { return storagekeys::KmipConfigurationStep(); }
EFI_STATUS KmipPciScan() { return storagekeys::KmipScanStep(); }
EFI_STATUS TpmKeyConfiguration() { return storagekeys::TpmConfigurationStep(); }
EFI_STATUS TpmKeyPciScan() { return storagekeys::TpmScanStep(); }
EFI_STATUS UsbKeyConfiguration() { return storagekeys::UsbConfigurationStep(); }
EFI_STATUS UsbKeyPciScan() { return storagekeys::UsbScanStep(); }
EFI_STATUS KmipUnlockDrives() { return storagekeys::KmipDrivesStep(); }
EFI_STATUS KmipSystemAuthentication() { return storagekeys::KmipSystemAuthentication(); }
EFI_STATUS KmipCleanUp() { return storagekeys::KmipCleanUpStep(); }
EFI_STATUS KmipOneShotWork() { return storagekeys::KmipOneShotStep(); }
EFI_STATUS TpmUnlockDrives() { return storagekeys::TpmDrivesStep(); }
EFI_STATUS TpmSystemAuthentication() { return storagekeys::TpmSystemAuthentication(); }
EFI_STATUS TpmCleanUp() { return storagekeys::TpmCleanUpStep(); }
EFI_STATUS TpmOneShotWork() { return storagekeys::TpmOneShotStep(); }
EFI_STATUS UsbKeyUnlockDrives() { return storagekeys::UsbDrivesStep(); }
EFI_STATUS UsbKeySystemAuthentication() { return storagekeys::UsbSystemAuthentication(); }
EFI_STATUS UsbKeyCleanUp() { return storagekeys::UsbCleanUpStep(); }
EFI_STATUS UsbKeyOneShotWork() { return storagekeys::UsbOneShotStep(); }
EFI_STATUS KmsReachabilityProbe() { return storagekeys::ProbeKmsServer(); }

}  // namespace boot
