// Registers as bytes with per-bit rules: writable bits take the written value, write-1-to-clear
// bits drop where a one is written, the rest keep what the chip holds. The PCI functions and the
// chip's plain register blocks are built from it.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "host/io/io_bus.h"
#include "uefi/base.h"

namespace host {

class MaskedRegisters {
 public:
  explicit MaskedRegisters(UINT64 size, UINT8 fill = 0, UINT8 writable = 0xFF);

  UINT64 Size() const { return value_.size(); }
  // Gives the bytes [offset, offset + width) their reset value and rules (little-endian).
  void Define(UINT64 offset, UINT32 width, UINT64 value, UINT64 writable, UINT64 w1c = 0);

  // What a driver sees: bytes outside the block read 0xFF and take no writes.
  UINT64 Read(UINT64 offset, UINT32 width) const;
  void Write(UINT64 offset, UINT32 width, UINT64 value);
  // The chip's own side: sets bits regardless of the rules (status bits, counters).
  void Poke(UINT64 offset, UINT32 width, UINT64 value);

  std::span<const UINT8> Bytes() const { return value_; }

 private:
  bool Inside(UINT64 offset, UINT32 width) const;
  std::vector<UINT8> value_, writable_, w1c_;
};

// A block of plain registers at a port or MMIO range, for the chip blocks that drivers save,
// change and restore without further effect on the board.
class RegisterFile : public IoDevice {
 public:
  explicit RegisterFile(UINT64 size, UINT8 fill = 0) : regs_(size, fill) {}

  UINT64 Read(UINT64 offset, UINT32 width) override { return regs_.Read(offset, width); }
  void Write(UINT64 offset, UINT32 width, UINT64 value) override;

  MaskedRegisters &Registers() { return regs_; }
  const MaskedRegisters &Registers() const { return regs_; }
  UINT64 Peek(UINT64 offset, UINT32 width) const { return regs_.Read(offset, width); }
  // Host-side watch on driver writes (offset, width, value as written).
  void OnWrite(std::function<void(UINT64, UINT32, UINT64)> hook) { onWrite_ = std::move(hook); }

 private:
  MaskedRegisters regs_;
  std::function<void(UINT64, UINT32, UINT64)> onWrite_;
};

// An index port and a data port (mapped as two consecutive ports) in front of up to 256 bytes
// of registers. The index reads back, so code that must leave it as found can save it. The
// registers may belong to another block (the chip shows its PM registers both here and in its
// ACPI MMIO block).
class IndexDataPair : public IoDevice {
 public:
  IndexDataPair();  // its own 256 plain bytes
  IndexDataPair(MaskedRegisters &storage, UINT64 storageOffset);

  UINT64 Read(UINT64 offset, UINT32 width) override;
  void Write(UINT64 offset, UINT32 width, UINT64 value) override;
  // Byte ports: a wider access is split by the bus into index then data, as on the LPC bus.
  bool Claims(UINT64, UINT32 width) override { return width == 1; }

  UINT8 Index() const { return index_; }
  UINT8 Peek(UINT8 index) const { return static_cast<UINT8>(storage_->Read(base_ + index, 1)); }
  void Poke(UINT8 index, UINT8 value) { storage_->Poke(base_ + index, 1, value); }

 private:
  std::unique_ptr<MaskedRegisters> own_;
  MaskedRegisters *storage_;
  UINT64 base_;
  UINT8 index_ = 0;
};

}  // namespace host
