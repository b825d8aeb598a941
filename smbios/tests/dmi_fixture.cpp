/*
 * Puts DMI edits straight into the variable store and reads back what a replay made of the table.
 * An edit is two variables: its entry counted in `DmiArray`, and its value under a name made from
 * that entry. The table readers look a record up by its handle, and give a marker text, empty
 * bytes or false when it is missing. FailingWrites replaces the run-time table's SetVariable for
 * its own lifetime through one static pointer, so only one may live at a time.
 */
#include "smbios/tests/dmi_fixture.h"

#include <cstring>

#include "smbios/records.h"

namespace smbios::testing {

Bytes Str(const std::string &text) {
  Bytes b(text.begin(), text.end());
  b.push_back(0);
  return b;
}

void PutEntryOnly(EFI_RUNTIME_SERVICES *rt, DmiArrayEntry entry) {
  DmiArray array;
  // An array that cannot be read is replaced by an empty one, so the first edit needs no set-up.
  if (ReadDmiArray(rt, &array) != EFI_SUCCESS) array = DmiArray{};
  // Entries count from 1, so the new one goes to Count + 1. The count is a single byte, so the
  // array must not be full already.
  array.SetEntry(array.Count() + 1u, entry);
  array.SetCount(UINT8(array.Count() + 1));
  WriteDmiArray(rt, array);
}

void PutEdit(EFI_RUNTIME_SERVICES *rt, DmiArrayEntry entry, const Bytes &value, bool lowerCase) {
  PutEntryOnly(rt, entry);
  CHAR16 name[kDmiVarNameLength + 1];
  DmiVarName(entry, !lowerCase, name);
  rt->SetVariable(name, &kSmbiosVariableGuid, kDmiVariableAttributes, value.size(), value.data());
}

std::vector<DmiArrayEntry> CountedEntries(EFI_RUNTIME_SERVICES *rt) {
  DmiArray array;
  std::vector<DmiArrayEntry> out;
  if (ReadDmiArray(rt, &array) != EFI_SUCCESS) return out;
  for (UINTN i = 1; i <= array.Count(); ++i) out.push_back(array.Entry(i));
  return out;
}

std::optional<Bytes> EditValue(EFI_RUNTIME_SERVICES *rt, const DmiArrayEntry &entry) {
  Bytes value(0x10000);
  // The size goes in as the buffer's room and comes back as the value's length.
  UINTN size = value.size();
  if (ReadDmiEditValue(rt, entry, value.data(), &size) != EFI_SUCCESS) return std::nullopt;
  value.resize(size);
  return value;
}

namespace {

bool Find(const SmbiosCore &s, UINT16 handle, RecordInfo *info) { return FindRecordByHandle(s.store.Area(), handle, info) == EFI_SUCCESS; }

}  // namespace

bool HasRecord(const SmbiosCore &s, UINT16 handle) {
  RecordInfo info;
  return Find(s, handle, &info);
}

std::string StringNumber(const SmbiosCore &s, UINT16 handle, UINTN n) {
  RecordInfo info;
  if (!Find(s, handle, &info)) return "<no record>";
  UINTN offset = 0, length = 0;
  const std::span<const UINT8> record(s.store.table + info.offset, info.size);
  if (GoToString(record, n, &offset, &length) != EFI_SUCCESS) return "";
  return std::string(reinterpret_cast<const char *>(record.data() + offset), length);
}

std::string FieldString(const SmbiosCore &s, UINT16 handle, UINT8 offset) {
  RecordInfo info;
  if (!Find(s, handle, &info) || offset >= info.length) return "<no field>";
  // The field's byte is the number of a string, counted from 1 within the record.
  return StringNumber(s, handle, s.store.table[info.offset + offset]);
}

Bytes FieldBytes(const SmbiosCore &s, UINT16 handle, UINT8 offset, UINTN size) {
  RecordInfo info;
  // The whole range must lie in the formatted part, so that no string bytes are returned.
  if (!Find(s, handle, &info) || offset + size > info.length) return {};
  const UINT8 *at = s.store.table + info.offset + offset;
  return Bytes(at, at + size);
}

FailingWrites *FailingWrites::current_ = nullptr;

FailingWrites::FailingWrites(EFI_RUNTIME_SERVICES *rt, std::function<bool(const std::u16string &, UINTN)> refuse)
    : rt_(rt), original_(rt->SetVariable), refuse_(std::move(refuse)) {
  current_ = this;
  rt_->SetVariable = SetVariable;
}

FailingWrites::~FailingWrites() {
  // The original goes back first, since the replacement reads `current_` on each call.
  rt_->SetVariable = original_;
  current_ = nullptr;
}

// A plain function pointer carries no object, so the state is reached through `current_`.
EFI_STATUS EFIAPI FailingWrites::SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size, const void *data) {
  if (current_->refuse_(std::u16string(name), size)) {
    ++current_->refused_;
    return EFI_DEVICE_ERROR;
  }
  return current_->original_(name, guid, attributes, size, data);
}

}  // namespace smbios::testing
