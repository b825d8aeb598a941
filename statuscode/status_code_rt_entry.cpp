/*
 * Passes the image's entry point on to StatusCodeRtEntry, status included.
 */
#include "lib/uefi_lib.h"
#include "statuscode/status_code_rt.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  return statuscode::StatusCodeRtEntry(imageHandle, systemTable);
}
