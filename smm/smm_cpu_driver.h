// SmmCpuDriver: the SMM CPU driver's look at the boot when SMM locks, and the protection of memory
// outside SMRAM that follows it. At SMM ready-to-lock it captures the UEFI memory map, the GCD
// ranges the boot never used and the memory attributes table, and notes whether a legacy BIOS is
// present; it then makes every range SMM has no business in not present in the SMM page tables,
// so an SMI handler that touches boot-services memory after the lock faults, as DXE code faults on
// SMRAM. The memory below 1 MB stays present when a legacy BIOS is there: legacy services called
// through SMM use it.
#pragma once

#include "smm/memory_ranges.h"
#include "uefi/base.h"
#include "uefi/smm.h"
#include "uefi/system_table.h"

namespace smm {

inline constexpr UINT64 kLegacyMemoryEnd = 0x100000;

// Captured ranges in SMRAM. A list is empty when its source was missing or malformed.
struct RangeCapture {
  SmmRange *ranges = nullptr;
  UINTN count = 0;
};

struct SmmCpuState {
  EFI_SYSTEM_TABLE *systemTable = nullptr;
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  bool legacyBios = false;  // once set, stays set
  bool captured = false;
  // The memory map's descriptors that are not SMM's to touch (their types kept beside them).
  RangeCapture memoryMap;
  RangeCapture gcd;           // system memory the memory map does not describe
  RangeCapture readOnlyRuntime;  // the attributes table's read-only run-time ranges
  void *registration = nullptr;
};

SmmCpuState &CpuState();

EFI_STATUS SmmCpuDriverEntry(EFI_SYSTEM_TABLE *systemTable, EFI_SMM_SYSTEM_TABLE2 *smst);

// The EfiSmmReadyToLock notification: the legacy flag, the three captures, then the protection.
EFI_STATUS EFIAPI SmmReadyToLockMemoryMapNotify(const EFI_GUID *protocol, void *interface, EFI_HANDLE handle);

// Makes each captured range not present in the SMM page tables: memory-map descriptors of the
// loader, boot-services, conventional, unusable and ACPI-reclaim types (with a legacy BIOS, what
// lies below 1 MB stays present), the GCD ranges, and the read-only run-time ranges. The first
// failure of the page tables is returned; the other ranges are still done.
EFI_STATUS ProtectNonSmmMemoryRanges();

}  // namespace smm
