// Step 7: the end of DXE. From here on code from outside the platform firmware may run (option
// ROMs, driver options, loaders), so everything that must be settled before it is settled now:
// the resume context is saved, every driver waiting for the end of DXE closes what it must close
// (SystemAccess, its interface), and SMM is told to lock itself.
#include "boot/boot_manager.h"
#include "boot/steps.h"
#include "lib/debug.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/acpi_s3_save.h"
#include "uefi/protocol/bds.h"
#include "uefi/protocol/firmware_volume2.h"
#include "uefi/smm.h"

namespace boot {

namespace {

// The volumes the built-in application is served from: those present now, before any outside
// code could add one of its own.
void TakeFirmwareVolumeSnapshot() {
  BootManager &s = State();
  FreePool(s.firmwareVolumes);
  s.firmwareVolumes = nullptr;
  s.firmwareVolumeCount = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &kEfiFirmwareVolume2ProtocolGuid, nullptr, &s.firmwareVolumeCount, &s.firmwareVolumes))) {
    s.firmwareVolumeCount = 0;
    s.firmwareVolumes = nullptr;
  }
}

}  // namespace

EFI_STATUS SignalEndOfDxe() {
  ReportProgressCode(kProgressEndOfDxe);
  void *interface = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&kEfiAcpiS3SaveProtocolGuid, nullptr, &interface)) && interface != nullptr) {
    auto *s3 = static_cast<EFI_ACPI_S3_SAVE_PROTOCOL *>(interface);
    const EFI_STATUS saved = s3->S3Save(s3, nullptr);
    if (EFI_ERROR(saved)) DEBUG((DEBUG_ERROR, "BDS: the S3 resume context was not saved: %r\n", saved));
  }
  // The group first: its members, SMM's drivers among them, act on the end of DXE while SMM still
  // takes new work; the lock follows.
  EFI_STATUS status = SignalEventGroup(kEfiEndOfDxeEventGroupGuid);
  if (EFI_ERROR(status)) DEBUG((DEBUG_ERROR, "BDS: the end of DXE was not signalled: %r\n", status));
  const EFI_STATUS locked = RaiseSignal(kEfiDxeSmmReadyToLockProtocolGuid);
  if (EFI_ERROR(locked)) DEBUG((DEBUG_ERROR, "BDS: SMM ready-to-lock was not signalled: %r\n", locked));
  TakeFirmwareVolumeSnapshot();
  return EFI_ERROR(status) ? status : locked;
}

}  // namespace boot
