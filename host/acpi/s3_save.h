// The platform's ACPI S3 save service as a recorder: it keeps every S3Save call with the legacy
// memory address it was given and whether the end of DXE had been signalled by then, so tests and
// the runner can see that the boot manager saved the resume context once, before the platform was
// locked for the boot.
#pragma once

#include <vector>

#include "uefi/protocol/acpi_s3_save.h"
#include "uefi/system_table.h"

namespace host {

class S3SaveRecorder {
 public:
  S3SaveRecorder() = default;
  S3SaveRecorder(const S3SaveRecorder &) = delete;
  S3SaveRecorder &operator=(const S3SaveRecorder &) = delete;

  // Installs EFI_ACPI_S3_SAVE_PROTOCOL on a new handle and follows the end-of-DXE group.
  EFI_STATUS Install(EFI_BOOT_SERVICES *bootServices);

  struct Call {
    void *legacyMemoryAddress;
    bool afterEndOfDxe;
  };
  const std::vector<Call> &Calls() const { return calls_; }
  bool EndOfDxeSeen() const { return endOfDxe_; }

 private:
  struct Table {
    EFI_ACPI_S3_SAVE_PROTOCOL protocol;
    S3SaveRecorder *owner;
  };
  static EFI_STATUS EFIAPI GetLegacyMemorySize(EFI_ACPI_S3_SAVE_PROTOCOL *self, UINTN *size);
  static EFI_STATUS EFIAPI S3Save(EFI_ACPI_S3_SAVE_PROTOCOL *self, void *legacyMemoryAddress);
  static void EFIAPI OnEndOfDxe(EFI_EVENT event, void *context);

  Table table_{{GetLegacyMemorySize, S3Save}, this};
  EFI_HANDLE handle_ = nullptr;
  EFI_EVENT endOfDxeEvent_ = nullptr;
  bool endOfDxe_ = false;
  std::vector<Call> calls_;
};

}  // namespace host
