// Integer Names in the DSDT's AML, written in place by the drivers that tell the board's ASL what
// they found (the root bridges' windows, the BMC's interface): the Name is found by its NameSeg
// and its integer rewritten with the encoding it already has, so the table's size never changes.
// Also the way to the DSDT through the FADT, and the checksum after patching.
//
// The AML is outside input like any table in memory: every read and write stays inside the span
// given, and a Name that cannot be written leaves every byte as it was.
#pragma once

#include <span>

#include "uefi/acpi.h"

namespace aml {

inline constexpr UINT8 kNameOp = 0x08;
inline constexpr UINT8 kZeroOp = 0x00;
inline constexpr UINT8 kOneOp = 0x01;
inline constexpr UINT8 kBytePrefix = 0x0A;
inline constexpr UINT8 kWordPrefix = 0x0B;
inline constexpr UINT8 kDWordPrefix = 0x0C;
inline constexpr UINT8 kQWordPrefix = 0x0E;
inline constexpr UINT8 kRootPrefix = 0x5C;    // '\'
inline constexpr UINT8 kParentPrefix = 0x5E;  // '^'
// The AML body of a definition block follows its 36-byte header.
inline constexpr UINTN kTableHeaderSize = sizeof(EFI_ACPI_DESCRIPTION_HEADER);

}  // namespace aml

// The first one to four characters of name, padded with '_' (as ASL pads short names), as the
// little-endian value of the four NameSeg bytes; NULL or "" gives "____".
UINT32 MakeAmlNameSeg(const CHAR8 *name);

// Finds Name (name, ...) in body: NameOp, at most one root or parent prefix, the NameSeg, and at
// least the first byte of its data object inside body. *dataObject is that byte's offset in body.
// EFI_NOT_FOUND when there is none; nothing before body or after it is read.
EFI_STATUS FindAmlNameObject(std::span<const UINT8> body, UINT32 name, UINTN *dataObject);

// Writes value into the integer of the first Name (name, ...) in body, in the encoding it has:
// ZeroOp or OneOp take 0 or 1 only; BytePrefix, WordPrefix, DWordPrefix and QWordPrefix take the
// value cut to their width, little-endian. EFI_NOT_FOUND without such a Name,
// EFI_INVALID_PARAMETER for any other data object, for a value ZeroOp/OneOp cannot hold and for an
// integer whose bytes do not all lie inside body; then nothing is written.
EFI_STATUS SetAmlNameInteger(std::span<UINT8> body, UINT32 name, UINT64 value);

// The same write for a Name of one Device, over a whole DSDT in memory (header included): the first
// Device (0x5B 0x82) whose last NameSeg is `device`, its own Names only (nested Devices are
// stepped over, a prefixed name belongs elsewhere); device "" or NULL names the first Name of the
// whole body. EFI_INVALID_PARAMETER for a table that is not a DSDT lying whole in the span.
EFI_STATUS SetAmlDeviceName(std::span<UINT8> dsdt, const CHAR8 *device, const CHAR8 *name, UINT64 value);

// Recomputes the checksum byte (offset 9) of a table of table.size() bytes.
void FixAcpiChecksum(std::span<UINT8> table);

// The DSDT as the installed FADTs name it, through EfiAcpiSdt: the 64-bit X_DSDT of a FADT for
// ACPI 2.0 and later when the FADT is long enough to hold it and it is not 0, else the 32-bit DSDT
// field. Only a table EfiAcpiSdt lists is followed to; *dsdt spans its Length. EFI_NOT_FOUND when
// no FADT names a listed table with the DSDT signature and a Length of at least its header.
EFI_STATUS FindDsdtThroughFadt(EFI_ACPI_SDT_PROTOCOL *sdt, std::span<UINT8> *dsdt);
