// The BootOrder shadow: at the end of every boot BootOrder is copied to HvxBootOrder, and the next
// boot compares the two to tell whether something outside the boot manager rewrote BootOrder. A
// library of its own: BootManagerDxe and HttpBootProvisionDxe link the same save and compare.
#pragma once

#include "uefi/base.h"

namespace boot {

// HvxBootOrder := BootOrder, with the attributes it has (NV+BS+RT when it is created). Nothing is
// done without a BootOrder. Step 104 of the boot manager.
EFI_STATUS SaveHvxBootOrder();
// *changed: BootOrder and HvxBootOrder differ in size or contents. EFI_NOT_FOUND (and *changed
// FALSE) when either is absent or cannot be read.
EFI_STATUS CompareHvxBootOrder(BOOLEAN *changed);

}  // namespace boot
