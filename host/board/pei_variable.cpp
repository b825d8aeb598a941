/*
 * Finds one variable in a flash image without changing it. ReadPeiVariable checks both areas with
 * AreaHeader, lets MainIsCurrent choose between them by their State bytes, then steps through the
 * records with ReadRecord, which checks a record's bounds before its name, GUID or data is used.
 * Reads of the flash fields go through Reader, so a damaged length or offset ends in a failed read
 * and not in an access outside the area.
 */
#include "host/board/pei_variable.h"

#include <cstring>

namespace host {

namespace {

constexpr UINT32 kNvar = 0x5241564E;
constexpr UINT32 kFvh = 0x4856465F;
constexpr UINT8 kValid = 0x80, kAscii = 0x02, kInlineGuid = 0x04, kDataOnly = 0x08, kExtHeader = 0x10;
constexpr UINT32 kNoNext = 0xFFFFFF;

// Both getters compare the offset before subtracting, so one past the end cannot wrap round. On
// failure the caller's value stays as it was.
struct Reader {
  std::span<const UINT8> bytes;
  template <typename T>
  bool Get(UINT64 at, T *value) const {
    if (at > bytes.size() || bytes.size() - at < sizeof(T)) return false;
    std::memcpy(value, bytes.data() + at, sizeof(T));
    return true;
  }
  bool U24(UINT64 at, UINT32 *value) const {
    UINT8 b[3];
    if (at > bytes.size() || bytes.size() - at < 3) return false;
    std::memcpy(b, bytes.data() + at, 3);
    *value = b[0] | b[1] << 8 | b[2] << 16;
    return true;
  }
};

// Bytes before the first record, and the stored State of the area's file; false without a valid
// header.
bool AreaHeader(const Reader &area, UINT64 areaSize, UINT64 *headerSize, UINT8 *state) {
  UINT64 fvLength = 0;
  UINT32 signature = 0;
  UINT16 headerLength = 0, extOffset = 0;
  if (!area.Get(32, &fvLength) || !area.Get(40, &signature) || !area.Get(48, &headerLength) || !area.Get(52, &extOffset)) return false;
  if (signature != kFvh || headerLength != 72 || fvLength != areaSize) return false;
  // Without an extended header the file starts at 72 and the first record at 96. An extended
  // header at 72 of 20 bytes ends at 92, which rounds up to 96, so the records start at 120.
  UINT64 file = 72;
  if (extOffset != 0) {
    UINT32 extSize = 0;
    if (extOffset < 72 || extOffset > 212 || !area.Get(UINT64(extOffset) + 16, &extSize) || extSize < 20 || extSize > 160) return false;
    file = (UINT64(extOffset) + extSize + 7) & ~UINT64(7);
  }
  if (!area.Get(file + 23, state)) return false;
  *headerSize = file + 24;
  return true;
}

// Which area is current, by the State bytes as the variable drivers leave them.
bool MainIsCurrent(UINT8 mainStored, UINT8 backupStored) {
  // Erased flash is all ones, so a bit counts as set when it is stored as zero: 0xF8 becomes 0x07,
  // which is usable.
  auto logical = [](UINT8 stored) { return stored == 0xFF ? UINT8(0x20) : UINT8(~stored); };
  auto usable = [](UINT8 l) { return (l & 0x04) != 0 && l < 0x20; };
  const UINT8 m = logical(mainStored), b = logical(backupStored);
  // With one usable area, that one wins; with none the answer is main, and the caller still checks
  // its header.
  if (!usable(m) || !usable(b)) return !(usable(b) && !usable(m));
  if (b & 0x10) return true;
  if (m & 0x10) return false;
  // A main area marked 0x08 gives way to an unmarked backup: stored 0xF0 against 0xF8 selects the
  // backup.
  if (m & 0x08) return (b & 0x08) != 0;
  return true;
}

struct Record {
  UINT64 offset = 0;
  UINT16 size = 0;
  UINT32 next = kNoNext;
  UINT8 flags = 0;
  UINT64 dataOffset = 0, dataEnd = 0;
  UINT64 nameOffset = 0;
};

bool ReadRecord(const Reader &store, UINT64 at, UINT64 limit, Record *out) {
  Record r;
  UINT32 signature = 0;
  r.offset = at;
  if (!store.Get(at, &signature) || signature != kNvar || !store.Get(at + 4, &r.size) || !store.U24(at + 6, &r.next) || !store.Get(at + 9, &r.flags))
    return false;
  if (r.size <= 10 || r.size == 0xFFFF || at > limit || r.size > limit - at || r.flags == 0xFF) return false;
  // The link counts from this record's own start. One smaller than the record would point back
  // into it, so a chain can only run forward.
  if (r.next != kNoNext && r.next < r.size) return false;
  const UINT64 end = at + r.size;
  UINT64 extLength = 0;
  if (r.flags & kExtHeader) {
    UINT16 length = 0;
    // The record's last two bytes hold the extended header's length, counted back from the end:
    // with size 40 and length 5 the data ends at 35.
    if (!store.Get(end - 2, &length) || length < 3 || length > r.size - 10) return false;
    extLength = length;
  }
  r.dataEnd = end - extLength;
  if (r.flags & kDataOnly) {
    r.dataOffset = at + 10;
  } else {
    // Behind the ten-byte header comes a 16-byte GUID or a one-byte index. An ASCII "PK" after an
    // index has its name at 11, its terminator at 13 and its data at 14.
    r.nameOffset = at + ((r.flags & kInlineGuid) ? 26 : 11);
    // The name ends inside the record.
    const bool ascii = (r.flags & kAscii) != 0;
    UINT64 p = r.nameOffset;
    for (;; p += ascii ? 1 : 2) {
      if (p + (ascii ? 1 : 2) > r.dataEnd) return false;
      UINT16 c = 0;
      if (ascii ? !store.Get(p, reinterpret_cast<UINT8 *>(&c)) : !store.Get(p, &c)) return false;
      if (c == 0) break;
    }
    r.dataOffset = p + (ascii ? 1 : 2);
  }
  if (r.dataOffset > r.dataEnd) return false;
  *out = r;
  return true;
}

bool NameIs(const Reader &store, const Record &r, const std::u16string &name) {
  const bool ascii = (r.flags & kAscii) != 0;
  // Runs one step past the name so that the terminator must match too; otherwise "db" would match
  // a stored "dbx".
  for (size_t i = 0; i <= name.size(); ++i) {
    UINT16 c = 0;
    const UINT64 at = r.nameOffset + (ascii ? i : 2 * i);
    if (ascii ? !store.Get(at, reinterpret_cast<UINT8 *>(&c)) : !store.Get(at, &c)) return false;
    if (c != (i < name.size() ? name[i] : 0)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<UINT8>> ReadPeiVariable(std::span<const UINT8> flash, UINT64 mainOffset, UINT64 backupOffset, UINT64 areaSize,
                                                  const std::u16string &name, const EFI_GUID &guid) {
  auto areaAt = [&](UINT64 offset) -> std::span<const UINT8> {
    if (offset > flash.size() || areaSize > flash.size() - offset) return {};
    return flash.subspan(offset, areaSize);
  };
  const Reader main{areaAt(mainOffset)}, backup{areaAt(backupOffset)};
  UINT64 mainHeader = 0, backupHeader = 0;
  UINT8 mainState = 0xFF, backupState = 0xFF;
  const bool mainOk = AreaHeader(main, areaSize, &mainHeader, &mainState);
  const bool backupOk = AreaHeader(backup, areaSize, &backupHeader, &backupState);
  if (!mainOk) mainState = 0xFF;
  if (!backupOk) backupState = 0xFF;
  const bool useMain = MainIsCurrent(mainState, backupState);
  if (useMain ? !mainOk : !backupOk) return std::nullopt;
  const Reader &store = useMain ? main : backup;
  const UINT64 size = store.bytes.size();
  std::optional<std::vector<UINT8>> found;
  for (UINT64 at = useMain ? mainHeader : backupHeader; at < size;) {
    Record r;
    if (!ReadRecord(store, at, size, &r)) break;
    at += r.size;
    if ((r.flags & kValid) == 0 || (r.flags & kDataOnly) != 0 || !NameIs(store, r, name)) continue;
    EFI_GUID stored{};
    if (r.flags & kInlineGuid) {
      if (!store.Get(r.offset + 10, &stored)) continue;
    } else {
      UINT8 index = 0;
      // Indexed GUIDs grow down from the area's end: index 0 is the last 16 bytes, index 1 the 16
      // before them.
      if (!store.Get(r.offset + 10, &index) || UINT64(16) * (index + 1u) > size || !store.Get(size - UINT64(16) * (index + 1u), &stored)) continue;
    }
    if (!(stored == guid)) continue;
    // The data is that of the last update in the record's chain.
    Record last = r;
    for (int hops = 0; last.next != kNoNext && hops < 0x10000; ++hops) {
      Record next;
      // A link that leads outside the area, to a broken record or to one that is not data-only
      // ends the chain, and the last good record supplies the data.
      if (last.offset + last.next >= size || !ReadRecord(store, last.offset + last.next, size, &next) || (next.flags & kDataOnly) == 0) break;
      last = next;
    }
    // The walk goes on, so a later live record of the same name and vendor replaces this result.
    found = std::vector<UINT8>(store.bytes.begin() + long(last.dataOffset), store.bytes.begin() + long(last.dataEnd));
  }
  return found;
}

}  // namespace host
