// NvramDefaultsFile as the firmware carries it: the raw section of that file in the first firmware
// volume that has it, read through the volume protocol while boot services run.
#pragma once

#include "uefi/system_table.h"

namespace variables {

// A pool buffer (the caller frees it) holding the raw section; EFI_NOT_FOUND when no volume has it.
EFI_STATUS ReadDefaultsFromVolumes(EFI_BOOT_SERVICES *bs, void **buffer, UINTN *size);

}  // namespace variables
