/*
 * Keeps named tick accumulators in one SMRAM pool array, offers them to SMM drivers through a
 * protocol, and answers two SMI queries that copy them out. Everything shares State().timing:
 * AddTimingRecord appends to the array and may move it through Grow, so StartTiming and StopTiming
 * check a caller's pointer against the current array before following it. The query handlers first
 * take the message into a local, hold its numbers to the record count, check the destination, and
 * only then copy. TimingServiceStart has to run before the members are used, and TimingServiceStop
 * undoes a full or a partial start.
 */
#include "smm/timing_service.h"

#include <cstring>

#include "lib/base_lib.h"
#include "lib/io.h"
#include "smm/buffer_check.h"
#include "smm/smm_core_services.h"

namespace smm {
namespace {

TimingState &Timing() { return State().timing; }

// The record a caller holds, when it is one of the current array's.
bool IsCurrentRecord(const SmmTimingRecord *record) {
  const TimingState &t = Timing();
  if (record == nullptr || t.records == nullptr) return false;
  // Works on addresses alone and never reads through the pointer, which may name freed memory. The
  // test against base keeps the subtraction from wrapping.
  const auto at = reinterpret_cast<UINTN>(record), base = reinterpret_cast<UINTN>(t.records);
  if (at < base) return false;
  const UINTN offset = at - base;
  // Slots between count and capacity are refused too: with 3 records in use, offsets of 0, 1 and 2
  // record sizes pass and 3 does not.
  return offset % sizeof(SmmTimingRecord) == 0 && offset / sizeof(SmmTimingRecord) < t.count;
}

// Moves the array to a block 20 records larger: 0 to 20 at start, then 40. On failure the state is
// unchanged and the old array stays usable; on success earlier record pointers are stale.
EFI_STATUS Grow(TimingState &t) {
  const UINTN capacity = t.capacity + kTimingRecordsPerGrowth;
  void *memory = nullptr;
  const EFI_STATUS status = State().smst->SmmAllocatePool(EfiRuntimeServicesData, capacity * sizeof(SmmTimingRecord), &memory);
  if (EFI_ERROR(status)) return status;
  auto *records = static_cast<SmmTimingRecord *>(memory);
  std::memset(records + t.count, 0, (capacity - t.count) * sizeof(SmmTimingRecord));
  // At the first growth records is null, and memcpy must not be given a null source even for zero
  // bytes.
  if (t.count != 0) std::memcpy(records, t.records, t.count * sizeof(SmmTimingRecord));
  if (t.records != nullptr) State().smst->SmmFreePool(t.records);
  t.records = records;
  t.capacity = capacity;
  return EFI_SUCCESS;
}

// Copies records [first, first + number) to destination with their keys zeroed.
void CopyOut(UINT64 destination, UINTN first, UINTN number) {
  // Callers must have checked the destination and the range already; nothing is checked here.
  auto *out = reinterpret_cast<UINT8 *>(static_cast<UINTN>(destination));
  for (UINTN i = 0; i < number; ++i) {
    // The key is cleared in this local, so it never reaches the destination, even briefly, and the
    // array keeps its own.
    SmmTimingRecord copy = Timing().records[first + i];
    copy.Key = 0;
    std::memcpy(out + i * sizeof copy, &copy, sizeof copy);
  }
}

// The message, when the dispatcher names one of at least the query's size that the buffer check
// takes whole: its size, read once, and the query's fields, copied once into SMRAM.
template <typename Query>
bool TakeQuery(void *commBuffer, const UINTN *commBufferSize, Query &query, UINTN &size) {
  if (commBuffer == nullptr || commBufferSize == nullptr) return false;
  size = *commBufferSize;
  // The size test and the buffer check both come before the first read of the message.
  if (size < sizeof(Query) || EFI_ERROR(CheckMemoryBuffer(reinterpret_cast<UINT64>(commBuffer), size))) return false;
  std::memcpy(&query, commBuffer, sizeof query);
  return true;
}

}  // namespace

// Returns the first match in order of adding. A null key or name matches any record, and *record
// is written only on success.
EFI_STATUS EFIAPI FindTimingRecord(void *key, const CHAR8 *name, SmmTimingRecord **record) {
  if (record == nullptr || (key == nullptr && name == nullptr)) return EFI_INVALID_PARAMETER;
  TimingState &t = Timing();
  for (UINTN i = 0; i < t.count; ++i) {
    SmmTimingRecord &r = t.records[i];
    const bool keyMatches = key == nullptr || r.Key == reinterpret_cast<UINT64>(key);
    // Stored names always end within kSmmTimingNameSize, so a 32-character name differs from its
    // own 31-character prefix at the terminator.
    const bool nameMatches = name == nullptr || AsciiStrnCmp(r.Name, name, kSmmTimingNameSize) == 0;
    if (keyMatches && nameMatches) {
      *record = &r;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI AddTimingRecord(void *key, const CHAR8 *name, SmmTimingRecord **record) {
  if (name == nullptr || record == nullptr) return EFI_INVALID_PARAMETER;
  SmmTimingRecord *found = nullptr;
  EFI_STATUS status = FindTimingRecord(key, name, &found);
  // With a null key, a record of the same name under any key counts as a duplicate.
  if (status == EFI_SUCCESS) return EFI_ALREADY_STARTED;
  if (status != EFI_NOT_FOUND) return status;
  // The name first: one that does not fit adds nothing and grows nothing.
  CHAR8 copy[kSmmTimingNameSize] = {};
  status = AsciiStrCpyS(copy, kSmmTimingNameSize, name);
  if (EFI_ERROR(status)) return status;
  TimingState &t = Timing();
  if (t.count == t.capacity && EFI_ERROR(status = Grow(t))) return status;
  // Taken only after Grow, which may have replaced t.records.
  SmmTimingRecord &r = t.records[t.count];
  r = SmmTimingRecord{};
  r.Signature = kSmmTimingRecordSignature;
  r.Key = reinterpret_cast<UINT64>(key);
  // Copies the whole zero-filled buffer, so the bytes after the terminator are 0 when the record
  // is later copied out.
  std::memcpy(r.Name, copy, sizeof copy);
  ++t.count;
  *record = &r;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StartTiming(SmmTimingRecord *record, UINT64 value) {
  if (!IsCurrentRecord(record) || record->Signature != kSmmTimingRecordSignature) return EFI_INVALID_PARAMETER;
  // Starting a running record replaces its start value and adds no ticks.
  record->Start = value != 0 ? value : AsmReadTsc();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StopTiming(SmmTimingRecord *record, UINT64 value) {
  // Read before the checks, so their own time stays out of the interval.
  if (value == 0) value = AsmReadTsc();
  // The order matters: the fields may be read only once the pointer is known to be current.
  if (!IsCurrentRecord(record) || record->Signature != kSmmTimingRecordSignature || record->Start == 0) return EFI_INVALID_PARAMETER;
  // Adds the distance in either direction: 1000 to 1250 adds 250, 2000 to 1500 adds 500.
  record->Ticks += value >= record->Start ? value - record->Start : record->Start - value;
  record->Start = 0;
  record->Count += 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTimingRecord(UINT64 index, SmmTimingRecord **record) {
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  TimingState &t = Timing();
  if (index >= t.count) return EFI_NOT_FOUND;
  *record = &t.records[index];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TimingQueryAllHandler(EFI_HANDLE, const void *, void *commBuffer, UINTN *commBufferSize) {
  SmmTimingQueryAll query;
  UINTN size = 0;
  if (!TakeQuery(commBuffer, commBufferSize, query, size)) return EFI_SUCCESS;
  auto *shared = static_cast<UINT8 *>(commBuffer);
  // One reading of the count serves the check, the copy and the answer.
  const UINTN records = Timing().count;
  UINT64 result = EFI_SUCCESS;
  if (query.Count < records) {
    result = EFI_BUFFER_TOO_SMALL;
  } else {
    result = CheckMemoryBuffer(query.Destination, UINT64(records) * sizeof(SmmTimingRecord));
    if (EFI_ERROR(result)) {
      std::memcpy(shared + offsetof(SmmTimingQueryAll, ReturnStatus), &result, sizeof result);
      return EFI_SUCCESS;
    }
    CopyOut(query.Destination, 0, records);
  }
  const UINT64 count = records;
  // Written after the copy, since the destination may overlap the message and the records would
  // overwrite the answer.
  std::memcpy(shared + offsetof(SmmTimingQueryAll, ReturnStatus), &result, sizeof result);
  std::memcpy(shared + offsetof(SmmTimingQueryAll, Count), &count, sizeof count);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TimingQueryPagedHandler(EFI_HANDLE, const void *, void *commBuffer, UINTN *commBufferSize) {
  SmmTimingQueryPaged query;
  UINTN size = 0;
  if (!TakeQuery(commBuffer, commBufferSize, query, size)) return EFI_SUCCESS;
  auto *shared = static_cast<UINT8 *>(commBuffer);
  const UINTN records = Timing().count;
  UINT64 result = EFI_SUCCESS;
  auto put = [&](UINTN offset, UINT64 value) { std::memcpy(shared + offset, &value, sizeof value); };
  switch (query.Function) {
    // The number of records comes back with EFI_BUFFER_TOO_SMALL; the caller's Start, Number and
    // Destination are not used.
    case kSmmTimingQueryCount:
      put(offsetof(SmmTimingQueryPaged, Start), 0);
      put(offsetof(SmmTimingQueryPaged, ReturnStatus), EFI_BUFFER_TOO_SMALL);
      put(offsetof(SmmTimingQueryPaged, Number), records);
      return EFI_SUCCESS;
    case kSmmTimingQueryCopy:
      break;
    default:
      put(offsetof(SmmTimingQueryPaged, ReturnStatus), EFI_INVALID_PARAMETER);
      return EFI_SUCCESS;
  }
  // The pair comes from outside: it is held to the records before anything is multiplied, so no
  // Start and Number can wrap into a copy out of SMRAM or past the checked destination.
  if (query.Start >= records || query.Number > records - query.Start) {
    put(offsetof(SmmTimingQueryPaged, ReturnStatus), EFI_INVALID_PARAMETER);
    put(offsetof(SmmTimingQueryPaged, Number), 0);
    return EFI_SUCCESS;
  }
  const UINT64 bytes = query.Number * sizeof(SmmTimingRecord);
  result = CheckMemoryBuffer(query.Destination, bytes);
  if (EFI_ERROR(result)) {
    put(offsetof(SmmTimingQueryPaged, ReturnStatus), result);
    return EFI_SUCCESS;
  }
  // The message must be this large even though the records go to Destination: two records need
  // twice the record size plus 32.
  if (size < bytes + 32) {
    put(offsetof(SmmTimingQueryPaged, ReturnStatus), EFI_BUFFER_TOO_SMALL);
    put(offsetof(SmmTimingQueryPaged, Number), 0);
    return EFI_SUCCESS;
  }
  CopyOut(query.Destination, static_cast<UINTN>(query.Start), static_cast<UINTN>(query.Number));
  put(offsetof(SmmTimingQueryPaged, ReturnStatus), EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS TimingServiceStart() {
  SmmCoreServices &state = State();
  TimingState &t = state.timing;
  EFI_STATUS status = Grow(t);
  if (EFI_ERROR(status)) return status;
  t.protocol = SmmTimingService{AddTimingRecord, StartTiming, StopTiming, GetTimingRecord, FindTimingRecord};
  t.handle = nullptr;
  status = state.smst->SmmInstallProtocolInterface(&t.handle, &kSmmTimingServiceGuid, EFI_NATIVE_INTERFACE, &t.protocol);
  // A null handle tells TimingServiceStop that there is no protocol to uninstall.
  if (EFI_ERROR(status)) t.handle = nullptr;
  if (!EFI_ERROR(status)) status = state.smst->SmiHandlerRegister(TimingQueryAllHandler, &kSmmTimingServiceGuid, &t.allHandler);
  if (!EFI_ERROR(status)) status = state.smst->SmiHandlerRegister(TimingQueryPagedHandler, &kSmmTimingQueryPagedGuid, &t.pagedHandler);
  // Each step above is skipped once one has failed, and Stop undoes those that took effect, going
  // by the fields they set.
  if (EFI_ERROR(status)) TimingServiceStop();
  return status;
}

void TimingServiceStop() {
  SmmCoreServices &state = State();
  TimingState &t = state.timing;
  // The handlers and the protocol go before the array they read is freed.
  if (t.allHandler != nullptr) state.smst->SmiHandlerUnRegister(t.allHandler);
  if (t.pagedHandler != nullptr) state.smst->SmiHandlerUnRegister(t.pagedHandler);
  if (t.handle != nullptr) state.smst->SmmUninstallProtocolInterface(t.handle, &kSmmTimingServiceGuid, &t.protocol);
  if (t.records != nullptr) state.smst->SmmFreePool(t.records);
  // Clears the freed pointer and the handles, so a second stop does nothing and a new start grows
  // from zero.
  t = TimingState{};
}

}  // namespace smm
