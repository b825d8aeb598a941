// What must hold of the store after every operation, checked from the outside: the walk reaches
// the end record inside the capacity, handles are unique and the end record's is the highest,
// every string field names a string of its record's set, and both entry points describe the table
// with sums of zero. Shared by the tests and the store's fuzz target.
#pragma once

#include <string>
#include <vector>

#include "smbios/smbios_core.h"

namespace smbios::testing {

// Empty when everything holds; otherwise what does not.
std::string CheckStore(const SmbiosCore &s);

// The records of the table, the end record last.
std::vector<RecordInfo> Records(const SmbiosCore &s);
// The table's bytes through the end record.
std::vector<UINT8> TableBytes(const SmbiosCore &s);

// A record: `formatted` after the 4-byte header (Length = 4 + its size), then the strings.
std::vector<UINT8> MakeRecord(UINT8 type, std::vector<UINT8> formatted, std::vector<std::string> strings, UINT16 handle = 0);

}  // namespace smbios::testing
