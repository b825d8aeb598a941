// The PspNvEraseSmm image: awaits the one erase request when the earlier phases left one pending.
#include "lib/uefi_lib.h"
#include "smm/psp_nv_erase.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  return smm::PspNvEraseSmmEntry(imageHandle, systemTable, gSmst);
}
