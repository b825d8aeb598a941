/*
 * Writes and parses the four-slot partition table in a disk's first block, using byte offsets
 * instead of a struct. BuildMbrDisk starts from a zeroed image, so slots it does not fill read
 * back as type 0, which ReadMbr skips. Results reach ReadMbr's outputs only after all four slots
 * pass.
 */
#include "host/disk/mbr.h"

#include <cstring>

namespace host {

namespace {

constexpr size_t kSignatureOffset = 440;
constexpr size_t kTableOffset = 446;
constexpr size_t kEntrySize = 16;
constexpr size_t kBootSignatureOffset = 510;
constexpr UINT32 kBlock = 512;

bool IsExtended(UINT8 type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// CHS fields are kept at their "use the LBA" maximum, as tools write them for large disks.
void PutChsMax(UINT8 *at) {
  at[0] = 0xFE;
  at[1] = 0xFF;
  at[2] = 0xFF;
}

}  // namespace

std::vector<UINT8> BuildMbrDisk(const MbrLayout &layout) {
  if (layout.partitions.size() > 4 || layout.blockCount < 2) return {};
  std::vector<UINT8> disk(layout.blockCount * kBlock, 0);
  std::memcpy(disk.data() + kSignatureOffset, &layout.diskSignature, 4);
  for (size_t i = 0; i < layout.partitions.size(); ++i) {
    const MbrPartition &p = layout.partitions[i];
    // The start is compared first so that the subtraction cannot wrap. On a 2048-block disk, a
    // start of 2048 leaves 0 blocks and any count is refused. Start 0 would cover the table
    // itself.
    if (p.firstLba == 0 || p.blockCount == 0 || p.firstLba > layout.blockCount || p.blockCount > layout.blockCount - p.firstLba ||
        p.firstLba > 0xFFFFFFFFu || p.blockCount > 0xFFFFFFFFu)
      return {};
    UINT8 *entry = disk.data() + kTableOffset + i * kEntrySize;
    entry[0] = p.bootable ? 0x80 : 0x00;
    PutChsMax(entry + 1);
    entry[4] = p.type;
    PutChsMax(entry + 5);
    const UINT32 first = static_cast<UINT32>(p.firstLba), count = static_cast<UINT32>(p.blockCount);
    // Copied bytewise because the field is not 4-byte aligned: slot 0 has it at 446 + 8 = 454.
    std::memcpy(entry + 8, &first, 4);
    std::memcpy(entry + 12, &count, 4);
  }
  disk[kBootSignatureOffset] = 0x55;
  disk[kBootSignatureOffset + 1] = 0xAA;
  return disk;
}

EFI_STATUS ReadMbr(std::span<const UINT8> disk, UINT32 blockSize, UINT32 *diskSignature, std::vector<MbrPartition> *partitions) {
  // A first block of at least 512 bytes keeps the fixed offsets, up to 511, in bounds.
  if (blockSize < kBlock || disk.size() < blockSize) return EFI_NOT_FOUND;
  if (disk[kBootSignatureOffset] != 0x55 || disk[kBootSignatureOffset + 1] != 0xAA) return EFI_NOT_FOUND;
  const UINT64 blocks = disk.size() / blockSize;
  std::vector<MbrPartition> found;
  for (size_t i = 0; i < 4; ++i) {
    const UINT8 *entry = disk.data() + kTableOffset + i * kEntrySize;
    const UINT8 type = entry[4];
    if (type == kMbrTypeGptProtective) return EFI_NOT_FOUND;
    UINT32 first = 0, count = 0;
    std::memcpy(&first, entry + 8, 4);
    std::memcpy(&count, entry + 12, 4);
    // Skipped before the range check, so an extended entry reaching past the disk does not fail
    // the read.
    if (type == 0 || count == 0 || IsExtended(type)) continue;
    if (first == 0 || first >= blocks || count > blocks - first) return EFI_VOLUME_CORRUPTED;
    found.push_back({type, first, count, entry[0] == 0x80, static_cast<UINT32>(i + 1)});
  }
  if (diskSignature != nullptr) std::memcpy(diskSignature, disk.data() + kSignatureOffset, 4);
  if (partitions != nullptr) *partitions = std::move(found);
  return EFI_SUCCESS;
}

}  // namespace host
