// TEST-ONLY STAND-IN, to be deleted when the driver libraries land on main: the image entry and
// the globals every image keeps, just enough for the host's own test images.
#include "host/lib/uefi_lib.h"

EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;
EFI_SMM_SYSTEM_TABLE2 *gSmst;
HostPlatformProtocol *gPlatform;

EFI_STATUS PlatformLibInit(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  gImageHandle = imageHandle;
  gST = systemTable;
  gBS = systemTable->BootServices;
  gRT = systemTable->RuntimeServices;
  return gBS->LocateProtocol(&kHostPlatformProtocolGuid, nullptr, reinterpret_cast<void **>(&gPlatform));
}

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  EFI_STATUS status = PlatformLibInit(imageHandle, systemTable);
  if (EFI_ERROR(status)) return status;
  return DriverEntry(imageHandle, systemTable);
}
