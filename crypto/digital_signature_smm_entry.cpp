// DigitalSignatureSmm: offers QelSmmDigitalSignature to the other SMM drivers.
#include "crypto/digital_signature.h"
#include "lib/uefi_lib.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *systemTable) {
  return crypto::DigitalSignatureSmmEntry(gSmst, systemTable);
}
