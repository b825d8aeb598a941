// The UEFI monotonic counter the front end keeps: the low 32 bits count within one start, the high
// 32 bits are `MonotonicCounter`, one higher at every start and whenever the low count wraps. A
// count is never handed out twice: a high count that would wrap, or one that cannot be read or
// stored whole, is EFI_DEVICE_ERROR and nothing is written.
#pragma once

#include "uefi/base.h"
#include "uefi/system_table.h"

namespace variables {

struct MonotonicCounterState {
  UINT32 low = 0;
  UINT32 high = 0;  // 0: not read yet
};

// GetNextHighMonotonicCount through the run-time table's variable entries.
EFI_STATUS NextHighMonotonicCount(MonotonicCounterState &state, EFI_RUNTIME_SERVICES *rt, UINT32 *high);
// GetNextMonotonicCount. Until the high count has been read (a failed start) there is no count to
// give: EFI_DEVICE_ERROR. A failed wrap leaves the low count where it was, so the next call tries
// again rather than handing out a lower count.
EFI_STATUS NextMonotonicCount(MonotonicCounterState &state, EFI_RUNTIME_SERVICES *rt, UINT64 *count);

}  // namespace variables
