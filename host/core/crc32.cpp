/*
 * Computes CRC-32 one byte at a time through a table built at compile time. Writing and checking a
 * header's CRC share HeaderCrc, so both count the same bytes.
 */
#include "host/core/crc32.h"

#include <array>

namespace host {

namespace {

constexpr std::array<UINT32, 256> MakeTable() {
  std::array<UINT32, 256> table{};
  for (UINT32 i = 0; i < 256; ++i) {
    UINT32 c = i;
    // Entry 128, for example, shifts down to 1 in seven steps, and the eighth turns it into
    // 0xEDB88320.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<UINT32, 256> kTable = MakeTable();

UINT32 HeaderCrc(const EFI_TABLE_HEADER *header) {
  EFI_TABLE_HEADER copy = *header;
  copy.CRC32 = 0;
  const auto *bytes = reinterpret_cast<const UINT8 *>(header);
  UINT32 crc = 0xFFFFFFFFu;
  for (UINT32 i = 0; i < header->HeaderSize; ++i) {
    // The copy supplies the header with its CRC field zeroed; bytes beyond it, up to HeaderSize,
    // come from the table itself.
    const UINT8 b = i < sizeof(copy) ? reinterpret_cast<const UINT8 *>(&copy)[i] : bytes[i];
    crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace

UINT32 Crc32(std::span<const UINT8> data) {
  UINT32 crc = 0xFFFFFFFFu;
  for (UINT8 b : data) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void UpdateTableCrc(EFI_TABLE_HEADER *header) { header->CRC32 = HeaderCrc(header); }

bool TableCrcValid(const EFI_TABLE_HEADER *header) { return header->CRC32 == HeaderCrc(header); }

}  // namespace host
