// BoardSmbiosDxe: the board's SMBIOS work in DXE: the fix-up pass after all drivers are connected
// and the DMI edits' flash copy.
#include "lib/uefi_lib.h"
#include "smbios/board_fixups.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return smbios::BoardSmbiosStart(); }
