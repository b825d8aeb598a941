// The BMC as SMBIOS describes it: the IPMI device record (type 38), the BMC's firmware in the
// firmware inventory (type 45) and the management controller host interface (type 42).
#include "ipmi/transport_driver.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "uefi/smbios.h"

namespace ipmi {

namespace {

// Each length covers the formatted area alone and goes into byte 1 of its record; the strings and
// their closing zeros come on top. In type 45 the last field, a handle at offset 24, ends the area
// at 26.
constexpr UINT8 kType38Length = 18;
constexpr UINT8 kType42Length = 17;
constexpr UINT8 kType45Length = 26;
constexpr UINTN kMaxFormattedString = 254;

// Type 38 by interface: the interface type and the base address (I/O addresses with bit 0 set).
struct DeviceRecordInterface {
  UINT32 type;
  UINT64 baseAddress;
};
constexpr DeviceRecordInterface kDeviceRecordInterfaces[] = {
    {kIpmiInterfaceKcs, 0xCA3},
    {kIpmiInterfaceBt, 0xE5},
    {kIpmiInterfaceSsif, 0x20},
};

// Both a missing log and a clear DeviceIdValid count as unknown, so DeviceIdResponse may be read
// only after this returns true.
bool IdentityKnown(const BmcSelfTestRecord *log) { return log != nullptr && log->DeviceIdValid != 0; }

// Adds a record built in a zeroed pool buffer of its formatted area, its strings and the final zero.
EFI_STATUS AddRecord(EFI_SMBIOS_PROTOCOL *smbios, UINT8 *record) {
  // The reserved value asks the protocol to choose a free handle. The handle it assigns stays in
  // this local, so a caller that needs it has to search the table for the record.
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  return smbios->Add(smbios, nullptr, &handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(record));
}

}  // namespace

// The board adds its SMBIOS hooks here; this board has none.
const IpmiSmbiosHook IpmiSmbiosHooks[] = {nullptr};

// Hooks run in list order, each receiving the status of the one before, so the last one decides
// the result. With an empty list the record is untouched and the result is EFI_SUCCESS.
EFI_STATUS RunSmbiosHooks(void **record) {
  EFI_STATUS status = EFI_SUCCESS;
  for (const IpmiSmbiosHook *hook = IpmiSmbiosHooks; *hook != nullptr; ++hook) status = (*hook)(record, status);
  return status;
}

void EFIAPI AddIpmiSmbiosRecords(EFI_EVENT event, void *) {
  IpmiDriver &driver = Driver();
  // Both early returns, here and after the SMBIOS lookup, leave the flag clear and the event open,
  // so a later notification can try again.
  if (driver.smbiosRecordsAdded || driver.instance == nullptr) return;
  void *found = nullptr;
  if (gBS->LocateProtocol(&kEfiSmbiosProtocolGuid, nullptr, &found) != EFI_SUCCESS || found == nullptr) return;
  auto *smbios = static_cast<EFI_SMBIOS_PROTOCOL *>(found);
  void *log = nullptr;
  // The self-test log is optional: without it the records are still built, only without the BMC's
  // identity.
  if (gBS->LocateProtocol(&kEfiBmcSelfTestLogGuid, nullptr, &log) != EFI_SUCCESS) log = nullptr;
  const auto *record = static_cast<const BmcSelfTestRecord *>(log);
  // Set before the records are built, so the work is tried once even if one of the additions
  // fails.
  driver.smbiosRecordsAdded = true;
  UINT16 handle = 0;
  // The firmware record refers to the type 38 record by handle, so it is added only when that
  // handle was obtained. The host interface record depends on neither.
  if (UpdateIpmiDeviceRecord(smbios, record, &handle) == EFI_SUCCESS) (void)AddBmcFirmwareRecord(smbios, record, &handle);
  (void)AddBmcHostInterfaceRecord(smbios);
  if (event != nullptr) gBS->CloseEvent(event);
  if (event == driver.smbiosEvent) driver.smbiosEvent = nullptr;
}

EFI_STATUS UpdateIpmiDeviceRecord(EFI_SMBIOS_PROTOCOL *smbios, const BmcSelfTestRecord *log, UINT16 *handle) {
  if (smbios == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  const IpmiDriver &driver = Driver();
  EFI_SMBIOS_HANDLE at = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TYPE type = SMBIOS_TYPE_IPMI_DEVICE_INFORMATION;
  EFI_SMBIOS_TABLE_HEADER *record = nullptr;
  // Starting from the reserved handle, GetNext returns the first type 38 record. One that is
  // already there is updated instead of a second being added.
  if (smbios->GetNext(smbios, &at, &type, &record, nullptr) != EFI_SUCCESS || record == nullptr) {
    // The two extra zero bytes are the terminator of an empty string set.
    PoolPtr<UINT8> fresh(static_cast<UINT8 *>(AllocateZeroPool(kType38Length + 2)));
    if (!fresh) return EFI_OUT_OF_RESOURCES;
    fresh.Get()[0] = SMBIOS_TYPE_IPMI_DEVICE_INFORMATION;
    fresh.Get()[1] = kType38Length;
    WriteUnaligned16(fresh.Get() + 2, SMBIOS_HANDLE_RESERVED);
    EFI_STATUS status = AddRecord(smbios, fresh.Get());
    if (EFI_ERROR(status)) return status;
    // The search restarts from the beginning to get the table's own record and its assigned
    // handle; the pool buffer is freed when this block ends.
    at = SMBIOS_HANDLE_PI_RESERVED;
    type = SMBIOS_TYPE_IPMI_DEVICE_INFORMATION;
    status = smbios->GetNext(smbios, &at, &type, &record, nullptr);
    if (EFI_ERROR(status)) return status;
    if (record == nullptr) return EFI_NOT_FOUND;
  }
  // The record lives in the table: it is written in place, and only inside its own formatted
  // area (a shorter record from another driver keeps its string set).
  UINT8 *r = reinterpret_cast<UINT8 *>(record);
  const UINT8 length = record->Length;
  // Writes a little-endian field, or nothing if it would not fit whole. With a length of 16,
  // put(8, 8) still fits, while put(16, 1) is dropped.
  auto put = [&](UINTN offset, UINTN width, UINT64 value) {
    if (offset + width > length) return;
    for (UINTN i = 0; i < width; ++i) r[offset + i] = static_cast<UINT8>(value >> (8 * i));
  };
  const UINT32 selected = driver.instance->SelectedInterface;
  const DeviceRecordInterface *iface = nullptr;
  // Without a match iface stays null: the type is written as 0 and the base address keeps what the
  // record already held.
  for (const DeviceRecordInterface &i : kDeviceRecordInterfaces)
    if (i.type == selected) iface = &i;
  put(4, 1, iface != nullptr ? selected : 0);
  if (IdentityKnown(log)) {
    // The BMC reports the IPMI version with the minor digit in the high nibble, and SMBIOS wants
    // the major digit there: 0x51 (version 1.5) becomes 0x15.
    const UINT8 v = log->DeviceIdResponse[5];
    put(5, 1, static_cast<UINT8>(v << 4 | v >> 4));
  }
  put(6, 1, driver.instance->BmcSlaveAddress);
  put(7, 1, 0xFF);
  if (iface != nullptr) put(8, 8, iface->baseAddress);
  put(16, 1, 0);
  put(17, 1, 0);
  void *hooked = record;
  // A failing hook chain clears the base address and the byte after it, yet the record stays and
  // the call succeeds. The writes go through r, whatever the hooks did to their pointer.
  if (EFI_ERROR(RunSmbiosHooks(&hooked))) {
    put(8, 8, 0);
    put(16, 1, 0);
  }
  *handle = at;
  return EFI_SUCCESS;
}

EFI_STATUS AddBmcFirmwareRecord(EFI_SMBIOS_PROTOCOL *smbios, const BmcSelfTestRecord *log, UINT16 *type38Handle) {
  if (smbios == nullptr || type38Handle == nullptr) return EFI_INVALID_PARAMETER;
  static constexpr CHAR8 kName[] = "BMC Firmware";
  CHAR8 version[kMaxFormattedString + 1] = {};
  CHAR8 manufacturer[kMaxFormattedString + 1] = {};
  const bool known = IdentityKnown(log);
  if (known) {
    const UINT8 *id = log->DeviceIdResponse;
    // Bit 7 is a status flag and is masked off; the minor revision is BCD, hence the hex format.
    // Bytes 0x82 and 0x15 give "2.15".
    AsciiSPrint(version, sizeof(version), "%d.%02x", id[3] & 0x7F, id[4]);
    AsciiSPrint(manufacturer, sizeof(manufacturer), "%x", id[7] | id[8] << 8);
  }
  const UINTN nameSize = sizeof(kName), versionSize = AsciiStrLen(version) + 1, manufacturerSize = AsciiStrLen(manufacturer) + 1;
  // The last byte is the zero that closes the string set. Unknown identity gives 26 + 13 + 1 = 40
  // bytes; with "2.15" and "1234" it is 26 + 13 + 5 + 5 + 1 = 50.
  const UINTN size = kType45Length + nameSize + (known ? versionSize + manufacturerSize : 0) + 1;
  PoolPtr<UINT8> buffer(static_cast<UINT8 *>(AllocateZeroPool(size)));
  if (!buffer) return EFI_OUT_OF_RESOURCES;
  UINT8 *r = buffer.Get();
  r[0] = SMBIOS_TYPE_FIRMWARE_INVENTORY_INFORMATION;
  r[1] = kType45Length;
  r[4] = 1;  // component name
  // String numbers are positions in the set, counted from 1, and must match the copy order below.
  // Zero means no string, as needed when the identity is unknown.
  r[5] = known ? 2 : 0;
  r[6] = known ? 1 : 0;  // major.minor
  r[10] = known ? 3 : 0;
  WriteUnaligned64(r + 12, ~UINT64{0});  // size not given
  r[22] = 4;  // enabled
  r[23] = 1;
  WriteUnaligned16(r + 24, *type38Handle);
  UINT8 *strings = r + kType45Length;
  CopyMem(strings, kName, nameSize);
  if (known) {
    CopyMem(strings + nameSize, version, versionSize);
    CopyMem(strings + nameSize + versionSize, manufacturer, manufacturerSize);
  }
  void *hooked = r;
  (void)RunSmbiosHooks(&hooked);
  return AddRecord(smbios, r);
}

EFI_STATUS AddBmcHostInterfaceRecord(EFI_SMBIOS_PROTOCOL *smbios) {
  if (smbios == nullptr) return EFI_INVALID_PARAMETER;
  const IpmiDriver &driver = Driver();
  PoolPtr<UINT8> buffer(static_cast<UINT8 *>(AllocateZeroPool(kType42Length + 2)));
  if (!buffer) return EFI_OUT_OF_RESOURCES;
  UINT8 *r = buffer.Get();
  r[0] = SMBIOS_TYPE_MANAGEMENT_CONTROLLER_HOST_INTERFACE;
  r[1] = kType42Length;
  r[4] = driver.instance != nullptr && driver.instance->SelectedInterface == kIpmiInterfaceKcs ? 0x02 : 0xF0;  // KCS, else OEM
  r[5] = 4;
  // Four interface-specific bytes follow at offsets 6 to 9, so the protocol count sits at 10. The
  // protocol's own four data bytes start at 13 and end the record at 17, which is kType42Length.
  r[6] = 0xFF;
  r[10] = 1;  // one protocol record: IPMI
  r[11] = 2;
  r[12] = 4;
  SetMem(r + 13, 4, 0xFF);
  void *hooked = r;
  (void)RunSmbiosHooks(&hooked);
  return AddRecord(smbios, r);
}

}  // namespace ipmi
