#include "host/smbios/amd_mem_smbios.h"

#include <algorithm>
#include <cstring>

#include "uefi/smbios.h"

namespace host {

namespace {

// Stores the low width bytes of value, least significant first, whatever the host's byte order:
// 0x2080 in two bytes becomes 80 20. The caller keeps at + width inside d.
void Put(std::vector<UINT8> &d, UINTN at, UINT64 value, UINTN width) {
  for (UINTN i = 0; i < width; i++) d[at + i] = UINT8(value >> (8 * i));
}
// Copies at most end - at characters, so a long text is cut before it reaches the next field. No
// terminator is written: a shorter text is followed by the zeros the block started with.
void PutText(std::vector<UINT8> &d, UINTN at, UINTN end, const std::string &text) {
  std::memcpy(d.data() + at, text.data(), std::min<UINTN>(text.size(), end - at));
}

}  // namespace

std::vector<DimmSpec> BoardDimms() {
  std::vector<DimmSpec> dimms;
  for (UINT8 channel = 0; channel < kBoardMemoryChannels; channel++) {
    DimmSpec d;
    d.channel = channel;
    // The channel digit keeps the default serials distinct, from 1A2B3C0D for channel 0 to
    // 1A2B3C7D for channel 7; channels 2, 5 and 7 replace theirs below.
    d.serial = "1A2B3C" + std::string(1, char('0' + channel)) + "D";
    d.week = UINT8(0x40 + channel);
    if (channel == 2) d.makerCode = 0xCE, d.part = "M393A4K40DB3-CWE", d.serial = "03A1B2C3", d.firmware = "0011", d.location = 0x02;
    if (channel == 5) d.makerCode = 0xAD, d.part = "HMA84GR7CJR4N-XN", d.serial = "2F7E6D5C", d.firmware = "0021", d.location = 0x01;
    if (channel == 7) d.makerBank = 0x01, d.makerCode = 0x98, d.part = "KSM32RD4/32MRR", d.serial = "4B1C0E9A", d.firmware = "0001";
    dimms.push_back(d);
    DimmSpec empty;
    empty.channel = channel;
    empty.slot = 1;
    empty.sizeMiB = 0;
    dimms.push_back(empty);
  }
  return dimms;
}

std::vector<UINT8> MemoryData(const std::vector<DimmSpec> &dimms) {
  std::vector<UINT8> d(amd_mem::kDataSize, 0);
  for (const DimmSpec &dimm : dimms) {
    const UINTN index = amd_mem::EntryIndex(dimm.socket, dimm.channel, dimm.slot);
    // A position outside the block is skipped without an error, which keeps the unchecked writes
    // below inside d.
    if (!amd_mem::EntryInside(index)) continue;
    const UINTN e = index * amd_mem::kEntrySize;
    // Written before the size is looked at, since a nonzero type is what tells an empty position
    // from an absent one.
    Put(d, e + amd_mem::kPresentType, dimm.memoryType, 4);
    if (dimm.sizeMiB == 0) {
      Put(d, e + amd_mem::kTotalWidth, 0xFFFF, 2);
      Put(d, e + amd_mem::kDataWidth, 0xFFFF, 2);
      d[e + amd_mem::kFormFactor] = 0x02;  // unknown
      Put(d, e + amd_mem::kTypeDetail, 0x0004, 2);  // unknown
      continue;
    }
    Put(d, e + amd_mem::kTotalWidth, 72, 2);
    Put(d, e + amd_mem::kDataWidth, 64, 2);
    // Sizes from 32 GiB on go in the extended field.
    if (dimm.sizeMiB >= 0x7FFF) {
      // 0x7FFF in the 16-bit field sends the reader to the extended one. The default 32768 MiB
      // takes this path; a 16384 MiB module would go in the short field alone.
      Put(d, e + amd_mem::kSize, 0x7FFF, 2);
      Put(d, e + amd_mem::kExtendedSize, dimm.sizeMiB, 4);
    } else {
      Put(d, e + amd_mem::kSize, dimm.sizeMiB, 2);
    }
    d[e + amd_mem::kFormFactor] = 0x09;              // DIMM
    Put(d, e + amd_mem::kTypeDetail, 0x2080, 2);     // registered, synchronous
    Put(d, e + amd_mem::kSpeed, dimm.speedMhz, 2);
    d[e + amd_mem::kMakerId] = dimm.makerBank;
    d[e + amd_mem::kMakerId + 1] = dimm.makerCode;
    PutText(d, e + amd_mem::kSerial, e + amd_mem::kSerialEnd, dimm.serial);
    PutText(d, e + amd_mem::kPart, e + amd_mem::kPartEnd, dimm.part);
    d[e + amd_mem::kAttributes] = 0x02;              // two ranks
    Put(d, e + amd_mem::kConfiguredSpeed, dimm.speedMhz, 2);
    Put(d, e + amd_mem::kMinimumVoltage, 1200, 2);
    Put(d, e + amd_mem::kMaximumVoltage, 1200, 2);
    Put(d, e + amd_mem::kConfiguredVoltage, 1200, 2);
    d[e + amd_mem::kTechnology] = 0x03;              // DRAM
    Put(d, e + amd_mem::kOperatingModes, 0x0008, 2); // volatile memory
    PutText(d, e + amd_mem::kFirmware, e + amd_mem::kFirmwareEnd, dimm.firmware);
    d[e + amd_mem::kModuleMaker] = dimm.makerBank;
    d[e + amd_mem::kModuleMaker + 1] = dimm.makerCode;
    // This field counts bytes, not MiB. The shift needs 64 bits: 32768 MiB is 0x800000000 bytes,
    // which no longer fits the 32-bit sizeMiB.
    Put(d, e + amd_mem::kVolatileSize, UINT64(dimm.sizeMiB) << 20, 8);
    d[e + amd_mem::kMakeLocation] = dimm.location;
    d[e + amd_mem::kMakeYear] = dimm.year;
    d[e + amd_mem::kMakeWeek] = dimm.week;
  }
  return d;
}

AmdMemSmbiosStandIn::AmdMemSmbiosStandIn(std::vector<UINT8> bytes) : data(std::move(bytes)), wrapper_{{AddMemoryRecords, GetMemoryData}, this} {
  // Pads short data with zeros, which read as absent positions, and cuts long data. GetMemoryData
  // copies kDataSize bytes whatever the vector holds, so a test that replaces data later has to
  // keep that length.
  data.resize(amd_mem::kDataSize, 0);
}

EFI_STATUS AmdMemSmbiosStandIn::Install(ProtocolDb &db) {
  return db.InstallProtocolInterface(&handle_, &kAmdMemSmbiosServicesGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol);
}

EFI_STATUS EFIAPI AmdMemSmbiosStandIn::AddMemoryRecords(AmdMemSmbiosServices *self, const EFI_SMBIOS_PROTOCOL *smbios, AMD_ADD_SMBIOS_TYPE17 builder) {
  if (self == nullptr || smbios == nullptr || builder == nullptr) return EFI_INVALID_PARAMETER;
  // The protocol is the first member of Wrapper, so its address is also the wrapper's and the cast
  // reaches the owner. Moving the member would break both service functions.
  AmdMemSmbiosStandIn *s = reinterpret_cast<Wrapper *>(self)->owner;
  s->results_.clear();
  // The board's template may carry the array; otherwise the producer adds one.
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TYPE type = SMBIOS_TYPE_PHYSICAL_MEMORY_ARRAY;
  EFI_SMBIOS_TABLE_HEADER *found = nullptr;
  // Starting from the reserved handle searches the table from its beginning; on success handle
  // names the array that was found.
  if (smbios->GetNext(smbios, &handle, &type, &found, nullptr) != EFI_SUCCESS) {
    UINT8 array[0x17 + 2] = {SMBIOS_TYPE_PHYSICAL_MEMORY_ARRAY, 0x17, 0xFE, 0xFF, 0x03, 0x03, 0x06};
    const UINT16 devices = UINT16(s->sockets * s->channels * s->slots);
    array[0x07] = 0x00, array[0x08] = 0x00, array[0x09] = 0x00, array[0x0A] = 0x80;  // see the extended size
    array[0x0B] = 0xFE, array[0x0C] = 0xFF;
    array[0x0D] = UINT8(devices), array[0x0E] = UINT8(devices >> 8);
    const UINT64 bytes = 0x20000000000ull;
    for (UINTN i = 0; i < 8; i++) array[0x0F + i] = UINT8(bytes >> (8 * i));
    // Set again after the search, so that Add picks a free handle and returns it here.
    handle = SMBIOS_HANDLE_PI_RESERVED;
    const EFI_STATUS status = smbios->Add(smbios, nullptr, &handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(array));
    if (EFI_ERROR(status)) return status;
  }
  s->arrayHandle_ = handle;
  for (UINT8 socket = 0; socket < s->sockets; socket++)
    for (UINT8 channel = 0; channel < s->channels; channel++)
      for (UINT8 slot = 0; slot < s->slots; slot++) {
        // Statuses are kept in loop order, so with the default board channel 2, slot 1 is result 2
        // * 2 + 1 = 5. A failing builder neither stops the walk nor changes the status returned
        // below.
        UINT16 added = 0xFFFF;
        s->results_.push_back(builder(smbios, s->data.data(), socket, channel, slot, handle, &added));
      }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AmdMemSmbiosStandIn::GetMemoryData(AmdMemSmbiosServices *self, void *buffer) {
  if (self == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  AmdMemSmbiosStandIn *s = reinterpret_cast<Wrapper *>(self)->owner;
  // Counted before the answer is chosen, so calls made to fail count too, while calls with a null
  // argument do not.
  ++s->getCalls_;
  if (EFI_ERROR(s->getAnswer)) return s->getAnswer;
  std::memcpy(buffer, s->data.data(), amd_mem::kDataSize);
  return EFI_SUCCESS;
}

}  // namespace host
