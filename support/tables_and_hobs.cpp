// Configuration-table and GUID-HOB lookup.
#include <cstddef>
#include <cstring>

#include "lib/base_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace support {

// The first entry with the GUID wins if there are duplicates. An entry whose VendorTable is NULL
// looks the same to the caller as no entry at all.
void *FindConfigurationTable(const EFI_SYSTEM_TABLE *systemTable, const EFI_GUID *guid) {
  if (systemTable == nullptr || guid == nullptr || systemTable->ConfigurationTable == nullptr) return nullptr;
  for (UINTN i = 0; i < systemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE &entry = systemTable->ConfigurationTable[i];
    if (entry.VendorGuid == *guid) return entry.VendorTable;
  }
  return nullptr;
}

EFI_STATUS GetDxeServicesTable(DXE_SERVICES **table) {
  if (table == nullptr) return EFI_INVALID_PARAMETER;
  SupportState &state = State();
  // Only a successful lookup is cached, so a call made before the table is published can simply be
  // repeated later.
  if (state.dxeServices == nullptr) {
    void *found = FindConfigurationTable(gST, &kEfiDxeServicesTableGuid);
    if (found == nullptr) return EFI_NOT_AVAILABLE_YET;
    state.dxeServices = static_cast<DXE_SERVICES *>(found);
  }
  *table = state.dxeServices;
  return EFI_SUCCESS;
}

std::span<const UINT8> HobListBytes(const void *list) {
  if (list == nullptr) return {};
  EFI_HOB_HANDOFF_INFO_TABLE phit;
  // Only the generic header is copied at first: HobLength has to show that a whole hand-off table
  // is there before the full copy below reads it.
  std::memcpy(&phit.Header, list, sizeof phit.Header);
  if (phit.Header.HobType != EFI_HOB_TYPE_HANDOFF || phit.Header.HobLength < sizeof phit) return {};
  std::memcpy(&phit, list, sizeof phit);
  const UINT64 start = reinterpret_cast<uintptr_t>(list);
  // The end HOB lies after the hand-off header, and the list ends with it.
  if (phit.EfiEndOfHobList < start || phit.EfiEndOfHobList - start < phit.Header.HobLength ||
      phit.EfiEndOfHobList - start > ~UINTN(0) - sizeof(EFI_HOB_GENERIC_HEADER))
    return {};
  // EfiEndOfHobList is the address of the end HOB itself, so its 8-byte header is added: a list at
  // 0x1000 with its end HOB at 0x1100 gives 0x108 bytes.
  return {static_cast<const UINT8 *>(list), UINTN(phit.EfiEndOfHobList - start) + sizeof(EFI_HOB_GENERIC_HEADER)};
}

std::span<const UINT8> HobList(const EFI_SYSTEM_TABLE *systemTable) {
  return HobListBytes(FindConfigurationTable(systemTable, &kEfiHobListGuid));
}

namespace {

// The HOB at `offset`, when it is one a walk may read: inside the list, not the end HOB, at least
// its header long.
bool HobAt(const ByteReader &in, UINT64 offset, HobRef &hob) {
  EFI_HOB_GENERIC_HEADER header;
  if (!in.At(offset, header) || header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return false;
  // A HOB shorter than its header would stop the walk in place or step into its own header.
  std::span<const UINT8> bytes;
  if (header.HobLength < sizeof header || !in.Bytes(offset, header.HobLength, bytes)) return false;
  hob = HobRef{UINTN(offset), bytes};
  return true;
}

}  // namespace

// Only hob.offset is used on entry; the length is read again from the list, which is why a default
// HobRef can start a walk. A 56-byte HOB at offset 0 makes the next one start at 56. The caller's
// hob changes only once both HOBs have passed HobAt.
bool NextHob(std::span<const UINT8> list, HobRef &hob) {
  const ByteReader in(list);
  HobRef current;
  if (!HobAt(in, hob.offset, current)) return false;
  HobRef next;
  if (!HobAt(in, UINT64(current.offset) + current.bytes.size(), next)) return false;
  hob = next;
  return true;
}

EFI_STATUS FindGuidHob(std::span<const UINT8> list, const EFI_GUID &guid, HobRef &hob) {
  for (HobRef at = hob; NextHob(list, at);) {
    // HobAt has already assured the header, so the type can be read; the size test must come
    // before GuidEqual, which reads the name behind that header.
    if (ReadUnaligned16(at.bytes.data()) == EFI_HOB_TYPE_GUID_EXTENSION && at.bytes.size() >= sizeof(EFI_HOB_GUID_TYPE) &&
        GuidEqual(at.bytes.data() + sizeof(EFI_HOB_GENERIC_HEADER), guid)) {
      hob = at;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

std::span<const UINT8> FirstGuidHobData(const EFI_SYSTEM_TABLE *systemTable, const EFI_GUID &guid) {
  // The search starts at offset 0 and steps over the HOB there, which HobListBytes has required to
  // be the hand-off header.
  HobRef hob;
  if (EFI_ERROR(FindGuidHob(HobList(systemTable), guid, hob))) return {};
  return GuidHobData(hob);
}

}  // namespace support

namespace support {

UINT32 GetBootMode() {
  const void *list = FindConfigurationTable(gST, &kEfiHobListGuid);
  if (list == nullptr) return BOOT_WITH_FULL_CONFIGURATION;
  EFI_HOB_GENERIC_HEADER header;
  CopyMem(&header, list, sizeof(header));
  // The HOB need only reach the end of BootMode, at offset 12, so 16 bytes are enough.
  // EfiEndOfHobList is not consulted, and a list HobListBytes turns down for its end address can
  // still give a boot mode.
  if (header.HobType != EFI_HOB_TYPE_HANDOFF || header.HobLength < offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) + sizeof(UINT32))
    return BOOT_WITH_FULL_CONFIGURATION;
  return ReadUnaligned32(static_cast<const UINT8 *>(list) + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode));
}

}  // namespace support
