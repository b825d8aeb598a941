// The SMBIOS record functions: measuring and walking a table, finding records by type and handle,
// reading and rewriting a record's strings. SmbiosCoreDxe keeps its table with them; SmbiosSmm,
// the board drivers and the memory-record builder link the same library.
//
// Every function works on spans and never reads or writes outside them: a table is an area of
// known size that may hold anything (a table in memory can have been changed by anyone, a
// template comes from flash), and a record being edited lies in a buffer whose size is its room.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/smbios.h"

namespace smbios {

inline constexpr UINTN kRecordHeaderSize = sizeof(SMBIOS_STRUCTURE);
// The smallest record: a header and an empty string set.
inline constexpr UINTN kMinRecordSize = kRecordHeaderSize + 2;
// No text longer than this is taken from a caller: a record's size is 16 bits.
inline constexpr UINTN kMaxStringLength = 0xFFFF;

// ---- Measuring and walking ------------------------------------------------------------------

// The size of the record at the start of `bytes`: from the Type byte to the end of the first pair
// of zero bytes at or after offset Length. 0 when the header, a Length of at least 4 or that pair
// does not lie inside `bytes`.
UINTN RecordSize(std::span<const UINT8> bytes);

struct RecordInfo {
  UINTN offset = 0;  // in the table area
  UINTN size = 0;
  UINT8 type = 0;
  UINT8 length = 0;
  UINT16 handle = 0;
};

// The record at `offset` of a table area; false when it does not lie whole inside the area.
bool RecordAt(std::span<const UINT8> area, UINTN offset, RecordInfo *info);

struct TableSummary {
  UINTN length = 0;   // from the first record through the end record's string set
  UINTN count = 0;    // records, the end record included
  UINTN largest = 0;  // the largest record size, the end record left out
  RecordInfo end;     // the end record
};

// Walks the table from the start of the area to the first end record (type 127).
// EFI_VOLUME_CORRUPTED when a record does not lie whole inside the area before an end record.
EFI_STATUS SummarizeTable(std::span<const UINT8> area, TableSummary *summary);
EFI_STATUS TableLength(std::span<const UINT8> area, UINTN *length);

// The n-th record (1 = the first) of `type` at or after *cursor, which then moves past it. Type
// 127 finds the end record; for any other type the walk stops there with EFI_NOT_FOUND.
// EFI_VOLUME_CORRUPTED when the walk leaves the area.
EFI_STATUS FindRecordByType(std::span<const UINT8> area, UINTN *cursor, UINT8 type, UINTN n, RecordInfo *found);
// The record with `handle` (the end record included); *index, when given, is its 0-based position.
EFI_STATUS FindRecordByHandle(std::span<const UINT8> area, UINT16 handle, RecordInfo *found, UINTN *index = nullptr);

// ---- Strings --------------------------------------------------------------------------------
// `record` spans exactly one measured record (RecordSize bytes).

// The strings of the set, read as an operating system reads them: one after the other until an
// empty one; 0 for an empty set.
UINTN StringCount(std::span<const UINT8> record);
// String n (1 = the first): its offset in the record and its length without the zero byte.
// EFI_NOT_FOUND when n is 0 or beyond the string set.
EFI_STATUS GoToString(std::span<const UINT8> record, UINTN n, UINTN *offset, UINTN *length);

// A record that can join a table: a measured size equal to the span, a Length of at least 4, a
// string set that is exactly the strings an operating system reads, and every string field of
// its type naming a string of the set (or none).
bool RecordWellFormed(std::span<const UINT8> record);

// ---- String fields --------------------------------------------------------------------------

// One entry of a type's list of the formatted-area offsets that hold string numbers.
struct StringField {
  UINT8 FieldOffset;
  UINT8 Ordinal;
  UINT8 OrdinalAgain;
};
inline constexpr UINT8 kStringFieldListEnd = 0xFF;
// Types 0 to 41 have a list (most of them empty); the longest holds 7 entries.
inline constexpr UINT8 kStringFieldTypes = 42;
inline constexpr UINTN kMaxStringFields = 8;

// The list of `type`, ended by an entry whose FieldOffset is kStringFieldListEnd; null above 41.
const StringField *StringFieldList(UINT8 type);
UINTN StringFieldCount(UINT8 type);
// Where position `position` of the record's list lies in the record: the list's offset, except
// the chassis SKU, which follows the contained elements (0x15 + byte 0x13 x byte 0x14). False
// when the list has no such position or the offset is at or beyond the record's Length.
bool StringFieldOffset(std::span<const UINT8> record, UINTN position, UINTN *offset);
// The highest string number any string field of the record holds (0 when none does).
UINT8 HighestStringReference(std::span<const UINT8> record);

// New texts for some of a record's string fields: bit i of Mask selects position i of the type's
// list, whose text is Strings[i] (an empty text blanks the field). Bits 16 and up select numeric
// fields the DMI edits name, whose values are Numbers[bit - 16] (a UUID's 16 bytes in Uuid), for
// the record with Handle where a type's edits name one.
inline constexpr UINTN kMaxNumericFields = 6;
inline constexpr UINT32 kFirstNumericBit = 16;
struct StringUpdateSet {
  UINT32 Mask = 0;
  const CHAR8 *Strings[kMaxStringFields] = {};
  UINT32 Numbers[kMaxNumericFields] = {};
  UINT8 Uuid[16] = {};
  UINT16 Handle = 0;
};

// ---- Rewriting a record in a buffer ---------------------------------------------------------
// The record lies at the start of `buffer` and is *size bytes long; buffer.size() is the room the
// record may grow into. On any error the record is left as it was.

// Replaces string n by `text` (its zero byte included); n = the string count + 1 appends a string.
// An empty text blanks string n. EFI_NOT_FOUND for a missing string, EFI_BUFFER_TOO_SMALL when the
// result does not fit.
EFI_STATUS SetRecordString(std::span<UINT8> buffer, UINTN *size, UINTN n, const CHAR8 *text, UINTN textLength);
// Every string field that holds n is set to 0 and string n becomes a single space, so the later
// strings keep their numbers.
EFI_STATUS BlankString(std::span<UINT8> buffer, UINTN *size, UINTN n);
// Applies `set`: a selected field with a text gets it (a field holding 0 is given the next string
// number), a selected field with an empty text is blanked; then the string set is cut after the
// highest string number a field holds. Every instance of a type uses the type's one list.
EFI_STATUS ApplyStringSet(const StringUpdateSet &set, std::span<UINT8> buffer, UINTN *size, UINTN instance);

}  // namespace smbios
