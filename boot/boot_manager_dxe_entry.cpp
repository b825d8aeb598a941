/*
 * Passes the image's C entry point on to BootManagerEntry, returning its status unchanged.
 */
#include "boot/boot_manager.h"
#include "lib/uefi_lib.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  return boot::BootManagerEntry(imageHandle, systemTable);
}
