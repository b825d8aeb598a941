// BoardSmbiosDxe's fix-up pass (`HvxSmbiosFixups`): the form every fix-up row takes and what the
// fix-ups share. Each fix-up works on a private copy of one record in a buffer with 256 spare
// bytes after the record, so a fix-up may lengthen it by up to that much.
#pragma once

#include <span>

#include "uefi/base.h"

namespace smbios {

// What the pass does with the copy after a fix-up returns (`FixupAction`).
inline constexpr UINT8 kFixupStore = 1;   // ReplaceRecord under the same handle
inline constexpr UINT8 kFixupDelete = 2;  // RemoveRecord
// Room after the record in the copy's buffer.
inline constexpr UINTN kFixupSpare = 256;
// The longest text a fix-up writes into a string.
inline constexpr UINTN kMaxFixupText = 254;

// The pass's driver-wide bytes, valid during one fix-up call.
struct FixupState {
  UINT8 action = kFixupStore;  // FixupAction, set to kFixupStore before every fix-up
  UINT8 instance = 0;          // FixupInstance: 1-based instance of the record's type
  UINT8 bmcLanMac[6] = {};     // BmcLanMac: zero until the entry reads it from the BMC
};
FixupState &Fixups();

// A fix-up row's function. `record` spans the copy's whole buffer (the record's *size bytes and
// the spare room after them); the fix-up updates *size when it changes the record's length. The
// status is not consulted by the pass.
using FixupFunction = EFI_STATUS (*)(UINT16 handle, std::span<UINT8> record, UINT16 *size);

// Replaces string `stringNumber` of the copy by `text` (at most kMaxFixupText characters).
// EFI_NOT_FOUND when the number is 0 or past the string set, or when the present string is exactly
// "NO DIMM"; EFI_INVALID_PARAMETER for a longer text; EFI_BUFFER_TOO_SMALL when the result does not
// fit the buffer. On any error the copy is left as it was.
EFI_STATUS SetFixupString(std::span<UINT8> record, UINT16 *size, UINT8 stringNumber, const char *text);

}  // namespace smbios
