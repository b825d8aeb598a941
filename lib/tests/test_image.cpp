// The smallest image: proves the platform libraries were set up before the driver's code ran.
#include "lib/debug.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  if (gST != systemTable || gImageHandle != imageHandle || gPlatform == nullptr) return EFI_NOT_READY;
  void *buffer = AllocatePool(8);
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  FreePool(buffer);
  DEBUG((DEBUG_INFO, "image up: %g\n", &kHostPlatformProtocolGuid));
  return EFI_SUCCESS;
}
