// The PciHostBridgeResDxe image: the status-code library, then the driver's start.
#include "lib/uefi_lib.h"
#include "pci/host_bridge.h"
#include "statuscode/lib/report_status_code_lib.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  StatusCodeLibInit();
  return pci::PciHostBridgeEntry(imageHandle, systemTable);
}
