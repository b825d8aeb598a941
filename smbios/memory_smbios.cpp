// The memory-device records the board words its own way.
#include "smbios/memory_smbios.h"

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "uefi/protocol/amd_mem_smbios.h"
#include "uefi/smbios.h"

namespace smbios {

namespace {

// A row matches when count equals the low seven bits of the maker id's first byte and code equals
// the whole second byte.
struct MemoryMaker {
  UINT8 count;
  UINT8 code;
  const char *name;
};
// Both numbers are needed to tell makers apart: code 0xC1 stands here once with count 0 and once
// with count 6. Each pair occurs once, so the order of the rows does not matter.
constexpr MemoryMaker kMemoryMakers[] = {
    {0, 0x2C, "Micron Technology"},     {0, 0xAD, "SK Hynix"},
    {0, 0xC1, "Infineon (Siemens)"},    {0, 0xCE, "Samsung"},
    {0, 0x4F, "Transcend Information"}, {1, 0x98, "Kingston"},
    {2, 0xFE, "Elpida"},                {3, 0x0B, "Nanya Technology"},
    {3, 0x25, "Kingmax Semiconductor"}, {3, 0x83, "Buffalo (Formerly Melco)"},
    {4, 0xCB, "A-DATA Technology"},     {6, 0xC1, "ASint Technology"},
    {4, 0x43, "Ramaxel Technology"},    {3, 0x16, "Netlist"},
};
// DDR3, DDR4, LPDDR3, LPDDR4, DDR5, LPDDR5: the types whose modules carry a JEDEC maker id here.
constexpr UINT8 kMakerIdMemoryTypes[] = {0x18, 0x1A, 0x1D, 0x1E, 0x22, 0x23};

struct ClockRate {
  UINT16 mhz, rate;
};
// Rates that plain doubling would miss by a little, such as 266 to 533 rather than 532. Clocks
// that get rounded either way have a row for each form: 1066 and 1067 both give 2133.
constexpr ClockRate kClockRates[] = {
    {200, 400},   {266, 533},   {333, 667},   {400, 800},   {533, 1066},  {667, 1333},  {800, 1600},  {933, 1866},  {1050, 2100},
    {1066, 2133}, {1067, 2133}, {1200, 2400}, {1333, 2667}, {1467, 2933}, {1600, 3200}, {1866, 3733}, {1867, 3733}, {2133, 4266},
};

// Stands in for a module's details when its configured speed is zero, while kUnknown replaces a
// single text that is empty or a maker that was not found.
constexpr char kNoDimm[] = "NO DIMM";
constexpr char kUnknown[] = "Unknown";

// Record offsets.
constexpr UINTN kArrayHandle = 0x04, kErrorHandle = 0x06, kTotalWidth = 0x08, kDataWidth = 0x0A, kSize = 0x0C, kFormFactor = 0x0E;
constexpr UINTN kDeviceSet = 0x0F, kDeviceLocator = 0x10, kBankLocator = 0x11, kMemoryType = 0x12, kTypeDetail = 0x13, kSpeed = 0x15;
constexpr UINTN kManufacturer = 0x17, kSerial = 0x18, kAssetTag = 0x19, kPart = 0x1A, kAttributes = 0x1B, kExtendedSize = 0x1C;
constexpr UINTN kConfiguredSpeed = 0x20, kMinimumVoltage = 0x22, kMaximumVoltage = 0x24, kConfiguredVoltage = 0x26;
constexpr UINTN kTechnology = 0x28, kOperatingModes = 0x29, kFirmware = 0x2B, kModuleMaker = 0x2C, kModuleProduct = 0x2E;
constexpr UINTN kControllerMaker = 0x30, kControllerProduct = 0x32, kNonVolatileSize = 0x34, kVolatileSize = 0x3C, kCacheSize = 0x44;
constexpr UINTN kLogicalSize = 0x4C, kExtendedSpeed = 0x54, kExtendedConfiguredSpeed = 0x58;
// Room for the strings after the formatted part, by version.
constexpr UINTN kStringRoom = 138, kStringRoom32 = 148;

// The minor number counts only when the major ones are equal, so 4.0 is at least 3.3.
bool AtLeast(UINT8 major, UINT8 minor, UINT8 wantMajor, UINT8 wantMinor) { return major > wantMajor || (major == wantMajor && minor >= wantMinor); }

// Goes byte by byte, so p needs no alignment. The width may be at most 8, the size of the result.
UINT64 ReadLe(const UINT8 *p, UINTN width) {
  UINT64 v = 0;
  for (UINTN i = 0; i < width; i++) v |= UINT64(p[i]) << (8 * i);
  return v;
}
void WriteLe(UINT8 *p, UINT64 v, UINTN width) {
  for (UINTN i = 0; i < width; i++) p[i] = UINT8(v >> (8 * i));
}

// A text field of the entry: up to its first zero, never past the field's end.
struct FieldText {
  CHAR8 text[40] = {};
};
// The end offset is exclusive. At most 39 characters are taken, and the zeroed buffer supplies the
// closing zero even when the field has none.
FieldText EntryText(const UINT8 *entry, UINTN from, UINTN end) {
  FieldText t;
  UINTN n = 0;
  while (from + n < end && n + 1 < sizeof t.text && entry[from + n] != 0) {
    t.text[n] = CHAR8(entry[from + n]);
    n++;
  }
  return t;
}

// The strings one after another in the zeroed space after the formatted part.
class StringWriter {
 public:
  // The space must be zeroed by the caller, because the zero that closes the whole set is counted
  // in the room but not written here.
  StringWriter(UINT8 *space, UINTN room) : space_(space), room_(room) {}
  // An empty string would read as the end of the set and cut off the strings behind it, so null
  // and empty texts become "Unknown". When a text does not fit, nothing is written and the
  // position stays.
  EFI_STATUS Add(const CHAR8 *text) {
    if (text == nullptr || text[0] == 0) text = kUnknown;
    const UINTN length = AsciiStrLen(text);
    // The string, its zero and the set's closing zero must fit.
    if (used_ + length + 2 > room_) return EFI_BUFFER_TOO_SMALL;
    CopyMem(space_ + used_, text, length);
    space_[used_ + length] = 0;
    used_ += length + 1;
    return EFI_SUCCESS;
  }

 private:
  UINT8 *space_;
  UINTN room_;
  UINTN used_ = 0;
};

}  // namespace

// The text is "Unknown" for a memory type outside the list, a zero id or an id with no row. A name
// longer than the buffer is cut to fit with its zero.
void LookupMemoryMaker(UINT8 memoryType, UINT64 makerId, CHAR8 (&text)[kMemoryMakerTextSize]) {
  const char *name = kUnknown;
  bool lookedUp = false;
  for (UINT8 type : kMakerIdMemoryTypes) lookedUp |= type == memoryType;
  if (lookedUp && makerId != 0) {
    // The top bit of the first byte is a parity bit and is masked off, while the code keeps its
    // own. Id 0x0B83 gives count 3 and code 0x0B, which is Nanya Technology.
    const UINT8 count = UINT8(makerId) & 0x7F, code = UINT8(makerId >> 8);
    for (const MemoryMaker &maker : kMemoryMakers) {
      if (maker.count == count && maker.code == code) {
        name = maker.name;
        break;
      }
    }
  }
  (void)AsciiStrnCpyS(text, kMemoryMakerTextSize, name, kMemoryMakerTextSize - 1);
}

UINT16 MemoryClockToTransferRate(UINT16 mhz) {
  for (const ClockRate &r : kClockRates)
    if (r.mhz == mhz) return r.rate;
  // Clocks without a row are doubled, so 2400 gives 4800, and zero stays zero.
  return UINT16(mhz * 2);
}

// Each length ends right behind the last field of its version: 0x26 + 2 = 40, 0x4C + 8 = 84, 0x58
// + 4 = 92. The version tests must agree with those in AddSmbiosType17, or its later fields would
// land where the strings go.
UINT8 MemoryDeviceLength(UINT8 major, UINT8 minor) {
  if (AtLeast(major, minor, 3, 3)) return 92;
  if (AtLeast(major, minor, 3, 2)) return 84;
  return 40;
}

void DeviceLocatorText(UINT8 channel, UINT8 slot, CHAR8 (&text)[16]) {
  // The first two slots are numbered in reverse: channel 0 slot 0 is "DIMMA2" and slot 1 is
  // "DIMMA1". From slot 2 on the digit is the slot plus one.
  const UINT8 digit = slot == 0 ? 2 : slot == 1 ? 1 : UINT8(slot + 1);
  AsciiSPrint(text, sizeof text, "DIMM%c%u", 'A' + channel, digit);
}

// Uses the plain indexes, with the channel in hexadecimal, so channel 10 slot 1 of socket 0 is
// "P0_Node0_ChannelA_Dimm1". The slot number therefore differs from the digit in the device
// locator.
void BankLocatorText(UINT8 socket, UINT8 channel, UINT8 slot, CHAR8 (&text)[32]) {
  AsciiSPrint(text, sizeof text, "P%u_Node0_Channel%X_Dimm%u", socket, channel, slot);
}

EFI_STATUS EFIAPI AddSmbiosType17(const EFI_SMBIOS_PROTOCOL *smbios, const UINT8 *memoryData, UINT8 socket, UINT8 channel, UINT8 slot,
                                  UINT16 arrayHandle, UINT16 *handle) {
  if (smbios == nullptr || memoryData == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN index = amd_mem::EntryIndex(socket, channel, slot);
  // Must come before the entry pointer is formed, since the position comes from the caller.
  if (!amd_mem::EntryInside(index)) return EFI_INVALID_PARAMETER;
  const UINT8 *entry = memoryData + index * amd_mem::kEntrySize;
  const UINT32 present = UINT32(ReadLe(entry + amd_mem::kPresentType, 4));
  // An empty slot counts as success but leaves *handle untouched, so a caller that reads it must
  // set it beforehand.
  if (present == 0) return EFI_SUCCESS;
  const UINT8 memoryType = UINT8(present);

  CHAR8 maker[kMemoryMakerTextSize];
  LookupMemoryMaker(memoryType, ReadLe(entry + amd_mem::kMakerId, 8), maker);

  const UINT8 major = smbios->MajorVersion, minor = smbios->MinorVersion;
  // From 3.1 on both speed fields hold transfer rates instead of clocks: 1600 is stored as 3200.
  const bool v32 = AtLeast(major, minor, 3, 2), v33 = AtLeast(major, minor, 3, 3), rates = AtLeast(major, minor, 3, 1);
  const UINT8 length = MemoryDeviceLength(major, minor);
  const UINTN room = (v32 ? kStringRoom32 : kStringRoom) + 1;
  // The zero fill also provides the closing zero of the string set, which StringWriter relies on.
  PoolPtr<UINT8> record(static_cast<UINT8 *>(AllocateZeroPool(length + room)));
  if (!record) return EFI_OUT_OF_RESOURCES;
  UINT8 *r = record.Get();

  r[0] = SMBIOS_TYPE_MEMORY_DEVICE;
  r[1] = length;
  WriteLe(r + 2, SMBIOS_HANDLE_PI_RESERVED, 2);
  WriteLe(r + kArrayHandle, arrayHandle, 2);
  WriteLe(r + kErrorHandle, 0xFFFF, 2);
  CopyMem(r + kTotalWidth, entry + amd_mem::kTotalWidth, 2);
  CopyMem(r + kDataWidth, entry + amd_mem::kDataWidth, 2);
  CopyMem(r + kSize, entry + amd_mem::kSize, 2);
  r[kFormFactor] = entry[amd_mem::kFormFactor];
  r[kDeviceSet] = entry[amd_mem::kDeviceSet];
  // The string fields hold positions counted from 1 in the texts array below, so the numbers and
  // that order must change together.
  r[kDeviceLocator] = 1;
  r[kBankLocator] = 2;
  r[kMemoryType] = memoryType;
  CopyMem(r + kTypeDetail, entry + amd_mem::kTypeDetail, 2);
  const UINT16 speed = UINT16(ReadLe(entry + amd_mem::kSpeed, 2));
  const UINT16 configuredSpeed = UINT16(ReadLe(entry + amd_mem::kConfiguredSpeed, 2));
  WriteLe(r + kSpeed, rates ? MemoryClockToTransferRate(speed) : speed, 2);
  r[kManufacturer] = 3;
  r[kSerial] = 4;
  r[kAssetTag] = 5;
  r[kPart] = 6;
  r[kAttributes] = entry[amd_mem::kAttributes];
  CopyMem(r + kExtendedSize, entry + amd_mem::kExtendedSize, 4);
  WriteLe(r + kConfiguredSpeed, rates ? MemoryClockToTransferRate(configuredSpeed) : configuredSpeed, 2);
  CopyMem(r + kMinimumVoltage, entry + amd_mem::kMinimumVoltage, 2);
  CopyMem(r + kMaximumVoltage, entry + amd_mem::kMaximumVoltage, 2);
  CopyMem(r + kConfiguredVoltage, entry + amd_mem::kConfiguredVoltage, 2);
  if (v32) {
    r[kTechnology] = entry[amd_mem::kTechnology];
    CopyMem(r + kOperatingModes, entry + amd_mem::kOperatingModes, 2);
    r[kFirmware] = 7;
    CopyMem(r + kModuleMaker, entry + amd_mem::kModuleMaker, 2);
    CopyMem(r + kModuleProduct, entry + amd_mem::kModuleProduct, 2);
    CopyMem(r + kControllerMaker, entry + amd_mem::kControllerMaker, 2);
    CopyMem(r + kControllerProduct, entry + amd_mem::kControllerProduct, 2);
    CopyMem(r + kNonVolatileSize, entry + amd_mem::kNonVolatileSize, 8);
    CopyMem(r + kVolatileSize, entry + amd_mem::kVolatileSize, 8);
    CopyMem(r + kCacheSize, entry + amd_mem::kCacheSize, 8);
    CopyMem(r + kLogicalSize, entry + amd_mem::kLogicalSize, 8);
  }
  // Version 3.3 implies 3.2, so the fields of the block above are filled as well.
  if (v33) {
    CopyMem(r + kExtendedSpeed, entry + amd_mem::kExtendedSpeed, 4);
    CopyMem(r + kExtendedConfiguredSpeed, entry + amd_mem::kExtendedConfiguredSpeed, 4);
  }

  CHAR8 deviceLocator[16], bankLocator[32], assetTag[48];
  DeviceLocatorText(channel, slot, deviceLocator);
  BankLocatorText(socket, channel, slot, bankLocator);
  // Year and week are printed one hex digit at a time, as packed decimals: 0x23 and 0x07 at DIMMA2
  // give "DIMMA2_AssetTag (date:23/07)".
  const UINT8 year = entry[amd_mem::kMakeYear], week = entry[amd_mem::kMakeWeek];
  AsciiSPrint(assetTag, sizeof assetTag, "%a_AssetTag (date:%c%c/%c%c)", deviceLocator, '0' + (year >> 4), '0' + (year & 0xF), '0' + (week >> 4),
              '0' + (week & 0xF));
  const FieldText serial = EntryText(entry, amd_mem::kSerial, amd_mem::kSerialEnd);
  const FieldText part = EntryText(entry, amd_mem::kPart, amd_mem::kPartEnd);
  const FieldText firmware = EntryText(entry, amd_mem::kFirmware, amd_mem::kFirmwareEnd);
  // Tests the speed as the entry gives it. At zero the record is still added with both locators,
  // but the other texts read "NO DIMM".
  const bool working = configuredSpeed != 0;
  const CHAR8 *texts[] = {deviceLocator,
                          bankLocator,
                          working ? maker : kNoDimm,
                          working ? serial.text : kNoDimm,
                          working ? assetTag : kNoDimm,
                          working ? part.text : kNoDimm,
                          working ? firmware.text : kNoDimm};
  StringWriter strings(r + length, room);
  EFI_STATUS worst = EFI_SUCCESS;
  // The seventh text belongs to the firmware field, which exists only from 3.2. A text that fails
  // does not stop the loop or the record.
  for (UINTN i = 0; i < (v32 ? 7u : 6u); i++) {
    const EFI_STATUS status = strings.Add(texts[i]);
    if (EFI_ERROR(status)) worst = status;
  }

  // The reserved handle asks the protocol to assign a free one, which comes back in the same
  // variable.
  EFI_SMBIOS_HANDLE assigned = SMBIOS_HANDLE_PI_RESERVED;
  const EFI_STATUS added = smbios->Add(smbios, nullptr, &assigned, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(r));
  if (!EFI_ERROR(added)) *handle = assigned;
  // A failed Add takes precedence. Otherwise a string error is returned even though the record was
  // added and *handle is set.
  return EFI_ERROR(added) ? added : worst;
}

// Both protocols must already be installed, or the status of the failed lookup is returned and no
// record is built. The memory service receives AddSmbiosType17 as the callback that builds a
// record for one slot.
EFI_STATUS MemorySmbiosStart() {
  void *smbios = nullptr, *services = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&kEfiSmbiosProtocolGuid, nullptr, &smbios);
  if (EFI_ERROR(status)) return status;
  status = gBS->LocateProtocol(&kAmdMemSmbiosServicesGuid, nullptr, &services);
  if (EFI_ERROR(status)) return status;
  auto *memory = static_cast<AmdMemSmbiosServices *>(services);
  return memory->AddMemoryRecords(memory, static_cast<const EFI_SMBIOS_PROTOCOL *>(smbios), AddSmbiosType17);
}

}  // namespace smbios
