// GUID partition tables: a builder that lays out a whole disk image (protective MBR, primary and
// backup headers and entry arrays with their CRCs), and a reader that checks a disk's primary
// table the way a partition driver must, every field against the disk before it is trusted.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace host {

inline constexpr EFI_GUID kEfiSystemPartitionGuid = {0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
inline constexpr EFI_GUID kLinuxFilesystemGuid = {0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};

struct GptPartition {
  EFI_GUID type{};
  EFI_GUID unique{};
  EFI_LBA firstLba = 0;
  EFI_LBA lastLba = 0;  // inclusive
  UINT64 attributes = 0;
  std::u16string name;
  UINT32 number = 0;  // 1-based index of the entry in the array (reader only)
};

struct GptLayout {
  UINT32 blockSize = 512;
  UINT64 blockCount = 0;
  EFI_GUID diskGuid{};
  UINT32 entryCount = 128;
  std::vector<GptPartition> partitions;  // placed in entries 1, 2, ... in this order
};

// The disk image; empty when the layout does not fit (a partition outside the usable range).
std::vector<UINT8> BuildGptDisk(const GptLayout &layout);

// The usable LBA range of a disk of this many blocks with 128 entries of 128 bytes.
EFI_LBA GptFirstUsableLba(UINT32 blockSize);
EFI_LBA GptLastUsableLba(UINT64 blockCount, UINT32 blockSize);

// Reads the primary table: EFI_VOLUME_CORRUPTED when the header or the entry array is malformed
// or fails its CRC; EFI_NOT_FOUND when there is no GPT signature.
EFI_STATUS ReadGpt(std::span<const UINT8> disk, UINT32 blockSize, EFI_GUID *diskGuid, std::vector<GptPartition> *partitions);

}  // namespace host
