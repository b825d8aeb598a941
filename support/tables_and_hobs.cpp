// Configuration-table and GUID-HOB lookup.
#include <cstddef>

#include "lib/base_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace support {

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
  if (state.dxeServices == nullptr) {
    void *found = FindConfigurationTable(gST, &kEfiDxeServicesTableGuid);
    if (found == nullptr) return EFI_NOT_AVAILABLE_YET;
    state.dxeServices = static_cast<DXE_SERVICES *>(found);
  }
  *table = state.dxeServices;
  return EFI_SUCCESS;
}

EFI_STATUS FindGuidHob(const EFI_GUID *guid, void **hob) {
  if (guid == nullptr || hob == nullptr || *hob == nullptr) return EFI_INVALID_PARAMETER;
  const auto *at = static_cast<const UINT8 *>(*hob);
  // The HOB passed in is only stepped over: a caller enumerating instances hands back the last
  // answer, and the start of the list is never an answer.
  bool first = true;
  for (;;) {
    const auto *header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(at);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return EFI_NOT_FOUND;
    // A HOB shorter than its header would stop the walk in place or step into its own header.
    if (header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_NOT_FOUND;
    if (!first && header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        GuidEqual(at + sizeof(EFI_HOB_GENERIC_HEADER), *guid)) {
      *hob = const_cast<UINT8 *>(at);
      return EFI_SUCCESS;
    }
    first = false;
    at += header->HobLength;
  }
}

}  // namespace support

namespace support {

UINT32 GetBootMode() {
  const void *list = FindConfigurationTable(gST, &kEfiHobListGuid);
  if (list == nullptr) return BOOT_WITH_FULL_CONFIGURATION;
  EFI_HOB_GENERIC_HEADER header;
  CopyMem(&header, list, sizeof(header));
  if (header.HobType != EFI_HOB_TYPE_HANDOFF || header.HobLength < offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) + sizeof(UINT32))
    return BOOT_WITH_FULL_CONFIGURATION;
  return ReadUnaligned32(static_cast<const UINT8 *>(list) + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode));
}

}  // namespace support
