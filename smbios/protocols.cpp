// The two interfaces of the store: EfiSmbios (PI's members) and QelSmbios (13 slots). Each member
// runs at TPL_NOTIFY, so no notification changes the table between its steps.
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "smbios/smbios_core.h"

namespace smbios {

namespace {

// Holds the TPL for one scope: a member declares it before working on the store, and the
// destructor puts the old level back on every return path after that.
class StoreTpl {
 public:
  StoreTpl() {
    // Boot services have no call that merely reads the current TPL. Raising to the highest level
    // returns the old one, and it is restored at once.
    old_ = gBS->RaiseTPL(TPL_HIGH_LEVEL);
    gBS->RestoreTPL(old_);
    // RaiseTPL must not be given a level below the current one, so a caller already at TPL_NOTIFY
    // or above stays there and raised_ remains false.
    if (old_ < TPL_NOTIFY) {
      gBS->RaiseTPL(TPL_NOTIFY);
      raised_ = true;
    }
  }
  ~StoreTpl() {
    if (raised_) gBS->RestoreTPL(old_);
  }
  StoreTpl(const StoreTpl &) = delete;
  StoreTpl &operator=(const StoreTpl &) = delete;

 private:
  EFI_TPL old_ = TPL_APPLICATION;
  bool raised_ = false;
};

// Compares addresses, not contents: a copy of the interface structure is refused even if its
// members are the same.
bool Ours(const EFI_SMBIOS_PROTOCOL *self) { return self != nullptr && self == &State().smbiosProtocol; }

// The size of a record handed over without one: measured, never past the largest record a table
// can hold.
UINTN MeasureCallerRecord(const EFI_SMBIOS_TABLE_HEADER *record) {
  const auto *bytes = reinterpret_cast<const UINT8 *>(record);
  if (bytes[1] < kRecordHeaderSize) return 0;
  // The search starts behind the formatted area, whose own zero bytes must not end the record. A
  // length of 4 followed by two zeros gives 6. The last position tried, 0xFFFE, gives 0x10000,
  // which SmbiosAdd refuses because the size must fit a UINT16.
  for (UINTN at = bytes[1]; at + 1 < 0x10000; ++at)
    if (bytes[at] == 0 && bytes[at + 1] == 0) return at + 2;
  return 0;
}

// Measures the caller's record, passes a temporary copy to AddRecordWithHandle, and notes the
// producer under the handle that was assigned. SMBIOS_HANDLE_PI_RESERVED on input asks for an
// automatic handle.
EFI_STATUS EFIAPI SmbiosAdd(const EFI_SMBIOS_PROTOCOL *self, EFI_HANDLE producerHandle, EFI_SMBIOS_HANDLE *smbiosHandle, EFI_SMBIOS_TABLE_HEADER *record) {
  if (!Ours(self) || smbiosHandle == nullptr || record == nullptr) return EFI_INVALID_PARAMETER;
  StoreTpl tpl;
  SmbiosCore &s = State();
  const EFI_SMBIOS_HANDLE requested = *smbiosHandle;
  const bool automatic = requested == SMBIOS_HANDLE_PI_RESERVED;
  // One status stands for every refusal by the core, chosen by whether the caller asked for a
  // particular handle; the core's own status is not passed on.
  const EFI_STATUS refused = automatic ? EFI_OUT_OF_RESOURCES : EFI_ALREADY_STARTED;
  const UINTN size = MeasureCallerRecord(record);
  if (size == 0 || size > 0xFFFF) return refused;
  // The core takes a writable pointer, so it gets a pool copy instead of the caller's record. The
  // copy is freed on both outcomes, before the status is looked at.
  auto *copy = static_cast<UINT8 *>(AllocateCopyPool(size, record));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT16 assigned = 0;
  const EFI_STATUS status = AddRecordWithHandle(s, automatic ? kAutomaticHandle : requested, copy, UINT16(size), &assigned);
  FreePool(copy);
  if (EFI_ERROR(status)) return refused;
  // A requested handle up to kHighestRecordHandle leaves the caller's variable untouched; above
  // it, the variable receives the assigned handle.
  if (requested > kHighestRecordHandle) *smbiosHandle = assigned;
  SetRecordProducer(s, assigned, producerHandle);
  return EFI_SUCCESS;
}

// Handle and string number are read through their pointers and passed by value, so neither
// variable of the caller changes.
EFI_STATUS EFIAPI SmbiosUpdateString(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *smbiosHandle, UINTN *stringNumber, CHAR8 *string) {
  if (!Ours(self) || smbiosHandle == nullptr || stringNumber == nullptr || string == nullptr) return EFI_INVALID_PARAMETER;
  StoreTpl tpl;
  return UpdateString(State(), *smbiosHandle, *stringNumber, string);
}

EFI_STATUS EFIAPI SmbiosRemove(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE smbiosHandle) {
  if (!Ours(self)) return EFI_INVALID_PARAMETER;
  StoreTpl tpl;
  SmbiosCore &s = State();
  if (EFI_ERROR(RemoveRecord(s, smbiosHandle))) return EFI_INVALID_PARAMETER;
  // Dropped only once the record is gone, so a failed removal keeps the producer that
  // SmbiosGetNext reports.
  RemoveRecordProducer(s, smbiosHandle);
  return EFI_SUCCESS;
}

// The caller's handle is the only cursor: SMBIOS_HANDLE_PI_RESERVED starts at the first record,
// any other value continues behind the record that has it. The end-of-table record is never
// returned.
EFI_STATUS EFIAPI SmbiosGetNext(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *smbiosHandle, EFI_SMBIOS_TYPE *type, EFI_SMBIOS_TABLE_HEADER **record,
                                EFI_HANDLE *producerHandle) {
  if (!Ours(self) || smbiosHandle == nullptr || record == nullptr) return EFI_INVALID_PARAMETER;
  StoreTpl tpl;
  SmbiosCore &s = State();
  const std::span<const UINT8> area = s.store.Area();
  // Resetting the handle makes a further call with the same variable start again from the first
  // record.
  auto notFound = [&] {
    *smbiosHandle = SMBIOS_HANDLE_PI_RESERVED;
    return EFI_NOT_FOUND;
  };
  UINTN from = 0;
  if (*smbiosHandle != SMBIOS_HANDLE_PI_RESERVED) {
    RecordInfo given;
    if (FindRecordByHandle(area, *smbiosHandle, &given) != EFI_SUCCESS || given.type == SMBIOS_TYPE_END_OF_TABLE) return notFound();
    from = given.offset + given.size;
  }
  RecordInfo next;
  // A null type accepts the first record reached; otherwise records of other types are stepped
  // over by their measured size. The pointer handed back leads into the table itself, not to a
  // copy.
  for (UINTN offset = from;; offset += next.size) {
    if (!RecordAt(area, offset, &next) || next.type == SMBIOS_TYPE_END_OF_TABLE) return notFound();
    if (type == nullptr || next.type == *type) break;
  }
  *record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(s.store.table + next.offset);
  *smbiosHandle = next.handle;
  if (producerHandle != nullptr) *producerHandle = RecordProducer(s, next.handle);
  return EFI_SUCCESS;
}

// ---- QelSmbios ------------------------------------------------------------------------------

void *EFIAPI QelEntryPointV2() { return State().entryPoint2; }
void *EFIAPI QelScratchBufferPointer() { return State().scratch; }
UINT16 EFIAPI QelTableCapacity() { return State().store.capacity; }

UINT16 EFIAPI QelFirstFreeHandle() {
  StoreTpl tpl;
  return FirstFreeHandle(State());
}

// The caller's own buffer and stated size go straight to the core; nothing is measured or copied
// here as in SmbiosAdd.
EFI_STATUS EFIAPI QelAddRecord(void *record, UINT16 size) {
  StoreTpl tpl;
  return AddRecordWithHandle(State(), kAutomaticHandle, static_cast<UINT8 *>(record), size);
}

EFI_STATUS EFIAPI QelAddRecordWithHandle(UINT16 handle, void *record, UINT16 size) {
  StoreTpl tpl;
  return AddRecordWithHandle(State(), handle, static_cast<UINT8 *>(record), size);
}

// Returns the core's status unchanged, where SmbiosRemove turns each failure into
// EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI QelRemoveRecord(UINT16 handle) {
  StoreTpl tpl;
  return RemoveRecord(State(), handle);
}

EFI_STATUS EFIAPI QelCopyRecordByHandle(UINT16 handle, void **buffer, UINT16 *size) {
  StoreTpl tpl;
  return CopyRecordByHandle(State(), handle, buffer, size);
}

EFI_STATUS EFIAPI QelCopyRecordByType(UINT8 type, UINT8 instance, void **buffer, UINT16 *size) {
  StoreTpl tpl;
  return CopyRecordByType(State(), type, instance, buffer, size);
}

EFI_STATUS EFIAPI QelReplaceRecord(UINT16 handle, void *record, UINT16 size) {
  StoreTpl tpl;
  return ReplaceRecord(State(), handle, static_cast<UINT8 *>(record), size);
}

void EFIAPI QelRefreshEntryPoints() {
  StoreTpl tpl;
  RefreshEntryPoints(State());
}

EFI_STATUS EFIAPI QelInsertRecordAt(UINT16 handle, void *record, UINT16 size, UINT16 index) {
  StoreTpl tpl;
  return InsertRecordAt(State(), handle, static_cast<UINT8 *>(record), size, index);
}

// Only 2 and 3 name an entry point; any other version gives null.
void *EFIAPI QelEntryPointByVersion(UINT8 version) {
  if (version == 2) return State().entryPoint2;
  if (version == 3) return State().entryPoint3;
  return nullptr;
}

}  // namespace

// Both initialisers go by position, so their order must match the structures.
// QelAddRecordWithHandle and QelReplaceRecord have the same signature, and swapping them would
// still compile. Callers must be given the address of s.smbiosProtocol itself, because Ours
// compares against it.
void InitProtocols(SmbiosCore &s) {
  s.smbiosProtocol = EFI_SMBIOS_PROTOCOL{SmbiosAdd, SmbiosUpdateString, SmbiosRemove, SmbiosGetNext, kSmbiosMajorVersion, kSmbiosMinorVersion};
  s.qelSmbios = QelSmbios{QelEntryPointV2,     QelScratchBufferPointer, QelTableCapacity,       QelFirstFreeHandle, QelAddRecord,
                          QelAddRecordWithHandle, QelRemoveRecord,     QelCopyRecordByHandle,  QelCopyRecordByType, QelReplaceRecord,
                          QelRefreshEntryPoints, QelInsertRecordAt,    QelEntryPointByVersion};
}

}  // namespace smbios
