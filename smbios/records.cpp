/*
 * Measures, walks and edits SMBIOS records as plain bytes, keeping no state between calls.
 * RecordSize finds where a record ends, RecordAt builds on it, and the table walks step from
 * record to record by that size until the end-of-table record. For strings, the per-type field
 * lists say which bytes of the formatted area hold string numbers, and GoToString turns a number
 * into a place in the string set. The editing functions change a record inside a buffer that may
 * have spare room and keep *size in step.
 */
#include "smbios/records.h"

#include "lib/base_lib.h"

namespace smbios {

namespace {

// Must close each list: StringFieldCount has no other stop and would read past the array without
// it.
constexpr StringField kEnd = {kStringFieldListEnd, 0, 0};
constexpr StringField F(UINT8 offset, UINT8 ordinal) { return {offset, ordinal, ordinal}; }

constexpr StringField kNone[] = {kEnd};
// A field's position in its list is also its bit in StringUpdateSet's Mask and its index in
// Strings, so reordering a list sends texts to other fields. In kType17, position 2 is mask bit
// 0x4 and the manufacturer's field at 0x17.
constexpr StringField kType0[] = {F(0x04, 1), F(0x05, 2), F(0x08, 3), kEnd};
constexpr StringField kType1[] = {F(0x04, 1), F(0x05, 2), F(0x06, 3), F(0x07, 4), F(0x19, 5), F(0x1A, 6), kEnd};
// Offset 0x09 is skipped because it holds the baseboard's feature flags, not a string number.
constexpr StringField kType2[] = {F(0x04, 1), F(0x05, 2), F(0x06, 3), F(0x07, 4), F(0x08, 5), F(0x0A, 6), kEnd};
// The SKU's 0x15 holds only for a chassis without contained elements; StringFieldOffset moves it.
constexpr StringField kType3[] = {F(0x04, 1), F(0x06, 2), F(0x07, 3), F(0x08, 4), F(0x15, 5), kEnd};
constexpr StringField kType4[] = {F(0x04, 1), F(0x07, 2), F(0x10, 3), F(0x20, 4), F(0x21, 5), F(0x22, 6), kEnd};
constexpr StringField kFirstOnly[] = {F(0x04, 1), kEnd};
constexpr StringField kType8[] = {F(0x04, 1), F(0x06, 2), kEnd};
constexpr StringField kType13[] = {F(0x15, 1), kEnd};
constexpr StringField kType17[] = {F(0x10, 1), F(0x11, 2), F(0x17, 3), F(0x18, 4), F(0x19, 5), F(0x1A, 6), kEnd};
constexpr StringField kType22[] = {F(0x04, 1), F(0x05, 2), F(0x06, 3), F(0x07, 4), F(0x08, 5), F(0x0E, 6), F(0x14, 7), kEnd};
constexpr StringField kType27[] = {F(0x0E, 1), kEnd};
constexpr StringField kType39[] = {F(0x05, 1), F(0x06, 2), F(0x07, 3), F(0x08, 4), F(0x09, 5), F(0x0A, 6), F(0x0B, 7), kEnd};

// Indexed by record type, eleven types to a row. A type with kNone has no string fields, so
// ApplyStringSet leaves its strings alone, as with the OEM strings of type 11.
constexpr const StringField *kStringFieldTable[kStringFieldTypes] = {
    kType0,     kType1,     kType2,  kType3,  kType4,     kNone,      kFirstOnly, kFirstOnly, kType8,     kFirstOnly, kNone,
    kNone,      kNone,      kType13, kFirstOnly, kNone,   kNone,      kType17,    kNone,      kNone,      kNone,      kNone,
    kType22,    kNone,      kNone,   kNone,   kFirstOnly, kType27,    kFirstOnly, kFirstOnly, kFirstOnly, kNone,      kNone,
    kNone,      kFirstOnly, kFirstOnly, kNone, kNone,     kNone,      kType39,    kNone,      kFirstOnly,
};

// Must remain the position of the SKU entry in kType3, since StringFieldOffset recognises the
// moving field by it.
constexpr UINT8 kChassisSkuPosition = 4;
constexpr UINTN kChassisElementCount = 0x13, kChassisElementLength = 0x14, kChassisElements = 0x15;

// Where the string set of a measured record ends as a reader walks it (one past the set's final
// zero byte), or 0 when the walk does not end inside the record.
UINTN StringWalkEnd(std::span<const UINT8> record) {
  if (record.size() < kMinRecordSize || record[1] >= record.size()) return 0;
  const UINTN length = record[1];
  // An empty set is two zero bytes right behind the formatted area; a single zero followed by
  // something else is no valid end.
  if (record[length] == 0) return length + 2 <= record.size() && record[length + 1] == 0 ? length + 2 : 0;
  UINTN at = length;
  while (at < record.size() && record[at] != 0) {
    while (at < record.size() && record[at] != 0) ++at;
    ++at;  // the string's zero byte
  }
  // With a length of 4 and the bytes "A", 0, "B", 0, 0 behind it, the walk stops at offset 8 and
  // returns 9. A last string without its zero pushes `at` past the record and gives 0.
  return at < record.size() ? at + 1 : 0;
}

// A field of 0 names no string and passes. The type byte is read without a size check, so the
// caller must have checked the record first.
bool FieldsNameStrings(std::span<const UINT8> record) {
  const UINTN count = StringCount(record);
  for (UINTN i = 0; i < StringFieldCount(record[0]); ++i) {
    UINTN offset = 0;
    if (StringFieldOffset(record, i, &offset) && record[offset] > count) return false;
  }
  return true;
}

// Rewrites record[at, at + oldLength) as `text` (textLength bytes), moving what follows.
EFI_STATUS Splice(std::span<UINT8> buffer, UINTN *size, UINTN at, UINTN oldLength, const CHAR8 *text, UINTN textLength) {
  const UINTN newSize = *size - oldLength + textLength;
  if (newSize > buffer.size() || newSize > 0xFFFF) return EFI_BUFFER_TOO_SMALL;
  // The tail moves before the text is written, or a longer text would overwrite it. With size 20,
  // a 4-byte string at 10 and a 6-byte text, the 6 bytes from 14 move to 16 and the size becomes
  // 22. The string's zero byte belongs to the tail, and `text` must not point into the part being
  // moved.
  CopyMem(buffer.data() + at + textLength, buffer.data() + at + oldLength, *size - at - oldLength);
  CopyMem(buffer.data() + at, text, textLength);
  *size = newSize;
  return EFI_SUCCESS;
}

}  // namespace

// Returns the formatted length plus the string set with its closing zero pair, or 0 when the
// length byte is below the header's size or no pair is found within the bytes. The search starts
// at the formatted length, so zero fields do not end the record.
UINTN RecordSize(std::span<const UINT8> bytes) {
  ByteReader in(bytes);
  UINT8 length = 0;
  if (!in.U8(1, length) || length < kRecordHeaderSize) return 0;
  for (UINTN at = length; in.Has(at, 2); ++at) {
    UINT16 pair = 0;
    in.U16(at, pair);
    if (pair == 0) return at + 2;
  }
  return 0;
}

bool RecordAt(std::span<const UINT8> area, UINTN offset, RecordInfo *info) {
  // subspan needs an offset within the area. An offset equal to the size is allowed and yields an
  // empty rest, which RecordSize rejects.
  if (offset > area.size()) return false;
  const std::span<const UINT8> rest = area.subspan(offset);
  const UINTN size = RecordSize(rest);
  if (size == 0) return false;
  ByteReader in(rest);
  info->offset = offset;
  info->size = size;
  in.U8(0, info->type);
  in.U8(1, info->length);
  in.U16(2, info->handle);
  return true;
}

// The count includes the end-of-table record, while `largest` leaves it out. Records of 100 and 60
// bytes and an end record of 6 give count 3, largest 100 and length 166. The summary is written
// only on success.
EFI_STATUS SummarizeTable(std::span<const UINT8> area, TableSummary *summary) {
  TableSummary s;
  RecordInfo record;
  for (UINTN offset = 0;; offset += record.size) {
    if (!RecordAt(area, offset, &record)) return EFI_VOLUME_CORRUPTED;
    ++s.count;
    if (record.type == SMBIOS_TYPE_END_OF_TABLE) {
      s.end = record;
      s.length = offset + record.size;
      *summary = s;
      return EFI_SUCCESS;
    }
    if (record.size > s.largest) s.largest = record.size;
  }
}

EFI_STATUS TableLength(std::span<const UINT8> area, UINTN *length) {
  TableSummary summary;
  const EFI_STATUS status = SummarizeTable(area, &summary);
  if (!EFI_ERROR(status)) *length = summary.length;
  return status;
}

// Finds the n-th match counted from *cursor and moves the cursor behind it, so a repeated call
// with n = 1 visits the matches in turn. On failure the cursor and *found stay as they were.
EFI_STATUS FindRecordByType(std::span<const UINT8> area, UINTN *cursor, UINT8 type, UINTN n, RecordInfo *found) {
  if (n == 0) return EFI_NOT_FOUND;
  RecordInfo record;
  for (UINTN offset = *cursor;; offset += record.size) {
    if (!RecordAt(area, offset, &record)) return EFI_VOLUME_CORRUPTED;
    // The count drops only on a matching type. This test comes before the end test, so the
    // end-of-table record can be searched for too.
    if (record.type == type && --n == 0) {
      *found = record;
      *cursor = offset + record.size;
      return EFI_SUCCESS;
    }
    if (record.type == SMBIOS_TYPE_END_OF_TABLE) return EFI_NOT_FOUND;
  }
}

// The end-of-table record can match by its handle as well, so a caller that does not want it must
// check the type, as SmbiosGetNext does. The index counts from 0.
EFI_STATUS FindRecordByHandle(std::span<const UINT8> area, UINT16 handle, RecordInfo *found, UINTN *index) {
  RecordInfo record;
  UINTN position = 0;
  for (UINTN offset = 0;; offset += record.size, ++position) {
    if (!RecordAt(area, offset, &record)) return EFI_VOLUME_CORRUPTED;
    if (record.handle == handle) {
      *found = record;
      if (index != nullptr) *index = position;
      return EFI_SUCCESS;
    }
    if (record.type == SMBIOS_TYPE_END_OF_TABLE) return EFI_NOT_FOUND;
  }
}

// A last string that lacks its zero byte is still counted, although GoToString refuses to return
// it.
UINTN StringCount(std::span<const UINT8> record) {
  if (record.size() < kMinRecordSize || record[1] >= record.size()) return 0;
  UINTN count = 0;
  for (UINTN at = record[1]; at < record.size() && record[at] != 0; ++count) {
    while (at < record.size() && record[at] != 0) ++at;
    ++at;
  }
  return count;
}

// String numbers start at 1, and 0 is never found. The length returned excludes the zero byte.
EFI_STATUS GoToString(std::span<const UINT8> record, UINTN n, UINTN *offset, UINTN *length) {
  if (n == 0 || record.size() < kMinRecordSize || record[1] >= record.size()) return EFI_NOT_FOUND;
  for (UINTN at = record[1], number = 1; at < record.size() && record[at] != 0; ++number) {
    UINTN end = at;
    while (end < record.size() && record[end] != 0) ++end;
    if (end == record.size()) return EFI_NOT_FOUND;
    if (number == n) {
      *offset = at;
      *length = end - at;
      return EFI_SUCCESS;
    }
    at = end + 1;
  }
  return EFI_NOT_FOUND;
}

bool RecordWellFormed(std::span<const UINT8> record) {
  if (record.size() < kMinRecordSize || RecordSize(record) != record.size()) return false;
  // RecordSize alone would accept a set of 0, "A", 0, 0, because it only looks for a zero pair;
  // the walk rejects it. The field check comes last since it relies on a sound record.
  return StringWalkEnd(record) == record.size() && FieldsNameStrings(record);
}

const StringField *StringFieldList(UINT8 type) { return type < kStringFieldTypes ? kStringFieldTable[type] : nullptr; }

UINTN StringFieldCount(UINT8 type) {
  const StringField *list = StringFieldList(type);
  UINTN count = 0;
  while (list != nullptr && list[count].FieldOffset != kStringFieldListEnd) ++count;
  return count;
}

// Fails for a field the record is too short to have: a type 1 record of length 0x19 ends just
// before the fields at 0x19 and 0x1A. Callers skip such fields.
bool StringFieldOffset(std::span<const UINT8> record, UINTN position, UINTN *offset) {
  if (record.size() < kMinRecordSize || record[1] >= record.size()) return false;
  const UINT8 type = record[0], length = record[1];
  if (position >= StringFieldCount(type)) return false;
  UINTN at = StringFieldList(type)[position].FieldOffset;
  if (type == SMBIOS_TYPE_SYSTEM_ENCLOSURE && position == kChassisSkuPosition) {
    // Both the element count at 0x13 and the element length at 0x14 must lie in the formatted area
    // before they are used. Two elements of 3 bytes put the SKU at 0x15 + 6 = 0x1B.
    if (kChassisElementLength >= length) return false;
    at = kChassisElements + UINTN(record[kChassisElementCount]) * record[kChassisElementLength];
  }
  if (at >= length) return false;
  *offset = at;
  return true;
}

// Looks at the numbers in the fields, not at the string set, so the result can differ from
// StringCount when strings are unnamed.
UINT8 HighestStringReference(std::span<const UINT8> record) {
  UINT8 highest = 0;
  for (UINTN i = 0; i < StringFieldCount(record[0]); ++i) {
    UINTN offset = 0;
    if (StringFieldOffset(record, i, &offset) && record[offset] > highest) highest = record[offset];
  }
  return highest;
}

// Replaces string n, or appends it when n is one more than the present count; any other number is
// EFI_NOT_FOUND. It does not touch the fields, so the caller must store the new number itself.
EFI_STATUS SetRecordString(std::span<UINT8> buffer, UINTN *size, UINTN n, const CHAR8 *text, UINTN textLength) {
  if (*size > buffer.size() || RecordSize(buffer.first(*size)) != *size) return EFI_INVALID_PARAMETER;
  if (textLength == 0) return BlankString(buffer, size, n);
  if (text == nullptr || textLength > kMaxStringLength) return EFI_INVALID_PARAMETER;
  const std::span<const UINT8> record = buffer.first(*size);
  UINTN offset = 0, length = 0;
  if (GoToString(record, n, &offset, &length) == EFI_SUCCESS) return Splice(buffer, size, offset, length, text, textLength);
  const UINTN count = StringCount(record);
  if (n != count + 1 || StringWalkEnd(record) != *size) return EFI_NOT_FOUND;
  // Appended before the set's final zero with a zero of its own; in an empty set the text takes
  // the place of the set's first zero.
  const UINTN at = count == 0 ? record[1] : *size - 1;
  // In a 6-byte record of length 4, "AB" goes to offset 4 and adds 2, giving size 8. Appending "C"
  // then writes at 7 and adds 2 for the letter and its zero, giving size 10.
  const UINTN added = textLength + (count == 0 ? 0 : 1);
  if (*size + added > buffer.size() || *size + added > 0xFFFF) return EFI_BUFFER_TOO_SMALL;
  CopyMem(buffer.data() + at + added, buffer.data() + at, *size - at);
  CopyMem(buffer.data() + at, text, textLength);
  if (count != 0) buffer[at + textLength] = 0;
  *size += added;
  return EFI_SUCCESS;
}

EFI_STATUS BlankString(std::span<UINT8> buffer, UINTN *size, UINTN n) {
  if (*size > buffer.size() || RecordSize(buffer.first(*size)) != *size) return EFI_INVALID_PARAMETER;
  UINTN offset = 0, length = 0;
  if (GoToString(buffer.first(*size), n, &offset, &length) != EFI_SUCCESS) return EFI_NOT_FOUND;
  // The string becomes a single space instead of being removed, so the numbers of later strings
  // hold. A string of no length cannot be stored, as its zero byte would end the set.
  const EFI_STATUS status = Splice(buffer, size, offset, length, " ", 1);
  if (EFI_ERROR(status)) return status;
  // Every field that named the string is set to 0, since several fields may share one number.
  for (UINTN i = 0; i < StringFieldCount(buffer[0]); ++i) {
    UINTN field = 0;
    if (StringFieldOffset(buffer.first(*size), i, &field) && buffer[field] == n) buffer[field] = 0;
  }
  return EFI_SUCCESS;
}

// Applies the texts whose mask bits are set, then trims the set. A text that cannot be stored is
// skipped and the others still go in, so EFI_SUCCESS does not mean that each was written.
EFI_STATUS ApplyStringSet(const StringUpdateSet &set, std::span<UINT8> buffer, UINTN *size, UINTN) {
  if (*size > buffer.size() || RecordSize(buffer.first(*size)) != *size) return EFI_INVALID_PARAMETER;
  const UINTN positions = StringFieldCount(buffer[0]);
  if (positions == 0 || (set.Mask & ((1u << positions) - 1)) == 0) return EFI_SUCCESS;
  for (UINTN i = 0; i < positions; ++i) {
    UINTN field = 0;
    if ((set.Mask & (1u << i)) == 0 || !StringFieldOffset(buffer.first(*size), i, &field)) continue;
    const CHAR8 *text = set.Strings[i];
    // Measuring one byte past the limit lets a text that is too long be told from one of exactly
    // kMaxStringLength.
    const UINTN textLength = text == nullptr ? 0 : AsciiStrnLenS(text, kMaxStringLength + 1);
    const UINT8 current = buffer[field];
    if (textLength == 0) {
      if (current != 0) BlankString(buffer, size, current);
      continue;
    }
    if (textLength > kMaxStringLength) continue;
    // A field that already has a number keeps it, and the new text then shows in any other field
    // sharing it. Otherwise the number follows the highest one named: with fields naming 1 and 2
    // and an unnamed third string, the new text takes over string 3.
    const UINTN number = current != 0 ? current : UINTN(HighestStringReference(buffer.first(*size))) + 1;
    if (number > 0xFF) continue;
    // The field is set only after the text is in the record, so it never names a string that
    // failed to go in.
    if (SetRecordString(buffer, size, number, text, textLength) == EFI_SUCCESS) buffer[field] = UINT8(number);
  }
  // The strings no field names any more go.
  const std::span<const UINT8> record = buffer.first(*size);
  const UINT8 highest = HighestStringReference(record);
  if (highest == 0) {
    buffer[record[1]] = 0;
    buffer[record[1] + 1] = 0;
    *size = record[1] + 2;
    return EFI_SUCCESS;
  }
  UINTN offset = 0, length = 0;
  // Only strings behind the highest named one are cut; unnamed ones before it stay, because
  // removing them would renumber the rest. If that string starts at 30 and has 5 bytes, its zero
  // is at 35, the closing zero goes to 36 and the size is 37.
  if (GoToString(record, highest, &offset, &length) == EFI_SUCCESS && offset + length + 1 < *size) {
    buffer[offset + length + 1] = 0;
    *size = offset + length + 2;
  }
  return EFI_SUCCESS;
}

}  // namespace smbios
