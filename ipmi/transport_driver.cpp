#include "ipmi/transport_driver.h"

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/protocol/pcd.h"

namespace ipmi {

namespace {

// A start that ran out of pool, or found no interface to talk on, leaves nothing behind.
void FreeInstance(IpmiTransportInstance *instance) {
  if (KcsInterface *k = instance->KcsRecord; k != nullptr) {
    FreePool(k->Buffer);
    FreePool(k);
  }
  FreePool(instance);
}

// Bytes 0 and 23 of ServerSetup; a variable that cannot be read, or one too short to hold byte 23,
// means IPMI on, over KCS.
void ReadServerSetup(IpmiDriver &driver) {
  UINT8 buffer[kServerSetupSize] = {};
  UINTN size = sizeof(buffer);
  const EFI_STATUS status = gRT->GetVariable(u"ServerSetup", &kServerSetupGuid, nullptr, &size, buffer);
  if (EFI_ERROR(status) || size <= kServerSetupInterfaceType) {
    driver.ipmiSupport = 1;
    driver.interfaceType = 1;
    return;
  }
  driver.ipmiSupport = buffer[kServerSetupIpmiSupport];
  driver.interfaceType = buffer[kServerSetupInterfaceType];
}

// Other drivers read the chosen interface from the platform's configuration database.
void PublishInterfaceType(UINT8 type) {
  PCD_PROTOCOL *pcd = nullptr;
  if (gBS->LocateProtocol(&kPcdProtocolGuid, nullptr, reinterpret_cast<void **>(&pcd)) != EFI_SUCCESS || pcd == nullptr) return;
  (void)pcd->Set8(kPcdIpmiInterfaceType, type);
}

}  // namespace

IpmiDriver &Driver() {
  static IpmiDriver driver;
  return driver;
}

EFI_STATUS IpmiTransportEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  IpmiDriver &driver = Driver();
  void *havrox = nullptr;
  if (gBS->LocateProtocol(&kHavroxDriverGuid, nullptr, &havrox) == EFI_SUCCESS) driver.havrox = static_cast<HavroxDriver *>(havrox);
  ReadServerSetup(driver);
  if (driver.ipmiSupport == 0) return EFI_UNSUPPORTED;
  auto *instance = static_cast<IpmiTransportInstance *>(AllocateRuntimeZeroPool(sizeof(IpmiTransportInstance)));
  if (instance == nullptr) return EFI_OUT_OF_RESOURCES;
  instance->SelectedInterface = driver.interfaceType;
  PublishInterfaceType(driver.interfaceType);
  EFI_STATUS status = TransportStart(*instance);
  if (status == EFI_OUT_OF_RESOURCES) {
    FreeInstance(instance);
    return status;
  }
  // Only an interface whose back-end is ready reaches the BMC; here only KCS has one.
  if (!BackEndReady(*instance, instance->SelectedInterface)) {
    FreeInstance(instance);
    return EFI_SUCCESS;
  }
  driver.instance = instance;
  return IpmiDxeStart();
}

}  // namespace ipmi
