// BoardSmbiosDxe: the board's SMBIOS work in DXE, the DMI edits' flash copy first.
#include "lib/uefi_lib.h"
#include "smbios/dmi_backup.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return smbios::DmiBackupStart(); }
