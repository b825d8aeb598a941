/*
 * Forwards the image's entry call to SmbiosCoreEntry and returns its status.
 */
#include "lib/uefi_lib.h"
#include "smbios/smbios_core.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  return smbios::SmbiosCoreEntry(imageHandle, systemTable);
}
