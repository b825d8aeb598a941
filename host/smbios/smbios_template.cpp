/*
 * Builds the board's SMBIOS table from records, wraps it as a firmware file section and defines
 * the starting FRU values. A SmbiosRecord holds a fixed formatted area and a list of strings;
 * fields refer to strings by number, so the order of the String calls matters. Build turns one
 * record into bytes, and SmbiosTable joins records and closes them with an end-of-table record.
 * BoardSmbiosRecords describes the board itself, linking records through the Handle values.
 */
#include "host/smbios/smbios_template.h"

#include <cstring>
#include <stdexcept>

#include "host/pcd/pcd_store.h"
#include "uefi/smbios.h"

namespace host {

SmbiosRecord::SmbiosRecord(UINT8 type, UINT8 length, UINT16 handle) : formatted_(length, 0) {
  // Checked before the header is written, since the lines below store into bytes 0 to 3. The other
  // bytes stay zero until a field is put.
  if (length < 4) throw std::invalid_argument("an SMBIOS record has at least its 4-byte header");
  formatted_[0] = type;
  formatted_[1] = length;
  std::memcpy(&formatted_[2], &handle, 2);
}

SmbiosRecord &SmbiosRecord::Put(UINTN offset, const void *bytes, UINTN size) {
  // Offsets below 4 are refused to protect the header. Subtracting instead of adding avoids
  // overflow with a huge size: in a 0x13-byte record, two bytes at 0x12 fail because only one is
  // left.
  if (offset < 4 || offset > formatted_.size() || size > formatted_.size() - offset) throw std::out_of_range("SMBIOS field outside the formatted area");
  if (size != 0) std::memcpy(formatted_.data() + offset, bytes, size);
  return *this;
}

SmbiosRecord &SmbiosRecord::String(UINTN offset, const std::string &text) {
  // String number 0 means that the field has no string, so nothing is added to the list.
  if (text.empty()) return U8(offset, 0);
  String(text);
  // Numbers start at 1, so the list's new size is the number of the string just added. In the BIOS
  // record the vendor gets 1, the version 2 and the date 3. Equal texts are not shared: each call
  // takes a new number.
  return U8(offset, static_cast<UINT8>(strings_.size()));
}

SmbiosRecord &SmbiosRecord::String(const std::string &text) {
  // Strings end at a zero byte and an empty one ends the whole set, so either would make a reader
  // lose its place in the table.
  if (text.empty() || text.find('\0') != std::string::npos) throw std::invalid_argument("SMBIOS strings are non-empty and hold no zero byte");
  strings_.push_back(text);
  return *this;
}

std::vector<UINT8> SmbiosRecord::Build() const {
  std::vector<UINT8> bytes = formatted_;
  for (const std::string &text : strings_) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
  }
  // The string set ends in two zero bytes. With strings, the last one's terminator is the first of
  // them; without, both are added here, so a bare 4-byte record builds to 6 bytes.
  if (strings_.empty()) bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::vector<UINT8> SmbiosTable(const std::vector<SmbiosRecord> &records) {
  std::vector<UINT8> table;
  UINT16 last = 0;
  for (const SmbiosRecord &record : records) {
    const std::vector<UINT8> bytes = record.Build();
    // The end record takes the handle after that of the last record, not after the highest one.
    // The board's list ends with kBoot, 14, so the end record gets 15; a list in another order
    // could repeat a handle.
    std::memcpy(&last, &bytes[2], 2);
    table.insert(table.end(), bytes.begin(), bytes.end());
  }
  const std::vector<UINT8> end = SmbiosRecord(SMBIOS_TYPE_END_OF_TABLE, 4, records.empty() ? 0 : UINT16(last + 1)).Build();
  table.insert(table.end(), end.begin(), end.end());
  return table;
}

namespace {

// Handles in table order; the processor names its caches, the baseboard its chassis.
enum Handle : UINT16 { kBios, kSystem, kBaseboard, kChassis, kProcessor, kL1, kL2, kL3, kSlot1, kSlot2, kSlot3, kSlot4, kOem, kMemoryArray, kBoot };

SmbiosRecord Cache(UINT16 handle, const std::string &name, UINT16 configuration, UINT32 sizeKiB, UINT8 associativity) {
  // Sizes above 32 MiB - 1 KiB count in 64 KiB units (bit 15 of the 16-bit field, bit 31 of the
  // 32-bit one).
  const bool coarse = sizeKiB > 0x7FFF;
  // The 131072 KiB L3 cache is 2048 units of 64 KiB, giving 0x8800 here and 0x80000800 in the wide
  // field. The 1024 KiB L1 cache is stored as plain 0x0400 in both.
  const UINT16 size16 = coarse ? UINT16(0x8000 | (sizeKiB / 64)) : UINT16(sizeKiB);
  const UINT32 size32 = coarse ? 0x80000000u | (sizeKiB / 64) : sizeKiB;
  SmbiosRecord r(SMBIOS_TYPE_CACHE_INFORMATION, 0x1B, handle);
  r.String(0x04, name).U16(0x05, configuration).U16(0x07, size16).U16(0x09, size16).U16(0x0B, 0x0020).U16(0x0D, 0x0020);
  r.U8(0x0F, 0).U8(0x10, 0x06).U8(0x11, 0x05).U8(0x12, associativity).U32(0x13, size32).U32(0x17, size32);
  return r;
}

// deviceFunction packs the device into the upper five bits and the function into the lower three:
// 0x29 is device 5, function 1. A usage of 0x04 marks a slot in use, 0x03 an available one.
SmbiosRecord Slot(UINT16 handle, const std::string &name, UINT8 type, UINT8 width, UINT8 usage, UINT16 id, UINT8 bus, UINT8 deviceFunction) {
  SmbiosRecord r(SMBIOS_TYPE_SYSTEM_SLOTS, 0x13, handle);
  r.String(0x04, name).U8(0x05, type).U8(0x06, width).U8(0x07, usage).U8(0x08, 0x04).U16(0x09, id).U8(0x0B, 0x04).U8(0x0C, 0x01);
  r.U16(0x0D, 0).U8(0x0F, bus).U8(0x10, deviceFunction).U8(0x11, width).U8(0x12, 0);
  return r;
}

}  // namespace

std::vector<SmbiosRecord> BoardSmbiosRecords() {
  std::vector<SmbiosRecord> records;

  SmbiosRecord bios(SMBIOS_TYPE_BIOS_INFORMATION, 0x1A, kBios);
  bios.String(0x04, "Qelvarin").String(0x05, "QLV 1.05.0").U16(0x06, 0xF000).String(0x08, "03/14/2024").U8(0x09, 0xFF);
  // PCI, upgradeable, shadowing, selectable boot, EDD; ACPI, USB legacy; BIOS boot
  // specification, targeted content distribution, UEFI.
  bios.U64(0x0A, (1ull << 7) | (1ull << 11) | (1ull << 12) | (1ull << 16) | (1ull << 19)).U8(0x12, 0x03).U8(0x13, 0x0D);
  // The 0xFF put at 0x09 above says that the ROM size is in the extended field at 0x18, where
  // 0x0010 counts 16 units of 1 MiB.
  bios.U8(0x14, 1).U8(0x15, 5).U8(0x16, 0xFF).U8(0x17, 0xFF).U16(0x18, 0x0010);  // 16 MiB of ROM
  records.push_back(bios);

  SmbiosRecord system(SMBIOS_TYPE_SYSTEM_INFORMATION, 0x1B, kSystem);
  const UINT8 uuid[16] = {0x5A, 0x7E, 0x11, 0x4D, 0x2C, 0x93, 0x4F, 0x61, 0xB0, 0x48, 0xA0, 0x36, 0x9F, 0x52, 0x17, 0x4C};
  system.String(0x04, kBoardSystemManufacturer).String(0x05, kBoardSystemProduct).String(0x06, "1.0").String(0x07, kBoardDefaultSerial);
  system.Bytes(0x08, uuid).U8(0x18, kSmbiosWakeUpPowerSwitch).String(0x19, "HX1100-1U-BASE").String(0x1A, "Server");
  records.push_back(system);

  SmbiosRecord baseboard(SMBIOS_TYPE_BASEBOARD_INFORMATION, 0x0F, kBaseboard);
  baseboard.String(0x04, kBoardSystemManufacturer).String(0x05, "HX1100-MB").String(0x06, "1.02").String(0x07, kBoardDefaultSerial).String(0x08, "Not Specified");
  // The zero at 0x0E is the number of contained objects, so no handles follow and the record ends
  // at 0x0F.
  baseboard.U8(0x09, 0x09).String(0x0A, "Motherboard").U16(0x0B, kChassis).U8(0x0D, 0x0A).U8(0x0E, 0);
  records.push_back(baseboard);

  SmbiosRecord chassis(SMBIOS_TYPE_SYSTEM_ENCLOSURE, 0x16, kChassis);
  chassis.String(0x04, kBoardSystemManufacturer).U8(0x05, 0x17).String(0x06, "1.0").String(0x07, kBoardDefaultSerial).String(0x08, "Not Specified");
  // The SKU string's offset depends on the contained elements: it follows count times length bytes
  // after 0x15. Both are zero here, so it sits at 0x15 itself; adding elements would move it and
  // lengthen the record.
  chassis.U8(0x09, 3).U8(0x0A, 3).U8(0x0B, 3).U8(0x0C, 3).U32(0x0D, 0).U8(0x11, 1).U8(0x12, 2).U8(0x13, 0).U8(0x14, 0).String(0x15, "HX1100-1U");
  records.push_back(chassis);

  SmbiosRecord processor(SMBIOS_TYPE_PROCESSOR_INFORMATION, 0x30, kProcessor);
  // Family 0xFE refers the reader to the 16-bit family field at 0x28, which is put below as 0x6B.
  processor.String(0x04, "P0").U8(0x05, 0x03).U8(0x06, 0xFE).String(0x07, "Advanced Micro Devices, Inc.");
  // With bit 7 set, the rest of the voltage byte is in tenths of a volt: 0x8B holds 11, or 1.1 V.
  processor.U32(0x08, 0x00A00F11).U32(0x0C, 0x178BFBFF).String(0x10, kBoardProcessorVersion).U8(0x11, 0x8B);
  processor.U16(0x12, 100).U16(0x14, 3700).U16(0x16, 3000).U8(0x18, 0x41).U8(0x19, 0x01);
  processor.U16(0x1A, kL1).U16(0x1C, kL2).U16(0x1E, kL3).String(0x20, "Unknown").String(0x21, "Unknown").String(0x22, "100-000000338");
  // The core, enabled-core and thread counts appear twice, as bytes and as the 16-bit fields from
  // 0x2A on; change both together.
  processor.U8(0x23, 16).U8(0x24, 16).U8(0x25, 32).U16(0x26, 0x00FC).U16(0x28, 0x6B).U16(0x2A, 16).U16(0x2C, 16).U16(0x2E, 32);
  records.push_back(processor);

  records.push_back(Cache(kL1, "L1-Cache", 0x0180, 1024, 0x07));
  records.push_back(Cache(kL2, "L2-Cache", 0x0181, 8192, 0x07));
  records.push_back(Cache(kL3, "L3-Cache", 0x0182, 131072, 0x08));

  // The slots name the root ports in front of them (bus 0, the port's device and function) until
  // the board's fix-ups put the buses behind them: PCIE1 is the display card's slot (0:05.1), PCIE3
  // the NVMe disk's x8 position (0:01.1 and its neighbour), OCP the network card's (0:03.1).
  records.push_back(Slot(kSlot1, "PCIE1", 0xBD, 0x0D, 0x04, 1, 0x00, 0x29));
  records.push_back(Slot(kSlot2, "PCIE2", 0xBD, 0x0D, 0x03, 2, 0x02, 0x00));
  records.push_back(Slot(kSlot3, "PCIE3", 0xBC, 0x0B, 0x04, 3, 0x00, 0x09));
  records.push_back(Slot(kSlot4, "OCP", 0xBC, 0x0B, 0x04, 4, 0x00, 0x19));

  SmbiosRecord oem(SMBIOS_TYPE_OEM_STRINGS, 0x05, kOem);
  // The count at 0x04 has to match the strings that follow, as no field refers to them by number.
  oem.U8(0x04, 2).String("Havrox HX-1100").String("Qelvarin firmware");
  records.push_back(oem);

  SmbiosRecord memory(SMBIOS_TYPE_PHYSICAL_MEMORY_ARRAY, 0x17, kMemoryArray);
  // The system board's memory: 2 TiB (too large for the 32-bit field, so in the extended one) over
  // 16 devices, multi-bit ECC, no error record.
  memory.U8(0x04, 0x03).U8(0x05, 0x03).U8(0x06, 0x06).U32(0x07, 0x80000000u).U16(0x0B, 0xFFFE).U16(0x0D, 16).U64(0x0F, 0x20000000000ull);
  records.push_back(memory);

  // The zeroed status byte reports that no boot error was detected.
  records.push_back(SmbiosRecord(SMBIOS_TYPE_SYSTEM_BOOT_INFORMATION, 0x0B, kBoot));
  return records;
}

std::vector<UINT8> BoardSmbiosTable() { return SmbiosTable(BoardSmbiosRecords()); }

std::vector<UINT8> SmbiosTemplateSection(std::span<const UINT8> table, UINTN capacity) {
  std::vector<UINT8> section(sizeof(EFI_GUID));
  std::memcpy(section.data(), &kSmbiosTemplateFileGuid, sizeof(EFI_GUID));
  section.insert(section.end(), table.begin(), table.end());
  // Capacity counts the table without the GUID: 4096 gives a section of 16 + 4096 bytes, with 0xFF
  // after the table. A capacity no larger than the table adds nothing and cuts nothing.
  if (capacity > table.size()) section.resize(sizeof(EFI_GUID) + capacity, 0xFF);
  return section;
}

// The FRU values BoardSmbiosRt fills: each string starts as the padded placeholder (UCS-2), the
// UUID as zero, the chassis type as the board's rack-mount chassis.
void DefineBoardFruValues(PcdStore &pcd) {
  std::u16string placeholder = u"To be filled by O.E.M." + std::u16string(44, u' ');
  // The terminator is added as a character of its own, because size() would not count the implicit
  // one. The value has 22 letters and signs, 44 spaces and the zero: 67 units, or 134 bytes.
  placeholder.push_back(0);
  const std::span<const UINT8> padded(reinterpret_cast<const UINT8 *>(placeholder.data()), placeholder.size() * 2);
  for (UINTN token : {kPcdFruBoardManufacturer, kPcdFruBoardProduct, kPcdFruBoardSerial, kPcdFruBoardPartNumber, kPcdFruSystemManufacturer,
                      kPcdFruSystemProduct, kPcdFruSystemVersion, kPcdFruSystemSerial, kPcdFruChassisManufacturer, kPcdFruChassisPartNumber,
                      kPcdFruChassisSerial, kPcdFruProductAssetTag})
    pcd.DefinePtr(&kBoardFruTokenSpaceGuid, token, padded, kPcdFruStringMaxSize);
  const std::vector<UINT8> zeroUuid(16, 0);
  pcd.DefinePtr(&kBoardFruTokenSpaceGuid, kPcdFruSystemUuid, zeroUuid, 16);
  // The same type as byte 0x05 of the chassis record in BoardSmbiosRecords; keep the two equal.
  pcd.Define(&kBoardFruTokenSpaceGuid, kPcdFruChassisType, PcdType::U8, 0x17);
}

}  // namespace host
