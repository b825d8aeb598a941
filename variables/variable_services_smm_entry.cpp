/*
 * Starts the SMM side through SmmVarEntry, handing it gSmst as read at entry.
 */
#include "lib/uefi_lib.h"
#include "variables/smm_instance.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  return variables::SmmVarEntry(imageHandle, systemTable, gSmst);
}
