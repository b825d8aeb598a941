// The SMBIOS table as an operating system finds it: the entry points through the system table's
// configuration tables, the table through their addresses (once the virtual map is set, run-time
// memory only through its alias at physical + kVirtualOffset), and dmidecode's binary dump of
// each entry point with its table (`dmidecode --from-dump FILE` reads it).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "host/platform.h"

namespace host {

struct SmbiosView {
  UINT64 entryPoint2 = 0, entryPoint3 = 0;  // physical addresses from the configuration tables, 0 when absent
  UINT64 table2 = 0, table3 = 0;            // the table addresses the entry points name
  std::vector<UINT8> entry2, entry3;        // the entry points as read
  std::vector<UINT8> tableBytes2, tableBytes3;
};

// Everything read is checked as an operating system would have to: anchors, lengths, addresses
// inside firmware memory. A failing check leaves that entry point out and says why in *error.
void FindSmbios(HostPlatform &platform, SmbiosView *view, std::string *error);

// dmidecode's dump: the entry point at offset 0 with its table address rewritten to 0x20 and its
// checksums made right again, the table at 0x20. Empty when the entry point has no known anchor.
std::vector<UINT8> DmidecodeDump(std::span<const UINT8> entryPoint, std::span<const UINT8> table);

// Writes DIR/smbios3.bin and DIR/smbios2.bin (each when found) and says so in *log. False when
// neither was written.
bool WriteSmbiosDumps(HostPlatform &platform, const std::string &dir, std::string *log);

}  // namespace host
