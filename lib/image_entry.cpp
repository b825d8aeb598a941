// The one symbol an image exports. The dispatcher calls it with the image's handle and the system
// table; the platform libraries are set up before the driver's own code runs.
#include "lib/uefi_lib.h"

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  EFI_STATUS status = PlatformLibInit(imageHandle, systemTable);
  if (!EFI_ERROR(status)) status = DriverEntry(imageHandle, systemTable);
  if (EFI_ERROR(status)) PlatformLibRelease();
  return status;
}
