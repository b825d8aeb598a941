// Master boot record partition tables: a builder that lays out a disk image with up to four
// primary partitions and the disk signature, and a reader that checks each entry against the disk
// before it is trusted, as a partition driver must.
#pragma once

#include <span>
#include <vector>

#include "uefi/base.h"

namespace host {

inline constexpr UINT8 kMbrTypeFat32Lba = 0x0C;
inline constexpr UINT8 kMbrTypeEfiSystem = 0xEF;
inline constexpr UINT8 kMbrTypeLinux = 0x83;
inline constexpr UINT8 kMbrTypeGptProtective = 0xEE;

struct MbrPartition {
  UINT8 type = kMbrTypeFat32Lba;
  EFI_LBA firstLba = 0;
  UINT64 blockCount = 0;
  bool bootable = false;
  UINT32 number = 0;  // 1-4: the entry's slot in the table (reader only)
};

struct MbrLayout {
  UINT64 blockCount = 0;  // 512-byte blocks
  UINT32 diskSignature = 0;
  std::vector<MbrPartition> partitions;  // entries 1, 2, ... in this order; at most 4
};

// The disk image; empty when the layout does not fit (more than four partitions, one outside the
// disk, or one that overlaps the table).
std::vector<UINT8> BuildMbrDisk(const MbrLayout &layout);

// The primary partitions of a disk's MBR (empty slots and extended partitions left out).
// EFI_NOT_FOUND without the 55 AA signature or when the disk holds a protective MBR (its table is
// the GPT's); EFI_VOLUME_CORRUPTED when an entry lies outside the disk.
EFI_STATUS ReadMbr(std::span<const UINT8> disk, UINT32 blockSize, UINT32 *diskSignature, std::vector<MbrPartition> *partitions);

}  // namespace host
