// HttpBootProvisionDxe's start: the provisioning waits for the boot manager's all-drivers-connected
// signal (after the board's SMBIOS fix-ups, which run at TPL_NOTIFY and give the on-board records
// their real buses), the built-in TLS CA is added, and the out-of-band hook is offered to the BMC
// side on a handle of its own.
#include "lib/uefi_lib.h"
#include "netboot/http_boot_provision/http_boot_provision.h"
#include "support/support.h"
#include "uefi/protocol/bds.h"

namespace netboot {

EFI_STATUS HttpBootProvisionEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  HttpBootProvision &s = State();
  // Without them no form can be found or filled; the hook and the certificate still work.
  gBS->LocateProtocol(&kEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<void **>(&s.hiiDatabase));
  gBS->LocateProtocol(&kEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<void **>(&s.configRouting));
  EFI_STATUS status = support::RegisterProtocolNotifyEvent(&kQelBdsAllDriversConnectedGuid, ProvisionHttpBootSlots, &s.provisionEvent, &s.provisionRegistration);
  if (EFI_ERROR(status)) return status;
  InstallBuiltInTlsCert();
  s.hook.OobUpdateVariable = OnOobSetupWrite;
  return gBS->InstallProtocolInterface(&s.hookHandle, &kHvxOobUpdatePlatformVariableGuid, EFI_NATIVE_INTERFACE, &s.hook);
}

}  // namespace netboot
