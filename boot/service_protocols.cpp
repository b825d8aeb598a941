// The services on the boot manager's handle, and those step 110 installs. The reset request and the
// booting of an option for the post manager are complete; the connect policy and the boot-manager
// policy keep their interface and answer "unsupported" until the connection work that backs them
// is built.
#include "boot/boot_manager.h"

namespace boot {

namespace {

EFI_STATUS EFIAPI GetPolicy(QelBdsConnectPolicy *, const EFI_DEVICE_PATH_PROTOCOL *, UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetPathPolicy(QelBdsConnectPolicy *, const EFI_DEVICE_PATH_PROTOCOL *, UINT32) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetClassPolicy(QelBdsConnectPolicy *, const EFI_GUID *, UINT32) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI RequestReset(QelResetRequest *) {
  State().resetRequested = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConnectDevicePath(EFI_BOOT_MANAGER_POLICY_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ConnectDeviceClass(EFI_BOOT_MANAGER_POLICY_PROTOCOL *, const EFI_GUID *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI BootOptionService(QelBdsBootOption *, UINT16 optionNumber, BOOLEAN *started) { return BootOptionByNumber(optionNumber, started); }

}  // namespace

void InitServiceProtocols() {
  BootManager &s = State();
  s.bdsArch = {BdsEntry};
  s.connectPolicy = {kQelBdsConnectPolicyRevision, GetPolicy, SetPathPolicy, SetClassPolicy};
  s.resetRequest = {kQelResetRequestRevision, RequestReset};
  s.bootManagerPolicy = {kEfiBootManagerPolicyRevision, ConnectDevicePath, ConnectDeviceClass};
  s.bootOptionService = {kQelBdsBootOptionRevision, BootOptionService};
}

}  // namespace boot
