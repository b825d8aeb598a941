/*
 * Starts the status code library before HddSmartEntry runs, and returns that function's status
 * unchanged.
 */
#include "lib/uefi_lib.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "storage/hdd_smart/hdd_smart.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  StatusCodeLibInit();
  return storage::HddSmartEntry(imageHandle, systemTable);
}
