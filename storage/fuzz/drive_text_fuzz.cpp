// Any 512 bytes as IDENTIFY data: the drive text stays inside its buffer, ends, and names either
// a packet device or a size.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/base_lib.h"
#include "storage/sata_port_info/sata_port_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  UINT8 identify[512] = {};
  std::memcpy(identify, data, size < 512 ? size : 512);
  CHAR16 text[80 + 8];
  for (CHAR16 &c : text) c = 0xBEEF;
  const UINTN written = storage::FormatDriveTextInto(identify, text, 80 * sizeof(CHAR16));
  if (written >= 80 || text[written] != 0) std::abort();
  for (UINTN i = 80; i < 88; ++i)
    if (text[i] != 0xBEEF) std::abort();
  return 0;
}
