// Whether the platform remaps DMA: the I/O MMU protocol is installed. Kept apart from the PCI I/O
// code, whose header names the same memory attributes as the root bridge's.
#include "boot/platform_config.h"
#include "lib/uefi_lib.h"
#include "uefi/protocol/iommu.h"

namespace boot {

bool IoMmuPresent() {
  void *iommu = nullptr;
  return !EFI_ERROR(gBS->LocateProtocol(&kEdkiiIoMmuProtocolGuid, nullptr, &iommu)) && iommu != nullptr;
}

}  // namespace boot
