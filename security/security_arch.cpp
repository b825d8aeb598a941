// EfiSecurityArch and EfiSecurity2Arch: what the DXE core asks before it loads an image or
// connects a controller; EfiDeferredImageLoad beside them; and the connect-policy handler.
#include "lib/uefi_lib.h"
#include "security/image_auth.h"

namespace security {

EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL *, UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *File) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  return ExecuteSecurity2Handlers(kSecurityAuthenticationState, AuthenticationStatus, File, nullptr, 0, FALSE);
}

EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *File, void *FileBuffer, UINTN FileSize,
                                     BOOLEAN BootPolicy) {
  ImageAuth &state = State();
  // Cleared on entry and again before the normal return, so a mark made during one call is not
  // counted for another image.
  state.lateImageCandidate = false;
  // A call without a buffer loads no image, so this step does not concern it. An image without a
  // device path is treated as coming from outside the firmware volumes.
  if (FileBuffer != nullptr && (File == nullptr || ClassifyImageOrigin(File) != kOriginFirmwareVolume)) {
    const EFI_STATUS status = DeferNonFirmwareImage(File, BootPolicy);
    // A deferred or refused image ends here, before the handlers run.
    if (EFI_ERROR(status)) return status;
  }
  EFI_STATUS status = EFI_SUCCESS;
  if (FileBuffer != nullptr && state.verificationMissing) status = CheckUnverifiedImage(File);
  if (!EFI_ERROR(status)) status = ExecuteSecurity2Handlers(kSecurityAllOperations, 0, File, FileBuffer, FileSize, BootPolicy);
  // Only an image that is let in counts as late: one refused here never runs.
  if (!EFI_ERROR(status) && state.lateImageCandidate) state.lateImage = true;
  state.lateImageCandidate = false;
  return status;
}

EFI_STATUS InstallSecurityProtocols() {
  ImageAuth &state = State();
  // The members are filled in before installation, since installing can notify a waiting consumer
  // that calls them at once.
  state.security.FileAuthenticationState = FileAuthenticationState;
  state.security2.FileAuthentication = FileAuthentication;
  state.deferredImageLoad.GetImageInfo = GetImageInfo;
  EFI_STATUS status = gBS->InstallMultipleProtocolInterfaces(&state.securityHandle, &kEfiSecurityArchProtocolGuid, &state.security,
                                                             &kEfiSecurity2ArchProtocolGuid, &state.security2, nullptr);
  // Attempted even when the first installation failed; the first error takes precedence in the
  // result.
  const EFI_STATUS deferred =
      gBS->InstallMultipleProtocolInterfaces(&state.deferredHandle, &kEfiDeferredImageLoadProtocolGuid, &state.deferredImageLoad, nullptr);
  return EFI_ERROR(status) ? status : deferred;
}

EFI_STATUS ConnectPolicyHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL *file, void *, UINTN, BOOLEAN) {
  if (file == nullptr) return EFI_SUCCESS;
  ImageAuth &state = State();
  // Looked up on first need and then kept. A failed lookup is not remembered, so a policy
  // installed later is still picked up.
  if (state.connectPolicy == nullptr) {
    void *policy = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&kQelBdsConnectPolicyGuid, nullptr, &policy)) || policy == nullptr) return EFI_SUCCESS;
    state.connectPolicy = static_cast<QelBdsConnectPolicy *>(policy);
  }
  // Only a plain EFI_SUCCESS together with a deny answer refuses the connection. A missing
  // function, an error or a warning status lets it through.
  UINT32 policy = kConnectPolicyAllow;
  if (state.connectPolicy->GetPolicy != nullptr && state.connectPolicy->GetPolicy(state.connectPolicy, file, &policy) == EFI_SUCCESS &&
      policy == kConnectPolicyDeny)
    return EFI_SECURITY_VIOLATION;
  return EFI_SUCCESS;
}

}  // namespace security
