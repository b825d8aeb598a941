// What the board's earlier boot phase reads of the variables before any driver runs: a read-only
// walk of the current NVRAM area on the flash (the area its State byte makes current), over the
// NVAR records and their update chains, as the pre-DXE variable reader finds a variable there.
// Everything on the flash is read as outside data: a record that does not hold together ends the
// walk, and what it leaves is no variable.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace host {

// The data of the live variable of that name and vendor in the current area, when there is one.
std::optional<std::vector<UINT8>> ReadPeiVariable(std::span<const UINT8> flash, UINT64 mainOffset, UINT64 backupOffset, UINT64 areaSize,
                                                  const std::u16string &name, const EFI_GUID &guid);

}  // namespace host
