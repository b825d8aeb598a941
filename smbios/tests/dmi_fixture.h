// What the DMI-edit tests share: edits put into the variables as SmbiosSmm records them (or as an
// operating system could write them), the table's strings and fields read back, and a run-time
// table whose writes fail on demand.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "smbios/dmi_edits.h"
#include "smbios/smbios_core.h"

namespace smbios::testing {

using Bytes = std::vector<UINT8>;

Bytes Str(const std::string &text);  // the text and its zero byte
// Appends the entry to `DmiArray` (made when missing) and writes its value, under the upper- or
// the lower-case name.
void PutEdit(EFI_RUNTIME_SERVICES *rt, DmiArrayEntry entry, const Bytes &value, bool lowerCase = false);
// An entry counted in `DmiArray` whose value variable is not written.
void PutEntryOnly(EFI_RUNTIME_SERVICES *rt, DmiArrayEntry entry);
std::vector<DmiArrayEntry> CountedEntries(EFI_RUNTIME_SERVICES *rt);
std::optional<Bytes> EditValue(EFI_RUNTIME_SERVICES *rt, const DmiArrayEntry &entry);

// The text of the string a record's field names ("" when none); the field's bytes.
std::string FieldString(const SmbiosCore &s, UINT16 handle, UINT8 offset);
std::string StringNumber(const SmbiosCore &s, UINT16 handle, UINTN n);
Bytes FieldBytes(const SmbiosCore &s, UINT16 handle, UINT8 offset, UINTN size);
bool HasRecord(const SmbiosCore &s, UINT16 handle);

// Makes the run-time table's SetVariable refuse the writes `refuse` picks (EFI_DEVICE_ERROR)
// while it lives, passing the others on.
class FailingWrites {
 public:
  FailingWrites(EFI_RUNTIME_SERVICES *rt, std::function<bool(const std::u16string &name, UINTN size)> refuse);
  ~FailingWrites();
  FailingWrites(const FailingWrites &) = delete;
  FailingWrites &operator=(const FailingWrites &) = delete;
  int Refused() const { return refused_; }

 private:
  static EFI_STATUS EFIAPI SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size, const void *data);
  static FailingWrites *current_;
  EFI_RUNTIME_SERVICES *rt_;
  decltype(EFI_RUNTIME_SERVICES::SetVariable) original_;
  std::function<bool(const std::u16string &, UINTN)> refuse_;
  int refused_ = 0;
};

}  // namespace smbios::testing
