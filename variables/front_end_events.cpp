// The front end's events: the end of boot services (and a legacy boot, which ends them as well),
// the virtual-address change, DxeSmmReadyToLock, and SMM's own end-of-boot marker.
#include "uefi/smm.h"
#include "variables/front_end.h"

namespace variables {

namespace {

void CloseEvent(FrontEnd &fe, EFI_EVENT &event) {
  if (event != nullptr && fe.bs != nullptr) fe.bs->CloseEvent(event);
  event = nullptr;
}

EFI_STATUS NotifyOn(FrontEnd &fe, const EFI_GUID &protocol, EFI_EVENT_NOTIFY notify, EFI_EVENT &event, void *&registration) {
  EFI_STATUS status = fe.bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, &fe, &event);
  if (EFI_ERROR(status)) {
    event = nullptr;
    return status;
  }
  status = fe.bs->RegisterProtocolNotify(&protocol, event, &registration);
  if (EFI_ERROR(status)) CloseEvent(fe, event);
  return status;
}

// A notification also runs for spurious signals; only an installed instance counts.
bool Installed(FrontEnd &fe, const EFI_GUID &protocol, void *registration) {
  void *interface = nullptr;
  return fe.bs != nullptr && !EFI_ERROR(fe.bs->LocateProtocol(&protocol, registration, &interface));
}

void EFIAPI OnLegacyBoot(EFI_EVENT, void *context) {
  FrontEnd &fe = *static_cast<FrontEnd *>(context);
  if (!Installed(fe, kQelLegacyBootGuid, fe.legacyBootRegistration)) return;
  FrontEndExitBootServices(nullptr, &fe);
}

void EFIAPI OnDxeSmmReadyToLock(EFI_EVENT, void *context) {
  FrontEnd &fe = *static_cast<FrontEnd *>(context);
  if (!Installed(fe, kEfiDxeSmmReadyToLockProtocolGuid, fe.readyToLockRegistration)) return;
  fe.dxeSmmReadyToLock = true;
  // Ready-to-lock comes after the end of DXE, whether or not the Secure Boot start-up heard of it.
  NvramEndOfDxe(fe.engine);
  fe.comm.dxeSmmReadyToLock = true;
  FrontEndReadyToLock(fe);
  fe.smmReady = true;
  CloseEvent(fe, fe.readyToLockEvent);
}

void EFIAPI OnSmmExitBootServices(EFI_EVENT, void *context) {
  FrontEnd &fe = *static_cast<FrontEnd *>(context);
  if (!Installed(fe, kEdkiiSmmExitBootServicesProtocolGuid, fe.smmExitBootServicesRegistration)) return;
  fe.smmExitBootServicesSeen = true;
}

template <typename T>
void Convert(FrontEnd &fe, T *&pointer) {
  if (pointer != nullptr) fe.rt->ConvertPointer(0, reinterpret_cast<void **>(&pointer));
}

void ConvertAddress(FrontEnd &fe, UINT64 &address) {
  void *p = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
  // Registers outside the run-time map keep their address: the accessors reach them as they are.
  if (!EFI_ERROR(fe.rt->ConvertPointer(0, &p))) address = reinterpret_cast<uintptr_t>(p);
}

}  // namespace

EFI_STATUS RegisterFrontEndEvents(FrontEnd &fe) {
  EFI_STATUS status = fe.bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, FrontEndExitBootServices, &fe, &fe.exitBootServicesEvent);
  if (EFI_ERROR(status)) {
    fe.exitBootServicesEvent = nullptr;
    return status;
  }
  status = fe.bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, FrontEndVirtualAddressChange, &fe, &fe.virtualAddressEvent);
  if (EFI_ERROR(status)) {
    fe.virtualAddressEvent = nullptr;
    return status;
  }
  return NotifyOn(fe, kEdkiiSmmExitBootServicesProtocolGuid, OnSmmExitBootServices, fe.smmExitBootServicesEvent,
                  fe.smmExitBootServicesRegistration);
}

EFI_STATUS RegisterLegacyBootNotify(FrontEnd &fe) {
  return NotifyOn(fe, kQelLegacyBootGuid, OnLegacyBoot, fe.legacyBootEvent, fe.legacyBootRegistration);
}

EFI_STATUS RegisterReadyToLockNotify(FrontEnd &fe) {
  return NotifyOn(fe, kEfiDxeSmmReadyToLockProtocolGuid, OnDxeSmmReadyToLock, fe.readyToLockEvent, fe.readyToLockRegistration);
}

void CloseFrontEndEvents(FrontEnd &fe) {
  CloseEvent(fe, fe.exitBootServicesEvent);
  CloseEvent(fe, fe.virtualAddressEvent);
  CloseEvent(fe, fe.legacyBootEvent);
  CloseEvent(fe, fe.readyToLockEvent);
  CloseEvent(fe, fe.smmExitBootServicesEvent);
}

void EFIAPI FrontEndExitBootServices(EFI_EVENT, void *context) {
  FrontEnd &fe = *static_cast<FrontEnd *>(context);
  if (fe.atRuntime) return;  // a legacy boot and ExitBootServices both end boot time, once
  NvramExitBootServices(fe.engine);
  fe.atRuntime = true;
  if (fe.comm.buffer != nullptr) {
    fe.pendingExitBootServices = true;
    SectionGuard guard(fe);  // sends it now, or the call that holds the section does as it leaves
  }
  fe.variableHob = {};
  fe.nvramHob = nullptr;
}

void EFIAPI FrontEndVirtualAddressChange(EFI_EVENT, void *context) {
  FrontEnd &fe = *static_cast<FrontEnd *>(context);
  Convert(fe, fe.section.object);
  ConvertAddress(fe, fe.section.acpiMmio);
  ConvertAddress(fe, fe.section.hpet);
  Convert(fe, fe.comm.buffer);
  Convert(fe, fe.comm.communication);
  NvramConvertPointers(fe.engine);
  Convert(fe, fe.sharedState);
  Convert(fe, fe.sync);
  Convert(fe, fe.rscHandler);
  FrontEndGuardsVirtualAddressChange(fe);
  fe.bs = nullptr;
  Convert(fe, fe.st);
  // Last: every conversion above went through it.
  Convert(fe, fe.rt);
  fe.goneVirtual = true;
}

void SendPendingEvents(FrontEnd &fe) {
  if (fe.pendingExitBootServices) {
    fe.pendingExitBootServices = false;
    SendExitBootServices(fe.comm);
  }
  if (fe.pendingPlatformProgress) {
    fe.pendingPlatformProgress = false;
    SendPlatformProgress(fe.comm);
  }
}

}  // namespace variables
