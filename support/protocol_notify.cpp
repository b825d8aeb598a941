// Registering a notification for installs of a protocol.
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace support {

EFI_STATUS RegisterProtocolNotifyEvent(const EFI_GUID *protocol, EFI_EVENT_NOTIFY notify, EFI_EVENT *event, void **registration) {
  if (protocol == nullptr || notify == nullptr || event == nullptr) return EFI_INVALID_PARAMETER;
  if (gBS == nullptr) return EFI_NOT_READY;
  EFI_EVENT created = nullptr;
  EFI_STATUS status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, nullptr, &created);
  if (EFI_ERROR(status)) return status;
  void *unused = nullptr;
  status = gBS->RegisterProtocolNotify(protocol, created, registration != nullptr ? registration : &unused);
  if (EFI_ERROR(status)) {
    // An event nobody will ever signal is only a leak.
    gBS->CloseEvent(created);
    return status;
  }
  *event = created;
  return EFI_SUCCESS;
}

}  // namespace support
