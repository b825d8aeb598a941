/*
 * Forwards the driver's C-linkage entry point to the provisioning code and returns its status.
 */
#include "lib/uefi_lib.h"
#include "netboot/http_boot_provision/http_boot_provision.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  return netboot::HttpBootProvisionEntry(imageHandle, systemTable);
}
