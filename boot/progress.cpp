// Progress codes through the run-time status-code router, located each time so a router that
// arrives late is still used. Without one the code is dropped: the boot goes on unreported.
#include "boot/boot_manager.h"
#include "host/lib/uefi_lib.h"
#include "uefi/status_code.h"

namespace boot {

namespace {

struct StatusCodeRuntime {
  EFI_STATUS(EFIAPI *ReportStatusCode)(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID *callerId, const void *data);
};
constexpr EFI_GUID kEfiStatusCodeRuntimeGuid = {0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};

}  // namespace

EFI_STATUS ReportProgressCode(UINT32 value) {
  void *interface = nullptr;
  if (gBS == nullptr || EFI_ERROR(gBS->LocateProtocol(&kEfiStatusCodeRuntimeGuid, nullptr, &interface)) || interface == nullptr)
    return EFI_UNSUPPORTED;
  return static_cast<StatusCodeRuntime *>(interface)->ReportStatusCode(EFI_PROGRESS_CODE, value, 0, nullptr, nullptr);
}

}  // namespace boot
