/*
 * Judges a store from its bytes and returns the first broken rule as text, or an empty text when
 * all hold. CheckStore has the table walked to its end record, then tests the handle and strings
 * of each record, and last compares both entry points with the totals of that walk. Records and
 * TableBytes give tests the same table as a list and as raw bytes, and MakeRecord builds input for
 * it.
 */
#include "smbios/tests/table_check.h"

#include <cstring>
#include <set>

#include "host/smbios/smbios_template.h"

namespace smbios::testing {

namespace {

UINT8 Sum(const void *bytes, UINTN length) {
  UINT8 sum = 0;
  for (UINTN i = 0; i < length; ++i) sum = UINT8(sum + static_cast<const UINT8 *>(bytes)[i]);
  return sum;
}

}  // namespace

std::vector<RecordInfo> Records(const SmbiosCore &s) {
  std::vector<RecordInfo> records;
  RecordInfo record;
  // RecordAt fails on a record it cannot read, which ends the walk; the list then lacks an end
  // record.
  for (UINTN offset = 0; RecordAt(s.store.Area(), offset, &record); offset += record.size) {
    records.push_back(record);
    if (record.type == SMBIOS_TYPE_END_OF_TABLE) break;
  }
  return records;
}

std::vector<UINT8> TableBytes(const SmbiosCore &s) {
  UINTN length = 0;
  if (TableLength(s.store.Area(), &length) != EFI_SUCCESS) return {};
  return std::vector<UINT8>(s.store.table, s.store.table + length);
}

std::string CheckStore(const SmbiosCore &s) {
  TableSummary table;
  if (s.store.table == nullptr) return "no table";
  if (SummarizeTable(s.store.Area(), &table) != EFI_SUCCESS) return "the walk does not reach an end record inside the capacity";
  if (table.end.handle != s.store.nextHandle) return "the end record's handle is not the next-handle counter";
  std::set<UINT16> handles;
  for (const RecordInfo &record : Records(s)) {
    if (!handles.insert(record.handle).second) return "handle " + std::to_string(record.handle) + " twice";
    if (record.handle > kHighestRecordHandle) return "handle " + std::to_string(record.handle) + " above 0xFFFD";
    if (record.type != SMBIOS_TYPE_END_OF_TABLE && record.handle >= table.end.handle) return "a handle at or above the end record's";
    const std::span<const UINT8> bytes(s.store.table + record.offset, record.size);
    if (!RecordWellFormed(bytes)) return "record " + std::to_string(record.handle) + " is not well formed (a string field outside its set?)";
  }
  const auto *ep2 = s.entryPoint2;
  const auto *ep3 = s.entryPoint3;
  // Unless both entry points exist, the table alone is judged, and it has passed by now.
  if (ep2 == nullptr || ep3 == nullptr) return {};
  // The 2.x entry point holds two checksums, one over the whole structure and one over the 15
  // bytes from 0x10.
  if (Sum(ep2, sizeof *ep2) != 0 || Sum(reinterpret_cast<const UINT8 *>(ep2) + 0x10, 0x0F) != 0 || Sum(ep3, sizeof *ep3) != 0) return "an entry point does not sum to zero";
  if (ep2->TableAddress != reinterpret_cast<UINT64>(s.store.table) || ep3->TableAddress != reinterpret_cast<UINT64>(s.store.table)) return "an entry point names another table";
  if (ep2->TableLength != table.length || ep3->TableMaximumSize != table.length) return "an entry point gives another length";
  // The end record is counted but not measured: a bare table has count 1 and largest 0.
  if (ep2->NumberOfSmbiosStructures != table.count || ep2->MaxStructureSize != table.largest) return "the 2.x entry point counts otherwise";
  return {};
}

std::vector<UINT8> MakeRecord(UINT8 type, std::vector<UINT8> formatted, std::vector<std::string> strings, UINT16 handle) {
  // Length is a single byte, so `formatted` may hold at most 251 bytes; 13 bytes give a Length of
  // 0x11.
  host::SmbiosRecord record(type, UINT8(4 + formatted.size()), handle);
  record.Bytes(4, formatted);
  for (const std::string &text : strings) record.String(text);
  return record.Build();
}

}  // namespace smbios::testing
