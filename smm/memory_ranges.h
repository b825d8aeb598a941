// Ranges of memory as the SMM drivers keep them, taken from the tables the boot leaves (the memory
// map, the memory attributes table): whole pages, never a range that overflows or wraps.
#pragma once

#include <cstring>

#include "uefi/base.h"
#include "uefi/memory_attributes_table.h"
#include "uefi/system_table.h"

namespace smm {

struct SmmRange {
  UINT64 Base;
  UINT64 Size;
};

// A range from a page count, when it neither overflows nor wraps the address space.
inline bool PagesRange(UINT64 base, UINT64 pages, SmmRange &out) {
  if (pages > (~UINT64(0) >> EFI_PAGE_SHIFT)) return false;
  const UINT64 size = pages << EFI_PAGE_SHIFT;
  if (size != 0 && size - 1 > ~UINT64(0) - base) return false;
  out = SmmRange{base, size};
  return true;
}

// The most entries and the largest descriptor a memory table from the boot may have.
inline constexpr UINTN kMaxTableEntries = 0x10000;
inline constexpr UINT32 kMaxDescriptorSize = 0x1000;

// Calls take(range) for each read-only run-time range (EfiRuntimeServicesCode or -Data holding
// EFI_MEMORY_RO) of the memory attributes table at `table`; nothing for a table whose header does
// not hold together.
template <typename Take>
void ForEachReadOnlyRuntimeRange(const void *table, Take take) {
  if (table == nullptr) return;
  EFI_MEMORY_ATTRIBUTES_TABLE header;
  std::memcpy(&header, table, sizeof header);
  if (header.DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) || header.DescriptorSize > kMaxDescriptorSize || header.NumberOfEntries > kMaxTableEntries) return;
  const auto *entries = static_cast<const UINT8 *>(table) + sizeof header;
  for (UINTN i = 0; i < header.NumberOfEntries; ++i) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, entries + i * header.DescriptorSize, sizeof d);
    SmmRange r;
    if ((d.Type == EfiRuntimeServicesCode || d.Type == EfiRuntimeServicesData) && (d.Attribute & EFI_MEMORY_RO) != 0 &&
        PagesRange(d.PhysicalStart, d.NumberOfPages, r))
      take(r);
  }
}

}  // namespace smm
