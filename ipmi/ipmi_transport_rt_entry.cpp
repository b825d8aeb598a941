/*
 * Passes the image's entry point on to ipmi::IpmiTransportEntry and returns its status.
 */
#include "lib/uefi_lib.h"
#include "ipmi/transport_driver.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  return ipmi::IpmiTransportEntry(imageHandle, systemTable);
}
