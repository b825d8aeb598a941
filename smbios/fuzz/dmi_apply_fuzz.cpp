// ApplyDmiEdits over a fuzzed template, a fuzzed DmiArray and fuzzed edit values (under either
// spelling of their names), with growth allowed or not: the table it leaves is always whole (the
// walk reaches the end record inside the capacity, handles unique, every string field names a
// string, the entry points describe it), and never larger than a table can be.
//
// Input: u8 flags (bit 0: no growth, bit 1: no board policy), u16 template length, the template's
// table, 1280 bytes of DmiArray (shorter: zero-padded), then values {u8 entry (1-based), u8 case
// (bit 0 lower), u16 length, bytes}.
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/smbios/smbios_board.h"
#include "smbios/dmi_edits.h"
#include "smbios/fuzz/fuzz_rig.h"
#include "smbios/smbios_core.h"
#include "smbios/tests/table_check.h"

namespace {

using namespace smbios;

struct Rig {
  dmifuzz::VariablesRig base{"SmbiosCoreDxe", host::VariableServiceOptions{0x200000, 0x10000, 0x2000, 0x11000, 0x1000, 32, false}};
  host::SmbiosBoardStandIn board;
  Rig() { dmifuzz::Check(board.Install(gBS) == EFI_SUCCESS); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Rig rig;
  SmbiosCore &s = State();
  SmbiosCoreStop(s);
  s.image = rig.base.image;
  rig.base.Forget();

  ByteReader in(data, size);
  UINT8 flags = 0;
  UINT16 templateLength = 0;
  if (!in.Read(flags) || !in.Read(templateLength)) return 0;
  std::vector<UINT8> section(sizeof(EFI_GUID), 0);
  const std::vector<UINT8> table = dmifuzz::TakeBytes(in, templateLength);
  section.insert(section.end(), table.begin(), table.end());
  std::vector<UINT8> array = dmifuzz::TakeBytes(in, kDmiArraySize);
  array.resize(kDmiArraySize, 0);
  gRT->SetVariable(kDmiArrayName, &kSmbiosVariableGuid, 7, array.size(), array.data());
  DmiArray parsed;
  std::memcpy(parsed.bytes, array.data(), kDmiArraySize);
  UINT8 entry = 0, spelling = 0;
  UINT16 length = 0;
  while (in.Read(entry) && in.Read(spelling) && in.Read(length)) {
    const std::vector<UINT8> value = dmifuzz::TakeBytes(in, length);
    CHAR16 name[kDmiVarNameLength + 1];
    DmiVarName(parsed.Entry(entry), (spelling & 1) == 0, name);
    gRT->SetVariable(name, &kSmbiosVariableGuid, 7, value.size(), value.data());
  }

  std::span<const UINT8> parsedTable;
  UINT16 capacity = 0;
  if (ParseTemplate(section, &parsedTable, &capacity) != EFI_SUCCESS) parsedTable = {};
  if (CreateTable(s, parsedTable, capacity) != EFI_SUCCESS || CreateEntryPoints(s) != EFI_SUCCESS) return 0;
  s.store.growth = (flags & 1) == 0;
  s.board = (flags & 2) == 0 ? rig.board.Protocol() : nullptr;
  const UINT16 before = s.store.capacity;
  ApplyDmiEdits(s, s.store.capacity, gRT);
  RefreshEntryPoints(s);
  dmifuzz::Check(smbios::testing::CheckStore(s).empty());
  if (!s.store.growth) dmifuzz::Check(s.store.capacity == before);
  return 0;
}
