// The BMC's own PCI functions: its PCI-to-PCI bridge and the VGA function behind it (an ASPEED-
// style BMC). Each keeps its subsystem IDs in a register that is read-only until the chip's
// unlock register holds the board's unlock value; a write without it is refused, as the chip
// refuses it. Every write to the two registers is logged for tests.
#pragma once

#include <memory>
#include <vector>

#include "host/devices/pci_config.h"

namespace host {

inline constexpr UINT16 kBmcPciVendorId = 0x1A03;
inline constexpr UINT16 kBmcBridgeDeviceId = 0x1150;
inline constexpr UINT16 kBmcVgaDeviceId = 0x2000;

struct BmcPciRegisters {
  UINT16 unlock;     // 32-bit unlock register
  UINT16 subsystem;  // 32-bit subsystem vendor (low half) and subsystem ID (high half)
};
inline constexpr BmcPciRegisters kBmcBridgeRegisters{0x40, 0xC4};
inline constexpr BmcPciRegisters kBmcVgaRegisters{0x80, 0x2C};

class BmcPciFunction : public PciFunction {
 public:
  BmcPciFunction(const PciFunctionInfo &info, BmcPciRegisters registers, UINT32 unlockValue);

  void ConfigWrite(UINT16 offset, UINT32 width, UINT64 value) override;

  struct Write {
    UINT16 offset;
    UINT32 value;
    bool taken;
  };
  const std::vector<Write> &Writes() const { return writes_; }
  UINT32 Subsystem() const { return static_cast<UINT32>(Peek(registers_.subsystem, 4)); }

 private:
  BmcPciRegisters registers_;
  UINT32 unlockValue_;
  std::vector<Write> writes_;
};

// Places the BMC behind a root port of bus 0 (00:07.1, secondary bus `bridgeBus`): its bridge at
// bridgeBus:00.0 (secondary bridgeBus + 1) and its VGA function at (bridgeBus + 1):00.0, with the
// subsystem IDs the chip comes up with.
struct BmcPciFunctions {
  BmcPciFunction *bridge = nullptr;
  BmcPciFunction *vga = nullptr;
};
BmcPciFunctions AddBmcPciFunctions(PciConfigSpace &config, UINT32 unlockValue, UINT8 bridgeBus = 0x09);

}  // namespace host
