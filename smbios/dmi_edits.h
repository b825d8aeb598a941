// The DMI edits: the `DmiArray` index and the value variables of the changes made to the table at
// run time, read and written by SmbiosSmm (which records them), SmbiosCoreDxe (which applies them
// at start) and BoardSmbiosDxe (which keeps their flash copy). Every reader takes them as outside
// input: `DmiArray` must be exactly 1280 bytes, a value is used only as its edit's kind allows.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/smbios.h"
#include "uefi/system_table.h"

namespace smbios {

inline constexpr UINT32 kDmiVariableAttributes = 0x07;  // NV|BS|RT

struct DmiArray {
  UINT8 bytes[kDmiArraySize] = {};
  UINT8 Count() const { return bytes[0]; }
  void SetCount(UINT8 count) { bytes[0] = count; }
  // Entries 1..255.
  DmiArrayEntry Entry(UINTN i) const;
  void SetEntry(UINTN i, const DmiArrayEntry &entry);
};

bool SameEntry(const DmiArrayEntry &a, const DmiArrayEntry &b);

// "DmiVar" and Type, Handle, Offset and Flags in hexadecimal, digits A-F upper or lower case.
void DmiVarName(const DmiArrayEntry &entry, bool upperCase, CHAR16 (&name)[kDmiVarNameLength + 1]);

// `DmiArray` through the given run-time table: EFI_NOT_FOUND when missing, EFI_INVALID_PARAMETER
// when it has another size, the read's own error otherwise.
EFI_STATUS ReadDmiArray(EFI_RUNTIME_SERVICES *rt, DmiArray *array);
EFI_STATUS WriteDmiArray(EFI_RUNTIME_SERVICES *rt, const DmiArray &array);

// The one reader of an edit's value, for every driver: the upper-case name, then (when that is
// not found) the same name in lower-case digits. *size in: the room (0 with a null buffer asks for
// the size), out: the value's size.
EFI_STATUS ReadDmiEditValue(EFI_RUNTIME_SERVICES *rt, const DmiArrayEntry &entry, void *buffer, UINTN *size);

// 1 to 1023 bytes, the last one zero, and a text (up to the first zero) of 1 to 1022 printable
// ASCII characters (0x20-0x7E).
bool IsValidDmiString(std::span<const UINT8> value);

// ---- Write-once fields ----------------------------------------------------------------------

struct WriteOnceField {
  UINT8 Type;
  UINT8 FieldOffset;
  UINT8 Enabled;
};
// The board's list: the system and baseboard manufacturers, both disabled in this build.
inline constexpr WriteOnceField kWriteOnceFields[] = {{SMBIOS_TYPE_SYSTEM_INFORMATION, 0x04, 0}, {SMBIOS_TYPE_BASEBOARD_INFORMATION, 0x04, 0}};

// `WriteOnceStatus` (64 bytes of free slots) when it does not exist.
EFI_STATUS CreateWriteOnceStatus(EFI_RUNTIME_SERVICES *rt);
// EFI_SUCCESS when the field may change now (a write-once field is then marked as written);
// EFI_WRITE_PROTECTED when it was written once already or no slot is left to mark it.
EFI_STATUS CheckWriteOnce(EFI_RUNTIME_SERVICES *rt, UINT8 type, UINT8 offset, UINT16 handle);

// ---- Recording an edit (SmbiosSmm) -----------------------------------------------------------

struct DmiRecording {
  DmiArray array;
  DmiArrayEntry entry{};
  UINTN position = 0;    // of the entry in the array
  bool counted = false;  // the entry is among 1..Count already
  CHAR16 name[kDmiVarNameLength + 1] = {};
};

// Reads `DmiArray` (missing: a zeroed one is written first; another size or another error:
// EFI_INVALID_PARAMETER) and finds the entry among the counted ones, or its place after them
// (EFI_INVALID_PARAMETER when all 255 are taken). Nothing is counted yet.
EFI_STATUS RecordDmiEdit(EFI_RUNTIME_SERVICES *rt, UINT8 type, UINT16 handle, UINT8 offset, UINT8 flags, DmiRecording *recording);
// Counts a new entry (`DmiArray` written; *countFailed and EFI_INVALID_PARAMETER when that fails),
// then writes the value under the entry's name and returns that write's status. A value that
// cannot be written takes the count back, so no entry is left that names nothing new. An entry
// counted already only gets its value replaced: whether its variable existed decides nothing.
EFI_STATUS WriteDmiVar(EFI_RUNTIME_SERVICES *rt, DmiRecording &recording, const void *value, UINTN size, bool *countFailed = nullptr);

// A deleted record as later starts see it. A record an edit added loses that entry (later ones
// move down) and its variable; any other record gets a counted {Type, Handle, 0xFF, 0x82} entry
// with a 1-byte variable, which the start replays. EFI_INVALID_PARAMETER when `DmiArray` cannot be
// read or written or is full; the variable's write status otherwise.
EFI_STATUS RecordDmiDelete(EFI_RUNTIME_SERVICES *rt, UINT8 type, UINT16 handle);

// ---- OEM strings ----------------------------------------------------------------------------

// The type-11 record rebuilt with its Count (byte 4) strings: string i+1 is `strings[i]` where one
// is given (a valid DMI string's text), else the record's own string i+1 when it has one, else a
// single space while a later string follows; strings past Count go. EFI_BUFFER_TOO_SMALL when the
// result does not fit `out`; EFI_INVALID_PARAMETER for a record that is no OEM-strings record.
EFI_STATUS RebuildOemStrings(std::span<const UINT8> record, const CHAR8 *const *strings, UINTN stringCount, std::span<UINT8> out, UINTN *outSize);

}  // namespace smbios
