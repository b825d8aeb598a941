/*
 * Lets firmware drivers walk the installed ACPI tables by index, through a protocol whose calls
 * carry no pointer to their owner. The constructor therefore stores the object in a static
 * pointer, the static members reach the table service through it, and the destructor clears it.
 * Publish hands out the address of a member, so the object has to outlive every use of the
 * protocol.
 */
#include "host/acpi/acpi_sdt.h"

namespace host {

AcpiSdtService *AcpiSdtService::current_ = nullptr;

AcpiSdtService::AcpiSdtService(AcpiTableService &tables) : tables_(tables) {
  protocol_ = {EFI_ACPI_TABLE_VERSION_1_0B | EFI_ACPI_TABLE_VERSION_2_0 | EFI_ACPI_TABLE_VERSION_3_0 | EFI_ACPI_TABLE_VERSION_4_0 |
                   EFI_ACPI_TABLE_VERSION_5_0,
               GetAcpiTable, RegisterNotify, Open, OpenSdt, Close, GetChild, GetOption, SetOption, FindPath};
  current_ = this;
}

AcpiSdtService::~AcpiSdtService() {
  // A later instance may have taken over the pointer; destroying the older one then leaves the
  // newer one serving.
  if (current_ == this) current_ = nullptr;
}

EFI_STATUS AcpiSdtService::Publish(EFI_BOOT_SERVICES *bs) {
  EFI_HANDLE handle = nullptr;
  return bs->InstallProtocolInterface(&handle, &kEfiAcpiSdtProtocolGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

EFI_STATUS EFIAPI AcpiSdtService::GetAcpiTable(UINTN index, EFI_ACPI_SDT_HEADER **table, EFI_ACPI_TABLE_VERSION *version, UINTN *tableKey) {
  if (table == nullptr || version == nullptr || tableKey == nullptr) return EFI_INVALID_PARAMETER;
  if (current_ == nullptr) return EFI_NOT_FOUND;
  // The bytes in this snapshot are copies, but the address is that of the installed table, so a
  // caller's patch reaches the real one. Indexes follow installation order, FACS and DSDT
  // included, and shift down when an earlier table is uninstalled; keys do not change.
  const auto tables = current_->tables_.Tables();
  if (index >= tables.size()) return EFI_NOT_FOUND;
  *table = reinterpret_cast<EFI_ACPI_SDT_HEADER *>(tables[index].address);
  // Every table is listed in both the RSDT and the XSDT, so it serves ACPI 1.0b and later alike.
  *version = EFI_ACPI_TABLE_VERSION_2_0 | EFI_ACPI_TABLE_VERSION_3_0 | EFI_ACPI_TABLE_VERSION_4_0 | EFI_ACPI_TABLE_VERSION_5_0;
  *tableKey = tables[index].key;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AcpiSdtService::RegisterNotify(BOOLEAN, EFI_ACPI_NOTIFICATION_FN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AcpiSdtService::Open(void *, EFI_ACPI_HANDLE *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AcpiSdtService::OpenSdt(UINTN, EFI_ACPI_HANDLE *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AcpiSdtService::Close(EFI_ACPI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AcpiSdtService::GetChild(EFI_ACPI_HANDLE, EFI_ACPI_HANDLE *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AcpiSdtService::GetOption(EFI_ACPI_HANDLE, UINTN, EFI_ACPI_DATA_TYPE *, const void **, UINTN *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AcpiSdtService::SetOption(EFI_ACPI_HANDLE, UINTN, const void *, UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AcpiSdtService::FindPath(EFI_ACPI_HANDLE, void *, EFI_ACPI_HANDLE *) { return EFI_UNSUPPORTED; }

}  // namespace host
