// A driver of the board as the UEFI driver model records it: a handle carrying component-name-2
// that has opened its controllers' protocols BY_DRIVER, and the protocols of a bus for each child
// BY_CHILD_CONTROLLER, so that whoever asks the drivers for a device's name gets the name the
// device's own driver gives it.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "host/core/protocol_db.h"
#include "uefi/protocol/driver_binding.h"

namespace host {

class HostDriver {
 public:
  explicit HostDriver(ProtocolDb &db);
  ~HostDriver();
  HostDriver(const HostDriver &) = delete;
  HostDriver &operator=(const HostDriver &) = delete;

  // The driver's handle with component-name-2 (answering in "en-US" and "en").
  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return handle_; }

  // Opens protocol on controller BY_DRIVER; the driver then names controller `name` (when not empty).
  EFI_STATUS Manage(EFI_HANDLE controller, const EFI_GUID &protocol, std::u16string name = {});
  // Opens a bus's protocol BY_CHILD_CONTROLLER for child; the driver names the child `name`.
  EFI_STATUS AdoptChild(EFI_HANDLE bus, const EFI_GUID &protocol, EFI_HANDLE child, std::u16string name = {});

 private:
  struct Interface {
    EFI_COMPONENT_NAME2_PROTOCOL protocol;
    HostDriver *owner;
  };
  static EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *self, EFI_HANDLE controller, EFI_HANDLE child, const CHAR8 *language,
                                             CHAR16 **name);

  ProtocolDb &db_;
  EFI_HANDLE handle_ = nullptr;
  Interface interface_{};
  std::map<std::pair<EFI_HANDLE, EFI_HANDLE>, std::u16string> names_;
};

}  // namespace host
