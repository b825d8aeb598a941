// The board's setup variable: "Setup" under its GUID, read whole.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID kQelSetupVariableGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr UINTN kQelSetupVariableSize = 3892;
