/*
 * Computes a CRC-32 a byte at a time through a 256-entry table built at compile time.
 */
#include "host/vars/crc32.h"

#include <array>

namespace host {

namespace {

constexpr std::array<UINT32, 256> MakeTable() {
  std::array<UINT32, 256> table{};
  for (UINT32 i = 0; i < 256; ++i) {
    UINT32 c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr auto kTable = MakeTable();

}  // namespace

// Size 0 gives 0, since the start value and the final inversion cancel out.
UINT32 Crc32(const void *data, UINTN size) {
  const auto *bytes = static_cast<const UINT8 *>(data);
  UINT32 crc = 0xFFFFFFFFu;
  for (UINTN i = 0; i < size; ++i) crc = kTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace host
