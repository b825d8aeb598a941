// The function tables the core hands to firmware; each slot reaches DxeCore::Current().
#pragma once

#include "uefi/dxe_services.h"
#include "uefi/system_table.h"

namespace host {

void FillBootServices(EFI_BOOT_SERVICES *table);
void FillRuntimeServices(EFI_RUNTIME_SERVICES *table);
void FillDxeServices(DXE_SERVICES *table);

inline constexpr UINT32 kDxeServicesRevision = (1 << 16) | 70;

}  // namespace host
