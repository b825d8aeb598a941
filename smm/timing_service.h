// The SMM timing service: named tick accumulators in one SMRAM array that SMM drivers add, start
// and stop, and the two SMI handlers through which code outside SMM copies them out.
#pragma once

#include "uefi/base.h"
#include "uefi/protocol/smm_timing.h"

namespace smm {

inline constexpr UINTN kTimingRecordsPerGrowth = 20;

struct TimingState {
  SmmTimingRecord *records = nullptr;  // SMRAM; room for `capacity`, the first `count` in use
  UINTN count = 0;
  UINTN capacity = 0;
  EFI_HANDLE handle = nullptr;  // of the installed SmmTimingService
  EFI_HANDLE allHandler = nullptr, pagedHandler = nullptr;
  SmmTimingService protocol{};
};

// The members of SmmTimingService. A record pointer is good only while it points at a record of
// the current array: the array moves when it grows, and a pointer from before is refused.
EFI_STATUS EFIAPI AddTimingRecord(void *key, const CHAR8 *name, SmmTimingRecord **record);
EFI_STATUS EFIAPI StartTiming(SmmTimingRecord *record, UINT64 value);
EFI_STATUS EFIAPI StopTiming(SmmTimingRecord *record, UINT64 value);
EFI_STATUS EFIAPI GetTimingRecord(UINT64 index, SmmTimingRecord **record);
EFI_STATUS EFIAPI FindTimingRecord(void *key, const CHAR8 *name, SmmTimingRecord **record);

// The query handlers. Both take every field of the message once, into SMRAM, and answer
// EFI_SUCCESS to the dispatcher whatever the message asked; the answer is its ReturnStatus.
// Records leave SMM with Key 0: a key is an SMRAM address, which code outside has no use for.
EFI_STATUS EFIAPI TimingQueryAllHandler(EFI_HANDLE dispatchHandle, const void *context, void *commBuffer, UINTN *commBufferSize);
EFI_STATUS EFIAPI TimingQueryPagedHandler(EFI_HANDLE dispatchHandle, const void *context, void *commBuffer, UINTN *commBufferSize);

// Part of the services' start: the array, the protocol on a new SMM handle, the two handlers.
// Without the array none of it is done.
EFI_STATUS TimingServiceStart();
void TimingServiceStop();

}  // namespace smm
