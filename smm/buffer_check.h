// The check SMI handlers make on a buffer that reaches them from outside SMM: it must never touch
// SMRAM, and once SMM is locked it must lie in memory the operating system may share with SMM.
#pragma once

#include "smm/memory_ranges.h"
#include "uefi/base.h"
#include "uefi/protocol/smm_buffer_check.h"

namespace smm {

// A list in SMRAM pool. ranges null means the list is missing (never built, or its allocation
// failed): the checks that need it answer EFI_NOT_FOUND.
struct RangeList {
  SmmRange *ranges = nullptr;
  UINTN count = 0;
};

inline constexpr SmmRange kLegacyLowRange = {0x400, 0x9FC00};
inline constexpr SmmRange kLegacyShadowRange = {0xE0000, 0x20000};

struct BufferCheckState {
  RangeList smram;
  RangeList memoryMap;  // built at ready-to-lock
  RangeList readOnly;   // read-only run-time ranges of the memory attributes table
  RangeList mmio;
  SmmRange legacy[2] = {kLegacyLowRange, kLegacyShadowRange};
  bool locked = false;
  bool legacyBios = false;
  bool listsBuilt = false;
  void *readyToLockRegistration = nullptr;
  void *swDispatchRegistration = nullptr;
  EFI_HANDLE handle = nullptr;  // of the installed SmmBufferCheck
  SmmBufferCheck protocol{};
};

// The two list tests every member uses. Ranges are never merged: a buffer spanning two adjacent
// ranges lies inside neither. All arithmetic is on sizes, so no input can wrap a comparison.
EFI_STATUS CheckRangesNoOverlap(UINT64 buffer, UINT64 length, const SmmRange *list, UINTN count);
EFI_STATUS CheckRangesInside(UINT64 buffer, UINT64 length, const SmmRange *list, UINTN count);

// The members of SmmBufferCheck.
EFI_STATUS EFIAPI CheckMemoryBuffer(EFI_PHYSICAL_ADDRESS buffer, UINT64 length);
EFI_STATUS EFIAPI CheckMmioBuffer(EFI_PHYSICAL_ADDRESS buffer, UINT64 length);
EFI_STATUS EFIAPI CheckSmramBuffer(EFI_PHYSICAL_ADDRESS buffer, UINT64 length);

// Builds the SMRAM list, arms BuildBufferCheckLists for ready-to-lock, installs SmmBufferCheck and
// arms the mailbox set-up for the software-SMI dispatcher.
EFI_STATUS SmmBufferCheckInit();
// The EfiSmmReadyToLock notification: the memory-map, read-only, legacy and MMIO lists, then the
// locked flag (set whatever happened before).
EFI_STATUS EFIAPI BuildBufferCheckLists(const EFI_GUID *protocol, void *interface, EFI_HANDLE handle);
void SmmBufferCheckTeardown();

}  // namespace smm
