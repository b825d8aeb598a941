#include "smm/smm_core_services.h"

#include <cstring>

#include "uefi/memory_attributes_table.h"

namespace smm {

SmmCoreServices &State() {
  static SmmCoreServices state;
  return state;
}

namespace {

constexpr UINTN kRegionPages = 4;
constexpr UINT32 kRegionDescriptorSize = 40;
constexpr UINTN kRegionTableSize = sizeof(EDKII_PI_SMM_COMMUNICATION_REGION_TABLE) + kRegionDescriptorSize;

}  // namespace

EFI_STATUS InstallCommunicationRegionTable() {
  SmmCoreServices &state = State();
  EFI_BOOT_SERVICES *bs = state.bootServices;
  void *table = nullptr;
  EFI_STATUS status = bs->AllocatePool(EfiReservedMemoryType, kRegionTableSize, &table);
  if (EFI_ERROR(status)) return status;
  std::memset(table, 0, kRegionTableSize);
  EFI_PHYSICAL_ADDRESS pages = 0;
  status = bs->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, kRegionPages, &pages);
  if (EFI_ERROR(status)) {
    bs->FreePool(table);
    return status;
  }
  const EDKII_PI_SMM_COMMUNICATION_REGION_TABLE header{1, 1, kRegionDescriptorSize, 0};
  EFI_MEMORY_DESCRIPTOR descriptor{};
  descriptor.Type = EfiConventionalMemory;
  descriptor.PhysicalStart = pages;
  descriptor.VirtualStart = 0;
  descriptor.NumberOfPages = kRegionPages;
  descriptor.Attribute = 0;
  std::memcpy(table, &header, sizeof header);
  std::memcpy(static_cast<UINT8 *>(table) + sizeof header, &descriptor, sizeof descriptor);
  status = bs->InstallConfigurationTable(&kEdkiiPiSmmCommunicationRegionTableGuid, table);
  if (EFI_ERROR(status)) {
    bs->FreePages(pages, kRegionPages);
    bs->FreePool(table);
    return status;
  }
  state.region = RegionTableState{table, pages};
  return EFI_SUCCESS;
}

EFI_STATUS SmmCoreServicesStart(EFI_SYSTEM_TABLE *systemTable, EFI_SMM_SYSTEM_TABLE2 *smst) {
  if (systemTable == nullptr || systemTable->BootServices == nullptr || smst == nullptr) return EFI_INVALID_PARAMETER;
  SmmCoreServices &state = State();
  state.systemTable = systemTable;
  state.bootServices = systemTable->BootServices;
  state.smst = smst;
  // DXE drivers go on without the region table (they bring their own buffers), so its absence does
  // not stop the services.
  InstallCommunicationRegionTable();
  return SmmBufferCheckInit();
}

void SmmCoreServicesStop() { SmmBufferCheckTeardown(); }

}  // namespace smm
