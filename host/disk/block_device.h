// A simulated disk: its bytes, the block I/O and disk I/O protocols on its handle with the media a
// controller driver would report, and, once its GPT is read, one child handle per partition with
// its own block I/O (LogicalPartition set), disk I/O and the disk's path extended by an HD node.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "host/core/protocol_db.h"
#include "host/disk/gpt.h"
#include "uefi/protocol/block_io.h"

namespace host {

struct DiskConfig {
  std::vector<UINT8> devicePath;  // the disk's own path (controller and port), END included
  UINT32 blockSize = 512;
  bool removable = false;
  bool readOnly = false;
  UINT32 mediaId = 1;
  // Asked before every transfer and before the partition table is read: EFI_SUCCESS, or the
  // error the transfer fails with (a locked drive, say). Unset: every access may proceed.
  std::function<EFI_STATUS(UINT64 byteOffset, UINT64 bytes, bool write)> gate;
};

class SimulatedDisk {
 public:
  SimulatedDisk(std::vector<UINT8> image, DiskConfig config);
  // A disk over bytes someone else keeps (a drive model's media), which must outlive it.
  SimulatedDisk(std::vector<UINT8> *media, DiskConfig config);
  ~SimulatedDisk();
  SimulatedDisk(const SimulatedDisk &) = delete;
  SimulatedDisk &operator=(const SimulatedDisk &) = delete;

  // The disk's handle with its device path, block I/O and disk I/O.
  EFI_STATUS Install(ProtocolDb &db);
  // Reads the GPT (or, when the disk has none, the MBR) and publishes a handle per partition; the
  // status of the read.
  EFI_STATUS PublishPartitions(ProtocolDb &db);

  struct Volume;
  EFI_HANDLE Handle() const;
  size_t PartitionCount() const { return partitions_.size(); }
  EFI_HANDLE PartitionHandle(size_t index) const;
  // The partition as its table describes it (an MBR partition has no type or unique GUID).
  const GptPartition &PartitionEntry(size_t index) const;
  bool IsMbr() const { return mbr_; }
  const std::vector<UINT8> &PartitionPath(size_t index) const;
  std::vector<UINT8> &Bytes() { return *bytes_; }
  const DiskConfig &Config() const { return config_; }

 private:
  std::vector<UINT8> image_;
  std::vector<UINT8> *bytes_;
  DiskConfig config_;
  std::unique_ptr<Volume> whole_;
  std::vector<std::unique_ptr<Volume>> partitions_;
  std::vector<GptPartition> entries_;
  bool mbr_ = false;
};

}  // namespace host
