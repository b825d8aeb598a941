// Handles by protocol: the list LocateHandleBuffer makes, owned, and the interfaces on them.
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace support {

// A null bs falls back to gBS. A null handle, missing boot services and a failed lookup all return
// null, so the caller cannot tell them apart.
void *HandleInterface(EFI_HANDLE handle, const EFI_GUID &protocol, EFI_BOOT_SERVICES *bs) {
  if (bs == nullptr) bs = gBS;
  void *interface = nullptr;
  if (handle == nullptr || bs == nullptr || EFI_ERROR(bs->HandleProtocol(handle, &protocol, &interface))) return nullptr;
  return interface;
}

// After a failed lookup count_ is 0 and handles_ null, whatever the call wrote, while status_
// keeps the reason.
ProtocolHandles::ProtocolHandles(const EFI_GUID &protocol, EFI_BOOT_SERVICES *bs) : protocol_(protocol), bs_(bs != nullptr ? bs : gBS) {
  status_ = bs_ != nullptr ? bs_->LocateHandleBuffer(ByProtocol, &protocol_, nullptr, &count_, &handles_) : EFI_NOT_READY;
  if (EFI_ERROR(status_) || handles_ == nullptr) {
    count_ = 0;
    handles_ = nullptr;
  }
}

ProtocolHandles::~ProtocolHandles() {
  if (handles_ != nullptr) bs_->FreePool(handles_);
}

}  // namespace support
