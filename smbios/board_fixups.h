// BoardSmbiosDxe's fix-up pass (`HvxSmbiosFixups`): once the boot manager has connected every
// driver, the board's padding record is added and the records other producers made are corrected
// by a table of {type, fix-up} rows. Each fix-up works on a private copy of one record in a buffer
// with 256 spare bytes after the record, so a fix-up may lengthen it by up to that much; the pass
// stores the copy back under its handle or deletes the record.
#pragma once

#include <array>
#include <span>

#include "uefi/base.h"
#include "uefi/protocol/smbios.h"
#include "uefi/system_table.h"

namespace smbios {

// What the pass does with the copy after a fix-up returns (`FixupAction`).
inline constexpr UINT8 kFixupStore = 1;   // ReplaceRecord under the same handle
inline constexpr UINT8 kFixupDelete = 2;  // RemoveRecord
// Room after the record in the copy's buffer.
inline constexpr UINTN kFixupSpare = 256;
// The longest text a fix-up writes into a string.
inline constexpr UINTN kMaxFixupText = 254;

// BoardSmbiosDxe's one state object (besides the DMI-edit copy's): the pass's driver-wide bytes,
// valid during one fix-up call, and what the entry set up.
struct FixupState {
  UINT8 action = kFixupStore;  // FixupAction, set to kFixupStore before every fix-up
  UINT8 instance = 0;          // FixupInstance: 1-based instance of the record's type
  UINT8 bmcLanMac[6] = {};     // BmcLanMac: zero until the entry reads it from the BMC
  EFI_EVENT fixupEvent = nullptr;
  void *fixupRegistration = nullptr;
};
FixupState &Fixups();

// A fix-up row's function. `record` spans the copy's whole buffer (the record's *size bytes and
// the spare room after them); the fix-up updates *size when it changes the record's length. The
// status is not consulted by the pass.
using FixupFunction = EFI_STATUS (*)(UINT16 handle, std::span<UINT8> record, UINT16 *size);

struct FixupRow {
  UINT8 type;
  FixupFunction fixup;
};
inline constexpr UINT8 kFixupTableEnd = 0xFF;
// The rows in the order the pass runs them, ended by a row of type kFixupTableEnd.
std::span<const FixupRow> FixupTable();

// The board's padding record (type 199): string 1 of 249 spaces, which the SMM side grows and
// shrinks as DMI edits change the table's length.
inline constexpr UINTN kPaddingRecordSize = 256;
std::array<UINT8, kPaddingRecordSize> PaddingRecord();

// Replaces string `stringNumber` of the copy by `text` (at most kMaxFixupText characters).
// EFI_NOT_FOUND when the number is 0 or past the string set, or when the present string is exactly
// "NO DIMM"; EFI_INVALID_PARAMETER for a longer text; EFI_BUFFER_TOO_SMALL when the result does not
// fit the buffer. On any error the copy is left as it was.
EFI_STATUS SetFixupString(std::span<UINT8> record, UINT16 *size, UINT8 stringNumber, const char *text);

// The fix-ups (the slot ones are in board_slots.h). Each leaves a record it cannot read as it is.
// Type 1: the UUID from the board FRU's manufacturing date and a MAC address, unless a DMI edit set it.
EFI_STATUS FixupSystemUuid(UINT16 handle, std::span<UINT8> record, UINT16 *size);
// Type 4: the first record's socket becomes "CPU"; later ones are deleted.
EFI_STATUS FixupProcessorSocket(UINT16 handle, std::span<UINT8> record, UINT16 *size);
// Type 7: "L1 Cache" to "L4 Cache" by the cache level.
EFI_STATUS FixupCacheName(UINT16 handle, std::span<UINT8> record, UINT16 *size);
// Type 17: the serial number lengthened with the maker's code and the module's manufacturing data.
EFI_STATUS FixupMemorySerial(UINT16 handle, std::span<UINT8> record, UINT16 *size);
// Type 39: strings, capacity and characteristics from the supply's FRU image, read from the BMC.
EFI_STATUS FixupPowerSupply(UINT16 handle, std::span<UINT8> record, UINT16 *size);
EFI_STATUS DeleteRecord(UINT16 handle, std::span<UINT8> record, UINT16 *size);
EFI_STATUS KeepRecord(UINT16 handle, std::span<UINT8> record, UINT16 *size);

// `count` bytes of the board's FRU (device 1) from `offset`; busy answers are repeated at once, at
// most three times over the whole read.
EFI_STATUS ReadBoardFru(UINTN offset, UINTN count, UINT8 *destination);

// The 128-byte power-supply FRU image's check and the rebuild of a type-39 record from it, for
// FixupPowerSupply and its fuzz target. PowerSupplyImageGood: the product area (at 24) and the
// power-supply information record add up to 0; false for a record that lies past the image.
inline constexpr UINTN kPowerSupplyImageSize = 128;
bool PowerSupplyImageGood(std::span<const UINT8, kPowerSupplyImageSize> image);
// Rebuilds the copy's strings 2-7 from the product area's six fields (a missing or empty one is
// "N/A"), keeping string 1, and takes the capacity and hot-swap flag from the information record
// when it lies inside the image. The record stays below 256 bytes and inside `record`.
EFI_STATUS ApplyPowerSupplyImage(std::span<const UINT8, kPowerSupplyImageSize> image, std::span<UINT8> record, UINT16 *size);

// The pass: the padding record, then every row of the table.
void RunSmbiosFixups(QelSmbios *qel);
// The notification of QelBdsAllDriversConnected (TPL_NOTIFY); it closes its event first.
void EFIAPI HvxSmbiosFixups(EFI_EVENT event, void *context);
// Get LAN Configuration Parameters 5 of channel 1 into BmcLanMac.
EFI_STATUS ReadBmcLanMac();

// BoardSmbiosDxe's entry: the platform step, the BMC transport (with a notification while it is
// absent), the BMC's MAC address, the fix-up notification and the DMI-edit copy's event, whose
// status it returns; on a failure everything it registered is closed again.
EFI_STATUS BoardSmbiosStart();

}  // namespace smbios
