// The slot and on-board device fix-ups; until they are built the records are stored back as
// they are.
#include "smbios/board_slots.h"

namespace smbios {

EFI_STATUS FixupSystemSlot(UINT16, std::span<UINT8>, UINT16 *) { return EFI_SUCCESS; }
EFI_STATUS FixupOnboardDevice(UINT16, std::span<UINT8>, UINT16 *) { return EFI_SUCCESS; }

}  // namespace smbios
