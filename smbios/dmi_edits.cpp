/*
 * Stores DMI edits as variables: DmiArray lists them, and each entry's value lies in a variable
 * whose name DmiVarName spells from the entry's four fields. An edit is recorded in two steps,
 * RecordDmiEdit finding or preparing its place in memory and WriteDmiVar then storing array and
 * value, with DmiRecording carrying the state between them. RecordDmiDelete either takes an added
 * record's entry out or records a deletion the same way. The write-once functions keep their own
 * variable of used slots, and RebuildOemStrings works on record bytes alone.
 */
#include "smbios/dmi_edits.h"

#include "lib/base_lib.h"
#include "smbios/records.h"

namespace smbios {

namespace {

constexpr UINTN kMaxDmiString = 1023;  // with its zero byte

// Fills from the right, lowest digit last, and pads with zeros: 0x2B in 4 digits gives 002B. No
// terminator is written.
void PutHex(CHAR16 *at, UINT32 value, UINTN digits, bool upper) {
  const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (UINTN i = 0; i < digits; ++i) at[digits - 1 - i] = CHAR16(set[(value >> (4 * i)) & 0xF]);
}

EFI_STATUS WriteValue(EFI_RUNTIME_SERVICES *rt, const CHAR16 *name, const void *value, UINTN size) {
  return rt->SetVariable(name, &kSmbiosVariableGuid, kDmiVariableAttributes, size, value);
}

// Both spellings go, because ReadDmiEditValue falls back to the lower-case one and would otherwise
// still find a value. A name that does not exist is no error here.
void DeleteValue(EFI_RUNTIME_SERVICES *rt, const DmiArrayEntry &entry) {
  CHAR16 name[kDmiVarNameLength + 1];
  DmiVarName(entry, true, name);
  rt->SetVariable(name, &kSmbiosVariableGuid, 0, 0, nullptr);
  DmiVarName(entry, false, name);
  rt->SetVariable(name, &kSmbiosVariableGuid, 0, 0, nullptr);
}

// `DmiArray` as RecordDmiEdit needs it: read, or written zeroed when missing.
EFI_STATUS ReadOrCreate(EFI_RUNTIME_SERVICES *rt, DmiArray *array) {
  const EFI_STATUS status = ReadDmiArray(rt, array);
  if (status == EFI_SUCCESS) return EFI_SUCCESS;
  // Only a missing array is created. One that has the wrong size or cannot be read is left alone
  // rather than overwritten with zeros.
  if (status != EFI_NOT_FOUND) return EFI_INVALID_PARAMETER;
  *array = DmiArray{};
  return EFI_ERROR(WriteDmiArray(rt, *array)) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

}  // namespace

// Entries count from 1, and the bytes at index 0 are not reachable here. An index out of range
// gives a zeroed entry.
DmiArrayEntry DmiArray::Entry(UINTN i) const {
  DmiArrayEntry e{};
  if (i >= 1 && i <= kDmiArrayMaxEntries) CopyMem(&e, bytes + kDmiArrayEntrySize * i, sizeof e);
  return e;
}

// An index out of range is ignored without notice.
void DmiArray::SetEntry(UINTN i, const DmiArrayEntry &entry) {
  if (i >= 1 && i <= kDmiArrayMaxEntries) CopyMem(bytes + kDmiArrayEntrySize * i, &entry, sizeof entry);
}

bool SameEntry(const DmiArrayEntry &a, const DmiArrayEntry &b) {
  return a.Type == b.Type && a.Handle == b.Handle && a.Offset == b.Offset && a.Flags == b.Flags;
}

// Type 0x01, handle 0x002A, offset 0x04 and flags 0 give DmiVar01002A0400. The case matters, since
// variable names are compared exactly.
void DmiVarName(const DmiArrayEntry &entry, bool upperCase, CHAR16 (&name)[kDmiVarNameLength + 1]) {
  const CHAR16 prefix[] = u"DmiVar";
  for (UINTN i = 0; i < 6; ++i) name[i] = prefix[i];
  PutHex(name + 6, entry.Type, 2, upperCase);
  PutHex(name + 8, entry.Handle, 4, upperCase);
  PutHex(name + 12, entry.Offset, 2, upperCase);
  PutHex(name + 14, entry.Flags, 2, upperCase);
  name[kDmiVarNameLength] = 0;
}

EFI_STATUS ReadDmiArray(EFI_RUNTIME_SERVICES *rt, DmiArray *array) {
  UINTN size = sizeof array->bytes;
  const EFI_STATUS status = rt->GetVariable(kDmiArrayName, &kSmbiosVariableGuid, nullptr, &size, array->bytes);
  // EFI_NOT_FOUND passes through unchanged, which is how ReadOrCreate tells a missing array from a
  // damaged one.
  if (status == EFI_BUFFER_TOO_SMALL || (status == EFI_SUCCESS && size != kDmiArraySize)) return EFI_INVALID_PARAMETER;
  return status;
}

EFI_STATUS WriteDmiArray(EFI_RUNTIME_SERVICES *rt, const DmiArray &array) {
  return rt->SetVariable(kDmiArrayName, &kSmbiosVariableGuid, kDmiVariableAttributes, sizeof array.bytes, array.bytes);
}

// With a null buffer and a size of 0 this asks for the value's size: EFI_BUFFER_TOO_SMALL comes
// back at once with *size set, and only EFI_NOT_FOUND leads to the second spelling.
EFI_STATUS ReadDmiEditValue(EFI_RUNTIME_SERVICES *rt, const DmiArrayEntry &entry, void *buffer, UINTN *size) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN room = *size;
  CHAR16 name[kDmiVarNameLength + 1];
  DmiVarName(entry, true, name);
  EFI_STATUS status = rt->GetVariable(name, &kSmbiosVariableGuid, nullptr, size, buffer);
  if (status != EFI_NOT_FOUND) return status;
  *size = room;
  DmiVarName(entry, false, name);
  return rt->GetVariable(name, &kSmbiosVariableGuid, nullptr, size, buffer);
}

bool IsValidDmiString(std::span<const UINT8> value) {
  // The last byte must be zero, which also guarantees that the loop below stops inside the value.
  if (value.empty() || value.size() > kMaxDmiString || value.back() != 0) return false;
  UINTN length = 0;
  while (value[length] != 0) {
    if (value[length] < 0x20 || value[length] > 0x7E) return false;
    ++length;
  }
  return length >= 1;
}

EFI_STATUS CreateWriteOnceStatus(EFI_RUNTIME_SERVICES *rt) {
  UINTN size = 0;
  const EFI_STATUS status = rt->GetVariable(kWriteOnceStatusName, &kSmbiosVariableGuid, nullptr, &size, nullptr);
  // Any answer but EFI_NOT_FOUND, normally EFI_BUFFER_TOO_SMALL for the empty buffer, means the
  // variable may exist; it is kept so that used slots are not forgotten.
  if (status != EFI_NOT_FOUND) return EFI_SUCCESS;
  UINT8 slots[kWriteOnceStatusSize];
  SetMem(slots, sizeof slots, kWriteOnceFreeSlot);
  return rt->SetVariable(kWriteOnceStatusName, &kSmbiosVariableGuid, kDmiVariableAttributes, sizeof slots, slots);
}

// Checks and claims in one call: EFI_SUCCESS for a listed field means its slot is already stored,
// so a second call with the same type, offset and handle is refused. Fields not listed pass
// without a slot.
EFI_STATUS CheckWriteOnce(EFI_RUNTIME_SERVICES *rt, UINT8 type, UINT8 offset, UINT16 handle) {
  bool listed = false;
  for (const WriteOnceField &f : kWriteOnceFields) listed = listed || (f.Enabled != 0 && f.Type == type && f.FieldOffset == offset);
  if (!listed) return EFI_SUCCESS;
  UINT8 slots[kWriteOnceStatusSize];
  UINTN size = sizeof slots;
  if (rt->GetVariable(kWriteOnceStatusName, &kSmbiosVariableGuid, nullptr, &size, slots) != EFI_SUCCESS || size != sizeof slots)
    return EFI_WRITE_PROTECTED;
  // The table size stands for no free slot found yet.
  UINTN free = kWriteOnceStatusSize;
  for (UINTN at = 0; at < kWriteOnceStatusSize; at += 4) {
    UINT16 slotHandle = 0;
    CopyMem(&slotHandle, slots + at + 2, sizeof slotHandle);
    if (slots[at] == type && slots[at + 1] == offset && slotHandle == handle) return EFI_WRITE_PROTECTED;
    // The first free slot is remembered but the scan goes on, since a match may still follow.
    if (slots[at] == kWriteOnceFreeSlot && free == kWriteOnceStatusSize) free = at;
  }
  // A full table refuses the edit, because its use could not be remembered.
  if (free == kWriteOnceStatusSize) return EFI_WRITE_PROTECTED;
  slots[free] = type;
  slots[free + 1] = offset;
  CopyMem(slots + free + 2, &handle, sizeof handle);
  return EFI_ERROR(rt->SetVariable(kWriteOnceStatusName, &kSmbiosVariableGuid, kDmiVariableAttributes, sizeof slots, slots)) ? EFI_WRITE_PROTECTED
                                                                                                                            : EFI_SUCCESS;
}

// Apart from creating a missing DmiArray this changes only *recording. With 3 entries and a new
// edit, position becomes 4 and the entry is set there, but Count stays 3 until WriteDmiVar.
EFI_STATUS RecordDmiEdit(EFI_RUNTIME_SERVICES *rt, UINT8 type, UINT16 handle, UINT8 offset, UINT8 flags, DmiRecording *recording) {
  DmiRecording &r = *recording;
  r = DmiRecording{};
  if (EFI_ERROR(ReadOrCreate(rt, &r.array))) return EFI_INVALID_PARAMETER;
  r.entry = DmiArrayEntry{type, handle, offset, flags};
  DmiVarName(r.entry, true, r.name);
  const UINTN count = r.array.Count();
  for (UINTN i = 1; i <= count; ++i) {
    // A repeated edit keeps its place, so WriteDmiVar will replace just the value.
    if (SameEntry(r.array.Entry(i), r.entry)) {
      r.position = i;
      r.counted = true;
      return EFI_SUCCESS;
    }
  }
  if (count >= kDmiArrayMaxEntries) return EFI_INVALID_PARAMETER;
  r.position = count + 1;
  r.array.SetEntry(r.position, r.entry);
  return EFI_SUCCESS;
}

// The array is stored before the value. If power fails in between, an entry without a value
// remains, which the readers skip; the other order could leave a value no entry names.
EFI_STATUS WriteDmiVar(EFI_RUNTIME_SERVICES *rt, DmiRecording &r, const void *value, UINTN size, bool *countFailed) {
  if (countFailed != nullptr) *countFailed = false;
  bool countedNow = false;
  if (!r.counted) {
    r.array.SetCount(UINT8(r.position));
    if (EFI_ERROR(WriteDmiArray(rt, r.array))) {
      r.array.SetCount(UINT8(r.position - 1));
      if (countFailed != nullptr) *countFailed = true;
      return EFI_INVALID_PARAMETER;
    }
    r.counted = countedNow = true;
  }
  const EFI_STATUS status = WriteValue(rt, r.name, value, size);
  // Only an entry counted by this very call is taken back. One that was counted before stays, as
  // its earlier value may still be stored.
  if (EFI_ERROR(status) && countedNow) {
    r.array.SetCount(UINT8(r.position - 1));
    r.array.SetEntry(r.position, DmiArrayEntry{});
    WriteDmiArray(rt, r.array);
    r.counted = false;
  }
  return status;
}

EFI_STATUS RecordDmiDelete(EFI_RUNTIME_SERVICES *rt, UINT8 type, UINT16 handle) {
  DmiArray array;
  if (EFI_ERROR(ReadOrCreate(rt, &array))) return EFI_INVALID_PARAMETER;
  const UINTN count = array.Count();
  for (UINTN i = 1; i <= count; ++i) {
    const DmiArrayEntry e = array.Entry(i);
    if (e.Type != type || e.Handle != handle || e.Flags != kDmiEditAddedFlags) continue;
    // An added record goes as if it had never been added.
    for (UINTN j = i; j < count; ++j) array.SetEntry(j, array.Entry(j + 1));
    // With 4 entries and the match at 2, entries 3 and 4 have moved to 2 and 3; the old fourth
    // place is zeroed and Count becomes 3.
    array.SetEntry(count, DmiArrayEntry{});
    array.SetCount(UINT8(count - 1));
    // The value is deleted only once the shorter array is stored, so a failure here leaves entry
    // and value both in place.
    if (EFI_ERROR(WriteDmiArray(rt, array))) return EFI_INVALID_PARAMETER;
    DeleteValue(rt, e);
    return EFI_SUCCESS;
  }
  DmiRecording r;
  EFI_STATUS status = RecordDmiEdit(rt, type, handle, kDmiEditDeletedOffset, kDmiEditDeletedFlags, &r);
  if (EFI_ERROR(status)) return status;
  // The content is just a marker, but it needs a byte: a variable of size 0 would not be stored.
  const UINT8 deleted = 1;
  return WriteDmiVar(rt, r, &deleted, sizeof deleted);
}

EFI_STATUS RebuildOemStrings(std::span<const UINT8> record, const CHAR8 *const *strings, UINTN stringCount, std::span<UINT8> out, UINTN *outSize) {
  // Length must reach 5 so that the count byte at offset 4 exists, and the record must fill the
  // span exactly.
  if (record.size() < kMinRecordSize || record[0] != SMBIOS_TYPE_OEM_STRINGS || record[1] < 5 || RecordSize(record) != record.size())
    return EFI_INVALID_PARAMETER;
  const UINTN length = record[1];
  const UINTN count = record[4];
  // The last string written: the last one given or present.
  UINTN last = 0;
  for (UINTN i = 0; i < count; ++i) {
    UINTN offset = 0, textLength = 0;
    const bool given = i < stringCount && strings[i] != nullptr;
    if (given || GoToString(record, i + 1, &offset, &textLength) == EFI_SUCCESS) last = i + 1;
  }
  UINTN at = 0;
  auto put = [&](const void *bytes, UINTN n) {
    // Testing n first keeps the subtraction from wrapping.
    if (n > out.size() || at > out.size() - n) return false;
    CopyMem(out.data() + at, bytes, n);
    at += n;
    return true;
  };
  if (!put(record.data(), length)) return EFI_BUFFER_TOO_SMALL;
  // An empty place before the last string becomes a single space, since an empty string would end
  // the set. With count 5 and only strings 1 and 3, the set is string 1, a space and string 3;
  // places 4 and 5 are left out, while the copied count byte still says 5.
  for (UINTN i = 0; i < last; ++i) {
    const UINT8 zero = 0;
    UINTN offset = 0, textLength = 0;
    if (i < stringCount && strings[i] != nullptr) {
      if (!put(strings[i], AsciiStrnLenS(strings[i], kMaxDmiString))) return EFI_BUFFER_TOO_SMALL;
    } else if (GoToString(record, i + 1, &offset, &textLength) == EFI_SUCCESS) {
      if (!put(record.data() + offset, textLength)) return EFI_BUFFER_TOO_SMALL;
    } else if (!put(" ", 1)) {
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!put(&zero, 1)) return EFI_BUFFER_TOO_SMALL;
  }
  const UINT8 end[2] = {0, 0};
  // Each string already ended with its own zero, so one more closes the set; a record without
  // strings needs both.
  if (!put(end, last == 0 ? 2 : 1)) return EFI_BUFFER_TOO_SMALL;
  if (at > 0xFFFF) return EFI_BUFFER_TOO_SMALL;
  *outSize = at;
  return EFI_SUCCESS;
}

}  // namespace smbios
