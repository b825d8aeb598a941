/*
 * Passes the driver's UEFI entry point straight on to security::ImageAuthEntry and returns its
 * status.
 */
#include "lib/uefi_lib.h"
#include "security/image_auth.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  return security::ImageAuthEntry(imageHandle, systemTable);
}
