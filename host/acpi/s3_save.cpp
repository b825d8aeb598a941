#include "host/acpi/s3_save.h"

#include "uefi/event_groups.h"

namespace host {

EFI_STATUS S3SaveRecorder::Install(EFI_BOOT_SERVICES *bootServices) {
  if (bootServices == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = bootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, this, &kEfiEndOfDxeEventGroupGuid, &endOfDxeEvent_);
  if (EFI_ERROR(status)) return status;
  return bootServices->InstallProtocolInterface(&handle_, &kEfiAcpiS3SaveProtocolGuid, EFI_NATIVE_INTERFACE, &table_.protocol);
}

EFI_STATUS EFIAPI S3SaveRecorder::GetLegacyMemorySize(EFI_ACPI_S3_SAVE_PROTOCOL *self, UINTN *size) {
  if (self == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  // The board has no legacy BIOS of its own to keep memory for on resume.
  *size = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI S3SaveRecorder::S3Save(EFI_ACPI_S3_SAVE_PROTOCOL *self, void *legacyMemoryAddress) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // The protocol is the first member of Table, so the interface leads back to its recorder.
  S3SaveRecorder *owner = reinterpret_cast<Table *>(self)->owner;
  owner->calls_.push_back({legacyMemoryAddress, owner->endOfDxe_});
  return EFI_SUCCESS;
}

void EFIAPI S3SaveRecorder::OnEndOfDxe(EFI_EVENT, void *context) { static_cast<S3SaveRecorder *>(context)->endOfDxe_ = true; }

}  // namespace host
