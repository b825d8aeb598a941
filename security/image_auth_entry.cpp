// ImageAuthDxe's start, in the order the driver depends on.
#include "lib/debug.h"
#include "lib/uefi_lib.h"
#include "security/image_auth.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "support/support.h"
#include "uefi/event_groups.h"
#include "uefi/smm.h"

namespace security {
namespace {

// Runs when the connect-drivers protocol appears, the point until which ImageAuthEntry puts off
// setting up the Secure Boot policy.
void EFIAPI OnConnectDrivers(EFI_EVENT, void *) {
  ImageAuth &state = State();
  // Closing the event on the first call stops further notifications; the null set after it keeps a
  // repeated call from closing it twice.
  if (state.connectDriversEvent != nullptr) gBS->CloseEvent(state.connectDriversEvent);
  state.connectDriversEvent = nullptr;
  if (!state.policyReady) InitSecureBootPolicy();
}

}  // namespace

// Ends in EFI_SUCCESS whatever step failed before: an error would make the core unload the driver
// while handlers and events registered here still point into its code.
EFI_STATUS ImageAuthEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *) {
  ImageAuth &state = State();
  StatusCodeLibInit();
  DXE_SERVICES *dxe = nullptr;
  support::GetDxeServicesTable(&dxe);

  LoadRomAreas(imageHandle);
  EFI_STATUS status = StartTrustedVolumeTracking();
  if (EFI_ERROR(status)) DEBUG((DEBUG_ERROR, "ImageAuth: trusted volumes are not tracked (%r)\n", status));
  status = RegisterSecurity2Handler(ConnectPolicyHandler, kConnectPolicyMask);
  if (EFI_ERROR(status)) DEBUG((DEBUG_ERROR, "ImageAuth: no connect-policy handler (%r)\n", status));
  status = support::RegisterProtocolNotifyEvent(&kQelBdsConnectDriversGuid, OnConnectDrivers, &state.connectDriversEvent,
                                                &state.connectDriversRegistration);
  if (EFI_ERROR(status)) {
    // Without the signal the verification would never start; start it now rather than never.
    DEBUG((DEBUG_ERROR, "ImageAuth: no connect-drivers notification (%r)\n", status));
    InitSecureBootPolicy();
  }
  status = RegisterSecurity2Handler(MeasureImageHandler, kMeasurementMask);
  if (EFI_ERROR(status)) DEBUG((DEBUG_ERROR, "ImageAuth: no measurement handler (%r)\n", status));

  // Comes after both handler registrations, so a caller that finds these protocols cannot arrive
  // ahead of the handlers.
  status = InstallSecurityProtocols();
  if (EFI_ERROR(status)) DEBUG((DEBUG_ERROR, "ImageAuth: the security protocols are not installed (%r)\n", status));
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, nullptr, &kEfiEndOfDxeEventGroupGuid, &state.endOfDxeEvent);
  // A protocol notification reports only installs that follow its registration, so the event is
  // signalled once by hand to cover a protocol already present.
  if (!EFI_ERROR(support::RegisterProtocolNotifyEvent(&kEfiDxeSmmReadyToLockProtocolGuid, OnReadyToLock, &state.readyToLockEvent,
                                                      &state.readyToLockRegistration)))
    gBS->SignalEvent(state.readyToLockEvent);
  return EFI_SUCCESS;
}

}  // namespace security
