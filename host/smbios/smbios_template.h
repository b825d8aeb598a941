// The board's SMBIOS template as its build data makes it: records written field by field with
// their strings, the default board's table (BIOS, system, baseboard, chassis, processor, caches,
// slots, OEM strings, memory array, boot information, the end record), and the firmware-volume
// section that carries a table with free bytes behind it.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace host {

class SmbiosRecord {
 public:
  // A formatted area of `length` bytes (zeros), then an empty string set.
  SmbiosRecord(UINT8 type, UINT8 length, UINT16 handle);

  SmbiosRecord &U8(UINTN offset, UINT8 value) { return Put(offset, &value, 1); }
  SmbiosRecord &U16(UINTN offset, UINT16 value) { return Put(offset, &value, 2); }
  SmbiosRecord &U32(UINTN offset, UINT32 value) { return Put(offset, &value, 4); }
  SmbiosRecord &U64(UINTN offset, UINT64 value) { return Put(offset, &value, 8); }
  SmbiosRecord &Bytes(UINTN offset, std::span<const UINT8> bytes) { return Put(offset, bytes.data(), bytes.size()); }
  // Adds `text` to the string set and writes its number at `offset`; an empty text writes 0.
  SmbiosRecord &String(UINTN offset, const std::string &text);
  // Adds a string no field names by offset (OEM strings, configuration options).
  SmbiosRecord &String(const std::string &text);

  std::vector<UINT8> Build() const;

 private:
  SmbiosRecord &Put(UINTN offset, const void *bytes, UINTN size);
  std::vector<UINT8> formatted_;
  std::vector<std::string> strings_;
};

// Records back to back, ended by an end record (type 127) with the next handle.
std::vector<UINT8> SmbiosTable(const std::vector<SmbiosRecord> &records);

// The default board's records, handles 0, 1, 2, ... in table order (cross references use them).
std::vector<SmbiosRecord> BoardSmbiosRecords();
std::vector<UINT8> BoardSmbiosTable();

// What the board leaves for the records that come after its template: the table and free bytes
// together take this many bytes.
inline constexpr UINTN kBoardSmbiosCapacity = 0x2000;

// The template file's free-form section content: the sub-type GUID (the file's name), the table,
// then erased bytes (0xFF) up to `capacity` bytes of table space.
std::vector<UINT8> SmbiosTemplateSection(std::span<const UINT8> table, UINTN capacity = kBoardSmbiosCapacity);

// The serial numbers the template leaves to the board's FRU (BoardSmbiosRt's built-in default).
inline constexpr char kBoardDefaultSerial[] = "0123456789";
// Values of the default board's records that tests and the runner look for (the serial numbers
// from the board's FRU).
inline constexpr char kBoardSystemManufacturer[] = "Havrox";
inline constexpr char kBoardSystemProduct[] = "HX-1100";
inline constexpr char kBoardSystemSerial[] = "HX11A0042";
inline constexpr char kBoardBaseboardSerial[] = "MB2403A1157";
inline constexpr char kBoardProcessorVersion[] = "AMD EPYC 7313P 16-Core Processor";

// The PcdFru* values BoardSmbiosRt fills, as the board defines them: each string starts as the
// padded placeholder (UCS-2), the UUID as zero, the chassis type as the board's rack-mount chassis.
class PcdStore;
void DefineBoardFruValues(PcdStore &pcd);

}  // namespace host
