// The SmmCoreServices image: starts the buffer check, the mailbox and the region table beside the
// platform's SMM core.
#include "lib/uefi_lib.h"
#include "smm/smm_core_services.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *systemTable) {
  return smm::SmmCoreServicesStart(systemTable, gSmst);
}
