// The option-ROM policy protocols. The class rule is here; the per-device check, the option-ROM
// records and the video take-over arrive with the PCI policy work and answer "unsupported" until
// then.
#include "boot/boot_manager.h"
#include "lib/uefi_lib.h"

namespace boot {

namespace {

enum class Side { Uefi, Legacy };

UINT8 PolicyByteForClass(UINT8 pciClass) {
  const BootManager &s = State();
  switch (pciClass) {
    case 0x02: return s.opromPolicy[1];
    case 0x01: return s.opromPolicy[2];
    case 0x03: return s.opromPolicy[3];
    default: return s.opromPolicy[4];
  }
}

EFI_STATUS ClassRule(UINT8 pciClass, Side side) {
  switch (PolicyByteForClass(pciClass)) {
    case 0: return EFI_UNSUPPORTED;
    case 1: return side == Side::Uefi ? EFI_SUCCESS : EFI_UNSUPPORTED;
    case 2: return side == Side::Legacy ? EFI_SUCCESS : EFI_UNSUPPORTED;
    default: return EFI_SUCCESS;
  }
}

EFI_STATUS EFIAPI CheckClassPolicy(QelOpromPolicy *, UINT8 pciClass) { return ClassRule(pciClass, Side::Uefi); }
EFI_STATUS EFIAPI CheckDevicePolicy(QelCsmOpromPolicy *, EFI_HANDLE) { return EFI_UNSUPPORTED; }
void EFIAPI ProcessOpRom(void *) {}

}  // namespace

EFI_STATUS InstallOpromPolicyProtocols() {
  BootManager &s = State();
  if (s.opromPolicyActive) return EFI_ALREADY_STARTED;
  s.opromPolicyProtocol = {CheckClassPolicy, ProcessOpRom};
  s.csmOpromPolicyProtocol = {CheckDevicePolicy, ProcessOpRom};
  EFI_STATUS status = gBS->InstallMultipleProtocolInterfaces(&s.opromPolicyHandle, &kQelOpromPolicyGuid, &s.opromPolicyProtocol,
                                                             &kQelCsmOpromPolicyGuid, &s.csmOpromPolicyProtocol, nullptr);
  if (EFI_ERROR(status)) return status;
  s.opromPolicyActive = true;
  return EFI_SUCCESS;
}

}  // namespace boot
