// SmbiosSmm's handler and the PnP functions: Get Information, Get Structure and Set Structure in
// their 32-bit ('P', 'Q', 'R') and 64-bit ('X', 'Y', 'Z') forms.
#include "smbios/smbios_smm.h"

#include "lib/base_lib.h"
#include "lib/io.h"
#include "smbios/dmi_edits.h"
#include "smbios/fsegment.h"
#include "smbios/records.h"
#include "uefi/smbios.h"

namespace smbios {

namespace {

constexpr UINTN kBuildSlack = 0x10000;  // a changed record may grow by up to this before padding
constexpr UINTN kLargestRecordSize = 0xFFFD;
// AddStructure accepts handles below this value only, because the end record may then take handle
// + 1: a new record 0xFFFC gives an end record 0xFFFD.
constexpr UINT16 kHighestRecordHandle = 0xFFFD;
// A half-open range: the 16 bytes 0x08 to 0x17, with 0x18 the first byte after the UUID.
constexpr UINT8 kUuidStart = 0x08, kUuidEnd = 0x18;
constexpr UINT8 kBiosDateOffset = 0x08;
constexpr UINTN kBiosDateLength = 11;  // "mm/dd/yyyy" and its zero byte
constexpr UINT8 kOemCountOffset = 0x04;

// ---- Memory outside SMRAM, only after the buffer check --------------------------------------

bool Outside(const SmbiosSmm &s, UINT64 address, UINT64 length) {
  // A zero length is refused like a range the check protocol rejects, and so is any range while
  // there is no check protocol.
  return s.check != nullptr && length != 0 && !EFI_ERROR(s.check->CheckMemoryBuffer(address, length));
}
// Neither copy function checks its range. The caller must have passed it through Outside, or take
// the address from s.view, whose addresses TakeTableView checked before storing them.
void ReadOutside(UINT64 address, void *to, UINTN length) { CopyMem(to, reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), length); }
void WriteOutside(UINT64 address, const void *from, UINTN length) { CopyMem(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), from, length); }

// A copy in SMRAM pool, freed on every way out.
class SmramBuffer {
 public:
  // A failed or zero-sized allocation leaves data_ null, so test the object before using Get().
  SmramBuffer(EFI_SMM_SYSTEM_TABLE2 *smst, UINTN size) : smst_(smst), size_(size) {
    void *p = nullptr;
    if (size != 0 && !EFI_ERROR(smst_->SmmAllocatePool(EfiRuntimeServicesData, size, &p))) data_ = static_cast<UINT8 *>(p);
  }
  ~SmramBuffer() {
    if (data_ != nullptr) smst_->SmmFreePool(data_);
  }
  // A copy would free the same pool a second time in its destructor.
  SmramBuffer(const SmramBuffer &) = delete;
  SmramBuffer &operator=(const SmramBuffer &) = delete;
  UINT8 *Get() const { return data_; }
  std::span<UINT8> Span() const { return {data_, data_ != nullptr ? size_ : 0}; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  EFI_SMM_SYSTEM_TABLE2 *smst_;
  UINTN size_;
  UINT8 *data_ = nullptr;
};

// Accepts only a value of exactly 8 bytes. A shorter one arrives as success with a smaller size, a
// longer one as EFI_BUFFER_TOO_SMALL; both become EFI_VOLUME_CORRUPTED. Other errors pass through
// unchanged.
EFI_STATUS ReadAddressVariable(SmbiosSmm &s, const CHAR16 *name, UINT64 *value) {
  UINTN size = sizeof *value;
  const EFI_STATUS status = s.rt->GetVariable(name, &kSmbiosVariableGuid, nullptr, &size, value);
  if (status == EFI_SUCCESS && size != sizeof *value) return EFI_VOLUME_CORRUPTED;
  return status == EFI_BUFFER_TOO_SMALL ? EFI_VOLUME_CORRUPTED : status;
}

std::span<UINT8> Work(const SmbiosSmm &s) { return {s.work, s.view.capacity}; }
// Larger than the live area, so that a spliced table may exceed the capacity for a moment, until
// the padding record gives the bytes back.
std::span<UINT8> Build(const SmbiosSmm &s) { return {s.build, UINTN(s.view.capacity) + kBuildSlack}; }

// ---- The entry points ---------------------------------------------------------------------

void WriteFSegment(UINT64 address, const UINT8 *bytes, UINTN length) {
  // The segment is written byte by byte between the two shadow calls, which share one
  // FSegmentShadow; writes outside that pair would not be covered by the write enable.
  FSegmentShadow shadow;
  SetFSegmentShadowWrite(true, &shadow);
  for (UINTN i = 0; i < length; ++i) MmioWrite8(address + i, bytes[i]);
  SetFSegmentShadowWrite(false, &shadow);
}

// As the store does: the 2.x entry point's length, count, largest record and checksums (its
// F-segment copy follows), the 3.x one's size and checksum. A table that does not walk leaves them.
void RefreshEntryPoints(SmbiosSmm &s, std::span<const UINT8> table) {
  // The walk comes before any write, so a table that fails it leaves both entry points and the
  // F-segment copy untouched.
  TableSummary summary;
  if (EFI_ERROR(SummarizeTable(table, &summary))) return;
  SMBIOS_TABLE_ENTRY_POINT ep2;
  ReadOutside(s.view.entryPoint2, &ep2, sizeof ep2);
  ep2.TableLength = UINT16(summary.length);
  ep2.NumberOfSmbiosStructures = UINT16(summary.count);
  ep2.MaxStructureSize = UINT16(summary.largest);
  auto *bytes = reinterpret_cast<UINT8 *>(&ep2);
  // Each checksum byte is zeroed before its sum is taken, because the old value would otherwise
  // count in it. The intermediate one must be finished first: the outer sum covers the whole
  // structure, that byte included. A sum of 0x34 gives the checksum 0xCC, and together they make 0
  // modulo 256.
  ep2.IntermediateChecksum = 0;
  ep2.IntermediateChecksum = CalculateCheckSum8(bytes + offsetof(SMBIOS_TABLE_ENTRY_POINT, IntermediateAnchorString),
                                                sizeof ep2 - offsetof(SMBIOS_TABLE_ENTRY_POINT, IntermediateAnchorString));
  ep2.EntryPointStructureChecksum = 0;
  ep2.EntryPointStructureChecksum = CalculateCheckSum8(bytes, sizeof ep2);
  WriteOutside(s.view.entryPoint2, &ep2, sizeof ep2);
  if (s.view.entryPoint2Copy != 0) WriteFSegment(s.view.entryPoint2Copy, bytes, sizeof ep2);
  SMBIOS_TABLE_3_0_ENTRY_POINT ep3;
  ReadOutside(s.view.entryPoint3, &ep3, sizeof ep3);
  ep3.TableMaximumSize = UINT32(summary.length);
  ep3.EntryPointStructureChecksum = 0;
  ep3.EntryPointStructureChecksum = CalculateCheckSum8(reinterpret_cast<const UINT8 *>(&ep3), sizeof ep3);
  WriteOutside(s.view.entryPoint3, &ep3, sizeof ep3);
}

// ---- Building a changed table in s.build -----------------------------------------------------

// The table with the record at `old` replaced by `record` (empty: removed), then the length change
// given to the padding record.
UINT16 Splice(SmbiosSmm &s, UINTN length, const RecordInfo &old, std::span<const UINT8> record, UINTN *newLength) {
  const std::span<UINT8> build = Build(s);
  // With length 1000 and an old record of 50 bytes at 200, rest is 750; a new record of 60 bytes
  // makes total 1010.
  const UINTN rest = length - old.offset - old.size;
  const UINTN total = old.offset + record.size() + rest;
  if (total > build.size()) return kPnpBadParameter;
  CopyMem(build.data(), s.work, old.offset);
  CopyMem(build.data() + old.offset, record.data(), record.size());
  CopyMem(build.data() + old.offset + record.size(), s.work + old.offset + old.size, rest);
  UINTN built = total;
  // The padding string moves the opposite way to the table. In the example the table grew by 10,
  // so the padding loses 10 spaces and built returns to 1000. Without a padding record built stays
  // 1010, and the capacity test below decides.
  if (built != length) {
    const bool grew = built > length;
    if (!ResizePaddingRecord(build, &built, grew, grew ? built - length : length - built)) return kPnpBadParameter;
  }
  if (built > s.view.capacity) return kPnpBadParameter;
  *newLength = built;
  return kPnpSuccess;
}

// Records the edit; 0x86 when either write fails.
UINT16 Record(SmbiosSmm &s, UINT8 type, UINT16 handle, UINT8 offset, std::span<const UINT8> value) {
  // RecordDmiEdit fills `recording`, which WriteDmiVar needs to store the value, so the order is
  // fixed.
  DmiRecording recording;
  if (EFI_ERROR(RecordDmiEdit(s.rt, type, handle, offset, 0, &recording))) return kPnpRecordingFailed;
  if (EFI_ERROR(WriteDmiVar(s.rt, recording, value.data(), value.size()))) return kPnpRecordingFailed;
  return kPnpSuccess;
}

// The value is a view, not a copy: it points into the request's SMRAM copy or into ChangeField's
// `recorded` array, and both must live until Record has run.
struct Change {
  std::span<const UINT8> value;  // what is recorded
  UINT8 offset = 0;              // under which offset
};

// What makes a string edit: a valid DMI string whose text is all the data (the start replays only
// such strings, so only such strings are taken).
bool TakeText(std::span<const UINT8> data, std::span<const UINT8> *text) {
  // The first zero byte must be the last byte of the data. "ABC" with its zero byte in 4 bytes
  // passes (3 + 1 = 4); "AB" with two zero bytes does not (2 + 1 = 3), nor do 4 bytes without a
  // zero byte (4 + 1 = 5).
  if (!IsValidDmiString(data) || AsciiStrnLenS(reinterpret_cast<const CHAR8 *>(data.data()), data.size()) + 1 != data.size()) return false;
  *text = data;
  return true;
}

// The record's string field at list position `position` set to `text`, into `out`.
bool SetStringField(std::span<const UINT8> record, UINTN position, std::span<const UINT8> text, std::span<UINT8> out, UINTN *size) {
  // The edit is made in `out`, so the record in s.work stays as read even when a later step fails.
  // The result must still be well formed, or it is refused here before it reaches the table.
  if (record.size() > out.size()) return false;
  CopyMem(out.data(), record.data(), record.size());
  StringUpdateSet set;
  set.Mask = 1u << position;
  set.Strings[position] = reinterpret_cast<const CHAR8 *>(text.data());
  *size = record.size();
  UINTN field = 0;
  // Refuses a field that the record's own Length does not reach, although the type's list names
  // it.
  if (!StringFieldOffset(record, position, &field)) return false;
  return ApplyStringSet(set, out, size, 1) == EFI_SUCCESS && RecordWellFormed(out.first(*size));
}

// Turns the byte offset a request names into the list position that StringUpdateSet uses. Going
// through StringFieldOffset instead of the raw list makes the moving chassis SKU match too. The
// result is -1 for an offset that is no string field of this record.
INTN PositionOf(std::span<const UINT8> record, UINT8 fieldOffset) {
  for (UINTN i = 0; i < StringFieldCount(record[0]); ++i) {
    UINTN at = 0;
    if (StringFieldOffset(record, i, &at) && at == fieldOffset) return INTN(i);
  }
  return -1;
}

bool OneOf(UINT8 value, std::initializer_list<UINT8> set) {
  for (UINT8 v : set)
    if (v == value) return true;
  return false;
}

// The field rules: which type, offset and command a change may have. For a string change the
// position of the field; for a numeric one its width.
enum class Kind { None, String, Number, Uuid, SelectOem, OemString };

// A list of what is allowed: any type, offset and command without a rule gives Kind::None, which
// ChangeField refuses. *width is 1, 2 or 4 for the numeric commands and 0 for the others, except
// that a UUID block change sets it to the data length.
Kind RuleFor(std::span<const UINT8> record, bool firstChassis, const DmiDataBufferHeader &h, UINTN *width) {
  const UINT8 type = record[0], at = h.FieldOffset, command = h.Command;
  *width = command == kDmiByteChange ? 1 : command == kDmiWordChange ? 2 : command == kDmiDwordChange ? 4 : 0;
  switch (type) {
    case SMBIOS_TYPE_BIOS_INFORMATION:
      if (command == kDmiStringChange && OneOf(at, {0x04, 0x05})) return Kind::String;
      // The date is taken only at its full fixed length, zero byte included.
      if (command == kDmiStringChange && at == kBiosDateOffset && h.DataLength == kBiosDateLength) return Kind::String;
      return Kind::None;
    case SMBIOS_TYPE_SYSTEM_INFORMATION:
      if (command == kDmiStringChange && OneOf(at, {0x04, 0x05, 0x06, 0x07, 0x19, 0x1A})) return Kind::String;
      // The change must end inside the UUID: a dword at 0x14 ends at 0x18 and passes, one at 0x15
      // would end at 0x19 and is refused.
      if (*width != 0 && at >= kUuidStart && at + *width <= kUuidEnd) return Kind::Uuid;
      if (command == kDmiBlockChange && at >= kUuidStart && h.DataLength != 0 && at + UINTN(h.DataLength) <= kUuidEnd) {
        *width = h.DataLength;
        return Kind::Uuid;
      }
      return Kind::None;
    case SMBIOS_TYPE_BASEBOARD_INFORMATION:
      return command == kDmiStringChange && OneOf(at, {0x04, 0x05, 0x06, 0x07, 0x08, 0x0A}) ? Kind::String : Kind::None;
    case SMBIOS_TYPE_SYSTEM_ENCLOSURE: {
      if (command == kDmiStringChange && OneOf(at, {0x04, 0x06, 0x07, 0x08})) return Kind::String;
      // The SKU of the first chassis record, wherever its contained elements put it.
      UINTN sku = 0;
      // List position 4 is the SKU. With 2 contained elements of 3 bytes each it lies at 0x15 + 2
      // x 3 = 0x1B, and the request must name that offset.
      if (command == kDmiStringChange && firstChassis && StringFieldOffset(record, 4, &sku) && sku == at) return Kind::String;
      if (command == kDmiByteChange && OneOf(at, {0x05, 0x11, 0x12})) return Kind::Number;
      if (command == kDmiDwordChange && at == 0x0D) return Kind::Number;
      return Kind::None;
    }
    case SMBIOS_TYPE_PROCESSOR_INFORMATION:
      return command == kDmiStringChange && OneOf(at, {0x20, 0x21, 0x22}) ? Kind::String : Kind::None;
    case SMBIOS_TYPE_OEM_STRINGS:
      // One offset serves two steps: a byte change selects the string, and a later string change
      // writes the selected one.
      if (at != kOemCountOffset) return Kind::None;
      return command == kDmiByteChange ? Kind::SelectOem : command == kDmiStringChange ? Kind::OemString : Kind::None;
    case 39:
      if (command == kDmiByteChange && at == 0x04) return Kind::Number;
      if (command == kDmiStringChange && at >= 0x05 && at <= 0x0B) return Kind::String;
      if (command == kDmiWordChange && OneOf(at, {0x0C, 0x0E, 0x10, 0x12, 0x14})) return Kind::Number;
      return Kind::None;
    default:
      return Kind::None;
  }
}

// field := (field AND mask) OR value, on `width` bytes at `at`.
void ApplyMask(UINT8 *field, UINTN width, UINT32 mask, UINT32 value) {
  // Starts at zero because the copy fills only the low `width` bytes. Mask 0xF0 and value 0x05
  // turn a byte 0xA3 into 0xA5; value bits above the width are lost on the copy back.
  UINT32 current = 0;
  CopyMem(&current, field, width);
  current = (current & mask) | value;
  CopyMem(field, &current, width);
}

// Finds the record, asks RuleFor what the change is, makes the new record in `changed` and lets
// Splice build the whole table in s.build. s.work is only read. The edit is recorded last, and
// only with the make-change bit; without it the call is a trial that reports whether the change
// would fit.
UINT16 ChangeField(SmbiosSmm &s, const DmiDataBufferHeader &h, std::span<const UINT8> data, UINT8 control, UINTN length, UINTN *newLength) {
  const UINT16 handle = ReadUnaligned16(h.StructureHeader + 2);
  const std::span<const UINT8> table(s.work, length);
  RecordInfo info;
  UINTN index = 0;
  if (FindRecordByHandle(table, handle, &info, &index) != EFI_SUCCESS) return kPnpInvalidHandle;
  // The caller's idea of the record must match the one found, since the field offset was chosen
  // for that type and length.
  if (info.type != h.StructureHeader[0] || info.length != h.StructureHeader[1]) return kPnpBadParameter;
  const std::span<const UINT8> record = table.subspan(info.offset, info.size);
  UINTN cursor = 0;
  RecordInfo firstChassis;
  // "First" means first in table order, not lowest handle, hence the comparison of offsets.
  const bool first = info.type == SMBIOS_TYPE_SYSTEM_ENCLOSURE && FindRecordByType(table, &cursor, SMBIOS_TYPE_SYSTEM_ENCLOSURE, 1, &firstChassis) == EFI_SUCCESS &&
                     firstChassis.offset == info.offset;
  UINTN width = 0;
  const Kind kind = RuleFor(record, first, h, &width);
  if (kind == Kind::None) return kPnpBadParameter;

  // Room for a record of the largest 16-bit size. ServePnpRequest refuses tables with records
  // above 0xFFFD bytes, so the plain copies below fit.
  SmramBuffer changed(s.smst, 0xFFFF);
  if (!changed) return kPnpBadParameter;
  UINTN size = 0;
  UINT8 recorded[16];
  Change change;
  switch (kind) {
    case Kind::SelectOem:
      // Only the selection changes; the table is written back as it is.
      if (info.length <= kOemCountOffset) return kPnpBadParameter;
      // The selection lives in s, so it lasts from this request to the string change that uses it.
      // A trial request leaves it alone.
      if ((control & kDmiControlMakeChange) != 0) s.selectedOemString = UINT8(h.ChangeValue);
      CopyMem(s.build, s.work, length);
      *newLength = length;
      return kPnpSuccess;
    case Kind::OemString: {
      std::span<const UINT8> text;
      if (!TakeText(data, &text)) return kPnpBadParameter;
      // String numbers start at 1, so 0 means that nothing is selected. The number is compared
      // with the count byte again here, because the table may have changed since the selection.
      const UINT8 n = s.selectedOemString;
      if (info.length <= kOemCountOffset || n == 0 || n > record[kOemCountOffset]) return kPnpBadParameter;
      // Only the selected string's entry is filled; the others stay null. n is at most 255, so the
      // index n - 1 stays inside the array.
      const CHAR8 *strings[256] = {};
      strings[n - 1] = reinterpret_cast<const CHAR8 *>(text.data());
      if (RebuildOemStrings(record, strings, 256, changed.Span(), &size) != EFI_SUCCESS) return kPnpBadParameter;
      // An OEM string is recorded under its 0-based index instead of a field offset: string 3 goes
      // under 2.
      change = {text, UINT8(n - 1)};
      break;
    }
    case Kind::String: {
      std::span<const UINT8> text;
      const INTN position = PositionOf(record, h.FieldOffset);
      // The position is tested first, because -1 converted to UINTN would become a huge list
      // position.
      if (position < 0 || !TakeText(data, &text) || !SetStringField(record, UINTN(position), text, changed.Span(), &size)) return kPnpBadParameter;
      change = {text, h.FieldOffset};
      break;
    }
    case Kind::Number: {
      // The number must end within the formatted area, or the write would run into the strings: a
      // dword at 0x0D needs a Length of at least 0x11.
      if (UINTN(h.FieldOffset) + width > info.length) return kPnpBadParameter;
      CopyMem(changed.Get(), record.data(), info.size);
      size = info.size;
      ApplyMask(changed.Get() + h.FieldOffset, width, h.ChangeMask, h.ChangeValue);
      // What the field holds afterwards is what the next start writes.
      CopyMem(recorded, changed.Get() + h.FieldOffset, width);
      change = {{recorded, width}, h.FieldOffset};
      break;
    }
    case Kind::Uuid: {
      // Inside the UUID only: the byte after it is the wake-up type, which no edit records.
      if (info.length < kUuidEnd) return kPnpBadParameter;
      CopyMem(changed.Get(), record.data(), info.size);
      size = info.size;
      if (h.Command == kDmiBlockChange) {
        CopyMem(changed.Get() + h.FieldOffset, data.data(), width);
      } else {
        ApplyMask(changed.Get() + h.FieldOffset, width, h.ChangeMask, h.ChangeValue);
      }
      // The whole UUID is recorded under 0x08 even when one byte changed, so the write-once check
      // below also sees a single offset for it.
      CopyMem(recorded, changed.Get() + kUuidStart, kUuidEnd - kUuidStart);
      change = {{recorded, UINTN(kUuidEnd - kUuidStart)}, kUuidStart};
      break;
    }
    case Kind::None:
      return kPnpBadParameter;
  }
  // The fit is settled before any variable is written, so a change that has no room leaves no
  // recorded edit behind.
  const UINT16 fit = Splice(s, length, info, {changed.Get(), size}, newLength);
  if (fit != kPnpSuccess) return fit;
  if ((control & kDmiControlMakeChange) == 0) return kPnpSuccess;
  // Consulted for a real change only: a trial of a write-once field can succeed where the change
  // itself is then refused as read-only.
  if (CheckWriteOnce(s.rt, info.type, change.offset, info.handle) != EFI_SUCCESS) return kPnpReadOnly;
  return Record(s, info.type, info.handle, change.offset, change.value);
}

// Builds the table with the new record in s.build and records the edit last. The new record goes
// directly before the end record, whatever its handle.
UINT16 AddStructure(SmbiosSmm &s, const DmiDataBufferHeader &h, std::span<const UINT8> request, UINT8 control, UINTN length, UINTN *newLength) {
  const std::span<const UINT8> table(s.work, length);
  // The record begins inside the request header, at StructureHeader, and DataLength counts from
  // there. SetSmbiosStructure has checked that the request is long enough for this span.
  const std::span<const UINT8> record = request.subspan(offsetof(DmiDataBufferHeader, StructureHeader), h.DataLength);
  const UINT16 handle = ReadUnaligned16(h.StructureHeader + 2);
  RecordInfo found;
  if (FindRecordByHandle(table, handle, &found) == EFI_SUCCESS) return kPnpInvalidHandle;
  TableSummary summary;
  // The free room must hold the whole record even when the padding could absorb it: with capacity
  // 0x5000 and length 0x4F00, a record of 0x120 bytes is refused.
  if (EFI_ERROR(SummarizeTable(table, &summary)) || UINTN(s.view.capacity) - length < h.DataLength) return kPnpAddFailed;
  // The record is checked whole before anything is recorded.
  const UINTN measured = RecordSize(record);
  if (measured == 0 || measured > kLargestRecordSize) return kPnpInvalidRecordSize;
  // As the store keeps its table: the end record's handle above every other, and below 0xFFFE.
  if (measured != record.size() || !RecordWellFormed(record) || record[0] == SMBIOS_TYPE_END_OF_TABLE || handle >= kHighestRecordHandle)
    return kPnpBadParameter;
  // The new record takes the end record's place; the end record follows it.
  const RecordInfo end = summary.end;
  const std::span<UINT8> build = Build(s);
  if (length + record.size() > build.size()) return kPnpAddFailed;
  CopyMem(build.data(), s.work, end.offset);
  CopyMem(build.data() + end.offset, record.data(), record.size());
  CopyMem(build.data() + end.offset + record.size(), s.work + end.offset, end.size);
  // Keeps the end record's handle the highest. Adding 0x50 to a table whose end record has 0x40
  // changes that to 0x51; adding 0x30 leaves it at 0x40. The handle lies 2 bytes into the record.
  if (handle >= end.handle) WriteUnaligned16(build.data() + end.offset + record.size() + 2, UINT16(handle + 1));
  UINTN built = length + record.size();
  // The padding gives up as many bytes as the record takes, so the length normally stays the same.
  // A padding string no longer than the record refuses the addition; without a padding record the
  // table simply grows.
  if (!ResizePaddingRecord(build, &built, true, record.size())) return kPnpBadParameter;
  if (built > s.view.capacity) return kPnpAddFailed;
  *newLength = built;
  if ((control & kDmiControlMakeChange) == 0) return kPnpSuccess;
  DmiRecording recording;
  if (EFI_ERROR(RecordDmiEdit(s.rt, record[0], handle, h.FieldOffset, kDmiEditAddedFlags, &recording))) return kPnpRecordingFailed;
  bool countFailed = false;
  // countFailed tells apart two failures of the same call, which the caller sees as different
  // statuses.
  if (EFI_ERROR(WriteDmiVar(s.rt, recording, record.data(), record.size(), &countFailed))) return countFailed ? kPnpAddFailed : kPnpRecordingFailed;
  return kPnpSuccess;
}

// Splice with an empty record closes the gap and hands the freed bytes to the padding record, if
// there is one. The record is found by handle alone; the type in the request is not compared.
UINT16 DeleteStructure(SmbiosSmm &s, const DmiDataBufferHeader &h, UINT8 control, UINTN length, UINTN *newLength) {
  const std::span<const UINT8> table(s.work, length);
  const UINT16 handle = ReadUnaligned16(h.StructureHeader + 2);
  RecordInfo info;
  if (FindRecordByHandle(table, handle, &info) != EFI_SUCCESS) return kPnpInvalidHandle;
  // Each walk stops at the end record, so a table without it could no longer be measured.
  if (info.type == SMBIOS_TYPE_END_OF_TABLE) return kPnpBadParameter;
  const UINT16 fit = Splice(s, length, info, {}, newLength);
  if (fit != kPnpSuccess) return fit;
  if ((control & kDmiControlMakeChange) == 0) return kPnpSuccess;
  return EFI_ERROR(RecordDmiDelete(s.rt, info.type, handle)) ? kPnpRecordingFailed : kPnpSuccess;
}

// ---- The functions ------------------------------------------------------------------------

UINT64 Pointer(const UINT8 *block, UINTN at, bool wide) { return wide ? ReadUnaligned64(block + at) : ReadUnaligned32(block + at); }

UINT16 GetInformation(SmbiosSmm &s, const UINT8 *block, bool wide, std::span<const UINT8> table) {
  // The pointers start after 2 bytes: at 2, 6, 10, 14 and 18 in the 32-bit form, at 2, 10, 18, 26
  // and 34 in the 64-bit form.
  const UINTN step = wide ? 8 : 4;
  const UINT64 revision = Pointer(block, 2, wide), count = Pointer(block, 2 + step, wide), largest = Pointer(block, 2 + 2 * step, wide),
               address = Pointer(block, 2 + 3 * step, wide), capacity = Pointer(block, 2 + 4 * step, wide);
  // Every pointer first: a refusal writes nothing.
  if (!Outside(s, revision, 1) || !Outside(s, count, 2) || !Outside(s, largest, 2) || !Outside(s, address, wide ? 8 : 4) || !Outside(s, capacity, 2))
    return kPnpBadParameter;
  TableSummary summary;
  if (EFI_ERROR(SummarizeTable(table, &summary))) return kPnpBadParameter;
  const UINT8 rev = wide ? kPnpRevision64 : kPnpRevision;
  const UINT16 structures = UINT16(summary.count), biggest = UINT16(summary.largest), room = s.view.capacity;
  WriteOutside(revision, &rev, 1);
  WriteOutside(count, &structures, 2);
  WriteOutside(largest, &biggest, 2);
  if (wide) {
    WriteOutside(address, &s.view.table, 8);
  } else {
    // Nothing is lost here: the address was taken from the 2.x entry point, whose table address
    // field has 32 bits.
    const UINT32 narrow = UINT32(s.view.table);
    WriteOutside(address, &narrow, 4);
  }
  WriteOutside(capacity, &room, 2);
  return kPnpSuccess;
}

// The handle is both input and output: the caller gets the record it names and the handle of the
// next one, and can repeat the call until it reads 0xFFFF. The starting handle must exist, or the
// call gives kPnpInvalidHandle.
UINT16 GetStructure(SmbiosSmm &s, const UINT8 *block, bool wide, std::span<const UINT8> table) {
  const UINT64 handlePointer = Pointer(block, 2, wide), buffer = Pointer(block, wide ? 10 : 6, wide);
  if (!Outside(s, handlePointer, 2)) return kPnpBadParameter;
  UINT16 handle = 0;
  ReadOutside(handlePointer, &handle, 2);
  RecordInfo info;
  if (FindRecordByHandle(table, handle, &info) != EFI_SUCCESS) return kPnpInvalidHandle;
  // Stays 0xFFFF when the end record was asked for, which ends the caller's loop.
  UINT16 next = 0xFFFF;
  RecordInfo after;
  if (info.type != SMBIOS_TYPE_END_OF_TABLE && info.offset + info.size < table.size() && RecordAt(table, info.offset + info.size, &after))
    next = after.handle;
  // The buffer can be checked only once the record's size is known. Both writes come after it, so
  // a refusal leaves the caller's handle as it was.
  if (!Outside(s, buffer, info.size)) return kPnpBadParameter;
  WriteOutside(buffer, table.data() + info.offset, info.size);
  WriteOutside(handlePointer, &next, 2);
  return kPnpSuccess;
}

UINT16 SetStructure(SmbiosSmm &s, const UINT8 *block, bool wide, UINTN length) {
  const UINT64 request = Pointer(block, 2, wide);
  // The control byte follows two pointer-sized fields that start at offset 2: 2 + 2 x 4 = 10, or 2
  // + 2 x 8 = 18.
  const UINT8 control = block[wide ? 18 : 10];
  if (!Outside(s, request, sizeof(DmiDataBufferHeader))) return kPnpBadParameter;
  DmiDataBufferHeader h;
  // This first read only tells how long the request is. The whole is then copied once more, and
  // SetSmbiosStructure takes the header from that copy and tests its lengths against `whole`,
  // because memory outside SMRAM can change between the two reads.
  ReadOutside(request, &h, sizeof h);
  if (h.Command > kDmiBlockChange) return kPnpBadParameter;
  const bool carries = h.Command == kDmiAddStructure || h.Command == kDmiStringChange || h.Command == kDmiBlockChange;
  const UINTN whole = sizeof h + (carries ? h.DataLength : 0);
  if (!Outside(s, request, whole)) return kPnpBadParameter;
  SmramBuffer copy(s.smst, whole);
  if (!copy) return kPnpBadParameter;
  ReadOutside(request, copy.Get(), whole);
  UINTN newLength = 0;
  const UINT16 status = SetSmbiosStructure(s, {copy.Get(), whole}, control, length, &newLength);
  // A refusal or a trial ends here, with the live table and the entry points untouched.
  if (status != kPnpSuccess || (control & kDmiControlMakeChange) == 0) return status;
  // The change stands: the live table takes the built one whole, and the entry points follow.
  const bool legacy = s.view.table < kLegacyTableLimit;
  // A table below the legacy limit needs shadow writes enabled around both the copy and the
  // clearing of the tail.
  FSegmentShadow shadow;
  if (legacy) SetFSegmentShadowWrite(true, &shadow);
  WriteOutside(s.view.table, s.build, newLength);
  // Clears what the longer table left behind: going from 1000 to 950 bytes sets bytes 950 to 999
  // to 0xFF.
  if (newLength < length) {
    for (UINTN i = newLength; i < length; ++i) s.build[i] = 0xFF;
    WriteOutside(s.view.table + newLength, s.build + newLength, length - newLength);
  }
  if (legacy) SetFSegmentShadowWrite(false, &shadow);
  // Measures the built table in SMRAM, not the live one just written. It comes after the shadow is
  // closed, since WriteFSegment opens and closes it on its own.
  RefreshEntryPoints(s, {s.build, newLength});
  s.view.cachedLength = newLength;
  return kPnpSuccess;
}

}  // namespace

// Keeps the table's length steady by trading bytes with the spaces in the padding record's first
// string. If the table grew by 10, a string of 100 spaces becomes 90. True with *length unchanged
// means there was no padding record or nothing to do; false means the bytes could not be traded,
// and the table is unchanged.
bool ResizePaddingRecord(std::span<UINT8> table, UINTN *length, bool shrink, UINTN delta) {
  // The first padding record by handle.
  RecordInfo padding;
  bool found = false;
  RecordInfo info;
  for (UINTN offset = 0; offset < *length && RecordAt(table.first(*length), offset, &info); offset += info.size) {
    if (info.type == kPaddingRecordType && (!found || info.handle < padding.handle)) {
      padding = info;
      found = true;
    }
    if (info.type == SMBIOS_TYPE_END_OF_TABLE) break;
  }
  if (!found || delta == 0) return true;
  UINTN at = 0, current = 0;
  const std::span<const UINT8> record(table.data() + padding.offset, padding.size);
  if (GoToString(record, 1, &at, &current) != EFI_SUCCESS) return false;
  // At least one space must remain, since an empty first string would end the string set. A string
  // of 100 can give 99 bytes but not 100.
  if (shrink && current <= delta) return false;
  const UINTN wanted = shrink ? current - delta : current + delta;
  // The record must still fit a 16-bit size, and the table must fit its buffer.
  if (padding.size - current + wanted > 0xFFFF || *length - current + wanted > table.size()) return false;
  // What follows the padding string (its zero byte, the set's end, the rest of the table) moves to
  // where the new string ends.
  const UINTN from = padding.offset + at + current;
  // The tail moves before the spaces are written; a growing string would otherwise overwrite it.
  // With the string at 506, 100 bytes long and 90 wanted, the bytes from 606 on move to 596. The
  // two ranges can overlap.
  CopyMem(table.data() + padding.offset + at + wanted, table.data() + from, *length - from);
  SetMem(table.data() + padding.offset + at, wanted, ' ');
  *length = *length - current + wanted;
  return true;
}

UINT16 SetSmbiosStructure(SmbiosSmm &s, std::span<const UINT8> request, UINT8 control, UINTN length, UINTN *newLength) {
  if (request.size() < sizeof(DmiDataBufferHeader)) return kPnpBadParameter;
  DmiDataBufferHeader h;
  CopyMem(&h, request.data(), sizeof h);
  if (h.Command > kDmiBlockChange) return kPnpBadParameter;
  const std::span<const UINT8> data = request.subspan(sizeof h);
  switch (h.Command) {
    case kDmiAddStructure:
      // The record overlaps the end of the header, so the needed size counts from StructureHeader,
      // not from the end of the header.
      if (request.size() < offsetof(DmiDataBufferHeader, StructureHeader) + UINTN(h.DataLength)) return kPnpBadParameter;
      return AddStructure(s, h, request, control, length, newLength);
    case kDmiDeleteStructure:
      return DeleteStructure(s, h, control, length, newLength);
    default:
      if ((h.Command == kDmiStringChange || h.Command == kDmiBlockChange) && data.size() < h.DataLength) return kPnpBadParameter;
      // Numeric changes carry their value in the header, so they get an empty span whatever
      // DataLength says.
      return ChangeField(s, h, data.first(h.Command == kDmiStringChange || h.Command == kDmiBlockChange ? h.DataLength : 0), control, length, newLength);
  }
}

// Collects and checks the addresses once. They are gathered in a local view and stored only after
// the last step has succeeded, so a failed call leaves s.view as it was and can be repeated.
EFI_STATUS TakeTableView(SmbiosSmm &s) {
  if (s.view.taken) return EFI_ALREADY_STARTED;
  if (s.rt == nullptr || s.check == nullptr || s.smst == nullptr) return EFI_NOT_READY;
  SmbiosSmmView v;
  UINT64 capacity = 0;
  UINT16 maximum = 0;
  UINTN size = sizeof maximum;
  EFI_STATUS status = ReadAddressVariable(s, kSmbiosEntryPointTableName, &v.entryPoint2);
  // The variable must exist even when there is no F-segment copy; its value is then 0, which skips
  // the range check below.
  if (!EFI_ERROR(status)) status = ReadAddressVariable(s, kSmbiosEntryPointTableF000Name, &v.entryPoint2Copy);
  if (!EFI_ERROR(status)) status = ReadAddressVariable(s, kSmbiosV3EntryPointTableName, &v.entryPoint3);
  if (!EFI_ERROR(status)) status = ReadAddressVariable(s, kSmbiosScratchBufferName, &v.scratch);
  if (!EFI_ERROR(status)) {
    status = s.rt->GetVariable(kMaximumTableSizeName, &kSmbiosVariableGuid, nullptr, &size, &maximum);
    if (status == EFI_SUCCESS && size != sizeof maximum) status = EFI_VOLUME_CORRUPTED;
    if (status == EFI_BUFFER_TOO_SMALL) status = EFI_VOLUME_CORRUPTED;
  }
  if (EFI_ERROR(status)) return status;
  capacity = maximum;
  if (capacity == 0 || !Outside(s, v.entryPoint2, sizeof(SMBIOS_TABLE_ENTRY_POINT)) || !Outside(s, v.entryPoint3, sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT)) ||
      (v.entryPoint2Copy != 0 && !Outside(s, v.entryPoint2Copy, sizeof(SMBIOS_TABLE_ENTRY_POINT))) || !Outside(s, v.scratch, capacity))
    return EFI_SECURITY_VIOLATION;
  SMBIOS_TABLE_ENTRY_POINT ep2;
  ReadOutside(v.entryPoint2, &ep2, sizeof ep2);
  // The whole capacity must pass the check, not just the table's present length, because
  // ServePnpRequest reads that many bytes on each request and a table may grow up to it.
  if (CompareMem(ep2.AnchorString, "_SM_", 4) != 0 || !Outside(s, ep2.TableAddress, capacity)) return EFI_SECURITY_VIOLATION;
  v.table = ep2.TableAddress;
  v.capacity = maximum;
  void *work = nullptr, *build = nullptr;
  // Both buffers are allocated once and kept for the requests that follow; if the second
  // allocation fails, the first is released.
  if (EFI_ERROR(s.smst->SmmAllocatePool(EfiRuntimeServicesData, capacity, &work))) return EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(s.smst->SmmAllocatePool(EfiRuntimeServicesData, capacity + kBuildSlack, &build))) {
    s.smst->SmmFreePool(work);
    return EFI_OUT_OF_RESOURCES;
  }
  s.work = static_cast<UINT8 *>(work);
  s.build = static_cast<UINT8 *>(build);
  v.taken = true;
  s.view = v;
  return EFI_SUCCESS;
}

// Copies the live table into s.work, checks that it walks, then works out the function and hands
// it a copy of the parameter block. TakeTableView must have succeeded first. The functions read
// the table from SMRAM, so a change made outside during the request does not affect them.
UINT16 ServePnpRequest(SmbiosSmm &s, UINT8 swValue, UINT64 block) {
  if (!s.view.taken) return kPnpBadParameter;
  // The table as this SMI finds it, walked in SMRAM only.
  ReadOutside(s.view.table, s.work, s.view.capacity);
  TableSummary summary;
  if (EFI_ERROR(SummarizeTable(Work(s), &summary))) return kPnpBadParameter;
  RecordInfo info;
  // Refuses the whole table for a single oversized record; ChangeField relies on this for its
  // 0xFFFF-byte buffer.
  for (UINTN offset = 0; offset < summary.length; offset += info.size)
    if (!RecordAt(Work(s), offset, &info) || info.size > kLargestRecordSize) return kPnpBadParameter;
  s.view.cachedLength = summary.length;
  // Ends with the end record, so the filler after it is never taken for records.
  const std::span<const UINT8> table(s.work, summary.length);

  UINT8 letter = 0;
  switch (swValue) {
    case kPnpGetInformationSmi: letter = 'P'; break;
    case kPnpGetStructureSmi: letter = 'Q'; break;
    case kPnpSetStructureSmi: letter = 'R'; break;
    case kPnpExtendedSmi:
      // The letter decides the block's size, so one byte is checked and read before the rest. The
      // 32-bit letters are refused here; they have SMI values of their own.
      if (!Outside(s, block, 1)) return kPnpBadParameter;
      ReadOutside(block, &letter, 1);
      if (letter != 'X' && letter != 'Y' && letter != 'Z') return kPnpBadParameter;
      break;
    default:
      return kPnpBadParameter;
  }
  UINTN blockSize = 0;
  switch (letter) {
    case 'P': blockSize = kPnpGetInformationBlock; break;
    case 'Q': blockSize = kPnpGetStructureBlock; break;
    case 'R': blockSize = kPnpSetStructureBlock; break;
    case 'X': blockSize = kPnpGetInformation64Block; break;
    case 'Y': blockSize = kPnpGetStructure64Block; break;
    default: blockSize = kPnpSetStructure64Block; break;
  }
  if (!Outside(s, block, blockSize)) return kPnpBadParameter;
  // Sized for the 64-bit Get Information block, whose five pointers reach furthest, up to offset
  // 41.
  UINT8 copy[kPnpGetInformation64Block];
  ReadOutside(block, copy, blockSize);
  // Taken from the letter read first, not from the copied block, so it agrees with the blockSize
  // already chosen.
  const bool wide = letter >= 'X';
  switch (letter) {
    case 'P':
    case 'X':
      return GetInformation(s, copy, wide, table);
    case 'Q':
    case 'Y':
      return GetStructure(s, copy, wide, table);
    default:
      return SetStructure(s, copy, wide, summary.length);
  }
}

// Returns EFI_SUCCESS on each path; the caller learns the result from the status in its block.
// When a step before ServePnpRequest fails, the block is left as it was.
EFI_STATUS EFIAPI SmbiosSwSmiHandler(EFI_HANDLE, const void *, void *commBuffer, UINTN *commBufferSize) {
  SmbiosSmm &s = SmmState();
  if (commBuffer == nullptr || commBufferSize == nullptr || s.check == nullptr || s.smst == nullptr) return EFI_SUCCESS;
  // The dispatcher's own context: anything else could be the caller's memory.
  if (EFI_ERROR(s.check->CheckSmramBuffer(reinterpret_cast<uintptr_t>(commBuffer), sizeof(EFI_SMM_SW_CONTEXT)))) return EFI_SUCCESS;
  const UINT8 swValue = static_cast<const EFI_SMM_SW_CONTEXT *>(commBuffer)->CommandPort;
  void *interface = nullptr;
  if (EFI_ERROR(s.smst->SmmLocateProtocol(&kQelSmmCommunicationGuid, nullptr, &interface)) || interface == nullptr) return EFI_SUCCESS;
  auto *communication = static_cast<QelSmmCommunication *>(interface);
  UINT8 block[kQelSmmCallerBlockSize];
  if (EFI_ERROR(communication->GetCallerBlock(communication, swValue, block))) return EFI_SUCCESS;
  const UINT16 status = ServePnpRequest(s, swValue, ReadUnaligned64(block + kPnpCallerParameterOffset));
  // The 16-bit status is widened to 64 bits, which also clears the upper bytes of that slot.
  // 0xFFFF is replaced by the kPnpFunctionNotSupported value.
  WriteUnaligned64(block + kPnpCallerStatusOffset, status == 0xFFFF ? kPnpFunctionNotSupported : status);
  communication->SetCallerBlock(communication, swValue, block);
  return EFI_SUCCESS;
}

}  // namespace smbios
