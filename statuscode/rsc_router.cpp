/*
 * Hands each status-code report to the registered handlers, directly when a handler's priority is
 * at least the current one and otherwise through that handler's queue. RouteToHandlers makes the
 * choice, Enqueue copies the report and signals the handler's event, and DrainQueue later replays
 * the queue at the handler's own priority. RouterInit must have made the table first. The busy
 * word keeps reports from nesting, while the drain counter and the generations protect a queue
 * being walked from growth and from unregistration. After ExitBootServices delivery is always
 * direct.
 */
#include "statuscode/rsc_router.h"

namespace statuscode {

namespace {

constexpr EFI_GUID kZeroGuid = {};

// Boot services have no call that only reads the priority, so it is raised to the top, which
// returns the old level, and put back at once.
EFI_TPL CurrentTpl(EFI_BOOT_SERVICES *bs) {
  EFI_TPL current = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->RestoreTPL(current);
  return current;
}

void EFIAPI DrainNotify(EFI_EVENT, void *context) {
  auto *c = static_cast<DrainContext *>(context);
  DrainQueue(*c->router, c->index);
}

void ZeroEntry(RscEntry &entry) { entry = RscEntry{}; }

// Gives the entry its queue and drain event; without either, reports that would need queueing
// are dropped for this handler.
void CreateQueue(RscRouter &router, UINT32 index) {
  RscEntry &entry = router.table->Entries[index];
  void *buffer = nullptr;
  if (EFI_ERROR(router.bs->AllocatePool(EfiRuntimeServicesData, kInitialQueueSize, &buffer))) return;
  std::memset(buffer, 0, kInitialQueueSize);
  // Filled before the event exists, because the event keeps this address. The router must
  // therefore stay where it is in memory while the event is open.
  router.contexts[index] = {&router, index};
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(router.bs->CreateEvent(EVT_NOTIFY_SIGNAL, entry.Tpl, DrainNotify, &router.contexts[index], &event))) {
    router.bs->FreePool(buffer);
    return;
  }
  // The entry is changed only when both allocations succeeded, so a non-null BufferStart also
  // means that Event is valid. Enqueue and RscUnregister rely on this.
  entry.Event = event;
  entry.BufferStart = entry.WritePointer = static_cast<UINT8 *>(buffer);
  entry.BufferSize = kInitialQueueSize;
}

// Doubles the queue, for example from 4096 to 8192 bytes, and keeps its contents. If the
// allocation fails the old queue is left as it was, so the caller has to measure the room again.
void GrowQueue(RscRouter &router, RscEntry &entry) {
  const UINT64 newSize = entry.BufferSize * 2;
  void *buffer = nullptr;
  if (EFI_ERROR(router.bs->AllocatePool(EfiRuntimeServicesData, newSize, &buffer))) return;
  auto *bytes = static_cast<UINT8 *>(buffer);
  std::memset(bytes, 0, newSize);
  std::memcpy(bytes, entry.BufferStart, entry.BufferSize);
  // The fill level is kept as an offset because the old pointers mean nothing in the new buffer.
  const UINT64 used = UINT64(entry.WritePointer - entry.BufferStart);
  router.bs->FreePool(entry.BufferStart);
  entry.BufferStart = bytes;
  entry.WritePointer = bytes + used;
  entry.BufferSize = newSize;
}

void Enqueue(RscRouter &router, RscEntry &entry, EFI_TPL current, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
             UINT32 instance, const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data) {
  if (entry.BufferStart == nullptr) return;
  const UINT16 payload = QueuedPayloadSize(data);
  // A report with 100 payload bytes takes 52 + 100 = 152 bytes.
  const UINT64 need = sizeof(StatusCodeQueueRecord) + payload;
  const UINT64 used = UINT64(entry.WritePointer - entry.BufferStart);
  // Pool services are not available above TPL_NOTIFY, and a drain may hold pointers into the
  // old buffer, so the queue only grows where both are safe.
  if (used + need > entry.BufferSize / 8 * 7 && current <= TPL_NOTIFY && router.draining == 0) GrowQueue(router, entry);
  // Measured again because the buffer may have been replaced. A 4096-byte queue asks to grow once
  // a report would take it past 3584 bytes; if it cannot grow, reports still fit up to 4096 and
  // are dropped after that.
  const UINT64 usedNow = UINT64(entry.WritePointer - entry.BufferStart);
  if (usedNow + need > entry.BufferSize) return;

  // Starts zeroed, so a report without a usable data block is stored with an all-zero data header.
  StatusCodeQueueRecord record = {};
  record.Type = type;
  record.Value = value;
  record.Instance = instance;
  record.CallerId = callerId != nullptr ? *callerId : kZeroGuid;
  // The stored header always says 20 bytes with the payload right behind it, so a reporter's
  // longer header can never push the copy past the record's slot.
  if (data != nullptr && data->HeaderSize >= sizeof(EFI_STATUS_CODE_DATA)) {
    record.Data.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
    record.Data.Size = payload;
    std::memcpy(&record.Data.Type, &data->Type, sizeof(EFI_GUID));
  }
  // Records follow one another without padding, so one can start at any address; it is copied as
  // bytes for that reason.
  std::memcpy(entry.WritePointer, &record, sizeof(record));
  if (payload != 0)
    std::memcpy(entry.WritePointer + sizeof(record), reinterpret_cast<const UINT8 *>(data) + data->HeaderSize, payload);
  entry.WritePointer += need;
  // Signalled last, when the write pointer already covers the whole record.
  router.bs->SignalEvent(entry.Event);
}

}  // namespace

// Fails at once instead of waiting: a report made from inside a handler would otherwise wait for
// its own caller.
bool TryTakeBusy(UINT16 &word) {
  UINT16 expected = 0;
  return __atomic_compare_exchange_n(&word, &expected, UINT16(1), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void ReleaseBusy(UINT16 &word) {
  UINT16 expected = 1;
  __atomic_compare_exchange_n(&word, &expected, UINT16(0), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

UINT16 QueuedPayloadSize(const EFI_STATUS_CODE_DATA *data) {
  if (data == nullptr || data->HeaderSize < sizeof(EFI_STATUS_CODE_DATA)) return 0;
  return data->Size;
}

EFI_STATUS RouterInit(RscRouter &router, EFI_BOOT_SERVICES *bs) {
  router.bs = bs;
  void *table = nullptr;
  EFI_STATUS status = bs->AllocatePool(EfiRuntimeServicesData, sizeof(RscHandlerTable), &table);
  // On failure the table pointer is not set; the functions below test it for null before they use
  // it.
  if (EFI_ERROR(status)) return status;
  std::memset(table, 0, sizeof(RscHandlerTable));
  router.table = static_cast<RscHandlerTable *>(table);
  router.table->Capacity = kRscCapacity;
  return EFI_SUCCESS;
}

EFI_STATUS RscRegister(RscRouter &router, EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl) {
  if (callback == nullptr) return EFI_INVALID_PARAMETER;
  RscHandlerTable *table = router.table;
  if (table == nullptr) return EFI_OUT_OF_RESOURCES;
  INT64 chosen = -1;
  // The search goes on past a free entry, since the same callback may be registered further along.
  // The last free entry wins: with 1 and 3 free, 3 is taken.
  for (UINT32 i = 0; i < table->Count; ++i) {
    if (table->Entries[i].Callback == callback) return EFI_ALREADY_STARTED;
    if (table->Entries[i].Callback == nullptr) chosen = i;
  }
  if (chosen < 0) {
    if (table->Count >= table->Capacity || table->Count >= kRscCapacity) return EFI_OUT_OF_RESOURCES;
    chosen = table->Count++;
  }
  const auto index = UINT32(chosen);
  RscEntry &entry = table->Entries[index];
  ZeroEntry(entry);
  entry.Callback = callback;
  entry.Tpl = tpl;
  // No reporter can run above TPL_HIGH_LEVEL, so such a handler never needs a queue.
  if (tpl == TPL_HIGH_LEVEL || router.afterExitBootServices) return EFI_SUCCESS;
  // A registration made above TPL_NOTIFY cannot allocate its queue; such a handler is served
  // directly whenever its priority allows and loses the reports it would have had queued.
  if (CurrentTpl(router.bs) > TPL_NOTIFY) return EFI_SUCCESS;
  CreateQueue(router, index);
  return EFI_SUCCESS;
}

EFI_STATUS RscUnregister(RscRouter &router, EFI_RSC_HANDLER_CALLBACK callback) {
  if (callback == nullptr) return EFI_INVALID_PARAMETER;
  RscHandlerTable *table = router.table;
  if (table == nullptr) return EFI_NOT_FOUND;
  for (UINT32 i = 0; i < table->Count; ++i) {
    RscEntry &entry = table->Entries[i];
    if (entry.Callback != callback) continue;
    // After ExitBootServices the pool and event calls are gone, so the entry is only cleared.
    if (entry.Tpl != TPL_HIGH_LEVEL && entry.BufferStart != nullptr && !router.afterExitBootServices) {
      router.bs->FreePool(entry.BufferStart);
      router.bs->CloseEvent(entry.Event);
    }
    ZeroEntry(entry);
    // The new generation tells a drain still walking this entry to stop and leave it alone.
    // Clearing the flag below lets the next handler in this slot have its own drain.
    ++router.generation[i];
    router.entryDraining[i] = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS RouteToHandlers(RscRouter &router, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                           const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data) {
  if (router.table == nullptr) return EFI_ACCESS_DENIED;
  if (!TryTakeBusy(router.routerBusy)) return EFI_ACCESS_DENIED;
  // Count is read again for every entry: a handler may register another one while it runs.
  for (UINT32 i = 0; i < router.table->Count && i < kRscCapacity; ++i) {
    RscEntry &entry = router.table->Entries[i];
    if (entry.Callback == nullptr) continue;
    if (router.afterExitBootServices) {
      entry.Callback(type, value, instance, callerId, data);
      continue;
    }
    const EFI_TPL current = CurrentTpl(router.bs);
    // A TPL_NOTIFY handler gets a report made at TPL_CALLBACK directly; a TPL_CALLBACK handler has
    // one made at TPL_NOTIFY queued.
    if (entry.Tpl >= current)
      entry.Callback(type, value, instance, callerId, data);
    else
      Enqueue(router, entry, current, type, value, instance, callerId, data);
  }
  ReleaseBusy(router.routerBusy);
  return EFI_SUCCESS;
}

void DrainQueue(RscRouter &router, UINT32 index) {
  if (router.table == nullptr || index >= kRscCapacity) return;
  // A drain of this entry further up the stack re-reads the write pointer and delivers whatever
  // was added meanwhile.
  if (router.entryDraining[index]) return;
  RscEntry &entry = router.table->Entries[index];
  const EFI_RSC_HANDLER_CALLBACK callback = entry.Callback;
  if (callback == nullptr || entry.BufferStart == nullptr) return;
  const UINT32 generation = router.generation[index];
  router.entryDraining[index] = true;
  // While this is above zero, Enqueue grows no queue, so the pointers handed to the callback keep
  // pointing at live memory.
  ++router.draining;

  // Offsets, not pointers: every field of the entry is read again after each callback, which may
  // have unregistered the handler (freeing the buffer) or reported more.
  UINT64 offset = 0;
  // The generation must be tested as well as the buffer: the slot may already hold a new handler
  // with a queue of its own.
  while (router.generation[index] == generation && entry.BufferStart != nullptr) {
    const UINT64 used = UINT64(entry.WritePointer - entry.BufferStart);
    if (offset + sizeof(StatusCodeQueueRecord) > used) break;
    const UINT8 *at = entry.BufferStart + offset;
    StatusCodeQueueRecord record;
    std::memcpy(&record, at, sizeof(record));
    // Moved on before the callback, from the local copy, as the buffer may be gone afterwards. A
    // 100-byte payload moves the offset from 0 to 152.
    offset += sizeof(StatusCodeQueueRecord) + record.Data.Size;
    // Caller and data point straight into the queue, so a handler must copy whatever it wants to
    // keep.
    callback(record.Type, record.Value, record.Instance, reinterpret_cast<const EFI_GUID *>(at + offsetof(StatusCodeQueueRecord, CallerId)),
             reinterpret_cast<const EFI_STATUS_CODE_DATA *>(at + offsetof(StatusCodeQueueRecord, Data)));
  }
  // Only a drain whose entry is unchanged may rewind the queue and clear the flag; otherwise both
  // belong to the slot's next user.
  if (router.generation[index] == generation) {
    entry.WritePointer = entry.BufferStart;
    router.entryDraining[index] = false;
  }
  --router.draining;
}

void RouterExitBootServices(RscRouter &router) { router.afterExitBootServices = true; }

void RouterConvertPointers(RscRouter &router, EFI_RUNTIME_SERVICES *rt) {
  if (router.table == nullptr) return;
  for (UINT32 i = 0; i < router.table->Count && i < kRscCapacity; ++i) {
    RscEntry &entry = router.table->Entries[i];
    // The entries are converted while the table can still be reached at its old address; its own
    // pointer comes last.
    if (entry.Callback != nullptr) rt->ConvertPointer(0, reinterpret_cast<void **>(&entry.Callback));
  }
  rt->ConvertPointer(0, reinterpret_cast<void **>(&router.table));
}

}  // namespace statuscode
