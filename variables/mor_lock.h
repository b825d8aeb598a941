// The memory-overwrite request and its lock, as SMM guards them once ready-to-lock has passed:
// MemoryOverwriteRequestControl takes only 0x00, 0x01 and 0x11 and only while unlocked;
// MemoryOverwriteRequestControlLock locks it without a key (until reset) or with an 8-byte key
// that unlocks it again. The lock state and the key live in SMRAM only.
#pragma once

#include "uefi/base.h"

namespace variables {

inline constexpr UINTN kMorKeySize = 8;
inline constexpr UINT8 kMorLockUnlocked = 0, kMorLockNoKey = 1, kMorLockWithKey = 2;

struct MorLockState {
  bool filterOn = false;
  bool locked = false;
  UINT8 key[kMorKeySize] = {};  // all zero: no key
};

// A write of the variable as the filter decides it (the rest of the write path, and its mirror).
using MorLockWrite = EFI_STATUS (*)(void *context, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data);

// The first step of every SMM write once the filter is on. EFI_UNSUPPORTED: not the filter's to
// answer, the write goes on. The right key is found by comparing a copy of the stored one in
// constant time; the stored key is wiped before the comparison, so any attempt, right or wrong,
// uses it up: a wrong key leaves the lock in place until reset.
EFI_STATUS MorLockFilter(MorLockState &state, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data,
                         MorLockWrite write, void *context);

}  // namespace variables
