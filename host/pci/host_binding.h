// A driver binding of the host's own drivers (the board's device drivers, the ISA bus, the video
// and console drivers): the three members of the driver model as functions, on a handle of its
// own that is also the agent the driver opens its controllers with.
#pragma once

#include <functional>

#include "uefi/protocol/driver_binding.h"
#include "uefi/system_table.h"

namespace host {

class HostBinding {
 public:
  using Test = std::function<EFI_STATUS(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining)>;
  using Stop = std::function<EFI_STATUS(EFI_HANDLE controller, UINTN childCount, EFI_HANDLE *children)>;

  HostBinding(EFI_BOOT_SERVICES *bootServices, Test supported, Test start, Stop stop = {});
  ~HostBinding();
  HostBinding(const HostBinding &) = delete;
  HostBinding &operator=(const HostBinding &) = delete;

  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return handle_; }
  EFI_DRIVER_BINDING_PROTOCOL *Binding() { return &wrapper_.binding; }
  // Start calls that succeeded.
  int Starts() const { return starts_; }

 private:
  struct Wrapper {
    EFI_DRIVER_BINDING_PROTOCOL binding;
    HostBinding *owner;
  };
  static HostBinding *Of(EFI_DRIVER_BINDING_PROTOCOL *self) { return reinterpret_cast<Wrapper *>(self)->owner; }
  static EFI_STATUS EFIAPI SupportedCall(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining);
  static EFI_STATUS EFIAPI StartCall(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining);
  static EFI_STATUS EFIAPI StopCall(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, UINTN childCount, EFI_HANDLE *children);

  EFI_BOOT_SERVICES *bs_;
  Test supported_, start_;
  Stop stop_;
  Wrapper wrapper_{};
  EFI_HANDLE handle_ = nullptr;
  int starts_ = 0;
};

}  // namespace host
