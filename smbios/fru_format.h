// The IPMI Platform Management FRU format as the board's SMBIOS drivers read it: the common
// header, the areas with their checksums, the type/length fields and the multi-record list. All
// of it is the BMC's data, so every function works on a span of the bytes actually read and never
// reads past it: a field stops at its area's end and at the end-of-fields byte 0xC1, the record
// walk at the end of the bytes and after kFruMaxRecords records.
#pragma once

#include <span>

#include "uefi/base.h"

namespace smbios {

inline constexpr UINTN kFruHeaderSize = 8;
inline constexpr UINT8 kFruEndOfFields = 0xC1;
inline constexpr UINTN kFruMultiRecordHeaderSize = 5;
inline constexpr UINTN kFruMaxRecords = 64;
// The longest text a field can hold: 63 bytes of 6-bit packed ASCII give 84 characters.
inline constexpr UINTN kFruMaxFieldText = 84;

// Where the areas start, in bytes (0 = absent).
struct FruCommonHeader {
  UINTN chassisArea, boardArea, productArea, multiRecordArea;
};
// False when the 8 bytes do not add up to 0.
bool ParseFruCommonHeader(std::span<const UINT8> bytes, FruCommonHeader *header);
bool FruChecksumOk(std::span<const UINT8> bytes);

// Field types (bits 7-6 of the type/length byte).
inline constexpr UINT8 kFruTypeBinary = 0;
inline constexpr UINT8 kFruTypeBcdPlus = 1;
inline constexpr UINT8 kFruType6BitAscii = 2;
inline constexpr UINT8 kFruType8BitAscii = 3;

// One field of an area as decoded: status EFI_SUCCESS with its text (zero-ended, `length` chars;
// length 0 for an empty field), EFI_UNSUPPORTED for a type this board does not decode (binary,
// BCD plus), EFI_VOLUME_CORRUPTED when the field's bytes run past the area (text empty).
struct FruText {
  EFI_STATUS status = EFI_NOT_FOUND;
  CHAR8 text[kFruMaxFieldText + 1] = {};
  UINTN length = 0;
};

// Decodes one field's data bytes of the given type into `out`.
void DecodeFruField(UINT8 type, std::span<const UINT8> data, FruText *out);

// The `index`-th (0-based) field of an area whose first field is at `firstField`. EFI_NOT_FOUND
// (out->status too) when the fields end first: at 0xC1, at the area's end, or at a field that
// runs past it (that one is EFI_VOLUME_CORRUPTED, and no later field is read).
EFI_STATUS FruAreaField(std::span<const UINT8> area, UINTN firstField, UINTN index, FruText *out);

// First field of each area, in bytes from the area's start, and the fields' order.
inline constexpr UINTN kFruBoardFirstField = 6;
inline constexpr UINTN kFruProductFirstField = 3;
inline constexpr UINTN kFruChassisFirstField = 3;
enum FruBoardField : UINTN { kBoardManufacturer, kBoardProduct, kBoardSerial, kBoardPartNumber };
enum FruProductField : UINTN { kProductManufacturer, kProductName, kProductPartNumber, kProductVersion, kProductSerial, kProductAssetTag };
enum FruChassisField : UINTN { kChassisPartNumber, kChassisSerial };

// One multi-record entry: its type, whether it ends the list, its data (inside the bytes given).
struct FruRecord {
  UINT8 type;
  bool last;
  std::span<const UINT8> data;
};
// The record at `offset` of the multi-record bytes: false when its header does not fit or does
// not add up to 0, or its data does not fit or its checksum is wrong.
bool FruRecordAt(std::span<const UINT8> bytes, UINTN offset, FruRecord *record);
// Walks the list (at most kFruMaxRecords records, never past the bytes) for the first management
// access record of type 3 whose data is sub-type 7 followed by 16 bytes: the system unique ID.
bool FindFruSystemUuid(std::span<const UINT8> bytes, UINT8 (&uuid)[16]);

}  // namespace smbios
