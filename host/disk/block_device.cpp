/*
 * Serves UEFI block I/O and disk I/O from a byte vector, for the whole disk and for windows of it
 * that stand for partitions. Install publishes the volume over the whole image and has to come
 * first; PublishPartitions then reads the GPT or MBR and adds a volume for each entry found. A
 * protocol call recovers its Volume from the interface pointer, applies the rules of its own
 * protocol, and ends in Transfer, which copies to or from the shared vector. Volumes hold no data
 * of their own, so a write through a partition shows up in the whole disk at once.
 */
#include "host/disk/block_device.h"

#include <algorithm>
#include <cstring>

#include "host/disk/device_paths.h"
#include "host/disk/mbr.h"
#include "uefi/protocol/loaded_image.h"

namespace host {

// One block device as drivers see it: the whole disk, or a window of it for a partition.
struct SimulatedDisk::Volume {
  // The protocol has to stay the first member: Of casts the interface pointer a driver passes back
  // to this struct to reach the volume pointer behind it.
  struct BlockIo {
    EFI_BLOCK_IO_PROTOCOL protocol;
    Volume *volume;
  };
  struct DiskIo {
    EFI_DISK_IO_PROTOCOL protocol;
    Volume *volume;
  };

  SimulatedDisk *disk = nullptr;
  // Where the window starts in the disk image. Offsets inside a volume are relative to it, and
  // Transfer adds it back.
  UINT64 firstByte = 0;
  UINT64 byteCount = 0;
  EFI_BLOCK_IO_MEDIA media{};
  BlockIo blockIo{};
  DiskIo diskIo{};
  std::vector<UINT8> devicePath;
  EFI_HANDLE handle = nullptr;

  static Volume *Of(EFI_BLOCK_IO_PROTOCOL *self) { return reinterpret_cast<BlockIo *>(self)->volume; }
  static Volume *Of(EFI_DISK_IO_PROTOCOL *self) { return reinterpret_cast<DiskIo *>(self)->volume; }

  // Bounds are tested by subtraction so that a huge offset or size can't wrap: with byteCount
  // 4096, offset 4095 and size 2, only 1 byte remains and the access fails. A zero-size access
  // succeeds whatever its buffer or offset, but still needs the right media ID.
  EFI_STATUS CheckAccess(UINT32 mediaId, UINT64 offset, UINTN size, const void *buffer) const {
    if (!media.MediaPresent) return EFI_NO_MEDIA;
    if (mediaId != media.MediaId) return EFI_MEDIA_CHANGED;
    if (size == 0) return EFI_SUCCESS;
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (offset > byteCount || size > byteCount - offset) return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
  }

  // Nothing is cached between a write and the image, so reset and flush have no work to do.
  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }

  // The size has to be a multiple of the block size, though zero passes. Checking lba against
  // LastBlock before multiplying keeps the byte offset within the volume, so the product can't
  // overflow; a transfer that starts inside but runs past the end is left for CheckAccess to
  // refuse.
  static EFI_STATUS Blocks(EFI_BLOCK_IO_PROTOCOL *self, UINT32 mediaId, EFI_LBA lba, UINTN size, void *buffer, bool write) {
    Volume *v = Of(self);
    if (size % v->media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
    if (lba > v->media.LastBlock) return EFI_INVALID_PARAMETER;
    if (write && v->media.ReadOnly) return EFI_WRITE_PROTECTED;
    return v->Transfer(mediaId, lba * v->media.BlockSize, size, buffer, write);
  }
  static EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *self, UINT32 mediaId, EFI_LBA lba, UINTN size, void *buffer) {
    return Blocks(self, mediaId, lba, size, buffer, false);
  }
  static EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *self, UINT32 mediaId, EFI_LBA lba, UINTN size, void *buffer) {
    return Blocks(self, mediaId, lba, size, buffer, true);
  }

  // Disk I/O is byte-granular, so unlike Blocks it has no alignment rule, and a range may start
  // and end in the middle of a block.
  static EFI_STATUS Bytes(EFI_DISK_IO_PROTOCOL *self, UINT32 mediaId, UINT64 offset, UINTN size, void *buffer, bool write) {
    Volume *v = Of(self);
    if (write && v->media.ReadOnly) return EFI_WRITE_PROTECTED;
    return v->Transfer(mediaId, offset, size, buffer, write);
  }

  // Both protocols end here once their own rules passed: the access is checked against the
  // volume, then bytes move between the caller's buffer and the disk image.
  EFI_STATUS Transfer(UINT32 mediaId, UINT64 offset, UINTN size, void *buffer, bool write) {
    EFI_STATUS status = CheckAccess(mediaId, offset, size, buffer);
    // A zero-size request stops here, before the gate is asked.
    if (EFI_ERROR(status) || size == 0) return status;
    if (disk->config_.gate) {
      // The gate sees offsets from the start of the disk, not of the partition: offset 512 in a
      // partition at block 2048 of 512 bytes is passed as 1048576 + 512 = 1049088.
      status = disk->config_.gate(firstByte + offset, size, write);
      if (EFI_ERROR(status)) return status;
    }
    // The data pointer is fetched anew for each transfer because the vector is reachable from
    // outside and may have reallocated. Bounds come from byteCount, fixed in Init, so the vector
    // must not shrink below the size it had then.
    UINT8 *bytes = disk->bytes_->data() + firstByte + offset;
    if (write)
      std::memcpy(bytes, buffer, size);
    else
      std::memcpy(buffer, bytes, size);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *self, UINT32 mediaId, UINT64 offset, UINTN size, void *buffer) {
    return Bytes(self, mediaId, offset, size, buffer, false);
  }
  static EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *self, UINT32 mediaId, UINT64 offset, UINTN size, void *buffer) {
    return Bytes(self, mediaId, offset, size, buffer, true);
  }

  // Stores pointers to this object's own media and to the object itself, so a Volume must not be
  // moved or copied afterwards; the owner keeps each one behind a unique_ptr. The count must be at
  // least one block, or LastBlock would wrap below zero. For example, 1048576 bytes in 512-byte
  // blocks give LastBlock 2047.
  void Init(SimulatedDisk &owner, UINT64 first, UINT64 count, bool logical, std::vector<UINT8> path) {
    disk = &owner;
    firstByte = first;
    byteCount = count;
    const DiskConfig &c = owner.config_;
    media.MediaId = c.mediaId;
    media.RemovableMedia = c.removable;
    media.MediaPresent = TRUE;
    media.LogicalPartition = logical;
    media.ReadOnly = c.readOnly;
    media.BlockSize = c.blockSize;
    media.IoAlign = 0;
    media.LastBlock = count / c.blockSize - 1;
    media.LogicalBlocksPerPhysicalBlock = 1;
    blockIo.protocol = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &media, Reset, ReadBlocks, WriteBlocks, FlushBlocks};
    blockIo.volume = this;
    diskIo.protocol = {EFI_DISK_IO_PROTOCOL_REVISION, ReadDisk, WriteDisk};
    diskIo.volume = this;
    devicePath = std::move(path);
  }

  // The handle is still null on the first call, which in UEFI terms asks for a new handle. The
  // interfaces point into this volume, so the path bytes have to stay where they are once
  // published.
  EFI_STATUS Install(ProtocolDb &db) {
    const ProtocolDb::ProtocolInterface list[] = {
        {&kEfiDevicePathProtocolGuid, devicePath.data()}, {&kEfiBlockIoProtocolGuid, &blockIo.protocol}, {&kEfiDiskIoProtocolGuid, &diskIo.protocol}};
    return db.InstallMultipleProtocolInterfaces(&handle, list);
  }
};

// The members are initialised in declaration order, so image_ already holds the bytes when bytes_
// takes its address. Copying is deleted, which keeps that pointer from referring to another
// object's image.
SimulatedDisk::SimulatedDisk(std::vector<UINT8> image, DiskConfig config) : image_(std::move(image)), bytes_(&image_), config_(std::move(config)) {}

SimulatedDisk::SimulatedDisk(std::vector<UINT8> *media, DiskConfig config) : bytes_(media), config_(std::move(config)) {}

// Defined here, where Volume is complete, because the unique_ptr members need the full type to
// delete it.
SimulatedDisk::~SimulatedDisk() = default;

EFI_STATUS SimulatedDisk::Install(ProtocolDb &db) {
  const std::vector<UINT8> &image = *bytes_;
  // Testing for a zero block size first keeps the modulo from dividing by zero, and requiring one
  // whole block upholds what Init needs for LastBlock.
  if (config_.blockSize == 0 || image.size() < config_.blockSize || image.size() % config_.blockSize != 0) return EFI_INVALID_PARAMETER;
  whole_ = std::make_unique<Volume>();
  whole_->Init(*this, 0, image.size(), false, config_.devicePath);
  return whole_->Install(db);
}

EFI_STATUS SimulatedDisk::PublishPartitions(ProtocolDb &db) {
  if (!whole_) return EFI_NOT_READY;
  const std::vector<UINT8> &image = *bytes_;
  // The partition driver reads the tables through the disk: a disk that refuses reads has none.
  if (config_.gate) {
    // Asks for the first 34 blocks, cut to the image size: 17408 bytes with 512-byte blocks. The
    // readers below work on the vector directly and would otherwise bypass the gate.
    const EFI_STATUS readable = config_.gate(0, std::min<UINT64>(image.size(), UINT64(config_.blockSize) * 34), false);
    if (EFI_ERROR(readable)) return readable;
  }
  std::vector<GptPartition> found;
  std::vector<std::vector<UINT8>> paths;
  EFI_STATUS status = ReadGpt(image, config_.blockSize, nullptr, &found);
  // Only a missing GPT leads to the MBR; another GPT error is returned as it is, so a damaged
  // table isn't reinterpreted as an MBR disk.
  if (status == EFI_NOT_FOUND) {
    // No GPT: the partitions of the MBR, named by the disk signature.
    UINT32 signature = 0;
    std::vector<MbrPartition> primary;
    status = ReadMbr(image, config_.blockSize, &signature, &primary);
    if (EFI_ERROR(status)) return status;
    mbr_ = true;
    for (const MbrPartition &p : primary) {
      GptPartition entry;
      entry.firstLba = p.firstLba;
      // The last block is inclusive, as in a GPT entry: a start of 2048 and a count of 100 give
      // 2147. The loop below turns it back into a count by adding 1.
      entry.lastLba = p.firstLba + p.blockCount - 1;
      entry.number = p.number;
      found.push_back(entry);
      paths.push_back(DevicePathBuilder().Append(config_.devicePath).HardDriveMbr(p.number, p.firstLba, p.blockCount, signature).Build());
    }
  } else if (EFI_ERROR(status)) {
    return status;
  } else {
    for (const GptPartition &p : found)
      paths.push_back(DevicePathBuilder().Append(config_.devicePath).HardDrive(p.number, p.firstLba, p.lastLba - p.firstLba + 1, p.unique).Build());
  }
  // paths runs parallel to found, so index i names the same partition in both. A volume is kept
  // only after its install succeeded, which keeps partitions_ and entries_ in step; if a later one
  // fails, those already published stay.
  for (size_t i = 0; i < found.size(); ++i) {
    const GptPartition &p = found[i];
    const UINT64 blocks = p.lastLba - p.firstLba + 1;
    auto volume = std::make_unique<Volume>();
    volume->Init(*this, p.firstLba * config_.blockSize, blocks * config_.blockSize, true, std::move(paths[i]));
    status = volume->Install(db);
    if (EFI_ERROR(status)) return status;
    partitions_.push_back(std::move(volume));
    entries_.push_back(p);
  }
  return EFI_SUCCESS;
}

EFI_HANDLE SimulatedDisk::Handle() const { return whole_ ? whole_->handle : nullptr; }
// The index counts published partitions from 0 and isn't the partition number of the table. An
// index out of range throws std::out_of_range.
EFI_HANDLE SimulatedDisk::PartitionHandle(size_t index) const { return partitions_.at(index)->handle; }
const GptPartition &SimulatedDisk::PartitionEntry(size_t index) const { return entries_.at(index); }
const std::vector<UINT8> &SimulatedDisk::PartitionPath(size_t index) const { return partitions_.at(index)->devicePath; }

}  // namespace host
