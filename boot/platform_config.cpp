/*
 * Reads platform settings through the PCD protocol, which is looked up again on each call. A read
 * made before the protocol is installed therefore gives 0 or FALSE, and a later one can succeed.
 * Callers cannot tell that fallback from a stored zero.
 */
#include "boot/platform_config.h"

#include "lib/uefi_lib.h"
#include "uefi/protocol/iommu.h"
#include "uefi/protocol/pcd.h"

namespace boot {
namespace {

PCD_PROTOCOL *Pcd() {
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kPcdProtocolGuid, nullptr, &interface))) return nullptr;
  return static_cast<PCD_PROTOCOL *>(interface);
}

}  // namespace

UINT32 PcdGet32Ex(const EFI_GUID &space, UINTN token) {
  PCD_PROTOCOL *pcd = Pcd();
  return pcd != nullptr && pcd->Get32Ex != nullptr ? pcd->Get32Ex(&space, token) : 0;
}

BOOLEAN PcdGetBoolEx(const EFI_GUID &space, UINTN token) {
  PCD_PROTOCOL *pcd = Pcd();
  return pcd != nullptr && pcd->GetBoolEx != nullptr ? pcd->GetBoolEx(&space, token) : FALSE;
}

BOOLEAN PcdGetBool(UINTN token) {
  PCD_PROTOCOL *pcd = Pcd();
  return pcd != nullptr && pcd->GetBool != nullptr ? pcd->GetBool(token) : FALSE;
}

bool IoMmuPresent() {
  void *iommu = nullptr;
  // Only presence matters; the interface is never called.
  return !EFI_ERROR(gBS->LocateProtocol(&kEdkiiIoMmuProtocolGuid, nullptr, &iommu)) && iommu != nullptr;
}

}  // namespace boot
