/*
 * Builds a 64-bit count from a high half kept in a variable and a low half kept in memory.
 * NextHighMonotonicCount raises the high half and stores it before handing it out;
 * NextMonotonicCount raises the low half and calls the other only on a wrap. Both work on one
 * MonotonicCounterState, whose high half must have been raised once before full counts are given.
 */
#include "variables/monotonic_counter.h"

#include "uefi/board_variables.h"
#include "uefi/variable.h"

namespace variables {

namespace {

constexpr UINT32 kCounterAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

}  // namespace

EFI_STATUS NextHighMonotonicCount(MonotonicCounterState &state, EFI_RUNTIME_SERVICES *rt, UINT32 *high) {
  if (high == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 current = state.high;
  if (current == 0) {
    UINT32 stored = 0;
    UINTN size = sizeof stored;
    const EFI_STATUS status = rt->GetVariable(kMonotonicCounterName, &kMonotonicCounterGuid, nullptr, &size, &stored);
    // A counter of another size is no count of ours: cutting it to 4 bytes could go back.
    if (status == EFI_BUFFER_TOO_SMALL || (status == EFI_SUCCESS && size != sizeof stored)) return EFI_DEVICE_ERROR;
    if (EFI_ERROR(status) && status != EFI_NOT_FOUND) return status;
    // A missing variable counts as 0, so the first high count stored is 1.
    current = status == EFI_SUCCESS ? stored : 0;
  }
  // Past 0xFFFFFFFF the count would start again at 0, which reads as "not read yet".
  if (current == 0xFFFFFFFF) return EFI_DEVICE_ERROR;
  const UINT32 next = current + 1;
  const EFI_STATUS status = rt->SetVariable(kMonotonicCounterName, &kMonotonicCounterGuid, kCounterAttributes, sizeof next, &next);
  if (EFI_ERROR(status)) return status;
  // Updated only after the write succeeded, so a failed store leaves the state as it was.
  state.high = next;
  *high = next;
  return EFI_SUCCESS;
}

EFI_STATUS NextMonotonicCount(MonotonicCounterState &state, EFI_RUNTIME_SERVICES *rt, UINT64 *count) {
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  if (state.high == 0) return EFI_DEVICE_ERROR;
  if (state.low == 0xFFFFFFFF) {
    UINT32 high = 0;
    const EFI_STATUS status = NextHighMonotonicCount(state, rt, &high);
    if (EFI_ERROR(status)) return status;
    // With high 5 and low 0xFFFFFFFF, high becomes 6 and the count 0x600000000; the next call
    // gives 0x600000001.
    state.low = 0;
    *count = UINT64(high) << 32;
    return EFI_SUCCESS;
  }
  ++state.low;
  *count = (UINT64(state.high) << 32) | state.low;
  return EFI_SUCCESS;
}

}  // namespace variables
