// The platform configuration database as the boot manager's steps read it: the dynamic PCD
// protocol, located when first needed. A token no one set reads 0 (FALSE).
#pragma once

#include "uefi/base.h"

namespace boot {

UINT32 PcdGet32Ex(const EFI_GUID &space, UINTN token);
BOOLEAN PcdGetBoolEx(const EFI_GUID &space, UINTN token);
BOOLEAN PcdGetBool(UINTN token);

// The platform remaps DMA (the I/O MMU protocol is installed).
bool IoMmuPresent();

}  // namespace boot
