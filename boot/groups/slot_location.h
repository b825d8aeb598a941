// The board's slot and device locations: a platform value names the root port (bridge) in front of
// a PCIe slot or an on-board device, either as a PCI address bus << 8 | device << 3 | function or,
// from 0x10000 up, in the board's template form (segment << 16 | bus << 8 | device-function of an
// SMBIOS slot record), which maps onto the root ports of the die the value names. The boot
// manager's slot policy and the board's SMBIOS fix-ups link this one reading.
#pragma once

#include "uefi/base.h"

namespace boot {

// A location of 0 or 0xFFFF names no root port.
inline constexpr UINT32 kNoSlotLocation = 0;
inline constexpr bool IsSlotLocation(UINT32 location) { return location != 0 && location != 0xFFFF; }

// `value` as a location; `dieCount` is the board's platform value 1270 (the dies whose root ports
// template values may name). 0 for a template value beyond those dies or one the board has no
// root port for.
UINT32 TranslateSlotLocation(UINT32 value, UINT8 dieCount);

// The same, with the die count the platform configuration holds.
UINT32 TranslateSlotLocation(UINT32 value);

}  // namespace boot
