/*
 * Turns a layout description into the bytes of a GPT disk and parses such bytes back into a
 * partition list. BuildGptDisk fills one entry array, copies it to both ends of the disk, then has
 * WriteHeader store two headers that differ in their LBA fields and checksum. ReadGpt starts from
 * the header in block 1, bounds its sizes before using them, and decodes entries once the header
 * CRC and then the array CRC match. The packed structs serve both directions as the on-disk
 * format.
 */
#include "host/disk/gpt.h"

#include <cstring>

#include "host/core/crc32.h"
#include "lib/base_lib.h"

namespace host {

namespace {

constexpr UINT64 kGptSignature = 0x5452415020494645ull;  // "EFI PART"
constexpr UINT32 kGptRevision = 0x00010000;
constexpr UINT32 kGptHeaderSize = 92;
constexpr UINT32 kEntrySize = 128;
constexpr UINT32 kMaxEntries = 1024;

#pragma pack(push, 1)
struct GptHeader {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 HeaderCrc32;
  UINT32 Reserved;
  UINT64 MyLba;
  UINT64 AlternateLba;
  UINT64 FirstUsableLba;
  UINT64 LastUsableLba;
  EFI_GUID DiskGuid;
  UINT64 PartitionEntryLba;
  UINT32 NumberOfPartitionEntries;
  UINT32 SizeOfPartitionEntry;
  UINT32 PartitionEntryArrayCrc32;
};
struct GptEntry {
  EFI_GUID PartitionTypeGuid;
  EFI_GUID UniquePartitionGuid;
  UINT64 StartingLba;
  UINT64 EndingLba;
  UINT64 Attributes;
  CHAR16 PartitionName[36];
};
struct MbrPartitionRecord {
  UINT8 BootIndicator;
  UINT8 StartHead, StartSector, StartTrack;
  UINT8 OsType;
  UINT8 EndHead, EndSector, EndTrack;
  UINT32 StartingLba;
  UINT32 SizeInLba;
};
#pragma pack(pop)
// Both directions copy these structs as raw bytes, so an added field or lost packing would shift
// the disk format. The asserts stop that at compile time.
static_assert(sizeof(GptHeader) == kGptHeaderSize);
static_assert(sizeof(GptEntry) == kEntrySize);
static_assert(sizeof(MbrPartitionRecord) == 16);

// Rounds up to whole blocks: 128 entries are 16384 bytes, which is 32 blocks of 512 or 4 blocks of
// 4096.
UINT64 EntryArrayBlocks(UINT32 blockSize, UINT32 entryCount) { return (UINT64{entryCount} * kEntrySize + blockSize - 1) / blockSize; }

// The checksum is taken with its own field zero, as ReadGpt does when it verifies. MyLba picks the
// block written, so it must be set before the call; the header is passed by value, leaving the
// caller's copy reusable for the backup.
void WriteHeader(std::vector<UINT8> &disk, UINT32 blockSize, GptHeader header) {
  header.HeaderCrc32 = 0;
  header.HeaderCrc32 = Crc32({reinterpret_cast<const UINT8 *>(&header), sizeof(header)});
  std::memcpy(disk.data() + header.MyLba * blockSize, &header, sizeof(header));
}

}  // namespace

// The MBR and primary header take blocks 0 and 1, then comes the array: 2 + 32 = 34 for 512-byte
// blocks.
EFI_LBA GptFirstUsableLba(UINT32 blockSize) { return 2 + EntryArrayBlocks(blockSize, 128); }
// With 2048 blocks of 512 bytes this gives 2014: the backup array fills 2015 to 2046 and the
// backup header 2047. The subtraction is unsigned, so blockCount must cover those blocks.
EFI_LBA GptLastUsableLba(UINT64 blockCount, UINT32 blockSize) { return blockCount - 2 - EntryArrayBlocks(blockSize, 128); }

std::vector<UINT8> BuildGptDisk(const GptLayout &layout) {
  const UINT32 bs = layout.blockSize;
  if (bs < 512 || layout.entryCount == 0 || layout.entryCount > kMaxEntries || layout.partitions.size() > layout.entryCount) return {};
  const UINT64 arrayBlocks = EntryArrayBlocks(bs, layout.entryCount);
  // The 4 stands for the MBR, two headers and one usable block. With 32-block arrays the minimum
  // is 68, where first and last usable are both 34.
  if (layout.blockCount < 4 + 2 * arrayBlocks) return {};
  const EFI_LBA firstUsable = 2 + arrayBlocks;
  const EFI_LBA lastUsable = layout.blockCount - 2 - arrayBlocks;
  std::vector<UINT8> disk(layout.blockCount * bs, 0);

  // The protective MBR: one partition of type 0xEE covering the disk (capped at 32 bits).
  MbrPartitionRecord protective{};
  protective.StartSector = 2;
  protective.OsType = 0xEE;
  protective.EndHead = protective.EndSector = protective.EndTrack = 0xFF;
  protective.StartingLba = 1;
  protective.SizeInLba = layout.blockCount - 1 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UINT32>(layout.blockCount - 1);
  std::memcpy(disk.data() + 446, &protective, sizeof(protective));
  disk[510] = 0x55;
  disk[511] = 0xAA;

  std::vector<UINT8> entries(arrayBlocks * bs, 0);
  for (size_t i = 0; i < layout.partitions.size(); ++i) {
    const GptPartition &p = layout.partitions[i];
    // One bad partition discards the whole image. A name of exactly 36 units fills its field and
    // has no terminator.
    if (p.firstLba < firstUsable || p.lastLba > lastUsable || p.firstLba > p.lastLba || p.name.size() > 36) return {};
    GptEntry e{};
    e.PartitionTypeGuid = p.type;
    e.UniquePartitionGuid = p.unique;
    e.StartingLba = p.firstLba;
    e.EndingLba = p.lastLba;
    e.Attributes = p.attributes;
    for (size_t c = 0; c < p.name.size(); ++c) e.PartitionName[c] = p.name[c];
    std::memcpy(entries.data() + i * kEntrySize, &e, sizeof(e));
  }
  // The CRC covers the declared entries and not the padding up to the block end: 5 entries are 640
  // bytes of a 1024-byte array.
  const UINT32 arrayCrc = Crc32({entries.data(), UINTN{layout.entryCount} * kEntrySize});
  std::memcpy(disk.data() + 2 * bs, entries.data(), entries.size());
  std::memcpy(disk.data() + (lastUsable + 1) * bs, entries.data(), entries.size());

  GptHeader header{};
  header.Signature = kGptSignature;
  header.Revision = kGptRevision;
  header.HeaderSize = kGptHeaderSize;
  header.FirstUsableLba = firstUsable;
  header.LastUsableLba = lastUsable;
  header.DiskGuid = layout.diskGuid;
  header.NumberOfPartitionEntries = layout.entryCount;
  header.SizeOfPartitionEntry = kEntrySize;
  header.PartitionEntryArrayCrc32 = arrayCrc;
  header.MyLba = 1;
  header.AlternateLba = layout.blockCount - 1;
  header.PartitionEntryLba = 2;
  WriteHeader(disk, bs, header);
  header.MyLba = layout.blockCount - 1;
  header.AlternateLba = 1;
  header.PartitionEntryLba = lastUsable + 1;
  WriteHeader(disk, bs, header);
  return disk;
}

EFI_STATUS ReadGpt(std::span<const UINT8> disk, UINT32 blockSize, EFI_GUID *diskGuid, std::vector<GptPartition> *partitions) {
  if (blockSize < 512 || disk.size() < 2 * UINT64{blockSize}) return EFI_NOT_FOUND;
  const UINT64 blockCount = disk.size() / blockSize;
  ByteReader in(disk.subspan(blockSize, blockSize));
  GptHeader h{};
  if (!in.Read(h) || h.Signature != kGptSignature) return EFI_NOT_FOUND;
  // HeaderSize must be bounded before the copy below, which takes that many bytes from the
  // header's block.
  if (h.HeaderSize < kGptHeaderSize || h.HeaderSize > blockSize || h.MyLba != 1) return EFI_VOLUME_CORRUPTED;
  std::vector<UINT8> copy(disk.begin() + blockSize, disk.begin() + blockSize + h.HeaderSize);
  std::memset(copy.data() + offsetof(GptHeader, HeaderCrc32), 0, 4);
  if (Crc32(copy) != h.HeaderCrc32) return EFI_VOLUME_CORRUPTED;
  // Entries may be larger than GptEntry but not smaller, because the loop steps by this size and
  // reads the first 128 bytes of each.
  if (h.SizeOfPartitionEntry < kEntrySize || h.SizeOfPartitionEntry % 8 != 0 || h.NumberOfPartitionEntries > kMaxEntries) return EFI_VOLUME_CORRUPTED;
  // Holding PartitionEntryLba below blockCount also keeps its product with blockSize inside the
  // disk size, so the offset cannot overflow.
  if (h.FirstUsableLba > h.LastUsableLba || h.LastUsableLba >= blockCount || h.PartitionEntryLba >= blockCount) return EFI_VOLUME_CORRUPTED;
  const UINT64 arrayBytes = UINT64{h.NumberOfPartitionEntries} * h.SizeOfPartitionEntry;
  const UINT64 arrayOffset = h.PartitionEntryLba * blockSize;
  if (arrayOffset > disk.size() || arrayBytes > disk.size() - arrayOffset) return EFI_VOLUME_CORRUPTED;
  const std::span<const UINT8> array = disk.subspan(arrayOffset, arrayBytes);
  if (Crc32(array) != h.PartitionEntryArrayCrc32) return EFI_VOLUME_CORRUPTED;
  std::vector<GptPartition> found;
  for (UINT32 i = 0; i < h.NumberOfPartitionEntries; ++i) {
    ByteReader entry(array.subspan(UINT64{i} * h.SizeOfPartitionEntry, kEntrySize));
    GptEntry e{};
    if (!entry.Read(e)) return EFI_VOLUME_CORRUPTED;
    GptPartition p;
    p.type = e.PartitionTypeGuid;
    // A zero type marks an unused slot. Numbers come from the slot index, so they keep their gaps:
    // slots 1 and 3 in use give 1 and 3.
    if (IsZeroGuid(&p.type)) continue;
    p.unique = e.UniquePartitionGuid;
    p.firstLba = e.StartingLba;
    p.lastLba = e.EndingLba;
    p.attributes = e.Attributes;
    p.number = i + 1;
    // An entry outside the usable range is not a partition a driver may expose.
    if (p.firstLba < h.FirstUsableLba || p.lastLba > h.LastUsableLba || p.firstLba > p.lastLba) continue;
    CHAR16 name[36];
    std::memcpy(name, reinterpret_cast<const UINT8 *>(&e) + offsetof(GptEntry, PartitionName), sizeof(name));
    for (CHAR16 c : name) {
      if (c == 0) break;
      p.name.push_back(c);
    }
    found.push_back(std::move(p));
  }
  if (diskGuid != nullptr) *diskGuid = h.DiskGuid;
  if (partitions != nullptr) *partitions = std::move(found);
  return EFI_SUCCESS;
}

}  // namespace host
