#include "variables/nvar_store.h"

#include <algorithm>
#include <cstring>

namespace variables {

namespace {

UINT64 SlotOffset(UINT64 storeSize, UINT32 index) { return storeSize - UINT64(kNvarGuidEntrySize) * (index + 1); }

// Finds a GUID among the table's counted entries.
bool FindGuidIndex(const NvarStore &store, const EFI_GUID &guid, UINT8 &index) {
  for (UINT32 i = 0; i < store.GuidCount; ++i)
    if (GuidEqual(store.Begin + SlotOffset(store.Size, i), guid)) {
      index = UINT8(i);
      return true;
    }
  return false;
}

// Undoes what a failed step left in the descriptor: the image equals the medium again, so the
// descriptor is found anew from it (End past a half-written record, GUID count from the records).
EFI_STATUS FailWrite(NvarStore &store) {
  store.Access->DisableWrite(store.Access, store.Begin, store.Size);
  UINT8 *cursor = store.Cursor;
  RescanStore(store);
  store.Cursor = cursor;
  return EFI_DEVICE_ERROR;
}

struct WriteWindow {  // keeps the medium open for exactly one write sequence
  NvarFlashOps *ops;
  UINT8 *at;
  UINTN size;
  bool open;
  WriteWindow(NvarFlashOps *o, UINT8 *a, UINTN s) : ops(o), at(a), size(s), open(o->EnableWrite(o, a, s)) {}
  ~WriteWindow() {
    if (open) ops->DisableWrite(ops, at, size);
  }
  void Forget() { open = false; }
};

}  // namespace

bool InitStore(NvarStore &store, UINT8 *begin, UINT64 size, UINT32 headerSize, UINT8 kind, NvarFlashOps *access) {
  const UINT32 rescans = store.Rescans;  // the descriptor stays the same store's
  store = NvarStore{};
  store.Rescans = rescans;
  store.Begin = begin;
  store.Size = size;
  store.HeaderSize = headerSize;
  store.Kind = kind;
  store.Access = access;
  return RescanStore(store);
}

namespace {

bool WellFormedAt(const ByteReader &in, UINT64 pos, UINT64 limit) {
  NvarRecordView ignored;
  return ParseNvarRecord(in, pos, limit, ignored);
}

// The first offset in (from, to) where a well-formed record starts, or `to`.
UINT64 NextWellFormed(const ByteReader &in, UINT64 from, UINT64 to, UINT64 limit) {
  std::span<const UINT8> bytes;
  if (from >= to || !in.Bytes(0, limit, bytes)) return to;
  for (UINT64 at = from + 1; at < to && at + kNvarDataOnlyHeader < limit; ++at) {
    const void *hit = std::memchr(bytes.data() + at, 'N', std::min(to, limit - kNvarDataOnlyHeader) - at);
    if (!hit) break;
    at = UINT64(static_cast<const UINT8 *>(hit) - bytes.data());
    if (std::memcmp(bytes.data() + at, "NVAR", 4) == 0 && WellFormedAt(in, at, limit)) return at;
  }
  return to;
}

// A record's end is where the next record or the erased space begins (or the walk's limit).
bool LandsWell(const ByteReader &in, UINT64 at, UINT64 limit) {
  UINT32 signature = 0;
  return at == limit || (in.U32(at, signature) && (signature == kNvarSignature || signature == kNvarErasedSignature));
}

// Where the records that follow one another from `at` stop, or the first record end past `past`
// (all a caller needs to know then is that they run past it).
UINT64 RunEnd(const ByteReader &in, UINT64 at, UINT64 past, UINT64 limit) {
  NvarRecordView view;
  while (at <= past && at < limit && ParseNvarRecord(in, at, limit, view)) at += view.size;
  return at;
}

// A record's Size is damaged when a run of records starts inside it and either runs on past its
// end or is followed by nothing but erased bytes up to that end: the record swallowed the records
// after it, or the free space. A store nested in a record's data ends in its own GUID table.
UINT64 SwallowedRecord(const ByteReader &in, const NvarRecordView &record, UINT64 limit) {
  const UINT64 end = record.offset + record.size;
  for (UINT64 at = record.offset + record.headerLength; (at = NextWellFormed(in, at, end, limit)) < end;) {
    const UINT64 runEnd = RunEnd(in, at, end, limit);
    if (runEnd > end || in.Erased(runEnd, end - runEnd)) return at;
  }
  return end;
}

}  // namespace

bool WalkRecord(const ByteReader &in, UINT64 pos, UINT64 limit, NvarRecordView &view, UINT64 &next, bool *damaged) {
  auto damage = [&] {
    if (damaged) *damaged = true;
  };
  if (ParseNvarRecord(in, pos, limit, view)) {
    next = pos + view.size;
    UINT32 signature = 0;
    if (next == limit || (in.U32(next, signature) && signature == kNvarSignature)) return true;
    // The end lands on erased bytes (the free space, a record cut short) or on damage.
    const bool erased = signature == kNvarErasedSignature;
    const UINT64 swallowed = SwallowedRecord(in, view, limit);
    if (swallowed == next) {
      if (!erased) damage();  // the damage lies after this record
      return true;
    }
    damage();
    next = swallowed;
    return false;
  }
  const NvarRecordFrame frame = ReadRecordFrame(in, pos, limit);
  if (frame.sizeReadable) {
    const UINT64 after = pos + frame.size;
    // Header programmed, signature not: the bytes are spent; whatever follows is walked on.
    next = after;
    if (frame.signature == kNvarErasedSignature) return false;
    damage();
    // A record that fails the rule but whose Size leads to a record or to erased flash keeps its
    // frame; a Size that leads nowhere is not trusted.
    if (frame.signature == kNvarSignature && (LandsWell(in, after, limit) || WellFormedAt(in, after, limit)))
      return false;
  }
  next = NextWellFormed(in, pos, limit, limit);
  if (next < limit) {
    damage();
    return false;
  }
  // Nothing well-formed follows: the records end here. Bytes after this point that are not
  // erased (a write cut short) are never written over: a write checks what it programs.
  next = pos;
  return false;
}

namespace {

// Where a walk over the records stands: the next record position, the lowest GUID table slot the
// records name, the first record and the last record's size.
struct WalkState {
  UINT64 pos;
  UINT64 tableStart;
  UINT64 first;
  bool haveFirst;
  UINT32 guidCount;
  UINT32 lastSize;
};

bool WalkOn(NvarStore &store, WalkState w) {
  const UINT64 size = store.Size;
  const ByteReader in = store.Reader();
  bool damaged = false;
  while (w.pos < w.tableStart) {
    NvarRecordView view;
    UINT64 next = w.pos;
    if (!WalkRecord(in, w.pos, w.tableStart, view, next, &damaged)) {
      if (next <= w.pos) break;  // erased from here on: the free space
      w.pos = next;
      w.lastSize = 0;
      continue;
    }
    if (!view.DataOnly() && !view.InlineGuid()) {
      // The writer programs a table entry before the record that names it, so a record naming
      // a slot that overlaps the records or reads erased is damaged and is stepped over; the
      // GUID table never reaches into the records.
      const UINT64 need = UINT64(kNvarGuidEntrySize) * (view.guidIndex + 1u);
      if (need > size || next > size - need || in.Erased(size - need, kNvarGuidEntrySize)) {
        damaged = true;
        w.pos = next;
        w.lastSize = 0;
        continue;
      }
      if (size - need < w.tableStart) w.tableStart = size - need;
      if (view.guidIndex + 1u > w.guidCount) w.guidCount = view.guidIndex + 1u;
    }
    if (!w.haveFirst) {
      w.first = w.pos;
      w.haveFirst = true;
    }
    w.lastSize = view.size;
    w.pos = next;
  }
  store.End = store.Begin + w.pos;
  store.First = store.Begin + (w.haveFirst ? w.first : w.pos);
  store.GuidCount = UINT16(w.guidCount);
  store.LastSize = UINT16(w.lastSize);
  return damaged;
}

}  // namespace

bool RescanStore(NvarStore &store) {
  const UINT64 size = store.Size;
  const UINT64 header = store.HeaderSize <= size ? store.HeaderSize : size;
  store.Cursor = nullptr;
  store.GuidTable = size >= kNvarGuidEntrySize ? store.Begin + size - kNvarGuidEntrySize : store.Begin;
  ++store.Rescans;
  return WalkOn(store, WalkState{header, size, 0, false, 0, 0});
}

bool ScanAppended(NvarStore &store) {
  const UINT64 size = store.Size;
  const UINT64 header = store.HeaderSize <= size ? store.HeaderSize : size;
  const UINT64 end = store.End >= store.Begin ? store.EndOffset() : 0;
  const UINT64 first = store.First >= store.Begin ? store.FirstOffset() : end;
  const UINT64 guidBytes = UINT64(kNvarGuidEntrySize) * store.GuidCount;
  // A descriptor that no walk could have left is not continued.
  if (end < header || end > size || first < header || first > end || guidBytes > size || end > size - guidBytes)
    return true;
  return WalkOn(store, WalkState{end, size - guidBytes, first, first != end, store.GuidCount, store.LastSize});
}

bool NextVariableRecord(const NvarStore &store, UINT64 offset, NvarRecordView &out) {
  const ByteReader in = store.Reader();
  const UINT64 end = store.EndOffset();
  for (UINT64 pos = offset, next = offset; pos < end; pos = next) {
    if (WalkRecord(in, pos, end, out, next) && out.Live() && !out.DataOnly()) return true;
    if (next <= pos) return false;
  }
  return false;
}

bool VariableRecordAt(const NvarStore &store, const UINT8 *record, NvarRecordView &out) {
  if (record < store.Begin || record >= store.End) return false;
  return ParseNvarRecord(store.Reader(), UINT64(record - store.Begin), store.EndOffset(), out) && out.Live() &&
         !out.DataOnly();
}

bool RecordGuid(const NvarStore &store, const NvarRecordView &record, EFI_GUID &out) {
  const ByteReader in = store.Reader();
  if (record.InlineGuid()) return in.Guid(record.guidOffset, out);
  if (record.guidIndex >= store.GuidCount) return false;
  return in.Guid(SlotOffset(store.Size, record.guidIndex), out);
}

bool RecordMatches(const NvarStore &store, const NvarRecordView &record, const NameRef &name, const EFI_GUID &guid) {
  if (!(record.name == name)) return false;
  EFI_GUID stored;
  return RecordGuid(store, record, stored) && stored == guid;
}

std::span<const UINT8> RecordData(const NvarStore &store, const NvarRecordView &record) {
  return std::span<const UINT8>(store.Begin + record.dataOffset, record.dataSize);
}

void LastOfChain(const NvarStore &store, const NvarRecordView &from, NvarRecordView &last) {
  const ByteReader in = store.Reader();
  const UINT64 end = store.EndOffset();
  last = from;
  while (last.next != kNvarNoNext) {
    const UINT64 target = last.offset + last.next;
    NvarRecordView next;
    // A link that leads past the free pointer or to anything but a data-only record ends the
    // chain: it is a link whose programming was cut short, or damage.
    if (target >= end || !ParseNvarRecord(in, target, end, next) || !next.DataOnly()) return;
    last = next;
  }
}

bool FindInStore(const NvarStore &store, const NameRef &name, const EFI_GUID &guid, NvarRecordView &first) {
  bool found = false;
  ForEachRecord(store, [&](const NvarRecordView &r) {
    if (!r.Live() || r.DataOnly() || !RecordMatches(store, r, name, guid)) return true;
    first = r;
    found = true;
    return false;
  });
  return found;
}

UINT32 VariableAttributes(const NvarStore &store, const NvarRecordView &first) {
  UINT32 attributes = 0x02;  // boot-service access
  if (first.flags & kNvarRuntime) attributes |= 0x04;
  if (store.Kind & kStoreNonVolatile) attributes |= 0x01;
  if (first.flags & kNvarHwErrorRecord) attributes |= 0x08;
  if (first.Authenticated()) attributes |= first.extFlags & (kNvarExtCountBased | kNvarExtTimeBased);
  return attributes;
}

void VariableAuthFields(const NvarStore &store, const NvarRecordView &first, const NvarRecordView &last,
                        NvarAuthFields &out) {
  out = NvarAuthFields{};
  if (!first.Authenticated()) return;
  out.kind = first.extFlags & (kNvarExtCountBased | kNvarExtTimeBased);
  out.count = last.Authenticated() ? last.count : first.count;
  std::span<const UINT8> digest;
  if (store.Reader().Bytes(first.digestOffset, kNvarDigestSize, digest))
    std::memcpy(out.digest, digest.data(), kNvarDigestSize);
}

bool TailIsClean(const NvarStore &store) {
  const ByteReader in = store.Reader();
  const UINT64 end = store.EndOffset();
  if (store.LastSize == 0) {
    if (end != store.HeaderSize) return false;
  } else {
    NvarRecordView last;
    if (end < store.LastSize || !ParseNvarRecord(in, end - store.LastSize, end, last)) return false;
  }
  if (store.TableStart() < end || store.TableStart() - end < 6 || !in.Erased(end, 6)) return false;
  if (store.GuidCount < kNvarMaxGuidEntries && store.TableStart() >= end + kNvarGuidEntrySize) {
    if (!in.Erased(store.TableStart() - kNvarGuidEntrySize, kNvarGuidEntrySize)) return false;
  }
  return true;
}

bool RecordFits(const NvarStore &store, UINT64 size, bool newGuid) {
  const UINT64 table = UINT64(kNvarGuidEntrySize) * store.GuidCount + kStoreTailReserve;
  if (table > store.Size) return false;
  const UINT64 need = size + (newGuid ? kNvarGuidEntrySize : 0);
  const UINT64 end = store.EndOffset();
  return end <= store.Size - table && need <= store.Size - table - end;
}

UINT64 RemainingSpace(const NvarStore &store) {
  const UINT64 table = UINT64(kNvarGuidEntrySize) * (store.GuidCount + 1u);
  if (table > store.Size || store.Size - table < store.EndOffset()) return 0;
  return store.Size - table - store.EndOffset();
}

EFI_STATUS WriteNewRecord(NvarStore &store, const NewVariable &variable, UINT8 **record) {
  const bool ascii = variable.name.FitsAscii();
  UINT8 index = 0;
  bool inlineGuid = false, newGuid = false;
  if (variable.keepInline) {
    inlineGuid = true;
  } else if (!FindGuidIndex(store, variable.guid, index)) {
    if (store.GuidCount < kNvarMaxGuidEntries) {
      newGuid = true;
      index = UINT8(store.GuidCount);
    } else {
      inlineGuid = true;
    }
  }
  const UINT32 size = FullRecordSize(variable.name, ascii, inlineGuid,
                                     UINT64(variable.data.size()) + variable.dataTail.size(), variable.auth != nullptr);
  if (size == 0 || !RecordFits(store, size, newGuid)) return EFI_OUT_OF_RESOURCES;
  const ByteReader in = store.Reader();
  const UINT64 end = store.EndOffset();
  const UINT64 slot = store.TableStart() - kNvarGuidEntrySize;
  if (!in.Erased(end, size) || (newGuid && !in.Erased(slot, kNvarGuidEntrySize))) return EFI_VOLUME_CORRUPTED;

  NvarFlashOps *ops = store.Access;
  WriteWindow window(ops, store.End, size);
  if (!window.open) return EFI_DEVICE_ERROR;
  if (newGuid) {
    // The entry goes first: a record must never name a slot that is not yet written.
    std::memcpy(store.Begin + slot, &variable.guid, sizeof(EFI_GUID));
    if (!ops->Program(ops, store.Begin + slot, kNvarGuidEntrySize, store.Begin + slot)) {
      window.Forget();
      return FailWrite(store);
    }
    ++store.GuidCount;
  }
  FullRecordLayout layout;
  layout.name = variable.name;
  layout.asciiName = ascii;
  layout.inlineGuid = inlineGuid;
  layout.guid = &variable.guid;
  layout.guidIndex = index;
  layout.attributeFlags = variable.attributeFlags;
  layout.auth = variable.auth;
  layout.data = variable.data;
  layout.dataTail = variable.dataTail;
  UINT8 *at = store.End;
  EncodeFullRecord(std::span<UINT8>(at, size), layout);
  // The signature is programmed last, so a record cut short never reads as valid.
  static constexpr UINT8 kSignature[4] = {'N', 'V', 'A', 'R'};
  if (!ops->Program(ops, at, size, at) || !ops->Program(ops, at, sizeof(kSignature), kSignature)) {
    window.Forget();
    return FailWrite(store);
  }
  store.End = at + size;
  store.LastSize = UINT16(size);
  if (record) *record = at;
  return EFI_SUCCESS;
}

EFI_STATUS AppendDataRecord(NvarStore &store, const NvarRecordView &last, std::span<const UINT8> data,
                            std::span<const UINT8> oldData, const NvarAuthFields *auth, UINT8 **record) {
  const UINT32 size = DataOnlyRecordSize(UINT64(data.size()) + oldData.size(), auth != nullptr);
  if (size == 0 || !RecordFits(store, size, false)) return EFI_OUT_OF_RESOURCES;
  const UINT64 end = store.EndOffset();
  // A last record already linked (to something that does not read as an update) cannot be
  // linked again: programming only clears bits.
  if (last.next != kNvarNoNext || end - last.offset >= kNvarNoNext) return EFI_VOLUME_CORRUPTED;
  if (!store.Reader().Erased(end, size)) return EFI_VOLUME_CORRUPTED;

  NvarFlashOps *ops = store.Access;
  WriteWindow window(ops, store.End, size);
  if (!window.open) return EFI_DEVICE_ERROR;
  UINT8 *at = store.End;
  EncodeDataOnlyRecord(std::span<UINT8>(at, size), oldData, data, auth);
  static constexpr UINT8 kSignature[4] = {'N', 'V', 'A', 'R'};
  if (!ops->Program(ops, at, size, at) || !ops->Program(ops, at, sizeof(kSignature), kSignature)) {
    window.Forget();
    return FailWrite(store);
  }
  UINT8 link[3];
  StoreU24(link, UINT32(end - last.offset));
  if (!ops->Program(ops, store.Begin + last.offset + 6, sizeof(link), link)) {
    window.Forget();
    return FailWrite(store);
  }
  store.End = at + size;
  store.LastSize = UINT16(size);
  if (record) *record = at;
  return EFI_SUCCESS;
}

EFI_STATUS DeleteVariableRecord(NvarStore &store, const NvarRecordView &first) {
  NvarFlashOps *ops = store.Access;
  UINT8 *flags = store.Begin + first.offset + 9;
  WriteWindow window(ops, flags, 1);
  if (!window.open) return EFI_DEVICE_ERROR;
  const UINT8 cleared = UINT8(first.flags & ~kNvarValid);
  return ops->Program(ops, flags, 1, &cleared) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS CopyVariable(NvarStore &destination, const NvarStore &source, const NvarRecordView &first,
                        bool knownFirst) {
  NewVariable v;
  if (!RecordGuid(source, first, v.guid)) return EFI_SUCCESS;  // names no GUID: nothing to carry
  NvarRecordView existing;
  if (!knownFirst && FindInStore(destination, first.name, v.guid, existing)) return EFI_SUCCESS;
  NvarRecordView last;
  LastOfChain(source, first, last);
  NvarAuthFields auth;
  VariableAuthFields(source, first, last, auth);
  v.name = first.name;
  v.attributeFlags = first.flags & (kNvarRuntime | kNvarHwErrorRecord);
  v.auth = first.Authenticated() ? &auth : nullptr;
  v.data = RecordData(source, last);
  v.keepInline = first.InlineGuid();
  return WriteNewRecord(destination, v, nullptr);
}

}  // namespace variables
