// The board's port and memory-mapped I/O spaces. Device models attach to ranges; every access a
// driver makes through the platform's accessors lands here and can be recorded for a test.
#pragma once

#include <memory>
#include <vector>

#include "uefi/base.h"

namespace host {

class IoDevice {
 public:
  virtual ~IoDevice() = default;
  // offset is relative to the start of the range the device was mapped at.
  virtual UINT64 Read(UINT64 offset, UINT32 width) = 0;
  virtual void Write(UINT64 offset, UINT32 width, UINT64 value) = 0;
  // A device that decodes only some accesses in its range (the dword at 0xCF8 is the PCI
  // configuration address, a byte at 0xCF9 is reset control) declines the others, and the bus
  // offers them to the ranges mapped before it. The answer may depend on the offset and the width
  // only: the bus keeps it for the next access of the same kind.
  virtual bool Claims(UINT64 offset, UINT32 width) {
    (void)offset;
    (void)width;
    return true;
  }
};

struct IoAccess {
  enum class Space : UINT8 { Port, Mmio } space;
  bool write;
  UINT32 width;
  UINT64 address;
  UINT64 value;
  // No device decoded any byte of the access: the read gave all ones, the write went nowhere.
  bool unmapped = false;
  friend bool operator==(const IoAccess &, const IoAccess &) = default;
};

class IoBus {
 public:
  // The bus does not own the devices; later mappings shadow earlier ones.
  void MapPorts(UINT64 base, UINT64 count, IoDevice *device);
  void MapMmio(UINT64 base, UINT64 size, IoDevice *device);
  void Unmap(IoDevice *device);

  // Unmapped reads return all ones and unmapped writes are dropped, as on a PC; both are recorded.
  // An access that no single range holds whole is split into bytes, each decoded on its own, as
  // the LPC bridge does. A width other than 1, 2, 4 (ports) or 1, 2, 4, 8 (MMIO) is an instruction
  // no processor has: the boot ends as a dead loop.
  UINT64 IoRead(UINT32 width, UINT64 port);
  void IoWrite(UINT32 width, UINT64 port, UINT64 value);
  UINT64 MmioRead(UINT32 width, UINT64 address);
  void MmioWrite(UINT32 width, UINT64 address, UINT64 value);

  void StartRecording() { recording_ = true; log_.clear(); }
  std::vector<IoAccess> StopRecording() {
    recording_ = false;
    return std::move(log_);
  }
  const std::vector<IoAccess> &Recorded() const { return log_; }

 private:
  struct Range {
    UINT64 base, size;
    IoDevice *device;
  };
  // One address space: its ranges in mapping order, and a map of how they overlap kept beside
  // them. The space is cut at every range's start and end; each piece lists the ranges that hold
  // all of it, newest first, so an access looks at the few ranges that can decode it.
  struct Space {
    std::vector<Range> ranges;
    std::vector<UINT64> starts;   // piece starts, ascending, the first 0; a piece runs to the next
    std::vector<UINT32> first;    // per piece, where its list starts in `holders` (one more at the end)
    std::vector<UINT32> holders;  // indices into `ranges`
    bool stale = true;
    // What the last accesses decoded to, by a hash of their address and width: drivers come back
    // to the same few registers, and a hit spares the search and the devices' Claims (which
    // answer by offset and width alone). Emptied with every reindex, as the ranges move then.
    struct Recent {
      UINT64 address = 0;
      UINT32 width = 0;  // 0: an empty slot
      Range *range = nullptr;
    };
    static constexpr unsigned kRecentBits = 7;
    Recent recent[1u << kRecentBits];
  };
  void Reindex(Space &space);
  Range *Find(Space &space, UINT64 address);
  Range *FindWhole(Space &space, UINT64 address, UINT32 width);
  UINT64 Read(IoAccess::Space kind, Space &space, UINT32 width, UINT64 address);
  void Write(IoAccess::Space kind, Space &space, UINT32 width, UINT64 address, UINT64 value);
  Space ports_, mmio_;
  bool recording_ = false;
  std::vector<IoAccess> log_;
};

}  // namespace host
