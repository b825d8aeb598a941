// PCI configuration space: functions addressed by bus, device and function, reached through the
// memory-mapped window at 0xE0000000 (bus << 20 | device << 15 | function << 12 | register) and
// through the legacy address/data ports 0xCF8/0xCFC. Each function has 4 KiB of registers whose
// bits are read-only, writable or write-1-to-clear; BARs take only the address bits their size
// allows, so writing all ones and reading back gives the size mask. Absent functions read all
// ones.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/devices/register_file.h"
#include "host/io/io_bus.h"
#include "uefi/base.h"

namespace host {

struct PciBar {
  enum class Kind : UINT8 { None, Io, Mem32, Mem64 };
  Kind kind = Kind::None;
  UINT64 size = 0;  // a power of two; I/O at least 4, memory at least 16
  bool prefetchable = false;

  static PciBar Io(UINT32 size) { return {Kind::Io, size, false}; }
  static PciBar Mem32(UINT32 size, bool prefetchable = false) { return {Kind::Mem32, size, prefetchable}; }
  // Takes this BAR and the next one.
  static PciBar Mem64(UINT64 size, bool prefetchable = false) { return {Kind::Mem64, size, prefetchable}; }
};

struct PciFunctionInfo {
  UINT16 vendorId = 0xFFFF;
  UINT16 deviceId = 0xFFFF;
  UINT32 classCode = 0;  // base class << 16 | subclass << 8 | programming interface
  UINT8 revision = 0;
  UINT8 headerType = 0;  // 0 device, 1 PCI-to-PCI bridge
  UINT16 subsystemVendorId = 0;
  UINT16 subsystemId = 0;
  UINT8 interruptPin = 0;
  std::array<PciBar, 6> bars{};  // a bridge has two
  UINT32 romSize = 0;            // expansion ROM BAR size, 0 for none
};

// A PCI location as board drivers write it: bus << 8 | device << 3 | function.
constexpr UINT16 PciLocation(UINT8 bus, UINT8 device, UINT8 function) {
  return static_cast<UINT16>(bus << 8 | (device & 0x1F) << 3 | (function & 7));
}

class PciFunction {
 public:
  explicit PciFunction(const PciFunctionInfo &info);
  virtual ~PciFunction() = default;

  // What a driver sees; a model with side effects overrides these.
  virtual UINT64 ConfigRead(UINT16 offset, UINT32 width);
  virtual void ConfigWrite(UINT16 offset, UINT32 width, UINT64 value);

  // The board's side: registers with their rules, and raw access that ignores them.
  void Define(UINT16 offset, UINT32 width, UINT64 value, UINT64 writable, UINT64 w1c = 0);
  // Makes a range of vendor registers plain read-write (their current value kept).
  void DefineWritable(UINT16 offset, UINT16 length);
  UINT64 Peek(UINT16 offset, UINT32 width) const { return regs_.Read(offset, width); }
  void Poke(UINT16 offset, UINT32 width, UINT64 value) { regs_.Poke(offset, width, value); }
  // Links a capability (the body follows the ID and next-pointer bytes; bodyWritable marks its
  // writable bits) into the list at 0x34 and returns its offset. Throws std::length_error when
  // the first 256 bytes are full.
  UINT8 AddCapability(UINT8 id, std::span<const UINT8> body, std::span<const UINT8> bodyWritable = {});
  // A PCI Express extended capability from 0x100 on; returns its offset.
  UINT16 AddExtendedCapability(UINT16 id, UINT8 version, std::span<const UINT8> body,
                               std::span<const UINT8> bodyWritable = {});

  UINT8 HeaderType() const { return static_cast<UINT8>(regs_.Read(0x0E, 1) & 0x7F); }
  void SetMultiFunction(bool multi);
  // The address a BAR decodes, from its programmed bits (both halves for a 64-bit BAR).
  UINT64 BarAddress(int index) const;
  const PciBar &Bar(int index) const { return bars_[index]; }
  bool IoDecode() const { return regs_.Read(0x04, 2) & 0x1; }
  bool MemoryDecode() const { return regs_.Read(0x04, 2) & 0x2; }
  bool BusMaster() const { return regs_.Read(0x04, 2) & 0x4; }

 private:
  void DefineBar(int index, const PciBar &bar);
  MaskedRegisters regs_{4096, 0, 0};
  std::array<PciBar, 6> bars_{};
  UINT8 lastCap_ = 0, nextCap_ = 0x40;
  UINT16 lastExtCap_ = 0, nextExtCap_ = 0x100;
};

class PciConfigSpace {
 public:
  PciConfigSpace();
  PciConfigSpace(const PciConfigSpace &) = delete;
  PciConfigSpace &operator=(const PciConfigSpace &) = delete;

  static constexpr UINT64 kEcamBase = 0xE0000000;
  static constexpr UINT64 kEcamSize = 0x10000000;
  static constexpr UINT64 kPortBase = 0xCF8;
  static constexpr UINT64 kPorts = 8;

  // Places a function, replacing any at that location; keeps function 0's multi-function bit
  // right for the device.
  PciFunction &Add(UINT8 bus, UINT8 device, UINT8 function, std::unique_ptr<PciFunction> f);
  PciFunction &Add(UINT8 bus, UINT8 device, UINT8 function, const PciFunctionInfo &info);
  void Remove(UINT8 bus, UINT8 device, UINT8 function);
  PciFunction *Find(UINT8 bus, UINT8 device, UINT8 function);
  PciFunction *Find(UINT16 location);

  // Every function placed, in bus, device, function order.
  std::vector<UINT16> Locations() const;
  // Every function's 4 KiB as `lspci -xxxx` prints them, which `lspci -F FILE` reads back.
  std::string LspciDump();

  IoDevice &Ecam() { return ecam_; }         // map at kEcamBase, kEcamSize bytes
  IoDevice &PortPair() { return ports_; }    // map at kPortBase, kPorts ports
  UINT32 ConfigAddress() const { return cf8_; }

  // As a driver would read or write, through the same decoding.
  UINT64 Read(UINT16 location, UINT16 offset, UINT32 width);
  void Write(UINT16 location, UINT16 offset, UINT32 width, UINT64 value);

 private:
  struct EcamWindow : IoDevice {
    PciConfigSpace &pci;
    explicit EcamWindow(PciConfigSpace &p) : pci(p) {}
    UINT64 Read(UINT64 offset, UINT32 width) override;
    void Write(UINT64 offset, UINT32 width, UINT64 value) override;
    // Config cycles do not cross a function's 4 KiB; the bus splits such an access into bytes.
    bool Claims(UINT64 offset, UINT32 width) override { return (offset & 0xFFF) + width <= 0x1000; }
  };
  struct Ports : IoDevice {
    PciConfigSpace &pci;
    explicit Ports(PciConfigSpace &p) : pci(p) {}
    UINT64 Read(UINT64 offset, UINT32 width) override;
    void Write(UINT64 offset, UINT32 width, UINT64 value) override;
    // Only a dword at 0xCF8 is the address register; bytes there belong to others (0xCF9).
    bool Claims(UINT64 offset, UINT32 width) override { return offset >= 4 || (offset == 0 && width == 4); }
  };
  void UpdateMultiFunction(UINT8 bus, UINT8 device);

  std::map<UINT16, std::unique_ptr<PciFunction>> functions_;
  // The function found last (or its absence), forgotten when functions come or go: drivers keep
  // to one function for a run of accesses.
  UINT16 lastLocation_ = 0;
  bool lastKnown_ = false;
  PciFunction *lastFunction_ = nullptr;
  EcamWindow ecam_{*this};
  Ports ports_{*this};
  UINT32 cf8_ = 0;
};

}  // namespace host
