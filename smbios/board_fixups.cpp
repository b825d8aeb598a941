// The fix-up pass, its fix-ups and BoardSmbiosDxe's entry.
#include "smbios/board_fixups.h"

#include <cstring>

#include "ipmi/bmc_send.h"
#include "lib/base_lib.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "smbios/board_slots.h"
#include "smbios/dmi_backup.h"
#include "smbios/dmi_edits.h"
#include "smbios/fru_reader.h"
#include "smbios/records.h"
#include "uefi/protocol/amd_mem_smbios.h"
#include "uefi/protocol/bds.h"
#include "uefi/protocol/flash.h"
#include "uefi/protocol/havrox_driver.h"
#include "uefi/protocol/ipmi_transport.h"
#include "uefi/smbios.h"

namespace smbios {

namespace {

constexpr UINT8 kBoardFruDevice = 1;
constexpr UINT8 kNetFnTransport = 0x0C, kGetLanParameters = 0x02;
constexpr UINT8 kNetFnOem = 0x30, kReadPowerSupplyFru = 0xA1;
constexpr UINTN kBmcRetryStallUs = 10000;

// The platform step the board's libraries take before the entry: the eSPI decode when the port at
// 0x3FE floats, and two bits of the LPC bridge's register 0x44.
constexpr UINT16 kFloatingPort = 0x3FE;
constexpr UINT64 kEspiDecodeRegister = 0xFEC20040;
constexpr UINT32 kEspiDecodeValue = 4;
constexpr UINT32 kLpcDevice = 20, kLpcFunction = 3, kLpcRegister = 0x44;
constexpr UINT8 kLpcClearBits = 0xC0;

// FRU layout.
constexpr UINTN kFruHeaderSize = 8;
// Bounds the allocation and the BMC reads; the area's one-byte length could ask for 255 x 8 = 2040
// bytes.
constexpr UINTN kMaxBoardArea = 1024;
constexpr UINT32 kMinutesPerDay = 1440;
constexpr UINT32 kNoDateTimeOfDay = 960;  // 16:00, which the board's FRU writes when it has no date
// Minutes from 1582-10-15 00:00 (the UUID clock's start) to 1996-01-01 00:00 (the FRU's).
constexpr UINT64 kUuidEpochToFruEpochMinutes = 217329120;
// 60 seconds of 10,000,000 units each.
constexpr UINT64 kHundredNsPerMinute = 600000000;

// Record offsets.
constexpr UINTN kUuidOffset = 0x08;
constexpr UINTN kSocketDesignation = 0x04;
constexpr UINTN kCacheConfiguration = 0x05;
constexpr UINTN kMemoryDeviceLocator = 0x10, kMemorySerial = 0x18, kMemoryModuleMaker = 0x2C;
constexpr UINTN kPsuGroup = 0x04, kPsuLocation = 0x05, kPsuDeviceName = 0x06, kPsuManufacturer = 0x07, kPsuSerial = 0x08;
constexpr UINTN kPsuAssetTag = 0x09, kPsuModelPart = 0x0A, kPsuRevision = 0x0B, kPsuCapacity = 0x0C, kPsuCharacteristics = 0x0E;
constexpr UINTN kPsuLength = 0x16;
constexpr UINT16 kPsuClearedBits = 0xFD7D;  // bits 1, 7 and 9
constexpr UINT16 kPsuPresentStatusOk = 0x0082;
// An image is fetched as 4 x 32 = 128 bytes, and the whole of it up to six times.
constexpr UINTN kPsuReadings = 6, kPsuChunks = 4, kPsuChunkSize = 32;
constexpr UINTN kPsuProductArea = 24, kPsuRecordHeader = 5, kPsuRecordData = 24, kPsuFlagsByte = 17;
constexpr UINTN kPsuFields = 6;
// The rebuilt record's positions count in one byte: it stays below 256 bytes.
constexpr UINTN kPsuMaxRecord = 255;
constexpr UINTN kPsuMaxLocation = 64;

constexpr char kNotAvailable[] = "N/A";

UINT16 Le16(const UINT8 *p) { return UINT16(p[0] | (p[1] << 8)); }
void PutLe16(UINT8 *p, UINT16 v) {
  p[0] = UINT8(v);
  p[1] = UINT8(v >> 8);
}

// The record's formatted Length when the copy holds at least `need` bytes of it.
bool HasField(std::span<const UINT8> record, UINT16 size, UINTN need) { return size >= kMinRecordSize && size <= record.size() && record[1] >= need; }

// String n of the measured copy, or null.
bool StringOf(std::span<const UINT8> record, UINT16 size, UINT8 n, const UINT8 **text, UINTN *length) {
  UINTN offset = 0;
  // Callers check the record with HasField first, because first(size) needs size to lie within the
  // span. In SMBIOS string number 0 means that the field has no string.
  if (n == 0 || GoToString(record.first(size), n, &offset, length) != EFI_SUCCESS) return false;
  *text = record.data() + offset;
  return true;
}

// The power-supply information record's place: P = (L + 3) x 8 for a product-area length L of 6
// to 10, else 88.
UINTN PowerSupplyRecordOffset(std::span<const UINT8, kPowerSupplyImageSize> image) {
  // A length of 6 gives (6 + 3) x 8 = 72 and 10 gives 104. Any other length is treated like 8,
  // which gives 88.
  const UINT8 length = image[kPsuProductArea + 1];
  return length >= 6 && length <= 10 ? (UINTN(length) + 3) * 8 : 88;
}
// The 5-byte header and 24 data bytes must both fit, 29 bytes from P on. Every read at P depends
// on this test, since P comes from a byte of the image.
bool PowerSupplyRecordInside(UINTN p) { return p + kPsuRecordHeader + kPsuRecordData <= kPowerSupplyImageSize; }

// Adds modulo 256. A FRU area carries a checksum byte that brings its total to 0, so callers
// compare the result with 0.
UINT8 Sum(std::span<const UINT8> bytes) {
  UINT8 total = 0;
  for (UINT8 b : bytes) total = UINT8(total + b);
  return total;
}

// The six product fields, walked as the board's BMC writes them: characters up to the next
// type/length byte.
struct PowerSupplyStrings {
  // The appends stop at 63 characters, so the zero-filled arrays stay terminated.
  CHAR8 text[kPsuFields][64] = {};
  UINTN length[kPsuFields] = {};
};
// The count inside a type/length byte is not used; only its value as a separator is. After the
// first type/length byte, the bytes "ACME1", C0, C2, "01", C1 give field 0 "ACME1", field 1 "N/A"
// and field 2 "01"; the remaining fields stay empty.
PowerSupplyStrings ProductFields(std::span<const UINT8, kPowerSupplyImageSize> image) {
  PowerSupplyStrings s;
  // Byte 4 of the common header gives the product area's offset in units of 8 bytes; 0 falls back
  // to offset 24.
  const UINTN p = image[4] == 0 ? 3 * 8 : UINTN(image[4]) * 8;
  // When even the length byte would lie outside the image the end is 0, so the loop below reads
  // nothing and all fields stay empty.
  UINTN end = p + 1 < image.size() ? p + 8 * UINTN(image[p + 1]) : 0;
  if (end > image.size()) end = image.size();
  UINTN field = 0;
  auto put = [&](const char *text) {
    for (UINTN i = 0; text[i] != 0 && s.length[field] + 1 < sizeof s.text[field]; i++) s.text[field][s.length[field]++] = text[i];
  };
  // The walk starts behind the first type/length byte at p + 3, so the first characters belong to
  // field 0 without a separator having been seen.
  for (UINTN at = p + 4; at < end && field < kPsuFields; at++) {
    const UINT8 b = image[at];
    if (b < 0xC0) {
      // A zero would end the string set early; it is no character.
      if (b != 0 && s.length[field] + 1 < sizeof s.text[field]) s.text[field][s.length[field]++] = CHAR8(b);
    } else if (b == 0xC0 || (b >= 0xC2 && b <= 0xDF)) {
      if (++field == kPsuFields) break;
      if (b == 0xC0) put(kNotAvailable);
    } else {
      // 0xC1 is the FRU end marker; 0xE0 and above end the walk as well.
      break;
    }
  }
  return s;
}

void PlatformStep() {
  // A read that no device answers returns all ones, so the decode register is written only in that
  // case.
  if (IoRead8(kFloatingPort) == 0xFF) MmioWrite32(kEspiDecodeRegister, kEspiDecodeValue);
  const UINT64 lpc = PciEcamAddress(0, kLpcDevice, kLpcFunction, kLpcRegister);
  // Bits 6 and 7 go and the other six are written back as read: 0xE5 becomes 0x25.
  PciWrite8(lpc, UINT8(PciRead8(lpc) & ~kLpcClearBits));
}

// Takes back both notifications the entry may have set up, the fix-up pass and the wait for the
// IPMI transport. Pointers are cleared after closing, so a second call does nothing.
void CloseEntryEvents() {
  FixupState &s = Fixups();
  if (s.fixupEvent != nullptr) gBS->CloseEvent(s.fixupEvent);
  s.fixupEvent = nullptr;
  s.fixupRegistration = nullptr;
  ipmi::BmcSendState &send = ipmi::SendState();
  if (send.notifyEvent != nullptr) gBS->CloseEvent(send.notifyEvent);
  send.notifyEvent = nullptr;
  send.registration = nullptr;
}

}  // namespace

// The one state shared by the entry, the pass and the fix-ups. RunSmbiosFixups sets the instance
// and action before each fix-up, and a fix-up answers through the action.
FixupState &Fixups() {
  static FixupState state;
  return state;
}

// Rows are worked through in this order, each for all records of its type. The end row has no
// function and must stay last, since RunSmbiosFixups stops on its type before calling anything.
std::span<const FixupRow> FixupTable() {
  static constexpr FixupRow kRows[] = {
      {SMBIOS_TYPE_SYSTEM_INFORMATION, FixupSystemUuid},
      {SMBIOS_TYPE_PROCESSOR_INFORMATION, FixupProcessorSocket},
      {SMBIOS_TYPE_CACHE_INFORMATION, FixupCacheName},
      {SMBIOS_TYPE_SYSTEM_SLOTS, FixupSystemSlot},
      {SMBIOS_TYPE_PHYSICAL_MEMORY_ARRAY, KeepRecord},
      {SMBIOS_TYPE_MEMORY_DEVICE, FixupMemorySerial},
      {26, DeleteRecord},
      {27, DeleteRecord},
      {28, DeleteRecord},
      {29, DeleteRecord},
      {SMBIOS_TYPE_IPMI_DEVICE_INFORMATION, KeepRecord},
      {39, FixupPowerSupply},
      {41, FixupOnboardDevice},
      {161, FixupSystemSlot},
      {kFixupTableEnd, nullptr},
  };
  return kRows;
}

std::array<UINT8, kPaddingRecordSize> PaddingRecord() {
  std::array<UINT8, kPaddingRecordSize> r{};
  r[0] = kPaddingRecordType;
  // The formatted length: the 4-byte header and one byte at offset 4, which refers to string 1.
  r[1] = 5;
  r[4] = 1;
  // The spaces form string 1. The last two bytes stay zero, one ending the string and one ending
  // the string set.
  for (UINTN i = 5; i < kPaddingRecordSize - 2; i++) r[i] = ' ';
  return r;
}

// Replaces an existing string only: a field holding 0 gets EFI_NOT_FOUND and no new string. The
// record may grow within its span, and the new size is handed back through the pointer.
EFI_STATUS SetFixupString(std::span<UINT8> record, UINT16 *size, UINT8 stringNumber, const char *text) {
  if (size == nullptr || text == nullptr || *size > record.size()) return EFI_INVALID_PARAMETER;
  // Looking one character past the limit is enough to tell a text that is too long, without
  // reading further.
  const UINTN textLength = strnlen(text, kMaxFixupText + 1);
  if (textLength > kMaxFixupText) return EFI_INVALID_PARAMETER;
  const std::span<const UINT8> present = record.first(*size);
  if (stringNumber == 0 || stringNumber > StringCount(present)) return EFI_NOT_FOUND;
  UINTN offset = 0;
  UINTN length = 0;
  if (GoToString(present, stringNumber, &offset, &length) != EFI_SUCCESS) return EFI_NOT_FOUND;
  static constexpr char kNoDimm[] = "NO DIMM";
  // A record whose string is exactly "NO DIMM" keeps it, so an empty memory slot is not given a
  // made-up serial number.
  if (length == sizeof(kNoDimm) - 1 && memcmp(&record[offset], kNoDimm, length) == 0) return EFI_NOT_FOUND;
  UINTN newSize = *size;
  const EFI_STATUS status =
      SetRecordString(record, &newSize, stringNumber, reinterpret_cast<const CHAR8 *>(text), textLength);
  if (status != EFI_SUCCESS) return status;
  if (newSize > 0xFFFF) return EFI_BUFFER_TOO_SMALL;
  *size = static_cast<UINT16>(newSize);
  return EFI_SUCCESS;
}

EFI_STATUS ReadBoardFru(UINTN offset, UINTN count, UINT8 *destination) {
  UINTN read = 0;
  return ReadFruData(ipmi::SendBmcCommand, kBoardFruDevice, offset, count, destination, &read, kFruBusyWholeRead);
}

// Builds a time-based UUID from the board's FRU date and a MAC address. Without a readable, usable
// date the first ten bytes stay zero and only the address is filled in. The record is written at
// the very end, so an early return leaves it untouched.
EFI_STATUS FixupSystemUuid(UINT16 handle, std::span<UINT8> record, UINT16 *size) {
  if (size == nullptr || !HasField(record, *size, kUuidOffset + 16)) return EFI_INVALID_PARAMETER;
  void *found = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kHavroxDriverGuid, nullptr, &found)) || found == nullptr) return EFI_NOT_FOUND;
  auto *havrox = static_cast<HavroxDriver *>(found);

  // A UUID the user set through the DMI utility stays.
  {
    PoolPtr<UINT8> value(static_cast<UINT8 *>(AllocatePool(kDmiBackupMaxValueSize)));
    if (value.Get() == nullptr) return EFI_OUT_OF_RESOURCES;
    const DmiArrayEntry edit{SMBIOS_TYPE_SYSTEM_INFORMATION, handle, UINT8(kUuidOffset), 0};
    UINTN valueSize = kDmiBackupMaxValueSize;
    // Only the existence of a saved edit matters here; its value is not copied into the record.
    if (ReadDmiEditValue(gRT, edit, value.Get(), &valueSize) == EFI_SUCCESS) return EFI_SUCCESS;
  }

  UINT8 uuid[16] = {};
  UINT8 header[kFruHeaderSize] = {};
  // The header must sum to 0 before its offsets are believed. Byte 3 is the board area's offset in
  // units of 8 bytes, with 0 for no such area.
  if (ReadBoardFru(0, sizeof header, header) == EFI_SUCCESS && Sum(header) == 0 && header[3] != 0) {
    const UINTN board = UINTN(header[3]) * 8;
    UINT8 areaLength = 0;
    // The length byte is read on its own first, so the buffer can be sized before the area is
    // fetched. A nonzero length means at least 8 bytes, which covers the date at bytes 3 to 5.
    if (ReadBoardFru(board + 1, 1, &areaLength) == EFI_SUCCESS && areaLength != 0) {
      const UINTN bytes = UINTN(areaLength) * 8 < kMaxBoardArea ? UINTN(areaLength) * 8 : kMaxBoardArea;
      PoolPtr<UINT8> area(static_cast<UINT8 *>(AllocatePool(bytes)));
      if (area.Get() != nullptr && ReadBoardFru(board, bytes, area.Get()) == EFI_SUCCESS) {
        const UINT8 *a = area.Get();
        const UINT32 minutes = UINT32(a[3]) | (UINT32(a[4]) << 8) | (UINT32(a[5]) << 16);
        // Any date at 16:00 counts as no date: 15360 minutes is ten days and 960 minutes, so it is
        // passed over.
        if (minutes != 0 && minutes % kMinutesPerDay != kNoDateTimeOfDay) {
          const UINT64 t = (UINT64(minutes) + kUuidEpochToFruEpochMinutes) * kHundredNsPerMinute;
          // The time fields are stored low byte first, as in an EFI_GUID.
          for (UINTN i = 0; i < 4; i++) uuid[i] = UINT8(t >> (8 * i));
          uuid[4] = UINT8(t >> 32), uuid[5] = UINT8(t >> 40);
          // The largest 24-bit date gives about 1.4 x 10^17 units, below 2^60, so the mask loses
          // no time bits. The 0x1000 marks UUID version 1.
          const UINT16 high = UINT16(((t >> 48) & 0x0FFF) | 0x1000);
          PutLe16(uuid + 6, high);
          // The top bits 10 mark the standard UUID variant; the clock sequence itself is 0.
          uuid[8] = 0x80;
          uuid[9] = 0x00;
        }
      }
    }
  }

  // The buffer starts as zeros, so if the call leaves it untouched the first two address bytes are
  // equal and the BMC's address is taken below.
  UINT8 info[kBoardInfoRecordSize] = {};
  (void)havrox->GetBoardInfo(havrox, sizeof info, info);
  const UINT8 *mac = info + kBoardInfoMacOffset;
  // A board without its own address (erased, or all ones) has the BMC's.
  if (mac[0] == mac[1]) mac = Fixups().bmcLanMac;
  CopyMem(uuid + 10, mac, 6);
  CopyMem(record.data() + kUuidOffset, uuid, sizeof uuid);
  return EFI_SUCCESS;
}

// Keeps one processor record. RunSmbiosFixups does not advance after a deletion, so instance 2 is
// asked for and removed again until no further record exists.
EFI_STATUS FixupProcessorSocket(UINT16, std::span<UINT8> record, UINT16 *size) {
  if (Fixups().instance > 1) {
    Fixups().action = kFixupDelete;
    return EFI_SUCCESS;
  }
  if (size == nullptr || !HasField(record, *size, kSocketDesignation + 1)) return EFI_INVALID_PARAMETER;
  return SetFixupString(record, size, record[kSocketDesignation], "CPU");
}

EFI_STATUS FixupCacheName(UINT16, std::span<UINT8> record, UINT16 *size) {
  if (size == nullptr || !HasField(record, *size, kCacheConfiguration + 1)) return EFI_INVALID_PARAMETER;
  CHAR8 text[16];
  // The low bits of the configuration hold the cache level less one: 0 gives "L1 Cache" and 2
  // gives "L3 Cache".
  AsciiSPrint(text, sizeof text, "L%d Cache", (record[kCacheConfiguration] & 3) + 1);
  return SetFixupString(record, size, record[kSocketDesignation], text);
}

// Puts a prefix made from the module's maker code and manufacturing bytes in front of the serial
// number. The locator string selects the module's entry in the memory data, so a locator of
// another form ends the fix-up with the record unchanged.
EFI_STATUS FixupMemorySerial(UINT16, std::span<UINT8> record, UINT16 *size) {
  if (size == nullptr || !HasField(record, *size, kMemoryModuleMaker + 2)) return EFI_INVALID_PARAMETER;
  void *found = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kAmdMemSmbiosServicesGuid, nullptr, &found)) || found == nullptr) return EFI_NOT_FOUND;
  auto *memory = static_cast<AmdMemSmbiosServices *>(found);
  // The memory data is taken for this record and freed with it.
  PoolPtr<UINT8> data(static_cast<UINT8 *>(AllocatePool(amd_mem::kDataSize)));
  if (data.Get() == nullptr) return EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(memory->GetMemoryData(memory, data.Get()))) return EFI_NOT_FOUND;

  // The device locator as the board's builder words it: "DIMM", the channel letter, the slot digit.
  const UINT8 *locator = nullptr;
  UINTN locatorLength = 0;
  // Six characters are needed because positions 4 and 5 are read next.
  if (!StringOf(record, *size, record[kMemoryDeviceLocator], &locator, &locatorLength) || locatorLength < 6) return EFI_NOT_FOUND;
  if (locator[4] < 'A' || locator[5] < '0' || locator[5] > '9') return EFI_NOT_FOUND;
  const UINTN channel = UINTN(locator[4] - 'A');
  // Digits 1 and 2 are swapped against the entry order: "DIMMA2" is entry 0, "DIMMA1" entry 1 and
  // "DIMMB1" entry 3. A 0 would wrap here and is turned away on the next line, before the slot is
  // used.
  const UINTN slot = locator[5] == '2' ? 0 : locator[5] == '1' ? 1 : UINTN(locator[5] - '1');
  if (locator[5] == '0') return EFI_NOT_FOUND;
  // The module's manufacturing data: 0xC0-0xC2 of its entry, inside the buffer.
  const UINTN entry = 2 * channel + slot;
  if (!amd_mem::EntryInside(entry)) return EFI_NOT_FOUND;
  const UINT8 *e = data.Get() + entry * amd_mem::kEntrySize + amd_mem::kMakeLocation;

  const UINT16 maker = Le16(record.data() + kMemoryModuleMaker);
  // Bit 7 of the low byte is dropped for the comparison, so 0xAD80 and 0xAD00 count as the same
  // maker.
  const UINT16 firstBank = UINT16(maker & 0xFF7F);
  if (firstBank != 0x2C00 && firstBank != 0xAD00 && firstBank != 0xCE00) return EFI_SUCCESS;
  const UINT8 serialNumber = record[kMemorySerial];
  if (serialNumber == 0) return EFI_SUCCESS;

  // Swaps the two bytes, drops the old bit 7 and sets the top bit: 0xAD80 becomes 0x80AD.
  const UINT16 code = UINT16(0x8000 | ((maker & 0x7F) << 8) | (maker >> 8));
  CHAR8 text[100];
  // With code 0x80AD and bytes 01, 24 and 17 the prefix is "80AD012417". The last byte is split
  // into its two digits.
  UINTN n = AsciiSPrint(text, sizeof text, "%04X%02X%X%c%c", code, e[0], e[1], '0' + (e[2] >> 4), '0' + (e[2] & 0xF));
  const UINT8 *serial = nullptr;
  UINTN serialLength = 0;
  // The prefix has at most 10 characters and the serial 9, so the text stays far below its 100
  // bytes. A longer or missing serial is left out and the prefix stands alone.
  if (StringOf(record, *size, serialNumber, &serial, &serialLength) && serialLength <= 9) {
    CopyMem(text + n, serial, serialLength);
    n += serialLength;
  }
  text[n] = 0;
  return SetFixupString(record, size, serialNumber, text);
}

// Both parts must pass: the product area from offset 24 up to P sums to 0, and so do the 24 data
// bytes together with their checksum at P + 3.
bool PowerSupplyImageGood(std::span<const UINT8, kPowerSupplyImageSize> image) {
  const UINTN p = PowerSupplyRecordOffset(image);
  if (!PowerSupplyRecordInside(p)) return false;
  return Sum(image.subspan(kPsuProductArea, p - kPsuProductArea)) == 0 &&
         UINT8(image[p + 3] + Sum(image.subspan(p + kPsuRecordHeader, kPsuRecordData))) == 0;
}

// Rebuilds the record in a local buffer: formatted area, location string, then the six product
// strings. The caller's record is overwritten only once the result is known to fit.
EFI_STATUS ApplyPowerSupplyImage(std::span<const UINT8, kPowerSupplyImageSize> image, std::span<UINT8> record, UINT16 *size) {
  // The formatted length may be at most 255 - 64 - 1 - 24 - 1 = 165, so the longest location and
  // six "N/A" strings always fit.
  if (size == nullptr || !HasField(record, *size, kPsuLength) || record[1] > kPsuMaxRecord - kPsuMaxLocation - 1 - kPsuFields * 4 - 1)
    return EFI_INVALID_PARAMETER;
  const UINTN formatted = record[1];
  UINT8 out[kPsuMaxRecord] = {};
  CopyMem(out, record.data(), formatted);
  UINTN at = formatted;
  // String 1 (the location) stays; a record without one gets "N/A".
  const UINT8 *location = nullptr;
  UINTN locationLength = 0;
  if (!StringOf(record, *size, 1, &location, &locationLength)) {
    location = reinterpret_cast<const UINT8 *>(kNotAvailable);
    locationLength = sizeof kNotAvailable - 1;
  }
  if (locationLength > kPsuMaxLocation) locationLength = kPsuMaxLocation;
  CopyMem(out + at, location, locationLength);
  // The buffer is zero-filled, so stepping one byte past the text leaves its terminator in place.
  at += locationLength + 1;
  if (out[kPsuLocation] != 0) out[kPsuLocation] = 1;

  // Strings 2 to 7; each keeps room for the "N/A" of those after it and the set's last zero.
  const PowerSupplyStrings fields = ProductFields(image);
  for (UINTN i = 0; i < kPsuFields; i++) {
    const CHAR8 *text = fields.text[i];
    UINTN length = fields.length[i];
    if (length == 0) text = kNotAvailable, length = sizeof kNotAvailable - 1;
    // With 22 formatted bytes and the location "PSU1" the first string starts at 27 and may take
    // 255 - 27 - 1 - 20 - 1 = 206 characters. The 20 bytes are five later "N/A" strings with their
    // zeros.
    const UINTN room = kPsuMaxRecord - at - 1 - (kPsuFields - 1 - i) * sizeof kNotAvailable - 1;
    if (length > room) length = room;
    CopyMem(out + at, text, length);
    at += length + 1;
  }
  at += 1;  // the zero that ends the set
  // These numbers follow the order of the product fields in the FRU, not the order of the record's
  // own fields.
  out[kPsuManufacturer] = 2;
  out[kPsuDeviceName] = 3;
  out[kPsuModelPart] = 4;
  out[kPsuRevision] = 5;
  out[kPsuSerial] = 6;
  out[kPsuAssetTag] = 7;

  UINT16 characteristics = UINT16(Le16(out + kPsuCharacteristics) | kPsuPresentStatusOk);
  const UINTN p = PowerSupplyRecordOffset(image);
  // An information record past the image's end is never read.
  if (PowerSupplyRecordInside(p)) {
    PutLe16(out + kPsuCapacity, Le16(image.data() + p + kPsuRecordHeader));
    // Bit 3 of the flags byte becomes bit 0 of the characteristics: 0x08 sets it, 0x00 clears it.
    characteristics = UINT16((characteristics & ~1u) | ((image[p + kPsuRecordHeader + kPsuFlagsByte] >> 3) & 1));
  }
  PutLe16(out + kPsuCharacteristics, characteristics);
  if (at > record.size()) return EFI_BUFFER_TOO_SMALL;
  CopyMem(record.data(), out, at);
  *size = UINT16(at);
  return EFI_SUCCESS;
}

EFI_STATUS FixupPowerSupply(UINT16, std::span<UINT8> record, UINT16 *size) {
  if (size == nullptr || !HasField(record, *size, kPsuLength)) return EFI_INVALID_PARAMETER;
  // Done before the BMC is asked: if a read fails, the fix-up returns early and RunSmbiosFixups
  // still stores the record with these bits cleared.
  PutLe16(record.data() + kPsuCharacteristics, UINT16(Le16(record.data() + kPsuCharacteristics) & kPsuClearedBits));
  std::array<UINT8, kPowerSupplyImageSize> image{};
  for (UINTN reading = 0; reading < kPsuReadings; reading++) {
    // Each attempt starts from an empty image, so chunks of different readings never mix.
    image.fill(0);
    for (UINTN chunk = 1; chunk <= kPsuChunks; chunk++) {
      // Chunks are numbered from 1 in the request, while their place in the image counts from 0.
      UINT8 request[2] = {record[kPsuGroup], UINT8(chunk)};
      UINT8 response[1 + kPsuChunkSize] = {};
      UINT8 responseSize = sizeof response;
      const EFI_STATUS status =
          ipmi::SendBmcCommandRetry(kNetFnOem, kReadPowerSupplyFru, request, sizeof request, response, &responseSize, kBmcRetryStallUs);
      // Only a whole chunk with completion code 0 is the image.
      if (EFI_ERROR(status)) return status;
      if (responseSize != sizeof response || response[0] != 0) return EFI_DEVICE_ERROR;
      CopyMem(image.data() + (chunk - 1) * kPsuChunkSize, response + 1, kPsuChunkSize);
    }
    // A good image ends the readings early; after six attempts the last one is applied whatever
    // its checksums say.
    if (PowerSupplyImageGood(image)) break;
  }
  return ApplyPowerSupplyImage(image, record, size);
}

// Only marks the record; RunSmbiosFixups removes it after the fix-up has returned.
EFI_STATUS DeleteRecord(UINT16, std::span<UINT8>, UINT16 *) {
  Fixups().action = kFixupDelete;
  return EFI_SUCCESS;
}

EFI_STATUS KeepRecord(UINT16, std::span<UINT8>, UINT16 *) { return EFI_SUCCESS; }

// Adds the padding record, then takes each table row's records one by one: copy, fix up, and
// replace or remove by handle. A fix-up's status is not used, so a record it could not change is
// stored back as it stands.
void RunSmbiosFixups(QelSmbios *qel) {
  if (qel == nullptr) return;
  FixupState &s = Fixups();
  std::array<UINT8, kPaddingRecordSize> padding = PaddingRecord();
  (void)qel->AddRecord(padding.data(), UINT16(padding.size()));
  for (const FixupRow &row : FixupTable()) {
    if (row.type == kFixupTableEnd) break;
    // The one-byte counter wraps from 255 to 0, which ends the loop.
    for (UINT8 n = 1; n != 0;) {
      void *copy = nullptr;
      UINT16 size = 0;
      if (EFI_ERROR(qel->CopyRecordByType(row.type, n, &copy, &size)) || copy == nullptr) break;
      if (size < kMinRecordSize) {
        FreePool(copy);
        break;
      }
      // Set anew for each record, so a deletion asked for by one fix-up does not carry over to the
      // next.
      s.action = kFixupStore;
      s.instance = n;
      const UINT16 handle = Le16(static_cast<const UINT8 *>(copy) + 2);
      auto *buffer = static_cast<UINT8 *>(AllocatePool(UINTN(size) + kFixupSpare));
      if (buffer == nullptr) {
        FreePool(copy);
        break;
      }
      // The spare bytes give a fix-up room for longer strings; they are cleared so that it finds
      // no leftover data there.
      ZeroMem(buffer + size, kFixupSpare);
      CopyMem(buffer, copy, size);
      FreePool(copy);
      (void)row.fixup(handle, std::span<UINT8>(buffer, UINTN(size) + kFixupSpare), &size);
      EFI_STATUS status = EFI_SUCCESS;
      const UINT8 action = s.action;
      if (action == kFixupStore) status = qel->ReplaceRecord(handle, buffer, size);
      else if (action == kFixupDelete) status = qel->RemoveRecord(handle);
      FreePool(buffer);
      // Ends this type only; the next row is still worked through.
      if (EFI_ERROR(status)) break;
      // After a deletion the next record of the type has taken this instance number.
      if (action != kFixupDelete) n++;
    }
  }
  s.instance = 0;
  s.action = kFixupStore;
}

// Closes its event before looking for the service, so the pass runs at most once for a
// registration. The stored pointer is cleared too, which keeps CloseEntryEvents from closing the
// event again.
void EFIAPI HvxSmbiosFixups(EFI_EVENT event, void *) {
  FixupState &s = Fixups();
  if (event != nullptr) gBS->CloseEvent(event);
  if (event == s.fixupEvent) s.fixupEvent = nullptr, s.fixupRegistration = nullptr;
  void *qel = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kQelSmbiosGuid, nullptr, &qel)) || qel == nullptr) return;
  RunSmbiosFixups(static_cast<QelSmbios *>(qel));
}

// Fetches the fallback address for FixupSystemUuid. The stored address changes only after a
// complete answer of 1 + 1 + 6 = 8 bytes with completion code 0.
EFI_STATUS ReadBmcLanMac() {
  UINT8 request[4] = {0x01, 0x05, 0x00, 0x00};  // channel 1, MAC address, set 0, block 0
  UINT8 response[8] = {};
  UINT8 responseSize = sizeof response;
  const EFI_STATUS status =
      ipmi::SendBmcCommandRetry(kNetFnTransport, kGetLanParameters, request, sizeof request, response, &responseSize, kBmcRetryStallUs);
  if (EFI_ERROR(status)) return status;
  // Completion code, parameter revision, then the six bytes.
  if (responseSize != sizeof response || response[0] != 0) return EFI_DEVICE_ERROR;
  CopyMem(Fixups().bmcLanMac, response + 2, 6);
  return EFI_SUCCESS;
}

// Clears the state first, as the later steps store their events and the BMC's address in it. The
// transport is looked for before the address is read over it. A missing address does not stop the
// driver, but a failed registration or DMI backup does.
EFI_STATUS BoardSmbiosStart() {
  FixupState &s = Fixups();
  s = FixupState{};
  // What the libraries linked into the driver do before its entry; their results are not used.
  PlatformStep();
  if (EFI_ERROR(ipmi::LocateIpmiTransport())) (void)ipmi::WatchForIpmiTransport();
  void *unused = nullptr;
  (void)gBS->LocateProtocol(&kHavroxDriverGuid, nullptr, &unused);
  (void)gBS->LocateProtocol(&kQelFlashGuid, nullptr, &unused);

  EFI_STATUS status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, HvxSmbiosFixups, nullptr, &s.fixupEvent);
  // The fix-ups wait for the signal that all drivers are connected.
  if (!EFI_ERROR(status)) status = gBS->RegisterProtocolNotify(&kQelBdsAllDriversConnectedGuid, s.fixupEvent, &s.fixupRegistration);
  if (EFI_ERROR(status)) {
    CloseEntryEvents();
    return status;
  }
  (void)ReadBmcLanMac();
  status = DmiBackupStart();
  // An image whose entry fails is unloaded: nothing may call into it afterwards.
  if (EFI_ERROR(status)) CloseEntryEvents();
  return status;
}

}  // namespace smbios
