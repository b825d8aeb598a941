// An SMM test image: it only starts once the SMM core's software-SMI dispatcher exists (a
// protocol of the SMM database), and proves it runs inside SMM by using the SMM services table.
#include "lib/uefi_lib.h"
#include "host/tests/images/test_protocols.h"
#include "uefi/smm.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *systemTable) {
  EFI_SMM_BASE2_PROTOCOL *base = nullptr;
  if (systemTable->BootServices->LocateProtocol(&kEfiSmmBase2ProtocolGuid, nullptr, reinterpret_cast<void **>(&base)) != EFI_SUCCESS) return EFI_NOT_FOUND;
  BOOLEAN inSmm = FALSE;
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  if (base->InSmm(base, &inSmm) != EFI_SUCCESS || !inSmm || base->GetSmstLocation(base, &smst) != EFI_SUCCESS) return EFI_UNSUPPORTED;
  void *dispatch = nullptr;
  if (smst->SmmLocateProtocol(&kEfiSmmSwDispatch2ProtocolGuid, nullptr, &dispatch) != EFI_SUCCESS) return EFI_NOT_FOUND;
  EFI_HANDLE handle = nullptr;
  return smst->SmmInstallProtocolInterface(&handle, &kHostTestSmmReadyGuid, EFI_NATIVE_INTERFACE, nullptr);
}
