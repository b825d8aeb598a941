/*
 * Forwards the image entry to VarFrontEntry; an error status returned here unloads the driver.
 */
#include "lib/uefi_lib.h"
#include "variables/front_end.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  return variables::VarFrontEntry(imageHandle, systemTable);
}
