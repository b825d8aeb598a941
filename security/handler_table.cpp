/*
 * Keeps handlers in one growable array, measurement handlers last, and runs requests over it front
 * to back. Registration maintains that split through the table's two counts. Dispatch depends on
 * it for order and leaves the table unchanged.
 */
#include "security/handler_table.h"

#include "lib/base_lib.h"
#include "lib/memory_lib.h"

namespace security {

EFI_STATUS RegisterSecurity2Handler(SecurityHandlerTable &table, SecurityHandler handler, UINT32 operations) {
  if (handler == nullptr) return EFI_INVALID_PARAMETER;
  table.combinedMask |= operations;
  if (table.count == table.capacity) {
    const UINTN capacity = table.capacity + kSecurityHandlerGrowth;
    auto *grown = static_cast<SecurityHandlerEntry *>(
        ReallocatePool(table.capacity * sizeof(SecurityHandlerEntry), capacity * sizeof(SecurityHandlerEntry), table.entries));
    if (grown == nullptr) return EFI_OUT_OF_RESOURCES;
    // Stored only once growth has succeeded, so a failed allocation leaves the table pointing at
    // its existing entries.
    table.entries = grown;
    table.capacity = capacity;
  }
  UINTN at = table.count;
  if ((operations & kSecurityMeasureImage) != 0) {
    ++table.measurementCount;
  } else {
    // Every other handler runs before any measurement, so what is measured is what was allowed.
    at = table.count - table.measurementCount;
    // With count 5 and measurementCount 2, entries 3 and 4 move to 4 and 5; these ranges overlap,
    // so the copy must tolerate that.
    CopyMem(&table.entries[at + 1], &table.entries[at], table.measurementCount * sizeof(SecurityHandlerEntry));
  }
  table.entries[at] = {operations, handler};
  ++table.count;
  return EFI_SUCCESS;
}

EFI_STATUS ExecuteSecurity2Handlers(const SecurityHandlerTable &table, UINT32 operation, UINT32 authenticationStatus,
                                    const EFI_DEVICE_PATH_PROTOCOL *file, void *fileBuffer, UINTN fileSize, BOOLEAN bootPolicy) {
  if (file == nullptr && fileBuffer == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 fitsRequest =
      fileBuffer == nullptr ? kSecurityConnectPolicy | kSecurityAuthenticationState : kSecurityVerifyImage | kSecurityDeferImage | kSecurityMeasureImage;
  for (UINTN i = 0; i < table.count; ++i) {
    const SecurityHandlerEntry &entry = table.entries[i];
    // Mask 0x80000001 with operation 0x0F runs when a buffer is given; without one, fitsRequest is
    // 0x18 and it is skipped.
    if ((entry.operations & operation) == 0 || (entry.operations & fitsRequest) == 0) continue;
    const EFI_STATUS status = entry.handler(authenticationStatus, file, fileBuffer, fileSize, bootPolicy);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

void FreeSecurityHandlerTable(SecurityHandlerTable &table) {
  FreePool(table.entries);
  // Resets pointer and counts together, so later registration starts empty.
  table = {};
}

}  // namespace security
