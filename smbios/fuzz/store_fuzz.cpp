// The store under hostile producers: a fuzzed template, then a sequence of additions (EfiSmbios
// Add, QelSmbios AddRecordWithHandle and InsertRecordAt), replacements, string updates, removals,
// the end of DXE and new processor strings, with fuzzed records. After every step the walk reaches
// the end record inside the capacity, handles are unique, every string field names a string of
// its set, both entry points sum to zero and describe the table, and nothing was written behind
// the caller's record.
//
// Input: u16 template length, the template's table bytes, then steps of {u8 operation, u16 a,
// u16 b, u16 length, length bytes}.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/platform.h"
#include "lib/uefi_lib.h"
#include "smbios/smbios_core.h"
#include "smbios/tests/table_check.h"

namespace {

struct Rig {
  host::HostPlatform platform;
  EFI_HANDLE image;
  Rig() : image(platform.CreateTestImage("SmbiosCoreDxe")) {
    if (PlatformLibInit(image, platform.SystemTable()) != EFI_SUCCESS) __builtin_trap();
  }
};

// A caller's record lies here, with zeros behind it, so that measuring a record handed over
// without a size stops inside the buffer, and a write past the record shows.
constexpr size_t kRecordRoom = 0x10000 + 0x200;
UINT8 gRecord[kRecordRoom];

struct Reader {
  const uint8_t *data;
  size_t size, at = 0;
  bool U8(UINT8 &v) {
    if (at + 1 > size) return false;
    v = data[at++];
    return true;
  }
  bool U16(UINT16 &v) {
    if (at + 2 > size) return false;
    v = UINT16(data[at] | data[at + 1] << 8);
    at += 2;
    return true;
  }
  size_t Take(size_t n) {
    n = n < size - at ? n : size - at;
    at += n;
    return n;
  }
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Rig rig;
  using namespace smbios;
  SmbiosCore &s = State();
  s = SmbiosCore{};
  s.image = rig.image;

  Reader in{data, size};
  UINT16 templateLength = 0;
  if (!in.U16(templateLength)) return 0;
  const size_t start = in.at;
  const size_t taken = in.Take(templateLength);
  std::vector<UINT8> section(sizeof(EFI_GUID), 0);
  section.insert(section.end(), data + start, data + start + taken);
  std::span<const UINT8> table;
  UINT16 capacity = 0;
  if (ParseTemplate(section, &table, &capacity) != EFI_SUCCESS) table = {};
  if (CreateTable(s, table, capacity) != EFI_SUCCESS || CreateEntryPoints(s) != EFI_SUCCESS) {
    SmbiosCoreStop(s);
    return 0;
  }
  RefreshEntryPoints(s);
  InitProtocols(s);
  Check(testing::CheckStore(s).empty());

  std::string texts[kMaxStringFields];
  for (int steps = 0; steps < 64; ++steps) {
    UINT8 operation = 0;
    UINT16 a = 0, b = 0, length = 0;
    if (!in.U8(operation) || !in.U16(a) || !in.U16(b) || !in.U16(length)) break;
    const size_t from = in.at;
    const size_t n = in.Take(length);
    std::memcpy(gRecord, data + from, n);
    UINT16 given = UINT16(n);
    switch (operation % 8) {
      case 0: {
        EFI_SMBIOS_HANDLE handle = a;
        s.smbiosProtocol.Add(&s.smbiosProtocol, rig.image, &handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(gRecord));
        break;
      }
      case 1: s.qelSmbios.AddRecordWithHandle(a, gRecord, given); break;
      case 2: s.qelSmbios.InsertRecordAt(a, gRecord, given, b); break;
      case 3: s.qelSmbios.ReplaceRecord(a, gRecord, given); break;
      case 4: {
        EFI_SMBIOS_HANDLE handle = a;
        UINTN number = b;
        s.smbiosProtocol.UpdateString(&s.smbiosProtocol, &handle, &number, reinterpret_cast<CHAR8 *>(gRecord));
        break;
      }
      case 5: s.smbiosProtocol.Remove(&s.smbiosProtocol, a); break;
      case 6: s.store.growth = false; break;  // what the end of DXE leaves
      case 7: {
        // New processor strings: the bytes split at their zeros.
        s.type4StringSet = StringUpdateSet{};
        s.type4StringSet.Mask = b & 0x3F;
        size_t at = 0;
        for (size_t i = 0; i < 6; ++i) {
          size_t end = at;
          while (end < n && gRecord[end] != 0) ++end;
          texts[i].assign(reinterpret_cast<const char *>(gRecord + at), end - at);
          s.type4StringSet.Strings[i] = texts[i].c_str();
          at = end < n ? end + 1 : n;
        }
        break;
      }
    }
    // Nothing behind the caller's record was touched.
    for (size_t i = n; i < n + 4; ++i) Check(gRecord[i] == 0);
    std::memset(gRecord, 0, n);
    Check(testing::CheckStore(s).empty());
  }
  SmbiosCoreStop(s);
  return 0;
}
