// MemorySmbiosDxe: the memory-device records, built by the board's builder for the chip maker's
// producer.
#include "lib/uefi_lib.h"
#include "smbios/memory_smbios.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return smbios::MemorySmbiosStart(); }
