#include "ipmi/transport_driver.h"

#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"

namespace ipmi {

namespace {

void EFIAPI OnVirtualAddressChange(EFI_EVENT, void *) { ConvertTransportPointers(Driver().instance); }

// A start that ran out of pool leaves nothing behind.
void FreeInstance(IpmiTransportInstance *instance) {
  if (KcsInterface *k = instance->KcsRecord; k != nullptr) {
    FreePool(k->Buffer);
    FreePool(k);
  }
  FreePool(instance);
}

}  // namespace

TransportDriver &Driver() {
  static TransportDriver driver;
  return driver;
}

EFI_STATUS IpmiTransportEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  TransportDriver &driver = Driver();
  auto *instance = static_cast<IpmiTransportInstance *>(AllocateRuntimeZeroPool(sizeof(IpmiTransportInstance)));
  if (instance == nullptr) return EFI_OUT_OF_RESOURCES;
  instance->SelectedInterface = kIpmiInterfaceKcs;
  EFI_STATUS status = TransportStart(*instance);
  if (status == EFI_OUT_OF_RESOURCES) {
    FreeInstance(instance);
    return status;
  }
  if (!BackEndReady(*instance, instance->SelectedInterface)) {
    FreeInstance(instance);
    return EFI_SUCCESS;
  }
  instance->Interface.Revision = kEfiDxeIpmiTransportRevision;
  driver.instance = instance;
  status = gBS->InstallProtocolInterface(&driver.handle, &kEfiDxeIpmiTransportGuid, EFI_NATIVE_INTERFACE, &instance->Interface);
  // Once offered the instance lives for the life of the system, installed or not.
  if (EFI_ERROR(status)) return status;
  return gBS->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnVirtualAddressChange, nullptr, &driver.virtualAddressEvent);
}

}  // namespace ipmi
