// BoardSmbiosDxe's slot and on-board device fix-ups: the template's platform slot identifiers
// become real PCI locations, divided slots get a record per port, and every device found gets an
// additional-information record.
#pragma once

#include <span>

#include "uefi/base.h"

namespace smbios {

// Fix-up rows of types 9 and 161 (system slots and their further ports).
EFI_STATUS FixupSystemSlot(UINT16 handle, std::span<UINT8> record, UINT16 *size);
// Fix-up row of type 41 (on-board devices).
EFI_STATUS FixupOnboardDevice(UINT16 handle, std::span<UINT8> record, UINT16 *size);

}  // namespace smbios
