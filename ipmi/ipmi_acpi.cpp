// The BMC as ACPI describes it: one SPMI table per ready interface, and four Names in the DSDT
// that tell the board's ASL which interface is in use and which IPMI version the BMC speaks.
#include "ipmi/transport_driver.h"
#include "lib/acpi_aml.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/event_groups.h"

namespace ipmi {

namespace {

// Offsets in the SPMI table.
constexpr UINTN kSpmiInterfaceType = 36;
constexpr UINTN kSpmiSpecRevision = 38;
constexpr UINTN kSpmiBaseAddress = 48;  // the generic address structure: space, width, offset, access, address
constexpr UINT8 kSystemIoSpace = 1;
constexpr UINT8 kSmbusSpace = 4;

struct SpmiInterface {
  UINT32 type;
  UINT8 space, width;
  UINT64 address;
};
constexpr SpmiInterface kSpmiInterfaces[] = {
    {kIpmiInterfaceKcs, kSystemIoSpace, 8, 0xCA2},
    {kIpmiInterfaceBt, kSystemIoSpace, 8, 0xE4},
    {kIpmiInterfaceSsif, kSmbusSpace, 0, 0x10},
};

const SpmiInterface *SpmiFor(UINT32 type) {
  for (const SpmiInterface &i : kSpmiInterfaces)
    if (i.type == type) return &i;
  return nullptr;
}

// Runs the board's SPMI hooks over the table being built; the last one's status counts.
EFI_STATUS RunSpmiHooks(void **table) {
  EFI_STATUS status = EFI_SUCCESS;
  for (const SpmiHook *hook = SpmiHooks; *hook != nullptr; ++hook) status = (*hook)(gBS, table);
  return status;
}

}  // namespace

// The board adds its SPMI hooks here; this board has none.
const SpmiHook SpmiHooks[] = {nullptr};

void BuildSpmiTemplate(UINT8 (&t)[kSpmiTableSize], UINT16 specRevision) {
  ZeroMem(t, sizeof(t));
  WriteUnaligned32(t, kAcpiSpmiSignature);
  WriteUnaligned32(t + 4, kSpmiTableSize);
  t[8] = 5;  // revision; the checksum (9) is the table service's
  CopyMem(t + 10, "HAVROX", 6);
  CopyMem(t + 16, "HVXQ--MB", 8);
  CopyMem(t + 28, "QEL.", 4);
  t[37] = 1;  // reserved, 1 for older operating systems
  WriteUnaligned16(t + kSpmiSpecRevision, specRevision);
  t[kSpmiBaseAddress] = kSystemIoSpace;
  t[kSpmiBaseAddress + 1] = 8;
  t[kSpmiBaseAddress + 3] = 1;  // byte access
}

void EFIAPI InstallSpmiTables(EFI_EVENT event, void *) {
  IpmiDriver &driver = Driver();
  // Once per boot, even when the tables change again before this event is gone.
  if (driver.spmiInstalled || driver.instance == nullptr) return;
  EFI_ACPI_TABLE_PROTOCOL *acpi = nullptr;
  if (gBS->LocateProtocol(&kEfiAcpiTableProtocolGuid, nullptr, reinterpret_cast<void **>(&acpi)) != EFI_SUCCESS || acpi == nullptr) return;
  PoolPtr<UINT8> buffer(static_cast<UINT8 *>(AllocatePool(kSpmiTableSize)));
  if (!buffer) return;
  void *found = nullptr;
  if (gBS->LocateProtocol(&kEfiBmcSelfTestLogGuid, nullptr, &found) == EFI_SUCCESS && found != nullptr)
    driver.IpmiSpecRevision = IpmiSpecRevisionFromVersion(static_cast<const BmcSelfTestRecord *>(found)->DeviceIdResponse[5]);
  BuildSpmiTemplate(driver.SpmiTemplate, driver.IpmiSpecRevision);
  if (driver.endOfDxeEvent == nullptr &&
      gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PatchDsdtIpmiNames, nullptr, &kEfiEndOfDxeEventGroupGuid, &driver.endOfDxeEvent) != EFI_SUCCESS) {
    driver.endOfDxeEvent = nullptr;
    return;
  }
  // From here the run goes to its end; installing a table changes the tables and signals this
  // very event, which must find the work done.
  driver.spmiInstalled = true;
  // The tables follow the back-ends that are ready, whichever interface setup chose.
  for (UINT32 type = 1; type <= kIpmiInterfaceTypeCount; ++type) {
    const SpmiInterface *spmi = SpmiFor(type);
    if (spmi == nullptr || !BackEndReady(*driver.instance, type)) continue;
    UINT8 *t = buffer.Get();
    CopyMem(t, driver.SpmiTemplate, kSpmiTableSize);
    t[kSpmiInterfaceType] = static_cast<UINT8>(type);
    t[kSpmiBaseAddress] = spmi->space;
    t[kSpmiBaseAddress + 1] = spmi->width;
    t[kSpmiBaseAddress + 2] = 0;
    t[kSpmiBaseAddress + 3] = 1;
    WriteUnaligned64(t + kSpmiBaseAddress + 4, spmi->address);
    void *table = t;
    if (EFI_ERROR(RunSpmiHooks(&table))) {
      t[kSpmiBaseAddress] = 0;
      WriteUnaligned64(t + kSpmiBaseAddress + 4, 0);
    }
    UINTN key = 0;
    (void)acpi->InstallAcpiTable(acpi, t, kSpmiTableSize, &key);
  }
  if (event != nullptr) gBS->CloseEvent(event);
  if (event == driver.spmiEvent) driver.spmiEvent = nullptr;
}

void PatchIpmiNames(std::span<UINT8> body, const IpmiTransportInstance &instance, UINT16 specRevision) {
  (void)SetAmlNameInteger(body, MakeAmlNameSeg("SRVV"), specRevision);
  const UINT32 selected = instance.SelectedInterface;
  if (selected == kIpmiInterfaceKcs && BackEndReady(instance, kIpmiInterfaceKcs)) (void)SetAmlNameInteger(body, MakeAmlNameSeg("KCSD"), 1);
  if (selected == kIpmiInterfaceBt && BackEndReady(instance, kIpmiInterfaceBt)) (void)SetAmlNameInteger(body, MakeAmlNameSeg("BTID"), 1);
  if (selected == kIpmiInterfaceSsif && BackEndReady(instance, kIpmiInterfaceSsif)) (void)SetAmlNameInteger(body, MakeAmlNameSeg("SSIS"), 1);
}

void EFIAPI PatchDsdtIpmiNames(EFI_EVENT event, void *) {
  IpmiDriver &driver = Driver();
  if (event != nullptr) gBS->CloseEvent(event);
  if (event == driver.endOfDxeEvent) driver.endOfDxeEvent = nullptr;
  if (driver.dsdtPatched || driver.instance == nullptr) return;
  driver.dsdtPatched = true;
  EFI_ACPI_SDT_PROTOCOL *sdt = nullptr;
  if (gBS->LocateProtocol(&kEfiAcpiSdtProtocolGuid, nullptr, reinterpret_cast<void **>(&sdt)) != EFI_SUCCESS || sdt == nullptr) return;
  std::span<UINT8> dsdt;
  if (FindDsdtThroughFadt(sdt, &dsdt) != EFI_SUCCESS) return;
  // The body is everything after the header; the table stays valid for whoever reads it next.
  PatchIpmiNames(dsdt.subspan(aml::kTableHeaderSize), *driver.instance, driver.IpmiSpecRevision);
  FixAcpiChecksum(dsdt);
}

}  // namespace ipmi
