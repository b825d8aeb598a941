/*
 * Builds the bridge and VGA function as config-space models and hangs them behind a root port on
 * bus 0. The builder seeds registers with Poke, gives the objects to the config space and hands
 * the caller plain pointers to them. Later writes arrive through ConfigWrite, which reads the
 * unlock register at that moment, so the order of unlock and subsystem writes decides the outcome.
 */
#include "host/bmc/bmc_pci.h"

#include "host/pci/pci_io_device.h"

namespace host {

namespace {

constexpr UINT16 kStatus = 0x06, kCapabilityPointer = 0x34;
constexpr UINT8 kSubsystemCapability = 0x0D;  // the bridge's subsystem vendor ID capability
constexpr UINT16 kBridgeCapabilityAt = 0xC0;

}  // namespace

BmcPciFunction::BmcPciFunction(const PciFunctionInfo &info, BmcPciRegisters registers, UINT32 unlockValue)
    : PciFunction(info), registers_(registers), unlockValue_(unlockValue) {
  // The unlock register starts at 0 and the subsystem register takes no ordinary write. An
  // unlockValue of 0 would therefore leave the function unlocked from the start.
  Define(registers_.unlock, 4, 0, 0xFFFFFFFF);
  // For the bridge this gives 0x11501A03: subsystem ID 0x1150 above vendor ID 0x1A03.
  Define(registers_.subsystem, 4, UINT32(info.subsystemId) << 16 | info.subsystemVendorId, 0);
}

void BmcPciFunction::ConfigWrite(UINT16 offset, UINT32 width, UINT64 value) {
  if (offset == registers_.subsystem && width == 4) {
    // The unlock register is compared on each write, so writing another value to it locks the IDs
    // again.
    const bool taken = static_cast<UINT32>(Peek(registers_.unlock, 4)) == unlockValue_;
    writes_.push_back({offset, static_cast<UINT32>(value), taken});
    if (taken) Poke(offset, 4, value);
    return;
  }
  if (offset == registers_.unlock && width == 4) writes_.push_back({offset, static_cast<UINT32>(value), true});
  PciFunction::ConfigWrite(offset, width, value);
}

BmcPciFunctions AddBmcPciFunctions(PciConfigSpace &config, UINT32 unlockValue, UINT8 bridgeBus) {
  constexpr UINT16 kAmd = 0x1022;
  // Enumeration skips a device that has no function 0, so the root port at function 1 needs this
  // one present.
  if (config.Find(0, 0x07, 0) == nullptr) config.Add(0, 0x07, 0, PciFunctionInfo{.vendorId = kAmd, .deviceId = 0x1482, .classCode = 0x060000});
  AddPciBridge(config, 0, 0x07, 1, bridgeBus);
  const UINT8 vgaBus = static_cast<UINT8>(bridgeBus + 1);

  PciFunctionInfo bridge{.vendorId = kBmcPciVendorId, .deviceId = kBmcBridgeDeviceId, .classCode = 0x060400, .revision = 0x06, .headerType = 1,
                         .subsystemVendorId = kBmcPciVendorId, .subsystemId = kBmcBridgeDeviceId};
  auto ownBridge = std::make_unique<BmcPciFunction>(bridge, kBmcBridgeRegisters, unlockValue);
  // The bridge shows its subsystem IDs through the capability whose ID field sits just before them.
  ownBridge->Poke(kBridgeCapabilityAt, 1, kSubsystemCapability);
  ownBridge->Poke(kCapabilityPointer, 1, kBridgeCapabilityAt);
  // Status bit 4 announces a capability list; without it software ignores the pointer at 0x34.
  ownBridge->Poke(kStatus, 2, ownBridge->Peek(kStatus, 2) | 0x10);
  // Primary, secondary and subordinate bus: 0x09, 0x0A and 0x0A by default, as no further bus lies
  // behind the VGA function.
  ownBridge->Poke(0x18, 1, bridgeBus);
  ownBridge->Poke(0x19, 1, vgaBus);
  ownBridge->Poke(0x1A, 1, vgaBus);
  BmcPciFunctions out;
  out.bridge = static_cast<BmcPciFunction *>(&config.Add(bridgeBus, 0, 0, std::move(ownBridge)));

  PciFunctionInfo vga{.vendorId = kBmcPciVendorId, .deviceId = kBmcVgaDeviceId, .classCode = 0x030000, .revision = 0x41,
                      .subsystemVendorId = kBmcPciVendorId, .subsystemId = kBmcVgaDeviceId, .interruptPin = 1};
  vga.bars[0] = PciBar::Mem32(0x800000, true);  // the frame buffer
  vga.bars[1] = PciBar::Mem32(0x20000);          // the registers
  vga.bars[2] = PciBar::Io(0x80);
  out.vga = static_cast<BmcPciFunction *>(&config.Add(vgaBus, 0, 0, std::make_unique<BmcPciFunction>(vga, kBmcVgaRegisters, unlockValue)));
  return out;
}

}  // namespace host
