// SecureBootOobKeysDxe: the image's entry is SecureBootOobEntry (oob_entry.cpp).
#include "lib/uefi_lib.h"
#include "security/oob_keys/oob_keys.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  return security::oob::SecureBootOobEntry(imageHandle, systemTable);
}
