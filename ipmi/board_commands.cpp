// The board maker's commands to the BMC: the board information and the BIOS version and date once
// every driver is connected, and just before a boot option starts the subsystem ID of the BMC's
// PCI functions, one more self test, three OEM commands and three platform registers.
#include "ipmi/bmc_send.h"
#include "ipmi/transport_driver.h"
#include "lib/base_lib.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "smbios/records.h"
#include "support/support.h"
#include "uefi/protocol/pcd.h"
#include "uefi/smbios.h"

namespace ipmi {

namespace {

constexpr UINT8 kNetFnOem = 0x30;
constexpr UINT8 kOemBoardSerial = 0x9E;
constexpr UINT8 kOemBoardIdentity = 0x20;
constexpr UINT8 kOemBiosInfo = 0xAC;
constexpr UINT8 kOemSetupBytes = 0x97;
constexpr UINT8 kOem70 = 0x70;
constexpr UINT8 kOem68 = 0x68;
constexpr UINT8 kGetSelfTestResults = 0x04;
constexpr UINT8 kBiosInfoResponse = 100;
constexpr UINTN kBiosVersionString = 5;  // type 0: the string numbers of the version and the date
constexpr UINTN kBiosDateString = 8;

// Bytes of BoardInfoRecord the two commands carry.
constexpr UINTN kSerialFrom = 22, kSerialCount = 19;
constexpr UINTN kIdentityFrom = 12, kIdentityCount = 10;

// The BMC's PCI functions: where they sit, what they are, and their unlock and subsystem-ID
// registers.
struct BmcFunction {
  UINT8 bus, device, function;
  UINT16 deviceId;
  UINT16 unlockRegister, subsystemRegister;
};
constexpr BmcFunction kBmcFunctions[] = {
    {0x09, 0, 0, 0x1150, 0x40, 0xC4},  // the BMC's PCI bridge
    {0x0A, 0, 0, 0x2000, 0x80, 0x2C},  // its VGA function
};

// The platform registers, in the order they are written.
constexpr UINT64 kAcpiMmioMiscRegister = 0xFED81654;
constexpr UINT64 kPostMirrorControl = 0xFED40F88;
constexpr UINT64 kPostMirrorFlags = 0xFED40F8A;

void Oem(UINT8 command, UINT8 *data, UINT8 size, UINT8 capacity) {
  UINT8 response[kBiosInfoResponse] = {};
  UINT8 length = capacity;
  (void)SendBmcCommandRetry(kNetFnOem, command, data, size, response, &length, kOemStallUs);
}

// The board settings for the BMC's PCI functions; false when the board gives none.
bool BmcPciSettings(UINT32 &unlock, UINT32 &subsystem) {
  PCD_PROTOCOL *pcd = nullptr;
  if (gBS->LocateProtocol(&kPcdProtocolGuid, nullptr, reinterpret_cast<void **>(&pcd)) != EFI_SUCCESS || pcd == nullptr) return false;
  if (pcd->GetSizeEx(&kIpmiBoardTokenSpaceGuid, kPcdBmcPciUnlockValue) != sizeof(UINT32) ||
      pcd->GetSizeEx(&kIpmiBoardTokenSpaceGuid, kPcdBmcPciSubsystemId) != sizeof(UINT32))
    return false;
  unlock = pcd->Get32Ex(&kIpmiBoardTokenSpaceGuid, kPcdBmcPciUnlockValue);
  subsystem = pcd->Get32Ex(&kIpmiBoardTokenSpaceGuid, kPcdBmcPciSubsystemId);
  return true;
}

// The table an SMBIOS record lies in, from the entry points: a record is read no further than
// the table's end.
std::span<const UINT8> TableHolding(const void *record) {
  const auto at = reinterpret_cast<UINTN>(record);
  UINTN base = 0, size = 0;
  if (const auto *v3 = static_cast<const SMBIOS_TABLE_3_0_ENTRY_POINT *>(support::FindConfigurationTable(gST, &kSmbios3TableGuid)); v3 != nullptr) {
    base = static_cast<UINTN>(v3->TableAddress);
    size = v3->TableMaximumSize;
  } else if (const auto *v2 = static_cast<const SMBIOS_TABLE_ENTRY_POINT *>(support::FindConfigurationTable(gST, &kSmbiosTableGuid)); v2 != nullptr) {
    base = v2->TableAddress;
    size = v2->TableLength;
  }
  if (base == 0 || at < base || at - base >= size) return {};
  return {static_cast<const UINT8 *>(record), size - (at - base)};
}

void CopyField(UINT8 (&field)[kBiosInfoFieldSize], std::span<const UINT8> record, UINTN offset, UINTN length) {
  ZeroMem(field, sizeof(field));
  CopyMem(field, record.data() + offset, length < sizeof(field) ? length : sizeof(field));
}

}  // namespace

EFI_STATUS LocateSmbiosProtocol() {
  IpmiDriver &driver = Driver();
  if (driver.smbios != nullptr) return EFI_SUCCESS;
  void *found = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&kEfiSmbiosProtocolGuid, nullptr, &found);
  if (EFI_ERROR(status)) return status;
  if (found == nullptr) return EFI_NOT_FOUND;
  driver.smbios = static_cast<EFI_SMBIOS_PROTOCOL *>(found);
  return EFI_SUCCESS;
}

EFI_STATUS SendBiosInfoToBmc(UINT8 index, UINT8 length, const UINT8 *string) {
  if (string == nullptr) return EFI_INVALID_PARAMETER;
  // The version and the date always travel as 16 bytes; other fields as long as they are.
  const UINTN part = index <= 1 ? kBiosInfoFieldSize : length;
  if (part > 0xFF - 2) return EFI_INVALID_PARAMETER;
  UINT8 data[0xFF] = {index, 1};
  CopyMem(data + 2, string, part);
  UINT8 response[kBiosInfoResponse] = {};
  UINT8 size = sizeof(response);
  return SendBmcCommandRetry(kNetFnOem, kOemBiosInfo, data, static_cast<UINT8>(part + 2), response, &size, kOemStallUs);
}

void TakeBiosStrings(std::span<const UINT8> record, UINT8 (&version)[kBiosInfoFieldSize], UINT8 (&date)[kBiosInfoFieldSize]) {
  if (record.size() < smbios::kRecordHeaderSize || record[1] <= kBiosDateString) return;
  const UINTN dateNumber = record[kBiosDateString], versionNumber = record[kBiosVersionString];
  if (dateNumber == 0) return;
  // Strings are counted up to the date's number, and never past the end of the record's set.
  UINTN offset = 0, length = 0;
  if (versionNumber != 0 && versionNumber <= dateNumber && smbios::GoToString(record, versionNumber, &offset, &length) == EFI_SUCCESS)
    CopyField(version, record, offset, length);
  if (smbios::GoToString(record, dateNumber, &offset, &length) == EFI_SUCCESS) CopyField(date, record, offset, length);
}

void ReadBiosStrings(EFI_SMBIOS_PROTOCOL *smbios, UINT8 (&version)[kBiosInfoFieldSize], UINT8 (&date)[kBiosInfoFieldSize]) {
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  for (;;) {
    EFI_SMBIOS_TYPE type = SMBIOS_TYPE_BIOS_INFORMATION;
    EFI_SMBIOS_TABLE_HEADER *record = nullptr;
    if (smbios->GetNext(smbios, &handle, &type, &record, nullptr) != EFI_SUCCESS || record == nullptr) return;
    const std::span<const UINT8> table = TableHolding(record);
    const UINTN size = smbios::RecordSize(table);
    if (size != 0) TakeBiosStrings(table.first(size), version, date);
  }
}

void EFIAPI SendBoardInfoToBmc(EFI_EVENT event, void *) {
  IpmiDriver &driver = Driver();
  if (HavroxDriver *havrox = driver.havrox; havrox != nullptr) {
    UINT8 record[kBoardInfoRecordSize] = {};
    UINT8 serial[kSerialCount], identity[kIdentityCount];
    bool filled = havrox->GetBoardInfo(havrox, sizeof(record), record) == EFI_SUCCESS;
    if (filled) {
      CopyMem(serial, record + kSerialFrom, kSerialCount);
      ZeroMem(record, sizeof(record));
      filled = havrox->GetBoardInfo(havrox, sizeof(record), record) == EFI_SUCCESS;
    }
    if (filled) {
      CopyMem(identity, record + kIdentityFrom, kIdentityCount);
      Oem(kOemBoardSerial, serial, kSerialCount, 1);
      Oem(kOemBoardIdentity, identity, kIdentityCount, 1);
    }
  }
  UINT8 version[kBiosInfoFieldSize] = {}, date[kBiosInfoFieldSize] = {};
  if (LocateSmbiosProtocol() == EFI_SUCCESS) ReadBiosStrings(driver.smbios, version, date);
  (void)SendBiosInfoToBmc(0, kBiosInfoFieldSize, version);
  (void)SendBiosInfoToBmc(1, kBiosInfoFieldSize, date);
  if (event != nullptr) gBS->CloseEvent(event);
  if (event == driver.boardInfoEvent) driver.boardInfoEvent = nullptr;
}

void EFIAPI PrepareBmcForBoot(EFI_EVENT event, void *) {
  IpmiDriver &driver = Driver();
  UINT32 unlock = 0, subsystem = 0;
  if (BmcPciSettings(unlock, subsystem)) {
    for (const BmcFunction &f : kBmcFunctions) {
      if (PciRead16(PciEcamAddress(f.bus, f.device, f.function, 0x02)) != f.deviceId) continue;
      // The chip takes the subsystem ID only once the unlock value is in place.
      PciWrite32(PciEcamAddress(f.bus, f.device, f.function, f.unlockRegister), unlock);
      PciWrite32(PciEcamAddress(f.bus, f.device, f.function, f.subsystemRegister), subsystem);
    }
  }
  UINT8 selfTest[3] = {};
  UINT8 length = sizeof(selfTest);
  (void)SendBmcCommandRetry(kIpmiNetFnApp, kGetSelfTestResults, nullptr, 0, selfTest, &length, kPrepareSelfTestStallUs);
  UINT8 setupBytes[] = {driver.setup[6], driver.setup[7]};
  Oem(kOemSetupBytes, setupBytes, sizeof(setupBytes), 1);
  UINT8 oem70[] = {0x70, 0x01, 0x02, 0x00, 0x00, 0x00};
  Oem(kOem70, oem70, sizeof(oem70), 2);
  UINT8 oem68[] = {0xE0, 0x01, 0xFE, 0x00};
  Oem(kOem68, oem68, sizeof(oem68), 4);
  MmioWrite32(kAcpiMmioMiscRegister, MmioRead32(kAcpiMmioMiscRegister) | (1u << 22));
  MmioWrite8(kPostMirrorControl, 0x18);
  MmioWrite8(kPostMirrorFlags, static_cast<UINT8>(MmioRead8(kPostMirrorFlags) | 0x11));
  if (event != nullptr) gBS->CloseEvent(event);
  for (EFI_EVENT &e : driver.prepareEvents)
    if (e == event) e = nullptr;
}

}  // namespace ipmi
