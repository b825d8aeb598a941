// BoardSmbiosDxe's slot and on-board device fix-ups: the template's platform slot identifiers
// become real PCI locations, divided slots get a record per port, and every device found gets an
// additional-information record (type 40) with its PCI identity and, for network controllers, the
// vital product data read from the adapter or put together from the board's templates.
//
// Configuration space is reached through the memory-mapped window at 0xE0000000 (lib/io.h).
// Locations are bus << 8 | device << 3 | function.
#pragma once

#include <span>

#include "uefi/base.h"

namespace smbios {

// Fix-up rows of types 9 and 161 (system slots and their further ports).
EFI_STATUS FixupSystemSlot(UINT16 handle, std::span<UINT8> record, UINT16 *size);
// Fix-up row of type 41 (on-board devices).
EFI_STATUS FixupOnboardDevice(UINT16 handle, std::span<UINT8> record, UINT16 *size);

// Adds a type-161 record for port `portIndex` (1-3) of a divided slot, made from the slot record
// `record` (its first `size` bytes) and located at `rootPort`. Nothing is added when the record is
// not a slot record long enough for its bus fields or the pool gives no buffer.
void AddSlotPortRecord(UINT8 portIndex, UINT16 rootPort, std::span<const UINT8> record, UINT16 size);

// Adds the type-40 record for the device behind the bridge at `rootPort`, referring to
// `referencedHandle`. `functionSelect` 1-8 takes the identity from function n - 1 of the device
// found; 0 (or anything above 8) from the function itself.
void BuildSlotAdditionalInfo(UINT16 referencedHandle, UINT16 rootPort, UINT8 functionSelect);

// The VPD buffer, and the most of it a type-40 record carries (end tag included).
inline constexpr UINTN kVpdBufferSize = 512;
inline constexpr UINTN kMaxRecordVpd = 200;

// The function's VPD through its address register at `addressRegister` (the VPD capability + 2):
// the image read (kept when its identifier names the board maker) or the adapter's template
// filled in, cut to at most kMaxRecordVpd bytes at a resource boundary with the end tag after it.
// EFI_UNSUPPORTED when there is none to give.
EFI_STATUS ReadNicVpd(UINT8 bus, UINT8 device, UINT8 function, UINT8 addressRegister, std::span<UINT8> buffer, UINT16 *length);

// The four VPD bytes from `address`. EFI_NO_RESPONSE when the device never completes a read;
// EFI_INVALID_PARAMETER for an address beyond the VPD's 15-bit space.
EFI_STATUS ReadVpdDword(UINT8 bus, UINT8 device, UINT8 function, UINT8 addressRegister, UINT16 address, UINT32 *value);

// The offset of the first capability with `capabilityId`, 0 when absent (at most 20 visited).
UINT8 FindPciCapability(UINT8 bus, UINT8 device, UINT8 function, UINT8 capabilityId);

// The 6 MAC bytes at the start of `buffer` (at least 12 bytes) rewritten as 12 upper-case
// hexadecimal digits, most significant nibble first. A shorter buffer is left alone.
void MacToHexText(std::span<UINT8> buffer);

}  // namespace smbios
