// The 2.x and 3.x entry points: made once at start, never moved, recomputed after every change of
// the table; their F-segment copies, once they exist, follow.
#include "lib/base_lib.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "smbios/smbios_core.h"

namespace smbios {

namespace {

constexpr UINT8 kEntryPoint2Length = sizeof(SMBIOS_TABLE_ENTRY_POINT);
constexpr UINT8 kEntryPoint3Length = sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT);
constexpr UINTN kIntermediateOffset = offsetof(SMBIOS_TABLE_ENTRY_POINT, IntermediateAnchorString);
// The part from "_DMI_" to the end carries its own checksum: 31 - 16 = 15 bytes.
constexpr UINTN kIntermediateLength = kEntryPoint2Length - kIntermediateOffset;

// Writes one byte at a time, in ascending order. The range must be writable by then;
// RefreshEntryPoints unlocks it first when it has the protocol.
void CopyToLegacyArea(UINT64 address, const void *bytes, UINTN length) {
  const auto *from = static_cast<const UINT8 *>(bytes);
  for (UINTN i = 0; i < length; ++i) MmioWrite8(address + i, from[i]);
}

}  // namespace

// Each structure gets a zeroed page of run-time memory, and `s` receives the pointers only once
// both exist, so a failure leaves it unchanged. Table address, length and checksums are still zero
// on return: RefreshEntryPoints has to fill them in.
EFI_STATUS CreateEntryPoints(SmbiosCore &s) {
  EFI_PHYSICAL_ADDRESS two = 0, three = 0xFFFFFFFF;
  EFI_STATUS status = gBS->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &two);
  if (EFI_ERROR(status)) return status;
  // AllocateMaxAddress reads `three` as the highest address allowed, which keeps this page below 4
  // GiB.
  status = gBS->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, 1, &three);
  if (EFI_ERROR(status)) {
    gBS->FreePages(two, 1);
    return status;
  }
  auto *ep2 = reinterpret_cast<SMBIOS_TABLE_ENTRY_POINT *>(two);
  ZeroMem(ep2, EFI_PAGE_SIZE);
  CopyMem(ep2->AnchorString, "_SM_", 4);
  ep2->EntryPointLength = kEntryPoint2Length;
  ep2->MajorVersion = kSmbiosMajorVersion;
  ep2->MinorVersion = kSmbiosMinorVersion;
  // This size and the structure count below are starting values that RefreshEntryPoints
  // overwrites.
  ep2->MaxStructureSize = 0x0100;
  CopyMem(ep2->IntermediateAnchorString, "_DMI_", 5);
  ep2->NumberOfSmbiosStructures = 0x0010;
  ep2->SmbiosBcdRevision = 0x36;

  auto *ep3 = reinterpret_cast<SMBIOS_TABLE_3_0_ENTRY_POINT *>(three);
  ZeroMem(ep3, EFI_PAGE_SIZE);
  CopyMem(ep3->AnchorString, "_SM3_", 5);
  ep3->EntryPointLength = kEntryPoint3Length;
  ep3->MajorVersion = kSmbiosMajorVersion;
  ep3->MinorVersion = kSmbiosMinorVersion;
  ep3->DocRev = 0;
  ep3->EntryPointRevision = 1;
  s.entryPoint2 = ep2;
  s.entryPoint3 = ep3;
  return EFI_SUCCESS;
}

void RefreshEntryPoints(SmbiosCore &s) {
  SMBIOS_TABLE_ENTRY_POINT *ep2 = s.entryPoint2;
  SMBIOS_TABLE_3_0_ENTRY_POINT *ep3 = s.entryPoint3;
  TableSummary table;
  // Without both entry points and a table that can be summarized, nothing is touched and the
  // previous contents stay.
  if (ep2 == nullptr || ep3 == nullptr || EFI_ERROR(SummarizeTable(s.store.Area(), &table))) return;
  UINT32 granularity = 0;
  if (s.legacyRegion != nullptr) s.legacyRegion->UnLock(s.legacyRegion, kFSegmentBase, kFSegmentSize, &granularity);

  const UINT64 address = reinterpret_cast<UINT64>(s.store.table);
  ep2->TableLength = UINT16(table.length);
  ep2->TableAddress = UINT32(address);
  ep2->NumberOfSmbiosStructures = UINT16(table.count);
  ep2->MaxStructureSize = UINT16(table.largest);
  // The inner checksum comes first because its byte lies inside the outer one's range. Each field
  // is zeroed before summing, being part of its own range: bytes adding up to 0xF0 give 0x10, and
  // the total wraps to 0.
  ep2->IntermediateChecksum = 0;
  ep2->IntermediateChecksum = CalculateCheckSum8(reinterpret_cast<const UINT8 *>(ep2) + kIntermediateOffset, kIntermediateLength);
  ep2->EntryPointStructureChecksum = 0;
  ep2->EntryPointStructureChecksum = CalculateCheckSum8(reinterpret_cast<const UINT8 *>(ep2), ep2->EntryPointLength);
  // Copied only after both checksums are final; address 0 means there is no copy.
  if (s.fSegmentEntryPoint2 != 0) CopyToLegacyArea(s.fSegmentEntryPoint2, ep2, kEntryPoint2Length);

  ep3->TableMaximumSize = UINT32(table.length);
  ep3->TableAddress = address;
  ep3->EntryPointStructureChecksum = 0;
  ep3->EntryPointStructureChecksum = CalculateCheckSum8(reinterpret_cast<const UINT8 *>(ep3), ep3->EntryPointLength);
  if (s.fSegmentEntryPoint3 != 0) CopyToLegacyArea(s.fSegmentEntryPoint3, ep3, kEntryPoint3Length);

  if (s.legacyRegion != nullptr) s.legacyRegion->Lock(s.legacyRegion, kFSegmentBase, kFSegmentSize, &granularity);
}

}  // namespace smbios
