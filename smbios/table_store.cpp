// SmbiosTableStore: one area of `capacity` bytes holding the records back to back, the end record
// last; insertion, deletion and replacement; the handles and their producers.
#include <algorithm>

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "smbios/smbios_core.h"

namespace smbios {

SmbiosCore &State() {
  static SmbiosCore state;
  return state;
}

namespace {

// The highest address an area may end at: the SMBIOS 2.x entry point holds the table's address in
// 32 bits.
constexpr EFI_PHYSICAL_ADDRESS kBelow4Gb = 0xFFFFFFFF;

// The smallest table: an end record of a 4-byte header with handle 0, closed by the two zero bytes
// of an empty string set, 6 bytes in all.
constexpr UINT8 kBareEndRecord[] = {SMBIOS_TYPE_END_OF_TABLE, 4, 0, 0, 0, 0};

// The processor record a producer made in the 2.6 form with the six bytes of the 3.0 fields
// zeroed after it: those bytes go, the strings move up behind the 0x2A-byte formatted area.
constexpr UINT8 kType4ShortLength = 0x2A;
constexpr UINTN kType4LongLength = 0x30;
// Offsets of the processor record's string numbers: socket, manufacturer, version, serial number,
// asset tag and part number.
constexpr UINT8 kType4StringFields[] = {0x04, 0x07, 0x10, 0x20, 0x21, 0x22};

// Works in place and lowers *size, or leaves both alone when a condition fails. A 0x60-byte record
// has its 0x30 bytes from 0x30 on moved down to 0x2A and ends with size 0x5A. The size test comes
// first because the checks below read up to offset 0x2F.
void CutType4(UINT8 *record, UINT16 *size) {
  if (record[0] != SMBIOS_TYPE_PROCESSOR_INFORMATION || record[1] != kType4ShortLength || *size < kType4LongLength) return;
  bool named = false;
  for (UINT8 field : kType4StringFields) named = named || record[field] != 0;
  for (UINTN i = kType4ShortLength; i < kType4LongLength; ++i)
    if (record[i] != 0) return;
  // With no string number set, zeros at 0x2A can be the record's own terminator rather than
  // padding, so nothing is cut.
  if (!named) return;
  CopyMem(record + kType4ShortLength, record + kType4LongLength, *size - kType4LongLength);
  *size = UINT16(*size - (kType4LongLength - kType4ShortLength));
}

EFI_STATUS AllocateArea(UINT16 capacity, UINT8 **area, UINTN *pages) {
  EFI_PHYSICAL_ADDRESS address = kBelow4Gb;
  const UINTN count = EFI_SIZE_TO_PAGES(capacity);
  // The address goes in as the upper limit and comes back as the start of the pages.
  const EFI_STATUS status = gBS->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, count, &address);
  if (EFI_ERROR(status)) return status;
  *area = reinterpret_cast<UINT8 *>(address);
  *pages = count;
  // The fill covers whole pages, beyond the capacity too. Unused table bytes read 0xFF, a state
  // that deletion and shrinking restore.
  SetMem(*area, EFI_PAGES_TO_SIZE(count), 0xFF);
  return EFI_SUCCESS;
}

void FreeArea(UINT8 *area, UINTN pages) {
  if (area != nullptr) gBS->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(area), pages);
}

// The area an insertion writes into: the table itself, or a grown copy that replaces it once the
// insertion is done.
struct WorkArea {
  UINT8 *bytes = nullptr;
  UINTN pages = 0;
  UINT16 capacity = 0;
  bool grown = false;
};

// Room for `size` more bytes beyond `length`: the table as it is, or (while growth lasts and the
// capacity stays 16-bit) new pages holding its copy with `grow` bytes more capacity.
EFI_STATUS PrepareWorkArea(SmbiosCore &s, UINTN length, UINTN size, UINTN grow, WorkArea *work) {
  SmbiosTableStore &t = s.store;
  work->bytes = t.table;
  work->pages = t.pages;
  work->capacity = t.capacity;
  // The subtraction relies on length not exceeding the capacity, which holds for a length
  // SummarizeTable measured within the area.
  if (size <= UINTN(t.capacity) - length) return EFI_SUCCESS;
  // Both callers pass the new record's size as `grow`, which is enough because length fits the old
  // capacity. With capacity 0x1000, length 0xFF0 and size 0x40, only 0x10 bytes are free and the
  // new capacity is 0x1040. A sum above 0xFFFF is refused before the cast could truncate it.
  if (!t.growth || UINTN(t.capacity) + grow > 0xFFFF) return EFI_OUT_OF_RESOURCES;
  const UINT16 capacity = UINT16(t.capacity + grow);
  if (EFI_ERROR(AllocateArea(capacity, &work->bytes, &work->pages))) return EFI_OUT_OF_RESOURCES;
  // With the old bytes copied, a caller writes from its change onwards in either kind of area;
  // what lies before the change is already in place.
  CopyMem(work->bytes, t.table, t.capacity);
  work->capacity = capacity;
  work->grown = true;
  return EFI_SUCCESS;
}

// Takes ownership of the grown pages and frees the old ones, so pointers and spans into the former
// table are dead afterwards. Callers run RefreshEntryPoints next, since the table's address and
// capacity may have changed.
void CommitWorkArea(SmbiosCore &s, const WorkArea &work) {
  if (!work.grown) return;
  FreeArea(s.store.table, s.store.pages);
  s.store.table = work.bytes;
  s.store.pages = work.pages;
  s.store.capacity = work.capacity;
}

// A producer's record, copied once so that what is checked is what is stored: the processor cut
// applied, then the rules every record of the table keeps.
EFI_STATUS TakeRecord(const UINT8 *record, UINT16 size, UINT8 **copy, UINT16 *copySize) {
  // Checked before the copy, so the header bytes read below exist. On success the caller owns the
  // pool copy and must free it; on failure nothing is handed out.
  if (size < kMinRecordSize) return EFI_PROTOCOL_ERROR;
  auto *bytes = static_cast<UINT8 *>(AllocateCopyPool(size, record));
  if (bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT16 measured = size;
  CutType4(bytes, &measured);
  if (bytes[0] == SMBIOS_TYPE_END_OF_TABLE || !RecordWellFormed({bytes, measured})) {
    FreePool(bytes);
    return EFI_PROTOCOL_ERROR;
  }
  *copy = bytes;
  *copySize = measured;
  return EFI_SUCCESS;
}

bool HandlePresent(const SmbiosCore &s, UINT16 handle) {
  RecordInfo found;
  return FindRecordByHandle(s.store.Area(), handle, &found) == EFI_SUCCESS;
}

// Nothing in the store changes until the allocations have succeeded, so a failure leaves table,
// capacity and counter as they were. The caller has already ruled out a duplicate handle and
// checked the record's form.
EFI_STATUS InsertRecord(SmbiosCore &s, UINTN operation, UINTN index, const UINT8 *record, UINT16 size, UINT16 given, UINT16 *assigned) {
  TableSummary table;
  if (EFI_ERROR(SummarizeTable(s.store.Area(), &table))) return EFI_VOLUME_CORRUPTED;
  // The record keeps a given handle or takes the counter; the end record then moves above both.
  // Neither may leave the handles a record can carry.
  const bool automatic = given > kHighestRecordHandle;
  const UINT16 handle = automatic ? s.store.nextHandle : given;
  // With nextHandle 0x20, a given 0x30 puts the end record and the counter at 0x31. A given 0x10
  // still moves them to 0x21, and an automatic record takes 0x20 and leaves 0x21.
  const UINT16 counter = std::max(s.store.nextHandle, handle);
  if (handle > kHighestRecordHandle || counter >= kHighestRecordHandle) return EFI_OUT_OF_RESOURCES;

  // A snapshot of the table: the new record is written over the start of the tail before the tail
  // is moved, so the tail has to come from here.
  auto *old = static_cast<UINT8 *>(AllocateCopyPool(s.store.capacity, s.store.table));
  if (old == nullptr) return EFI_OUT_OF_RESOURCES;
  WorkArea work;
  if (EFI_ERROR(PrepareWorkArea(s, table.length, size, size, &work))) {
    FreePool(old);
    return EFI_OUT_OF_RESOURCES;
  }

  // The place: before the first record with a higher handle, or before the record at the index;
  // the end record at the latest.
  const std::span<const UINT8> area(old, s.store.capacity);
  UINTN place = table.end.offset;
  RecordInfo walk;
  UINTN position = 0;
  for (UINTN offset = 0; offset < table.end.offset && RecordAt(area, offset, &walk); offset += walk.size, ++position) {
    // An automatic handle matches nothing in a plain add, so the record lands just before the end
    // record. An index past the last record ends there too.
    const bool here = operation == kStoreInsertAt ? position == index : !automatic && walk.handle > handle;
    if (here) {
      place = offset;
      break;
    }
  }

  CopyMem(work.bytes + place, record, size);
  WriteUnaligned16(work.bytes + place + 2, handle);
  CopyMem(work.bytes + place + size, old + place, table.length - place);
  // The end record has moved up by `size`. With the end at 0x100 and a 0x20-byte insertion, its
  // header is now at 0x120 and its handle at 0x122.
  WriteUnaligned16(work.bytes + table.end.offset + size + 2, UINT16(counter + 1));
  FreePool(old);
  CommitWorkArea(s, work);
  s.store.nextHandle = UINT16(counter + 1);
  if (assigned != nullptr) *assigned = handle;
  RefreshEntryPoints(s);
  return EFI_SUCCESS;
}

// The offset must be the start of a record, as FindRecordByHandle gives it. The handle counter is
// not lowered, and the area keeps its capacity.
EFI_STATUS DeleteRecordAt(SmbiosCore &s, UINTN offset) {
  TableSummary table;
  RecordInfo record;
  // The end record is out of reach because the offset must lie before it. A table that cannot be
  // summarized gets the same answer as a missing record.
  if (EFI_ERROR(SummarizeTable(s.store.Area(), &table)) || offset >= table.end.offset || !RecordAt(s.store.Area(), offset, &record))
    return EFI_NOT_FOUND;
  UINT8 *t = s.store.table;
  CopyMem(t + offset, t + offset + record.size, table.length - offset - record.size);
  SetMem(t + table.length - record.size, record.size, 0xFF);
  RefreshEntryPoints(s);
  return EFI_SUCCESS;
}

// Writes `record` over the one at `old`, growing the table first when it must and may; the old
// record stays when the new one cannot be given room.
EFI_STATUS ReplaceInPlace(SmbiosCore &s, const RecordInfo &old, const UINT8 *record, UINT16 size) {
  // `old` must describe the table as it stands now, since its offset and size are used without
  // another search.
  TableSummary table;
  if (EFI_ERROR(SummarizeTable(s.store.Area(), &table))) return EFI_VOLUME_CORRUPTED;
  // The old record's bytes count as free room. With length 0x200, an old record of 0x40 and a new
  // one of 0x30, rest is 0x1C0 and the new length 0x1F0.
  const UINTN rest = table.length - old.size;
  auto *copy = static_cast<UINT8 *>(AllocateCopyPool(s.store.capacity, s.store.table));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  WorkArea work;
  if (EFI_ERROR(PrepareWorkArea(s, rest, size, size, &work))) {
    FreePool(copy);
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(work.bytes + old.offset, record, size);
  // The record keeps the handle it had in the table, whatever its new header carries, so
  // references from other records still hold.
  WriteUnaligned16(work.bytes + old.offset + 2, old.handle);
  const UINTN tail = old.offset + old.size;
  CopyMem(work.bytes + old.offset + size, copy + tail, table.length - tail);
  const UINTN length = rest + size;
  // A shorter table would leave stale bytes of the old tail behind its new end.
  if (length < table.length) SetMem(work.bytes + length, table.length - length, 0xFF);
  FreePool(copy);
  CommitWorkArea(s, work);
  RefreshEntryPoints(s);
  return EFI_SUCCESS;
}

}  // namespace

// Skips the leading GUID and checks each record. *table points into the section, so it needs the
// section to stay in memory, while *capacity covers the whole rest of the section: 0x1010 bytes
// holding 0x800 bytes of records give a 0x800-byte table with capacity 0x1000.
EFI_STATUS ParseTemplate(std::span<const UINT8> section, std::span<const UINT8> *table, UINT16 *capacity) {
  if (section.size() < sizeof(EFI_GUID)) return EFI_VOLUME_CORRUPTED;
  std::span<const UINT8> area = section.subspan(sizeof(EFI_GUID));
  if (area.size() > 0xFFFF) area = area.first(0xFFFF);
  TableSummary summary;
  if (EFI_ERROR(SummarizeTable(area, &summary))) return EFI_VOLUME_CORRUPTED;
  RecordInfo record;
  for (UINTN offset = 0; offset < summary.length; offset += record.size) {
    // The result needs no check: SummarizeTable has already walked these records up to
    // summary.length.
    RecordAt(area, offset, &record);
    if (!RecordWellFormed(area.subspan(offset, record.size))) return EFI_VOLUME_CORRUPTED;
  }
  *table = area.first(summary.length);
  *capacity = UINT16(area.size());
  return EFI_SUCCESS;
}

// Copies the template into its own pages and renumbers the records from 0 in table order, with
// this image as their producer. An empty template becomes the bare end record with its own
// capacity.
EFI_STATUS CreateTable(SmbiosCore &s, std::span<const UINT8> table, UINT16 capacity) {
  if (table.empty()) {
    table = kBareEndRecord;
    capacity = kBareTableCapacity;
  }
  if (table.size() > capacity) return EFI_INVALID_PARAMETER;
  UINT8 *area = nullptr;
  UINTN pages = 0;
  const EFI_STATUS status = AllocateArea(capacity, &area, &pages);
  if (EFI_ERROR(status)) return status;
  CopyMem(area, table.data(), table.size());
  s.store.table = area;
  s.store.pages = pages;
  s.store.capacity = capacity;
  s.store.growth = true;
  UINT16 handle = 0;
  RecordInfo record;
  for (UINTN offset = 0; RecordAt(s.store.Area(), offset, &record); offset += record.size, ++handle) {
    WriteUnaligned16(area + offset + 2, handle);
    if (record.type == SMBIOS_TYPE_END_OF_TABLE) break;
    SetRecordProducer(s, handle, s.image);
  }
  // The loop stops at the end record before counting on, so this is the end record's own handle.
  // Three records get 0 to 2, the end record and the counter 3; the next automatic record takes 3
  // and pushes the end record to 4.
  s.store.nextHandle = handle;
  return EFI_SUCCESS;
}

// `position` is a byte offset for a deletion, a record index for kStoreInsertAt and unused for
// kStoreAdd. A handle above kHighestRecordHandle asks the store to choose one. The caller's record
// is written to only after success.
EFI_STATUS SmbiosInsertDelete(SmbiosCore &s, UINTN operation, UINTN position, UINT8 *record, UINT16 size, UINT16 handle, UINT16 *assigned) {
  if (operation == kStoreDelete) return DeleteRecordAt(s, position);
  if (operation != kStoreAdd && operation != kStoreInsertAt) return EFI_PROTOCOL_ERROR;
  if (record == nullptr) return EFI_NOT_FOUND;
  if (handle <= kHighestRecordHandle && HandlePresent(s, handle)) return EFI_ALREADY_STARTED;
  UINT8 *copy = nullptr;
  UINT16 copySize = 0;
  EFI_STATUS status = TakeRecord(record, size, &copy, &copySize);
  if (EFI_ERROR(status)) return status;
  UINT16 given = 0;
  status = InsertRecord(s, operation, position, copy, copySize, handle, &given);
  FreePool(copy);
  if (EFI_ERROR(status)) return status;
  // The caller learns the handle in its own record (which is at least a header long: it passed).
  WriteUnaligned16(record + 2, given);
  if (assigned != nullptr) *assigned = given;
  return EFI_SUCCESS;
}

EFI_STATUS ApplyType4Strings(SmbiosCore &s, UINTN operation, UINTN position, const UINT8 *record, UINT16 size, UINT16 handle, UINT16 *assigned) {
  // Room for every text of the set beside the record, and never less than 1 KiB.
  UINTN room = size + 1024;
  UINTN texts = 0;
  for (const CHAR8 *text : s.type4StringSet.Strings)
    if (text != nullptr) texts += AsciiStrnLenS(text, kMaxStringLength + 1) + 2;
  // Each text counts with two bytes more than its length, and the larger of the two estimates
  // wins, so long texts are not limited to the 1 KiB.
  room = std::max(room, UINTN(size) + texts);
  auto *copy = static_cast<UINT8 *>(AllocateZeroPool(room));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(copy, record, size);
  // The strings go in after the processor cut; a record whose size is not its measured one goes on
  // as it is, to be refused by the store.
  UINT16 newSize = size;
  CutType4(copy, &newSize);
  UINTN measured = RecordSize({copy, newSize});
  // ApplyStringSet gets the whole buffer as room and updates `measured`; the size is taken over
  // only when it still fits 16 bits.
  if (measured == newSize && ApplyStringSet(s.type4StringSet, {copy, room}, &measured, 1) == EFI_SUCCESS && measured <= 0xFFFF)
    newSize = UINT16(measured);
  const EFI_STATUS status = SmbiosInsertDelete(s, operation, position, copy, newSize, handle, assigned);
  FreePool(copy);
  return status;
}

namespace {

EFI_STATUS Add(SmbiosCore &s, UINTN operation, UINTN position, UINT8 *record, UINT16 size, UINT16 handle, UINT16 *assigned) {
  // The null and size tests guard the read of the type byte. A null or too short record falls
  // through to SmbiosInsertDelete, which refuses it.
  if (record != nullptr && size >= kRecordHeaderSize && record[0] == SMBIOS_TYPE_PROCESSOR_INFORMATION && (s.type4StringSet.Mask & 0x3F) != 0) {
    UINT16 given = 0;
    const EFI_STATUS status = ApplyType4Strings(s, operation, position, record, size, handle, &given);
    if (EFI_ERROR(status)) return status;
    // The store wrote the handle into the temporary copy, so the caller's record has to receive it
    // here.
    WriteUnaligned16(record + 2, given);
    if (assigned != nullptr) *assigned = given;
    return status;
  }
  return SmbiosInsertDelete(s, operation, position, record, size, handle, assigned);
}

}  // namespace

EFI_STATUS AddRecordWithHandle(SmbiosCore &s, UINT16 handle, UINT8 *record, UINT16 size, UINT16 *assigned) {
  return Add(s, kStoreAdd, 0, record, size, handle, assigned);
}

EFI_STATUS InsertRecordAt(SmbiosCore &s, UINT16 handle, UINT8 *record, UINT16 size, UINT16 index, UINT16 *assigned) {
  return Add(s, kStoreInsertAt, index, record, size, handle, assigned);
}

// The offset found here is what the deletion works on, so nothing may change the table between the
// two calls.
EFI_STATUS RemoveRecord(SmbiosCore &s, UINT16 handle) {
  RecordInfo found;
  if (FindRecordByHandle(s.store.Area(), handle, &found) != EFI_SUCCESS) return EFI_NOT_FOUND;
  if (found.type == SMBIOS_TYPE_END_OF_TABLE) return EFI_ACCESS_DENIED;
  return SmbiosInsertDelete(s, kStoreDelete, found.offset, nullptr, 0, handle);
}

// An unknown handle turns into an addition under that handle. For a known one the new record may
// differ in size and type, but the end record can be neither replaced nor, through TakeRecord,
// supplied.
EFI_STATUS ReplaceRecord(SmbiosCore &s, UINT16 handle, UINT8 *record, UINT16 size) {
  if (record == nullptr) return EFI_NOT_FOUND;
  RecordInfo found;
  if (FindRecordByHandle(s.store.Area(), handle, &found) != EFI_SUCCESS) return AddRecordWithHandle(s, handle, record, size);
  if (found.type == SMBIOS_TYPE_END_OF_TABLE) return EFI_ACCESS_DENIED;
  UINT8 *copy = nullptr;
  UINT16 copySize = 0;
  EFI_STATUS status = TakeRecord(record, size, &copy, &copySize);
  if (EFI_ERROR(status)) return status;
  status = ReplaceInPlace(s, found, copy, copySize);
  FreePool(copy);
  return status;
}

// The capacity never shrinks: a request below the present one keeps the area, and one below the
// table's size is raised to it. The records are taken as given, without a walk.
EFI_STATUS ReplaceTable(SmbiosCore &s, std::span<const UINT8> table, UINTN capacity) {
  if (capacity < table.size()) capacity = table.size();
  if (capacity > 0xFFFF) return EFI_OUT_OF_RESOURCES;
  if (capacity > s.store.capacity) {
    if (!s.store.growth) return EFI_OUT_OF_RESOURCES;
    UINT8 *area = nullptr;
    UINTN pages = 0;
    if (EFI_ERROR(AllocateArea(UINT16(capacity), &area, &pages))) return EFI_OUT_OF_RESOURCES;
    // The new pages were obtained first, so a failed allocation leaves the old table intact.
    // `table` must not point into the store's area here, as it is read after this release.
    FreeArea(s.store.table, s.store.pages);
    s.store.table = area;
    s.store.pages = pages;
    s.store.capacity = UINT16(capacity);
  }
  CopyMem(s.store.table, table.data(), table.size());
  SetMem(s.store.table + table.size(), s.store.capacity - table.size(), 0xFF);
  RefreshEntryPoints(s);
  return EFI_SUCCESS;
}

// Edits a pool copy and puts it back through ReplaceInPlace, which may move the table. The string
// must already exist with at least one character; this adds no new string number.
EFI_STATUS UpdateString(SmbiosCore &s, UINT16 handle, UINTN stringNumber, const CHAR8 *text) {
  if (text == nullptr) return EFI_INVALID_PARAMETER;
  if (stringNumber == 0) return EFI_NOT_FOUND;
  RecordInfo found;
  if (FindRecordByHandle(s.store.Area(), handle, &found) != EFI_SUCCESS) return EFI_INVALID_PARAMETER;
  const std::span<const UINT8> record(s.store.table + found.offset, found.size);
  UINTN offset = 0, length = 0;
  if (GoToString(record, stringNumber, &offset, &length) != EFI_SUCCESS || length == 0) return EFI_NOT_FOUND;
  // Looking one character past the limit tells a text that is too long from one that just fits,
  // without scanning further.
  const UINTN textLength = AsciiStrnLenS(text, kMaxStringLength + 1);
  // The sum also bounds the edited record to 16 bits, which keeps the later cast of its size from
  // truncating.
  if (textLength > kMaxStringLength || found.size + textLength + 1 > 0xFFFF) return EFI_UNSUPPORTED;
  const UINTN room = found.size + textLength + 1;
  auto *copy = static_cast<UINT8 *>(AllocatePool(room));
  if (copy == nullptr) return EFI_UNSUPPORTED;
  CopyMem(copy, record.data(), found.size);
  UINTN size = found.size;
  EFI_STATUS status = SetRecordString({copy, room}, &size, stringNumber, text, textLength);
  if (EFI_ERROR(status)) {
    FreePool(copy);
    return EFI_UNSUPPORTED;
  }
  status = ReplaceInPlace(s, found, copy, UINT16(size));
  FreePool(copy);
  return status;
}

// Entries are packed from the front, so the first free one proves that the handle is not listed
// further on. When all entries are taken by other handles, nothing is recorded.
void SetRecordProducer(SmbiosCore &s, UINT16 handle, EFI_HANDLE producer) {
  for (HandleProducer &entry : s.producers) {
    if (entry.Handle == handle || entry.Handle == kFreeProducerEntry) {
      entry.Handle = handle;
      entry.ProducerHandle = producer;
      return;
    }
  }
}

void RemoveRecordProducer(SmbiosCore &s, UINT16 handle) {
  for (UINTN i = 0; i < kProducerTableSize && s.producers[i].Handle != kFreeProducerEntry; ++i) {
    if (s.producers[i].Handle != handle) continue;
    // Closing the gap keeps the entries packed; a free entry in the middle would hide those behind
    // it from the searches. The reset below removes the duplicate the shift leaves in the last
    // slot.
    for (UINTN j = i; j + 1 < kProducerTableSize; ++j) s.producers[j] = s.producers[j + 1];
    s.producers[kProducerTableSize - 1] = HandleProducer{};
    return;
  }
}

// Null means that no entry exists, or that the entry itself holds a null producer.
EFI_HANDLE RecordProducer(const SmbiosCore &s, UINT16 handle) {
  for (const HandleProducer &entry : s.producers) {
    if (entry.Handle == kFreeProducerEntry) return nullptr;
    if (entry.Handle == handle) return entry.ProducerHandle;
  }
  return nullptr;
}

// Rebuilds the bitmap from the table on each call, so gaps left by deletions are found, unlike
// with the nextHandle counter. The end record's handle counts as used. 0xFFFF is the answer when
// no handle up to 0xFFFE is free.
UINT16 FirstFreeHandle(SmbiosCore &s) {
  SetMem(s.handleBitmap, sizeof s.handleBitmap, 0);
  RecordInfo record;
  for (UINTN offset = 0; RecordAt(s.store.Area(), offset, &record); offset += record.size) {
    // Handle 0x45, decimal 69, is bit 5 of word 1.
    s.handleBitmap[record.handle / 64] |= 1ull << (record.handle % 64);
    if (record.type == SMBIOS_TYPE_END_OF_TABLE) break;
  }
  for (UINTN handle = 0; handle <= 0xFFFE; ++handle)
    if ((s.handleBitmap[handle / 64] & (1ull << (handle % 64))) == 0) return UINT16(handle);
  return 0xFFFF;
}

namespace {

// Turns a search result into a pool copy that the caller must free. A failed search clears both
// outputs, while a failed allocation leaves them untouched.
EFI_STATUS CopyOut(const SmbiosCore &s, EFI_STATUS found, const RecordInfo &record, void **buffer, UINT16 *size) {
  if (found != EFI_SUCCESS) {
    *buffer = nullptr;
    *size = 0;
    return EFI_INVALID_PARAMETER;
  }
  void *copy = AllocateCopyPool(record.size, s.store.table + record.offset);
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  *buffer = copy;
  *size = UINT16(record.size);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS CopyRecordByHandle(SmbiosCore &s, UINT16 handle, void **buffer, UINT16 *size) {
  if (buffer == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  RecordInfo record;
  // `record` is passed by reference, so CopyOut sees what the search filled in, whatever order the
  // arguments are evaluated in.
  return CopyOut(s, FindRecordByHandle(s.store.Area(), handle, &record), record, buffer, size);
}

EFI_STATUS CopyRecordByType(SmbiosCore &s, UINT8 type, UINT8 instance, void **buffer, UINT16 *size) {
  if (buffer == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  RecordInfo record;
  // Starting at 0 makes each call search from the table's first record; the advanced cursor is
  // dropped.
  UINTN cursor = 0;
  return CopyOut(s, FindRecordByType(s.store.Area(), &cursor, type, instance, &record), record, buffer, size);
}

}  // namespace smbios
