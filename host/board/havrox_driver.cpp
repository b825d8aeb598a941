/*
 * Supplies a fixed board-information record through a protocol whose function receives only the
 * protocol pointer. The protocol is the first member of a wrapper that also holds a pointer to its
 * owner, so GetBoardInfo can get back to the object and read its current record and answer.
 */
#include "host/board/havrox_driver.h"

#include <cstring>

#include "host/smbios/smbios_template.h"

namespace host {

std::array<UINT8, kBoardInfoRecordSize> BoardInfoRecord() {
  std::array<UINT8, kBoardInfoRecordSize> r{};
  std::memcpy(r.data(), "$HVX", 4);
  r[4] = 1;
  r[5] = static_cast<UINT8>(kBoardInfoRecordSize);
  // Multi-byte values are stored low byte first.
  r[6] = 0x00, r[7] = 0x11;   // board ID 0x1100
  r[8] = 0x02, r[9] = 0x01;   // revision 0x0102
  r[10] = 0x01, r[11] = 0x00; // SKU 1
  r[12] = 'H', r[13] = 'X', r[14] = 0x11, r[15] = 0x00;
  const UINT8 mac[6] = {0xA0, 0x36, 0x9F, 0x52, 0x17, 0x40};
  std::memcpy(r.data() + kBoardInfoMacOffset, mac, sizeof(mac));
  const char *serial = kBoardBaseboardSerial;
  // A shorter serial is followed by the zeros r started with; one that fills the field has no
  // terminator.
  std::memcpy(r.data() + kBoardInfoSerialOffset, serial, std::strlen(serial) < kBoardInfoSerialSize ? std::strlen(serial) : kBoardInfoSerialSize);
  return r;
}

HavroxDriverStandIn::HavroxDriverStandIn() : wrapper_{{GetBoardInfo}, this} {}
HavroxDriverStandIn::~HavroxDriverStandIn() = default;

EFI_STATUS HavroxDriverStandIn::Install(ProtocolDb &db) {
  return db.InstallProtocolInterface(&handle_, &kHavroxDriverGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol);
}

EFI_STATUS EFIAPI HavroxDriverStandIn::GetBoardInfo(HavroxDriver *self, UINTN recordSize, void *record) {
  if (self == nullptr || record == nullptr) return EFI_INVALID_PARAMETER;
  HavroxDriverStandIn *driver = reinterpret_cast<Wrapper *>(self)->owner;
  // Counted before the size and answer checks, so calls that fail there count as well; calls with
  // a null argument do not.
  ++driver->calls_;
  if (recordSize < kBoardInfoRecordSize) return EFI_BUFFER_TOO_SMALL;
  if (EFI_ERROR(driver->answer)) return driver->answer;
  std::memcpy(record, driver->record.data(), kBoardInfoRecordSize);
  return EFI_SUCCESS;
}

}  // namespace host
