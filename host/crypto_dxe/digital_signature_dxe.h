// The DXE twin of the SMM signature service: QelDigitalSignature, installed by the board from the
// same library DigitalSignatureSmm is built from, so ImageAuthDxe, SecureBootOobKeysDxe and the
// variable services' DXE side get the very members the SMM drivers get. Its heap and its copy of
// the platform key come from the boot-services pool (as run-time services data).
#pragma once

#include <span>

#include "host/memory/hob_builder.h"
#include "uefi/protocol/digital_signature.h"
#include "uefi/system_table.h"

namespace host {

class DigitalSignatureDxe {
 public:
  DigitalSignatureDxe() = default;
  // Leaves nothing of this boot's memory behind in the service state.
  ~DigitalSignatureDxe();
  DigitalSignatureDxe(const DigitalSignatureDxe &) = delete;
  DigitalSignatureDxe &operator=(const DigitalSignatureDxe &) = delete;

  // Starts the service (heap, platform key from the HOB list published in the system table) and
  // installs QelDigitalSignature on a new handle.
  EFI_STATUS Install(EFI_SYSTEM_TABLE *systemTable);
  const QelDigitalSignature *Interface() const { return interface_; }
  EFI_HANDLE Handle() const { return handle_; }

 private:
  // The front end still calls the twin at run time: its heap and key copy follow the map.
  static void EFIAPI OnVirtualAddressChange(EFI_EVENT event, void *context);
  EFI_HANDLE handle_ = nullptr;
  const QelDigitalSignature *interface_ = nullptr;
  EFI_RUNTIME_SERVICES *runtime_ = nullptr;
};

// Adds the platform key HOB as the phase before DXE hands it over: key type, eight bytes that are
// not read, the key's size and the key.
EFI_STATUS AddPlatformKeyHob(HobBuilder &hobs, const EFI_GUID &keyType, std::span<const UINT8> key);

}  // namespace host
