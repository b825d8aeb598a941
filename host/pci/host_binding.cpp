/*
 * Presents three std::function callbacks as a driver binding protocol. Callers enter through
 * static functions, which recover the owning object from the protocol pointer and forward the
 * call; an empty callback answers EFI_UNSUPPORTED. Install must come before Handle() is of use.
 */
#include "host/pci/host_binding.h"

namespace host {

HostBinding::HostBinding(EFI_BOOT_SERVICES *bootServices, Test supported, Test start, Stop stop)
    : bs_(bootServices), supported_(std::move(supported)), start_(std::move(start)), stop_(std::move(stop)) {
  // The binding is the wrapper's first member, so a pointer to it can be cast back to the wrapper
  // to reach the owner.
  wrapper_.binding = {SupportedCall, StartCall, StopCall, 0x10, nullptr, nullptr};
  wrapper_.owner = this;
}

HostBinding::~HostBinding() = default;

EFI_STATUS HostBinding::Install() {
  const EFI_STATUS status = bs_->InstallProtocolInterface(&handle_, &kEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &wrapper_.binding);
  if (EFI_ERROR(status)) return status;
  // The handle is null until the install creates it, so these two fields can be filled in only
  // now.
  wrapper_.binding.ImageHandle = handle_;
  wrapper_.binding.DriverBindingHandle = handle_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostBinding::SupportedCall(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  HostBinding *me = Of(self);
  return me->supported_ ? me->supported_(controller, remaining) : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI HostBinding::StartCall(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  HostBinding *me = Of(self);
  const EFI_STATUS status = me->start_ ? me->start_(controller, remaining) : EFI_UNSUPPORTED;
  if (!EFI_ERROR(status)) ++me->starts_;
  return status;
}

EFI_STATUS EFIAPI HostBinding::StopCall(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, UINTN childCount, EFI_HANDLE *children) {
  HostBinding *me = Of(self);
  return me->stop_ ? me->stop_(controller, childCount, children) : EFI_UNSUPPORTED;
}

}  // namespace host
