// The variable-lock protocol: a variable whose lock was requested before the end of DXE can no
// longer be written or deleted for the rest of the boot.
#pragma once

#include "uefi/base.h"

struct EDKII_VARIABLE_LOCK_PROTOCOL {
  EFI_STATUS(EFIAPI *RequestToLock)(const EDKII_VARIABLE_LOCK_PROTOCOL *self, const CHAR16 *variableName, const EFI_GUID *vendorGuid);
};
inline constexpr EFI_GUID kEdkiiVariableLockProtocolGuid = {0xCD3D0A05, 0x9E24, 0x437C, {0xA8, 0x91, 0x1E, 0xE0, 0x53, 0xDB, 0x76, 0x38}};
