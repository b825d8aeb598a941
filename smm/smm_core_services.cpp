/*
 * Brings up the services that run beside the SMM core and keeps their shared state in the one
 * object behind State(). SmmCoreServicesStart stores the system tables there first, because later
 * steps fetch them from it; once its arguments are accepted, only a failed buffer check stops it.
 * SmmCoreServicesStop undoes the hook, the timing service and the buffer check in reverse order
 * and does not touch the communication region table.
 */
#include "smm/smm_core_services.h"

#include <cstring>

#include "uefi/protocol/pcd.h"

#include "uefi/memory_attributes_table.h"

namespace smm {

SmmCoreServices &State() {
  static SmmCoreServices state;
  return state;
}

namespace {

constexpr UINTN kRegionPages = 4;
constexpr UINT32 kRegionDescriptorSize = 40;
// Room for the header and exactly one descriptor; 40 bytes is the size of EFI_MEMORY_DESCRIPTOR,
// which is copied in whole.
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
  // From here on each failure frees what was obtained before it, so the caller is left with either
  // an installed table or no allocation.
  if (EFI_ERROR(status)) {
    bs->FreePool(table);
    return status;
  }
  const EDKII_PI_SMM_COMMUNICATION_REGION_TABLE header{1, 1, kRegionDescriptorSize, 0};
  EFI_MEMORY_DESCRIPTOR descriptor{};
  // The pages are allocated as reserved, so the memory services give them to no one else, but
  // described as conventional, which marks them as free for communication buffers.
  descriptor.Type = EfiConventionalMemory;
  descriptor.PhysicalStart = pages;
  descriptor.VirtualStart = 0;
  descriptor.NumberOfPages = kRegionPages;
  descriptor.Attribute = 0;
  std::memcpy(table, &header, sizeof header);
  std::memcpy(static_cast<UINT8 *>(table) + sizeof header, &descriptor, sizeof descriptor);
  // Installed last, when the contents are complete, since this makes the table visible to others.
  status = bs->InstallConfigurationTable(&kEdkiiPiSmmCommunicationRegionTableGuid, table);
  if (EFI_ERROR(status)) {
    bs->FreePages(pages, kRegionPages);
    bs->FreePool(table);
    return status;
  }
  state.region = RegionTableState{table, pages};
  return EFI_SUCCESS;
}

void ReadAcpiOemIdentity(EFI_BOOT_SERVICES *bs, AcpiOemDefaults &oem) {
  PCD_PROTOCOL *pcd = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&kPcdProtocolGuid, nullptr, reinterpret_cast<void **>(&pcd))) || pcd == nullptr) return;
  // A token the platform did not set reads 0 (or has no bytes): the built-in identity stays.
  const auto *oemId = static_cast<const UINT8 *>(pcd->GetPtr(kPcdAcpiDefaultOemId));
  // A longer value is cut to its first 6 bytes; a shorter one is ignored rather than read past its
  // end.
  if (oemId != nullptr && pcd->GetSize(kPcdAcpiDefaultOemId) >= oem.oemId.size()) std::memcpy(oem.oemId.data(), oemId, oem.oemId.size());
  if (UINT64 tableId = pcd->Get64(kPcdAcpiDefaultOemTableId); tableId != 0) oem.oemTableId = tableId;
  if (UINT32 revision = pcd->Get32(kPcdAcpiDefaultOemRevision); revision != 0) oem.oemRevision = revision;
  if (UINT32 creator = pcd->Get32(kPcdAcpiDefaultCreatorId); creator != 0) oem.creatorId = creator;
}

EFI_STATUS SmmCoreServicesStart(EFI_SYSTEM_TABLE *systemTable, EFI_SMM_SYSTEM_TABLE2 *smst) {
  if (systemTable == nullptr || systemTable->BootServices == nullptr || smst == nullptr) return EFI_INVALID_PARAMETER;
  SmmCoreServices &state = State();
  state.systemTable = systemTable;
  state.bootServices = systemTable->BootServices;
  state.smst = smst;
  // Read before the buffer check starts, as that arms the mailbox whose ACPI table carries this
  // identity.
  ReadAcpiOemIdentity(state.bootServices, state.acpiOem);
  // DXE drivers go on without the region table (they bring their own buffers), so its absence does
  // not stop the services.
  InstallCommunicationRegionTable();
  const EFI_STATUS status = SmmBufferCheckInit();
  if (EFI_ERROR(status)) return status;
  // Measurement and the chipset bracket are services to others; SMM runs without them.
  TimingServiceStart();
  PlatformHookStart();
  return EFI_SUCCESS;
}

void SmmCoreServicesStop() {
  PlatformHookStop();
  TimingServiceStop();
  SmmBufferCheckTeardown();
}

}  // namespace smm
