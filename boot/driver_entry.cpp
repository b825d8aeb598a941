// The driver entry: start-up work, the firmware vendor and revision in the system table, the three
// protocols on one handle, and the boot-services-data page count the memory-type rule needs.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "statuscode/lib/report_status_code_lib.h"

namespace boot {

namespace {

// The vendor name lives in run-time memory: the operating system reads it through the system
// table after boot services are gone.
void SetFirmwareVendor(EFI_SYSTEM_TABLE *systemTable) {
  const UINTN length = StrnLenS(kFirmwareVendor, kMaxFirmwareVendorLength);
  auto *vendor = static_cast<CHAR16 *>(AllocateRuntimeZeroPool((length + 1) * sizeof(CHAR16)));
  if (vendor != nullptr) {
    CopyMem(vendor, kFirmwareVendor, length * sizeof(CHAR16));
    systemTable->FirmwareVendor = vendor;
  }
  systemTable->FirmwareRevision = kFirmwareRevision;
  // Readers check the header CRC; it must cover what was just changed.
  UINT32 crc = 0;
  systemTable->Hdr.CRC32 = 0;
  if (gBS->CalculateCrc32(systemTable, systemTable->Hdr.HeaderSize, &crc) == EFI_SUCCESS) systemTable->Hdr.CRC32 = crc;
}

void UninstallOpromPolicyProtocols() {
  BootManager &s = State();
  if (!s.opromPolicyActive) return;
  gBS->UninstallMultipleProtocolInterfaces(s.opromPolicyHandle, &kQelOpromPolicyGuid, &s.opromPolicyProtocol, &kQelCsmOpromPolicyGuid,
                                           &s.csmOpromPolicyProtocol, nullptr);
  s.opromPolicyActive = false;
  s.opromPolicyHandle = nullptr;
}

}  // namespace

bool ReadMemoryMap(PoolPtr<UINT8> &map, UINTN &mapSize, UINTN &descriptorSize) {
  UINTN mapKey = 0;
  UINT32 version = 0;
  mapSize = 0;
  EFI_STATUS status = gBS->GetMemoryMap(&mapSize, nullptr, &mapKey, &descriptorSize, &version);
  // The allocation itself can grow the map: retry with room to spare.
  for (int attempt = 0; status == EFI_BUFFER_TOO_SMALL && attempt < 4; ++attempt) {
    mapSize += 4 * descriptorSize;
    map.Reset(static_cast<UINT8 *>(AllocatePool(mapSize)));
    if (!map) return false;
    status = gBS->GetMemoryMap(&mapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.Get()), &mapKey, &descriptorSize, &version);
  }
  return !EFI_ERROR(status) && map && descriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR);
}

UINT32 CountBootServicesDataPages() {
  PoolPtr<UINT8> map;
  UINTN mapSize = 0, descriptorSize = 0;
  if (!ReadMemoryMap(map, mapSize, descriptorSize)) return 0;
  UINT64 pages = 0;
  for (UINTN at = 0; at + descriptorSize <= mapSize; at += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d;
    CopyMem(&d, map.Get() + at, sizeof(d));
    if (d.Type == EfiBootServicesData) pages += d.NumberOfPages;
  }
  return pages >= (UINT64{1} << 32) ? 0 : static_cast<UINT32>(pages);
}

EFI_STATUS BootManagerEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  BootManager &s = State();
  s.imageHandle = imageHandle;
  StatusCodeLibInit();
  // The strings are published with the boot lists at step 56; a failure here only costs the
  // names their translations, never the boot.
  InstallDriverPackageList();
  StartUpWork();
  SetFirmwareVendor(systemTable);
  InitServiceProtocols();
  EFI_STATUS status = gBS->InstallMultipleProtocolInterfaces(&s.protocolHandle, &kEfiBdsArchProtocolGuid, &s.bdsArch, &kQelBdsConnectPolicyGuid,
                                                             &s.connectPolicy, &kQelResetRequestGuid, &s.resetRequest, nullptr);
  s.bootServicesDataPages = CountBootServicesDataPages();
  if (EFI_ERROR(status)) {
    // A failed entry unloads the image: nothing may keep pointing into it.
    CloseStartUpEvents();
    UninstallOpromPolicyProtocols();
    UninstallDriverPackageList();
    s.protocolHandle = nullptr;
  }
  return status;
}

}  // namespace boot
