/*
 * Publishes the signature library's protocol to DXE drivers and keeps its memory reachable after
 * the switch to virtual addresses. Install starts the library service, installs its protocol and
 * registers the callback that later converts the heap and platform key pointers. That service
 * state is global to the library, so the destructor clears it for the next boot.
 */
#include "host/crypto_dxe/digital_signature_dxe.h"

#include <cstring>
#include <vector>

#include "crypto/digital_signature.h"

namespace host {

DigitalSignatureDxe::~DigitalSignatureDxe() {
  if (interface_ == nullptr) return;
  crypto::CryptoHeapDetach();
  crypto::DigitalSignatureService &service = crypto::SignatureService();
  service.allocatePool = nullptr;
  service.platformKey = {};
  service.current = nullptr;
}

EFI_STATUS DigitalSignatureDxe::Install(EFI_SYSTEM_TABLE *systemTable) {
  if (systemTable == nullptr || systemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = systemTable->BootServices;
  crypto::StartDigitalSignatureService(bs->AllocatePool, systemTable);
  QelDigitalSignature *protocol = &crypto::SignatureService().protocol;
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = bs->InstallProtocolInterface(&handle, &kQelDigitalSignatureGuid, EFI_NATIVE_INTERFACE, protocol);
  if (EFI_ERROR(status)) return status;
  handle_ = handle;
  interface_ = protocol;
  runtime_ = systemTable->RuntimeServices;
  EFI_EVENT event = nullptr;
  // The callback gets this object as its context, so the object must still exist when the event
  // fires.
  return bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnVirtualAddressChange, this, &event);
}

void EFIAPI DigitalSignatureDxe::OnVirtualAddressChange(EFI_EVENT, void *context) {
  auto *self = static_cast<DigitalSignatureDxe *>(context);
  if (self->runtime_ == nullptr) return;
  crypto::CryptoHeap &heap = crypto::ImageCryptoHeap();
  void *block = heap.block;
  // The header holds absolute addresses: the heap is laid out again where it now lies.
  if (block != nullptr && !EFI_ERROR(self->runtime_->ConvertPointer(0, &block))) crypto::CryptoHeapAttach(block, heap.size);
  crypto::PlatformKey &key = crypto::SignatureService().platformKey;
  if (key.bytes != nullptr) {
    // ConvertPointer rewrites the pointer it is given, so a copy is converted and the shared one
    // changes only on success.
    void *bytes = key.bytes;
    if (!EFI_ERROR(self->runtime_->ConvertPointer(0, &bytes))) key.bytes = static_cast<UINT8 *>(bytes);
  }
}

EFI_STATUS AddPlatformKeyHob(HobBuilder &hobs, const EFI_GUID &keyType, std::span<const UINT8> key) {
  // The offsets count from the start of the HOB, while data begins after its GUID header, hence
  // the subtraction.
  constexpr UINTN kHeader = kPlatformKeyHobKeyOffset - sizeof(EFI_HOB_GUID_TYPE);
  std::vector<UINT8> data(kHeader + key.size(), 0);
  const UINT32 size = UINT32(key.size());
  std::memcpy(data.data(), &keyType, sizeof keyType);
  std::memcpy(data.data() + kPlatformKeyHobSizeOffset - sizeof(EFI_HOB_GUID_TYPE), &size, sizeof size);
  // An empty span may have a null data(), which memcpy must not be given.
  if (!key.empty()) std::memcpy(data.data() + kHeader, key.data(), key.size());
  return hobs.AddGuid(kPlatformKeyHobGuid, data);
}

}  // namespace host
