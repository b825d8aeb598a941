/*
 * Passes the image's entry point on to SataPortInfoEntry and returns its status.
 */
#include "lib/uefi_lib.h"
#include "storage/sata_port_info/sata_port_info.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  return storage::SataPortInfoEntry(imageHandle, systemTable);
}
