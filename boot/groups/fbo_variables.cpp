// The fixed boot order's variables: FixedBootPriorities and its lists, the device-order and
// setup-order records, and the plain reads and writes under the fixed boot order's vendor.
#include "boot/boot_options.h"
#include "boot/groups/fixed_boot_order.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace boot {

namespace {

// Turns raw variable bytes into checked structures and back. FixedBootPriorities is one mode byte
// followed by three packed lists of 16-bit entries, reached through ListOffset: 16 legacy entries
// at 1, 16 UEFI at 33, 32 dual at 65, ending at byte 129. Order variables go through
// ReadFboVariable into a pool buffer, and OrderRecordWalker then steps through the records in
// place, so a record's entries are valid only while that buffer lives. Writers hand back the bytes
// as given, so a caller checks a list or record set before relying on it.
UINTN ListOffset(FboList list) {
  switch (list) {
    case FboList::Legacy: return 1;
    case FboList::Uefi: return 33;
    case FboList::Dual: return 65;
  }
  return 1;
}

}  // namespace

// ---- FixedBootPriorities -------------------------------------------------------------------

UINT16 FixedBootPriorities::Entry(FboList list, UINTN index) const {
  // Past the capacity the offset would run into the next list, so the end mark is returned
  // instead.
  if (index >= FboListCapacity(list)) return kFboListEnd;
  return ReadUnaligned16(bytes + ListOffset(list) + 2 * index);
}

void FixedBootPriorities::SetEntry(FboList list, UINTN index, UINT16 value) {
  if (index < FboListCapacity(list)) WriteUnaligned16(bytes + ListOffset(list) + 2 * index, value);
}

// Compares the list's end with the size read: a 70-byte variable has the legacy (33) and UEFI (65)
// lists but not the dual one (129).
bool FixedBootPriorities::HasList(FboList list) const { return size >= ListOffset(list) + 2 * FboListCapacity(list); }

EFI_STATUS ReadFixedBootPriorities(FixedBootPriorities &out) {
  out = FixedBootPriorities{};
  UINTN size = sizeof(out.bytes);
  const EFI_STATUS status = gRT->GetVariable(u"FixedBootPriorities", &kFixedBootOrderGuid, &out.attributes, &size, out.bytes);
  if (EFI_ERROR(status)) return status;
  // The size is kept even for a short variable, so a caller that accepts EFI_VOLUME_CORRUPTED can
  // still ask HasList which lists arrived. When GetVariable itself fails, size stays 0.
  out.size = size;
  return size < kFixedBootPrioritiesSize ? EFI_VOLUME_CORRUPTED : EFI_SUCCESS;
}

EFI_STATUS WriteFixedBootPriorities(const FixedBootPriorities &in) {
  return gRT->SetVariable(u"FixedBootPriorities", &kFixedBootOrderGuid, in.attributes, in.size, in.bytes);
}

bool IsWellFormedFboList(const FixedBootPriorities &priorities, FboList list) {
  if (!priorities.HasList(list)) return false;
  const UINTN rows = CountFboMapRows(FboListMap(list));
  const UINTN capacity = FboListCapacity(list);
  if (rows > capacity) return false;
  // Rows are at most the capacity, so the highest bit used is 31 and the mask cannot overflow.
  UINT32 seen = 0;  // rows below the count, one bit each (at most 32)
  for (UINTN i = 0; i < rows; ++i) {
    const UINT16 entry = priorities.Entry(list, i);
    // Must come before the range and duplicate tests: with 8 rows the value 8 may repeat, 9 and
    // above fails, and 0 to 7 may each appear once.
    if (entry == rows) continue;  // "Disabled"
    if (entry > rows) return false;
    if ((seen & (1u << entry)) != 0) return false;
    seen |= 1u << entry;
  }
  // A full list has no place left for the end mark, and reading one there would look past its last
  // entry.
  return rows == capacity || priorities.Entry(list, rows) == kFboListEnd;
}

// ---- Records -------------------------------------------------------------------------------

UINT32 OrderRecord::Entry(UINTN index) const {
  if (index >= count) return 0;
  // Records are packed with no padding, so an entry may lie at an odd address and needs the
  // unaligned reads.
  return format == OrderFormat::UefiDevOrder ? ReadUnaligned32(entries.data() + 4 * index) : ReadUnaligned16(entries.data() + 2 * index);
}

// False means either the end or a broken record, so callers must ask Failed() afterwards. On
// failure the record is left as it was, and later calls keep returning false.
bool OrderRecordWalker::Next(OrderRecord &record) {
  if (failed_ || offset_ >= bytes_.size()) return false;
  ByteReader in(bytes_);
  UINT32 type = 0;
  UINT16 length = 0;
  if (!in.U32(offset_, type) || !in.U16(offset_ + 4, length)) return (failed_ = true), false;
  const UINTN entrySize = format_ == OrderFormat::UefiDevOrder ? 4 : 2;
  // The length counts itself and the entries, or (setup orders) the whole record.
  const UINTN fixed = format_ == OrderFormat::SceOrder ? 6 : 2;
  // For UefiDevOrder, length 10 gives (10 - 2) / 4 = 2 entries and a 14-byte record; for SceOrder,
  // length 10 gives (10 - 6) / 2 = 2 entries and a 10-byte record.
  const UINTN recordSize = format_ == OrderFormat::SceOrder ? length : UINTN(4) + length;
  // The minimum is tested first because the subtraction is unsigned and would wrap. It also makes
  // a record at least 6 bytes long, so the walk moves forward.
  if (length < fixed || (length - fixed) % entrySize != 0) return (failed_ = true), false;
  const UINTN count = (length - fixed) / entrySize;
  std::span<const UINT8> entries;
  if (count > maxEntries_ || !in.Bytes(offset_ + 6, count * entrySize, entries) || !in.Has(offset_, recordSize)) return (failed_ = true), false;
  record.type = type;
  record.offset = offset_;
  record.size = recordSize;
  record.count = count;
  record.entries = entries;
  record.format = format_;
  offset_ += recordSize;
  return true;
}

// An empty variable passes, since the walk ends without failing.
bool AreWellFormedRecords(std::span<const UINT8> bytes, OrderFormat format, UINTN maxEntries) {
  OrderRecordWalker walker(bytes, format, maxEntries);
  OrderRecord record;
  while (walker.Next(record)) {
  }
  return !walker.Failed();
}

bool ReadOrderRecords(const CHAR16 *name, OrderFormat format, UINTN maxEntries, PoolPtr<UINT8> &data, UINTN &size, UINT32 *attributes) {
  UINT8 *bytes = nullptr;
  if (EFI_ERROR(ReadFboVariable(name, &bytes, &size, attributes))) return false;
  // Ownership passes to data before the check, so a malformed variable's buffer is released by the
  // caller's PoolPtr too.
  data.Reset(bytes);
  return AreWellFormedRecords({bytes, size}, format, maxEntries);
}

bool IsLegacyMember(const BootOption &option) { return option.GroupHeader == 0 && IsLegacyOption(option); }

bool FirstBbsNode(const BootOption &option, PathNode &bbs) {
  return option.FilePathList != nullptr && FirstNode({option.FilePathList, option.FilePathListLength}, bbs) && IsBbsNode(bbs);
}

// The node must come from FirstBbsNode on this same option, because its offset is applied to the
// option's path without another check.
void SetBbsNodeType(BootOption &option, const PathNode &bbs, UINT16 type) {
  WriteUnaligned16(option.FilePathList + bbs.offset + offsetof(BBS_BBS_DEVICE_PATH, DeviceType), type);
}

// ---- Plain reads and writes ----------------------------------------------------------------

EFI_STATUS ReadFboVariable(const CHAR16 *name, UINT8 **data, UINTN *size, UINT32 *attributes, const EFI_GUID *guid) {
  *data = nullptr;
  *size = 0;
  void *buffer = nullptr;
  const EFI_STATUS status = support::ReadVariableAlloc(name, guid != nullptr ? guid : &kFixedBootOrderGuid, attributes, size, &buffer);
  // A failed read leaves the caller with a null pointer and size 0; on success the caller owns the
  // buffer and frees it with FreePool.
  if (EFI_ERROR(status)) {
    FreePool(buffer);
    *size = 0;
    return status;
  }
  *data = static_cast<UINT8 *>(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS WriteFboVariable(const CHAR16 *name, const void *data, UINTN size, UINT32 attributes, const EFI_GUID *guid) {
  return gRT->SetVariable(name, guid != nullptr ? guid : &kFixedBootOrderGuid, attributes, size, const_cast<void *>(data));
}

// Size 0 is what makes SetVariable delete. The status is dropped, so deleting an absent variable
// goes unnoticed.
void DeleteFboVariable(const CHAR16 *name, const EFI_GUID *guid) { gRT->SetVariable(name, guid != nullptr ? guid : &kFixedBootOrderGuid, 0, 0, nullptr); }

// Probes with a zero-size buffer: an existing variable answers EFI_BUFFER_TOO_SMALL, so nothing
// needs to be allocated.
bool FboVariableExists(const CHAR16 *name, const EFI_GUID *guid) {
  UINTN size = 0;
  return gRT->GetVariable(name, guid != nullptr ? guid : &kFixedBootOrderGuid, nullptr, &size, nullptr) == EFI_BUFFER_TOO_SMALL;
}

void SetEmaIndication() {
  const UINT32 one = 1;
  gRT->SetVariable(u"QelEmaIndications", &kQelEmaIndicationsGuid, kNvBsRt, sizeof(one), const_cast<UINT32 *>(&one));
}

}  // namespace boot
