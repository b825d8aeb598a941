/*
 * Hands the image's start to SmbiosSmmEntry and returns its status unchanged.
 */
#include "lib/uefi_lib.h"
#include "smbios/smbios_smm.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) { return smbios::SmbiosSmmEntry(imageHandle, systemTable); }
