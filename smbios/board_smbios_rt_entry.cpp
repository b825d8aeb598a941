// BoardSmbiosRt: the board's identity records from its FRU.
#include "lib/uefi_lib.h"
#include "smbios/board_smbios_rt.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  return smbios::BoardSmbiosRtEntry(imageHandle, systemTable);
}
