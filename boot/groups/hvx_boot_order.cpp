#include "boot/groups/hvx_boot_order.h"

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "support/variable_value.h"
#include "uefi/board_variables.h"
#include "uefi/variable.h"

namespace boot {

namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

}  // namespace

EFI_STATUS SaveHvxBootOrder() {
  support::VariableValue order, shadow;
  if (EFI_ERROR(order.Read(u"BootOrder", kEfiGlobalVariableGuid))) return EFI_NOT_FOUND;
  const bool haveShadow = !EFI_ERROR(shadow.Read(u"HvxBootOrder", kHvxBootOrderGuid));
  if (haveShadow && shadow.Same(order)) return EFI_SUCCESS;
  const UINT32 attributes = haveShadow ? shadow.attributes : kNvBsRt;
  // Written over in one step: deleting first would leave a power cut between the two with no
  // shadow, and the next boot could no longer tell which options BootOrder dropped.
  EFI_STATUS status = gRT->SetVariable(u"HvxBootOrder", &kHvxBootOrderGuid, attributes, order.size, order.data.Get());
  if (EFI_ERROR(status) && haveShadow) {
    // Attributes a plain write cannot keep (another writer's): the old value makes way.
    gRT->SetVariable(u"HvxBootOrder", &kHvxBootOrderGuid, 0, 0, nullptr);
    status = gRT->SetVariable(u"HvxBootOrder", &kHvxBootOrderGuid, attributes, order.size, order.data.Get());
  }
  return status;
}

EFI_STATUS CompareHvxBootOrder(BOOLEAN *changed) {
  if (changed == nullptr) return EFI_INVALID_PARAMETER;
  *changed = FALSE;
  support::VariableValue order, shadow;
  if (EFI_ERROR(order.Read(u"BootOrder", kEfiGlobalVariableGuid)) || EFI_ERROR(shadow.Read(u"HvxBootOrder", kHvxBootOrderGuid))) return EFI_NOT_FOUND;
  *changed = order.Same(shadow) ? FALSE : TRUE;
  return EFI_SUCCESS;
}

}  // namespace boot
