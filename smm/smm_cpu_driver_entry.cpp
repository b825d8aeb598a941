// The SmmCpuDriver image: protects memory outside SMRAM once SMM locks.
#include "lib/uefi_lib.h"
#include "smm/smm_cpu_driver.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *systemTable) { return smm::SmmCpuDriverEntry(systemTable, gSmst); }
