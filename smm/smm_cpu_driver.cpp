/*
 * At SMM ready-to-lock, works out which memory outside SMRAM is not for SMM to touch and marks it
 * not present. The first notification copies the boot's memory map into SMRAM and derives range
 * lists in CpuState(): ordinary boot and free memory, system memory the map does not describe, and
 * read-only run-time ranges. The memory map has to be read first, since the second list compares
 * it with the GCD map. ProtectNonSmmMemoryRanges then works from these lists alone, without boot
 * services.
 */
#include "smm/smm_cpu_driver.h"

#include <cstring>

#include "lib/debug.h"
#include "lib/io.h"
#include "support/support.h"
#include "uefi/dxe_services.h"
#include "uefi/memory_attributes_table.h"
#include "uefi/protocol/legacy_bios.h"

namespace smm {
namespace {

constexpr UINTN kMaxSmmRanges = kMaxTableEntries;

// A type not listed here, such as run-time, reserved or ACPI NVS memory, or one that is unknown,
// gives false and stays out of the memory-map list. Read-only run-time ranges are collected
// separately.
bool NotSmmsMemoryType(UINT32 type) {
  switch (type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
    case EfiUnusableMemory:
    case EfiACPIReclaimMemory:
      return true;
    default:
      return false;
  }
}

// A range of whole pages, not empty.
bool NonEmptyPages(UINT64 base, UINT64 pages, SmmRange &out) { return pages != 0 && PagesRange(base, pages, out); }

template <typename T>
T *SmramArray(UINTN count) {
  // The bound also keeps count * sizeof(T) from overflowing. A count of 0 still allocates one
  // element, so null means failure and never an empty list.
  if (count > kMaxSmmRanges) return nullptr;
  void *memory = nullptr;
  if (EFI_ERROR(CpuState().smst->SmmAllocatePool(EfiRuntimeServicesData, (count == 0 ? 1 : count) * sizeof(T), &memory))) return nullptr;
  return static_cast<T *>(memory);
}

// The whole memory map, every descriptor as a range with its type; empty when it cannot be had.
struct MemoryMapCopy {
  SmmRange *ranges = nullptr;
  UINT32 *types = nullptr;
  UINTN count = 0;
  // The struct owns both arrays, and either may be null when its allocation failed.
  ~MemoryMapCopy() {
    if (ranges != nullptr) CpuState().smst->SmmFreePool(ranges);
    if (types != nullptr) CpuState().smst->SmmFreePool(types);
  }
};

void ReadMemoryMap(SmmCpuState &s, MemoryMapCopy &copy) {
  EFI_BOOT_SERVICES *bs = s.systemTable->BootServices;
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  // A call with size 0 can only report the size needed, so EFI_BUFFER_TOO_SMALL is the good
  // outcome here.
  if (bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version) != EFI_BUFFER_TOO_SMALL) return;
  if (descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) || descriptorSize > kMaxDescriptorSize || size > kMaxSmmRanges * descriptorSize) return;
  size += 8 * descriptorSize;  // the allocation below may add descriptors
  void *map = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, size, &map))) return;
  // This call writes size and descriptorSize anew, so the stride is checked again before anything
  // is divided by it.
  if (EFI_ERROR(bs->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR *>(map), &key, &descriptorSize, &version)) ||
      descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) || descriptorSize > kMaxDescriptorSize) {
    bs->FreePool(map);
    return;
  }
  // size now holds the bytes really returned: 4800 with a stride of 48 gives 100 entries.
  const UINTN entries = size / descriptorSize;
  copy.ranges = SmramArray<SmmRange>(entries);
  copy.types = SmramArray<UINT32>(entries);
  if (copy.ranges != nullptr && copy.types != nullptr) {
    for (UINTN i = 0; i < entries; ++i) {
      EFI_MEMORY_DESCRIPTOR d;
      // The firmware's stride may be larger than the structure, so entries are reached by byte
      // offset and only the known part is copied.
      std::memcpy(&d, static_cast<const UINT8 *>(map) + i * descriptorSize, sizeof d);
      SmmRange r;
      // Dropping empty and overflowing ranges here lets later code compute Base + (Size - 1)
      // without wrapping.
      if (!NonEmptyPages(d.PhysicalStart, d.NumberOfPages, r)) continue;
      copy.types[copy.count] = d.Type;
      copy.ranges[copy.count++] = r;
    }
  }
  bs->FreePool(map);
}

void CaptureMemoryMap(SmmCpuState &s, const MemoryMapCopy &map) {
  UINTN candidates = 0;
  for (UINTN i = 0; i < map.count; ++i)
    if (NotSmmsMemoryType(map.types[i])) ++candidates;
  // The candidates are counted first so that the array fits; with none, the capture is still set,
  // with a count of 0.
  auto *ranges = SmramArray<SmmRange>(candidates);
  if (ranges == nullptr) return;
  UINTN kept = 0;
  for (UINTN i = 0; i < map.count; ++i)
    if (NotSmmsMemoryType(map.types[i])) ranges[kept++] = map.ranges[i];
  s.memoryMap = RangeCapture{ranges, kept};
}

// The parts of [base, last] that no descriptor of the map covers: each is handed to `take`.
template <typename Take>
void Uncovered(const MemoryMapCopy &map, UINT64 base, UINT64 last, Take take) {
  // Walk upward: a point some descriptor covers moves past that descriptor's end; a point none
  // covers starts a gap that ends where the next descriptor starts. Every step passes at least one
  // descriptor, so the walk ends within the map's length.
  UINT64 at = base;
  for (UINTN step = 0; step <= map.count; ++step) {
    UINT64 coveredTo = 0, nextStart = ~UINT64(0);
    bool covered = false;
    for (UINTN i = 0; i < map.count; ++i) {
      // Ends are inclusive, so a range that reaches the top of the address space does not wrap to
      // 0.
      const UINT64 first = map.ranges[i].Base, end = first + (map.ranges[i].Size - 1);
      if (first <= at && at <= end) {
        covered = true;
        // Where descriptors overlap, the one that reaches furthest decides.
        if (end > coveredTo) coveredTo = end;
      } else if (first > at && first < nextStart) {
        nextStart = first;
      }
    }
    // With at = 0x1000, nothing covering it and the next descriptor at 0x3000, gapEnd is 0x2FFF
    // and the gap handed on is 0x2000 bytes long.
    const UINT64 gapEnd = covered ? coveredTo : (nextStart <= last ? nextStart - 1 : last);
    if (!covered) take(SmmRange{at, gapEnd - at + 1});
    // Leaving before the increment keeps at from wrapping when last is the highest address.
    if (gapEnd >= last) return;
    at = gapEnd + 1;
  }
}

void CaptureGcd(SmmCpuState &s, const MemoryMapCopy &memory) {
  DXE_SERVICES *ds = static_cast<DXE_SERVICES *>(support::FindConfigurationTable(s.systemTable, &kEfiDxeServicesTableGuid));
  if (ds == nullptr || ds->GetMemorySpaceMap == nullptr || memory.ranges == nullptr) return;
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
  if (EFI_ERROR(ds->GetMemorySpaceMap(&count, &map)) || map == nullptr) return;
  // System memory the memory map does not describe (memory never tested or never handed to the
  // memory services) is no one's: SMM keeps off it too. The gaps are counted, then kept.
  auto each = [&](auto take) {
    // A map with more than kMaxSmmRanges entries is passed over whole, not cut short; it is still
    // freed below.
    for (UINTN i = 0; i < count && count <= kMaxSmmRanges; ++i) {
      const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = map[i];
      const bool system = d.GcdMemoryType == EfiGcdMemoryTypeSystemMemory || d.GcdMemoryType == EfiGcdMemoryTypeMoreReliable ||
                          d.GcdMemoryType == EfiGcdMemoryTypePersistent;
      // A length of 0 would make Length - 1 wrap, and a range past the top of the address space
      // would give an end below its base, so both are skipped.
      if (!system || d.Length == 0 || d.Length - 1 > ~UINT64(0) - d.BaseAddress) continue;
      Uncovered(memory, d.BaseAddress, d.BaseAddress + (d.Length - 1), take);
    }
  };
  UINTN gaps = 0;
  each([&](const SmmRange &) { ++gaps; });
  if (auto *ranges = SmramArray<SmmRange>(gaps)) {
    UINTN kept = 0;
    each([&](const SmmRange &r) {
      if (kept < gaps) ranges[kept++] = r;
    });
    s.gcd = RangeCapture{ranges, kept};
  }
  // GetMemorySpaceMap hands its caller a pool buffer; it is freed here whether or not the SMRAM
  // array could be had.
  s.systemTable->BootServices->FreePool(map);
}

void CaptureReadOnlyRuntime(SmmCpuState &s) {
  const void *table = support::FindConfigurationTable(s.systemTable, &kEfiMemoryAttributesTableGuid);
  UINTN candidates = 0;
  ForEachReadOnlyRuntimeRange(table, [&](const SmmRange &r) { candidates += r.Size != 0; });
  auto *ranges = table != nullptr ? SmramArray<SmmRange>(candidates) : nullptr;
  if (ranges == nullptr) return;
  UINTN kept = 0;
  ForEachReadOnlyRuntimeRange(table, [&](const SmmRange &r) {
    // The table is read afresh in this pass, so the check on kept holds the writes inside the
    // array even if more ranges turn up than were counted.
    if (r.Size != 0 && kept < candidates) ranges[kept++] = r;
  });
  s.readOnlyRuntime = RangeCapture{ranges, kept};
}

EFI_STATUS MakeNotPresent(UINT64 base, UINT64 length, EFI_STATUS &first) {
  const EFI_STATUS status = SmmSetMemoryAttributes(base, length, EFI_MEMORY_RP);
  // Only the first error is kept, and the caller carries on with the remaining ranges.
  if (EFI_ERROR(status) && !EFI_ERROR(first)) first = status;
  return status;
}

}  // namespace

SmmCpuState &CpuState() {
  static SmmCpuState state;
  return state;
}

EFI_STATUS SmmCpuDriverEntry(EFI_SYSTEM_TABLE *systemTable, EFI_SMM_SYSTEM_TABLE2 *smst) {
  if (systemTable == nullptr || systemTable->BootServices == nullptr || smst == nullptr) return EFI_INVALID_PARAMETER;
  SmmCpuState &s = CpuState();
  s = SmmCpuState{};
  s.systemTable = systemTable;
  s.smst = smst;
  return smst->SmmRegisterProtocolNotify(&kEfiSmmReadyToLockProtocolGuid, SmmReadyToLockMemoryMapNotify, &s.registration);
}

EFI_STATUS EFIAPI SmmReadyToLockMemoryMapNotify(const EFI_GUID *, void *, EFI_HANDLE) {
  SmmCpuState &s = CpuState();
  void *legacy = nullptr;
  // Looked up at each notification, before the early return, so a legacy BIOS protocol that
  // appears after the first lock is still noted; its absence never clears the flag.
  if (!EFI_ERROR(s.systemTable->BootServices->LocateProtocol(&kEfiLegacyBiosProtocolGuid, nullptr, &legacy)) && legacy != nullptr) s.legacyBios = true;
  if (s.captured) return EFI_SUCCESS;  // the boot is looked at once, at the first lock
  // Set before the work, so a capture that fails part way is not tried again at a later
  // notification.
  s.captured = true;
  {
    // The copy lives only for this block; the captures made from it hold arrays of their own.
    MemoryMapCopy map;
    ReadMemoryMap(s, map);
    CaptureMemoryMap(s, map);
    CaptureGcd(s, map);
  }
  CaptureReadOnlyRuntime(s);
  const EFI_STATUS status = ProtectNonSmmMemoryRanges();
  // A failure is only logged: the notification still returns success, and the ranges that could be
  // protected stay so.
  if (EFI_ERROR(status)) DEBUG((DEBUG_ERROR, "SmmCpu: memory outside SMRAM not fully protected: %r\n", status));
  return EFI_SUCCESS;
}

EFI_STATUS ProtectNonSmmMemoryRanges() {
  SmmCpuState &s = CpuState();
  EFI_STATUS first = EFI_SUCCESS;
  for (UINTN i = 0; i < s.memoryMap.count; ++i) {
    UINT64 base = s.memoryMap.ranges[i].Base;
    const UINT64 last = base + (s.memoryMap.ranges[i].Size - 1);
    // With a legacy BIOS, memory below kLegacyMemoryEnd stays present: a range wholly below it is
    // skipped, and one that crosses it is protected only from that limit up.
    if (s.legacyBios && base < kLegacyMemoryEnd) {
      if (last < kLegacyMemoryEnd) continue;
      base = kLegacyMemoryEnd;
    }
    MakeNotPresent(base, last - base + 1, first);
  }
  // The legacy exception applies to the memory-map list alone; entries of the other two lists are
  // passed on at their full size.
  for (UINTN i = 0; i < s.gcd.count; ++i) MakeNotPresent(s.gcd.ranges[i].Base, s.gcd.ranges[i].Size, first);
  for (UINTN i = 0; i < s.readOnlyRuntime.count; ++i) MakeNotPresent(s.readOnlyRuntime.ranges[i].Base, s.readOnlyRuntime.ranges[i].Size, first);
  return first;
}

}  // namespace smm
