// Signals, markers and event groups: the points of the boot other drivers wait for.
#include "boot/boot_manager.h"
#include "lib/uefi_lib.h"

namespace boot {

namespace {

void EFIAPI EmptyNotify(EFI_EVENT, void *) {}

}  // namespace

EFI_STATUS RaiseSignal(const EFI_GUID &protocol) {
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = gBS->InstallProtocolInterface(&handle, &protocol, EFI_NATIVE_INTERFACE, nullptr);
  if (EFI_ERROR(status)) return status;
  // The listeners ran during the install; gone at once, the protocol is never found by a driver
  // that starts later and mistakes the signal for a state.
  return gBS->UninstallProtocolInterface(handle, &protocol, nullptr);
}

EFI_STATUS InstallMarker(const EFI_GUID &protocol, EFI_HANDLE *handle) {
  EFI_HANDLE local = nullptr;
  return gBS->InstallProtocolInterface(handle != nullptr ? handle : &local, &protocol, EFI_NATIVE_INTERFACE, nullptr);
}

EFI_STATUS SignalEventGroup(const EFI_GUID &group) {
  EFI_EVENT event = nullptr;
  EFI_STATUS status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr, &group, &event);
  if (EFI_ERROR(status)) return status;
  status = gBS->SignalEvent(event);
  gBS->CloseEvent(event);
  return status;
}

}  // namespace boot
