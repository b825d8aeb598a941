// EfiAcpiSdt over the platform's ACPI table service: the installed tables by index (the copies in
// ACPI memory, which their owners may patch in place). The AML handle members answer
// EFI_UNSUPPORTED.
#pragma once

#include "host/acpi/acpi_tables.h"
#include "uefi/system_table.h"

namespace host {

class AcpiSdtService {
 public:
  explicit AcpiSdtService(AcpiTableService &tables);
  ~AcpiSdtService();
  AcpiSdtService(const AcpiSdtService &) = delete;
  AcpiSdtService &operator=(const AcpiSdtService &) = delete;
  EFI_STATUS Publish(EFI_BOOT_SERVICES *bootServices);
  EFI_ACPI_SDT_PROTOCOL *Protocol() { return &protocol_; }

 private:
  static EFI_STATUS EFIAPI GetAcpiTable(UINTN index, EFI_ACPI_SDT_HEADER **table, EFI_ACPI_TABLE_VERSION *version, UINTN *tableKey);
  static EFI_STATUS EFIAPI RegisterNotify(BOOLEAN, EFI_ACPI_NOTIFICATION_FN);
  static EFI_STATUS EFIAPI Open(void *, EFI_ACPI_HANDLE *);
  static EFI_STATUS EFIAPI OpenSdt(UINTN, EFI_ACPI_HANDLE *);
  static EFI_STATUS EFIAPI Close(EFI_ACPI_HANDLE);
  static EFI_STATUS EFIAPI GetChild(EFI_ACPI_HANDLE, EFI_ACPI_HANDLE *);
  static EFI_STATUS EFIAPI GetOption(EFI_ACPI_HANDLE, UINTN, EFI_ACPI_DATA_TYPE *, const void **, UINTN *);
  static EFI_STATUS EFIAPI SetOption(EFI_ACPI_HANDLE, UINTN, const void *, UINTN);
  static EFI_STATUS EFIAPI FindPath(EFI_ACPI_HANDLE, void *, EFI_ACPI_HANDLE *);
  static AcpiSdtService *current_;
  AcpiTableService &tables_;
  EFI_ACPI_SDT_PROTOCOL protocol_{};
};

}  // namespace host
