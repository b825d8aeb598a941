// A test image that installs a protocol, can leave through Exit, and unloads cleanly.
#include "lib/uefi_lib.h"
#include "host/tests/images/test_protocols.h"
#include "uefi/protocol/loaded_image.h"

namespace {

// Keeps an entry counter and a bump counter in its own globals and publishes them through a
// protocol of two function pointers. The entry point either leaves through Exit with a string as
// exit data, when a control protocol asks for it, or registers an unload handler and installs the
// protocol. The handler later takes the protocol off again with the same handle and interface
// pointer.
UINT32 EFIAPI EntryCount();
UINT32 EFIAPI Bump();

struct ProducerState {
  UINT32 entries = 0;
  UINT32 bumps = 0;
  // Starts null, so the install creates a new handle and stores it here for ProducerUnload.
  EFI_HANDLE handle = nullptr;
  HostTestProduced protocol = {&EntryCount, &Bump};
};
ProducerState gProducer;

UINT32 EFIAPI EntryCount() { return gProducer.entries; }
UINT32 EFIAPI Bump() { return ++gProducer.bumps; }

EFI_STATUS EFIAPI ProducerUnload(EFI_HANDLE) {
  return gBS->UninstallProtocolInterface(gProducer.handle, &kHostTestProducedGuid, &gProducer.protocol);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  EFI_BOOT_SERVICES *bs = systemTable->BootServices;
  ++gProducer.entries;
  HostTestControl *control = nullptr;
  if (bs->LocateProtocol(&kHostTestControlGuid, nullptr, reinterpret_cast<void **>(&control)) == EFI_SUCCESS && control->producerExits) {
    static constexpr CHAR16 kWhy[] = u"producer leaves early";
    CHAR16 *data = nullptr;
    // sizeof(kWhy) counts bytes and includes the terminator: 22 units of two bytes make 44.
    if (bs->AllocatePool(EfiBootServicesData, sizeof(kWhy), reinterpret_cast<void **>(&data)) == EFI_SUCCESS) bs->CopyMem(data, kWhy, sizeof(kWhy));
    bs->Exit(imageHandle, control->producerExitStatus, data != nullptr ? sizeof(kWhy) : 0, data);
    return EFI_DEVICE_ERROR;  // Exit never comes back
  }
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  if (bs->HandleProtocol(imageHandle, &kEfiLoadedImageProtocolGuid, reinterpret_cast<void **>(&loaded)) == EFI_SUCCESS) loaded->Unload = &ProducerUnload;
  return bs->InstallProtocolInterface(&gProducer.handle, &kHostTestProducedGuid, EFI_NATIVE_INTERFACE, &gProducer.protocol);
}
