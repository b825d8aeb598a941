// The out-of-band variable hook: the BMC side calls every installed instance with each variable it
// wants written. Any driver may install an instance of its own, each on a new handle; an instance
// acts only on the names and GUIDs it knows (EFI_SUCCESS for others'), may change the data in
// place and may write variables itself.
#pragma once

#include "uefi/base.h"

struct HvxOobUpdatePlatformVariable {
  EFI_STATUS(EFIAPI *OobUpdateVariable)(HvxOobUpdatePlatformVariable *self, CHAR16 *variableName, EFI_GUID *vendorGuid, void *data, UINTN dataSize);
};
static_assert(sizeof(HvxOobUpdatePlatformVariable) == 8);
inline constexpr EFI_GUID kHvxOobUpdatePlatformVariableGuid = {0x1D3F831C, 0x1D19, 0xFF1C, {0x4D, 0x9E, 0x32, 0xE1, 0x82, 0xAF, 0x37, 0x5E}};
