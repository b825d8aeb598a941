// ApplyDmiEdits: the DMI edits recorded in earlier boots, replayed on the new table at start.
// Every value is outside input (the operating system can write the variables): values of the
// wrong size, invalid strings and edits of fields a record does not have are left out, and the
// table is rebuilt only when what the edits make of it fits.
#include <new>

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "smbios/dmi_edits.h"
#include "smbios/smbios_core.h"

namespace smbios {

namespace {

constexpr UINTN kEnableBaseboard = 0, kEnableChassis = 1, kEnableProcessor = 2, kEnableOemStrings = 3;
constexpr UINTN kRecordRoom = 0xFFFF;
constexpr UINTN kTableRoom = 0xFFFF;
constexpr UINT8 kUuidOffset = 0x08;
constexpr UINTN kUuidSize = 16;
constexpr UINTN kOemStringsSlots = 256;

struct HandleSlot {
  bool taken = false;
  UINT16 handle = 0;
  // True when the edit belongs to this slot's record: the first edit takes the slot, a later one
  // must name the same handle.
  bool Claim(UINT16 h) {
    if (!taken) {
      taken = true;
      handle = h;
    }
    return handle == h;
  }
};

// A numeric field of the edits: its offset, size and the bit that selects it.
struct NumericField {
  UINT8 offset;
  UINT8 size;
  UINT32 bit;
};
constexpr NumericField kChassisNumbers[] = {{0x05, 1, 16}, {0x0D, 4, 17}, {0x12, 1, 18}, {0x11, 1, 19}};
constexpr NumericField kAdditionalNumbers[] = {{0x04, 1, 16}, {0x0C, 2, 17}, {0x0E, 2, 18}, {0x10, 2, 19}, {0x12, 2, 20}, {0x14, 2, 21}};

struct Edits {
  StringUpdateSet bios, system, baseboard, chassis, supply[2];
  HandleSlot baseboardSlot, chassisSlot, supplySlots[2];
  UINT8 chassisSku = 0;  // the SKU edit's recorded offset, 0 without one
  const CHAR8 *oem[kOemStringsSlots] = {};
  bool any = false;
};

// The position of `offset` among the first `positions` of the type's string fields, or -1.
INTN StringPosition(UINT8 type, UINT8 offset, UINTN first, UINTN last) {
  const StringField *list = StringFieldList(type);
  for (UINTN i = first; list != nullptr && i <= last && list[i].FieldOffset != kStringFieldListEnd; ++i)
    if (list[i].FieldOffset == offset) return INTN(i);
  return -1;
}

bool Enabled(const SmbiosCore &s, UINTN which) { return s.board != nullptr && s.board->DmiEditEnable[which] != 0; }

bool TakeString(StringUpdateSet &set, INTN position, std::span<const UINT8> value) {
  if (position < 0 || !IsValidDmiString(value)) return false;
  set.Strings[position] = reinterpret_cast<const CHAR8 *>(value.data());
  set.Mask |= 1u << position;
  return true;
}

bool TakeNumber(StringUpdateSet &set, const NumericField *fields, UINTN count, UINT8 offset, std::span<const UINT8> value) {
  for (UINTN i = 0; i < count; ++i) {
    if (fields[i].offset != offset) continue;
    if (value.size() != fields[i].size) return false;
    UINT32 number = 0;
    CopyMem(&number, value.data(), value.size());
    set.Numbers[fields[i].bit - kFirstNumericBit] = number;
    set.Mask |= 1u << fields[i].bit;
    return true;
  }
  return false;
}

// One field edit into its set; false when it names no field this start applies.
bool Collect(SmbiosCore &s, Edits &e, const DmiArrayEntry &entry, std::span<const UINT8> value) {
  const UINT8 offset = entry.Offset;
  switch (entry.Type) {
    case SMBIOS_TYPE_BIOS_INFORMATION:
      return TakeString(e.bios, StringPosition(0, offset, 0, 2), value);
    case SMBIOS_TYPE_SYSTEM_INFORMATION:
      if (offset == kUuidOffset) {
        if (value.size() != kUuidSize) return false;
        CopyMem(e.system.Uuid, value.data(), kUuidSize);
        e.system.Mask |= 1u << kFirstNumericBit;
        return true;
      }
      return TakeString(e.system, StringPosition(1, offset, 0, 5), value);
    case SMBIOS_TYPE_BASEBOARD_INFORMATION:
      if (!Enabled(s, kEnableBaseboard) || !e.baseboardSlot.Claim(entry.Handle)) return false;
      return TakeString(e.baseboard, StringPosition(2, offset, 0, 5), value);
    case SMBIOS_TYPE_SYSTEM_ENCLOSURE: {
      if (!Enabled(s, kEnableChassis) || !e.chassisSlot.Claim(entry.Handle)) return false;
      if (TakeNumber(e.chassis, kChassisNumbers, 4, offset, value)) return true;
      if (TakeString(e.chassis, StringPosition(3, offset, 0, 3), value)) return true;
      // The SKU: its place follows the contained elements, so it is matched against the record.
      if (offset < 0x15 || !IsValidDmiString(value)) return false;
      e.chassisSku = offset;
      e.chassis.Strings[4] = reinterpret_cast<const CHAR8 *>(value.data());
      e.chassis.Mask |= 1u << 4;
      return true;
    }
    case SMBIOS_TYPE_PROCESSOR_INFORMATION:
      if (!Enabled(s, kEnableProcessor)) return false;
      return TakeString(s.type4StringSet, StringPosition(4, offset, 3, 5), value);
    case SMBIOS_TYPE_OEM_STRINGS:
      if (!Enabled(s, kEnableOemStrings) || !IsValidDmiString(value)) return false;
      e.oem[offset] = reinterpret_cast<const CHAR8 *>(value.data());
      return true;
    case 39:
      for (UINTN i = 0; i < 2; ++i) {
        if (!e.supplySlots[i].Claim(entry.Handle)) continue;
        if (TakeNumber(e.supply[i], kAdditionalNumbers, 6, offset, value)) return true;
        return TakeString(e.supply[i], StringPosition(39, offset, 0, 6), value);
      }
      return false;
    default:
      return false;
  }
}

// Numeric fields only where the record has them (below its Length).
void PutNumbers(const StringUpdateSet &set, const NumericField *fields, UINTN count, std::span<UINT8> record) {
  for (UINTN i = 0; i < count; ++i) {
    const NumericField &f = fields[i];
    if ((set.Mask & (1u << f.bit)) == 0 || UINTN(f.offset) + f.size > record[1]) continue;
    CopyMem(record.data() + f.offset, &set.Numbers[f.bit - kFirstNumericBit], f.size);
  }
}

// The record at `record` rewritten by the edits into `buffer` (kRecordRoom bytes); *size its new
// size. A record no edit concerns, or whose rewrite fails, is copied as it is.
void Rewrite(SmbiosCore &s, Edits &e, const RecordInfo &info, const UINT8 *record, UINT8 *buffer, UINTN *size) {
  CopyMem(buffer, record, info.size);
  *size = info.size;
  const std::span<UINT8> room(buffer, kRecordRoom);
  const std::span<UINT8> copy(buffer, info.size);
  UINTN rewritten = info.size;
  switch (info.type) {
    case SMBIOS_TYPE_BIOS_INFORMATION:
      ApplyStringSet(e.bios, room, &rewritten, 1);
      break;
    case SMBIOS_TYPE_SYSTEM_INFORMATION:
      if ((e.system.Mask & (1u << kFirstNumericBit)) != 0 && info.length >= kUuidOffset + kUuidSize) CopyMem(buffer + kUuidOffset, e.system.Uuid, kUuidSize);
      ApplyStringSet(e.system, room, &rewritten, 1);
      break;
    case SMBIOS_TYPE_BASEBOARD_INFORMATION:
      if (e.baseboardSlot.taken && info.handle == e.baseboardSlot.handle) ApplyStringSet(e.baseboard, room, &rewritten, 1);
      break;
    case SMBIOS_TYPE_SYSTEM_ENCLOSURE: {
      if (!e.chassisSlot.taken || info.handle != e.chassisSlot.handle) break;
      PutNumbers(e.chassis, kChassisNumbers, 4, copy);
      StringUpdateSet set = e.chassis;
      UINTN sku = 0;
      if ((set.Mask & (1u << 4)) != 0 && (!StringFieldOffset(copy, 4, &sku) || sku != e.chassisSku)) set.Mask &= ~(1u << 4);
      ApplyStringSet(set, room, &rewritten, 1);
      break;
    }
    case SMBIOS_TYPE_PROCESSOR_INFORMATION:
      ApplyStringSet(s.type4StringSet, room, &rewritten, 1);
      break;
    case SMBIOS_TYPE_OEM_STRINGS: {
      if (info.length < 5) break;
      bool marked = false;
      for (UINTN i = 0; i < buffer[4]; ++i) marked = marked || e.oem[i] != nullptr;
      if (!marked) break;
      UINT8 *work = static_cast<UINT8 *>(AllocatePool(kRecordRoom));
      if (work == nullptr) break;
      UINTN built = 0;
      if (RebuildOemStrings({record, info.size}, e.oem, kOemStringsSlots, {work, kRecordRoom}, &built) == EFI_SUCCESS) {
        CopyMem(buffer, work, built);
        rewritten = built;
      }
      FreePool(work);
      break;
    }
    case 39:
      for (UINTN i = 0; i < 2; ++i) {
        if (!e.supplySlots[i].taken || info.handle != e.supplySlots[i].handle) continue;
        PutNumbers(e.supply[i], kAdditionalNumbers, 6, copy);
        ApplyStringSet(e.supply[i], room, &rewritten, 1);
        break;
      }
      break;
    default:
      break;
  }
  // Only a record that still reads as one replaces the old.
  if (rewritten <= kRecordRoom && RecordWellFormed({buffer, rewritten})) {
    *size = rewritten;
  } else {
    CopyMem(buffer, record, info.size);
    *size = info.size;
  }
}

// The table rebuilt record by record; false (the table left as it is) when the result would not
// fit a 16-bit table.
bool Rebuild(SmbiosCore &s, Edits &e) {
  TableSummary summary;
  if (EFI_ERROR(SummarizeTable(s.store.Area(), &summary))) return false;
  auto *out = static_cast<UINT8 *>(AllocatePool(kTableRoom));
  auto *record = static_cast<UINT8 *>(AllocatePool(kRecordRoom));
  bool ok = out != nullptr && record != nullptr;
  UINTN length = 0;
  RecordInfo info;
  for (UINTN offset = 0; ok && offset < summary.length; offset += info.size) {
    ok = RecordAt(s.store.Area(), offset, &info);
    if (!ok) break;
    UINTN size = 0;
    Rewrite(s, e, info, s.store.table + offset, record, &size);
    ok = size <= kTableRoom - length;
    if (!ok) break;
    CopyMem(out + length, record, size);
    length += size;
  }
  if (ok) {
    // The room the table had for later records stays when it must grow.
    const UINTN spare = s.store.capacity - summary.length;
    UINTN capacity = s.store.capacity;
    if (length > capacity) capacity = length + spare > 0xFFFF ? 0xFFFF : length + spare;
    ok = ReplaceTable(s, {out, length}, capacity) == EFI_SUCCESS;
  }
  FreePool(out);
  FreePool(record);
  return ok;
}

bool PointsInto(const StringUpdateSet &set, const void *buffer) {
  for (const CHAR8 *text : set.Strings)
    if (text != nullptr && static_cast<const void *>(text) == buffer) return true;
  return false;
}

}  // namespace

void ApplyDmiEdits(SmbiosCore &s, UINT16, EFI_RUNTIME_SERVICES *rt) {
  if (rt == nullptr) return;
  auto *array = static_cast<DmiArray *>(AllocateZeroPool(sizeof(DmiArray)));
  auto *edits = static_cast<Edits *>(AllocateZeroPool(sizeof(Edits)));
  void **values = static_cast<void **>(AllocateZeroPool(kDmiArrayMaxEntries * sizeof(void *)));
  if (array == nullptr || edits == nullptr || values == nullptr || ReadDmiArray(rt, array) != EFI_SUCCESS) {
    FreePool(array);
    FreePool(edits);
    FreePool(values);
    return;
  }
  new (edits) Edits{};
  for (UINTN i = 1; i <= array->Count(); ++i) {
    const DmiArrayEntry entry = array->Entry(i);
    UINTN size = 0;
    if (ReadDmiEditValue(rt, entry, nullptr, &size) != EFI_BUFFER_TOO_SMALL || size == 0 || size > 0xFFFF) continue;
    void *value = AllocatePool(size);
    if (value == nullptr) continue;
    UINTN read = size;
    if (ReadDmiEditValue(rt, entry, value, &read) != EFI_SUCCESS || read != size) {
      FreePool(value);
      continue;
    }
    const std::span<const UINT8> bytes(static_cast<const UINT8 *>(value), size);
    if (entry.Flags == kDmiEditDeletedFlags) {
      // Only the record the edit deleted: the same handle and the same type.
      RecordInfo found;
      if (FindRecordByHandle(s.store.Area(), entry.Handle, &found) == EFI_SUCCESS && found.type == entry.Type) RemoveRecord(s, entry.Handle);
    } else if (entry.Flags == kDmiEditAddedFlags) {
      // The store takes the record only whole and well formed, of the entry's type.
      if (bytes.size() >= kRecordHeaderSize && bytes[0] == entry.Type) AddRecordWithHandle(s, entry.Handle, static_cast<UINT8 *>(value), UINT16(size));
    } else if (entry.Flags == 0 && Collect(s, *edits, entry, bytes)) {
      edits->any = true;
      values[i - 1] = value;
      continue;
    }
    FreePool(value);
  }
  if (edits->any) Rebuild(s, *edits);
  // What the processor edits point at stays for the records added later.
  for (UINTN i = 0; i < kDmiArrayMaxEntries; ++i)
    if (values[i] != nullptr && !PointsInto(s.type4StringSet, values[i])) FreePool(values[i]);
  FreePool(values);
  FreePool(array);
  FreePool(edits);
}

}  // namespace smbios
