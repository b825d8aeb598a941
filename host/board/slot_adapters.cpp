/*
 * Fills root bridges 2 and 3 with root ports and network adapters. AddSlotAdapters first creates
 * the ports, which fixes the secondary bus numbers, then places each adapter function on the bus
 * behind its port and gives the finished function over to the configuration space.
 */
#include "host/board/slot_adapters.h"

#include <memory>

#include "host/pci/nic_function.h"
#include "host/pci/pci_io_device.h"

namespace host {

namespace {
constexpr UINT16 kAmd = 0x1022;

void AddPort(PciConfigSpace &config, UINT8 bus, UINT8 device, UINT8 function, UINT8 secondary) {
  // PCI requires function 0 on a device with several functions, so it is put in before the port.
  // The four ports of 80:01 share one, hence the check.
  if (config.Find(bus, device, 0) == nullptr) config.Add(bus, device, 0, PciFunctionInfo{.vendorId = kAmd, .deviceId = 0x1482, .classCode = 0x060000});
  AddPciBridge(config, bus, device, function, secondary);
}
}  // namespace

void AddSlotAdapters(PciConfigSpace &config, IoBus &bus) {
  using Ids = SlotAdapterIds;
  // Function 1 leads to bus 0x81 and function 4 to 0x84; the adapters below use 0x81 and 0x83.
  for (UINT8 function = 1; function <= 4; ++function) AddPort(config, 0x80, 1, function, static_cast<UINT8>(0x80 + function));
  AddPort(config, 0xC0, 1, 1, 0xC1);

  const std::vector<UINT8> mellanoxVpd = BuildVpdImage(
      "CX516A - ConnectX-5 QSFP28", {{"PN", Ids::kMellanoxPart}, {"EC", "A7"}, {"SN", Ids::kMellanoxSerial}, {"V0", "PCIeGen4 x8"}, {"V2", "MCX516A-CCAT"}});
  // Both functions belong to one card, so they carry the same VPD and differ in the MAC, which
  // rises by one.
  for (UINT8 function = 0; function < 2; ++function) {
    PciFunctionInfo info{.vendorId = 0x15B3, .deviceId = 0x1017, .classCode = 0x020000, .subsystemVendorId = 0x15B3, .subsystemId = 0x0007, .interruptPin = 1};
    info.bars[0] = PciBar::Mem64(0x100000, true);
    auto nic = std::make_unique<NicFunction>(info);
    nic->AddVpd(mellanoxVpd, 3);
    nic->AddMacCapability(Ids::kMellanoxMac + function);
    config.Add(0x81, 0, function, std::move(nic));
  }
  const std::vector<UINT8> e810Vpd =
      BuildVpdImage("Intel(R) Ethernet Network Adapter E810-XXVDA2", {{"PN", Ids::kE810Part}, {"EC", "K91258-006"}, {"SN", Ids::kE810Serial}, {"V1", "4.20"}});
  for (UINT8 function = 0; function < 2; ++function) {
    PciFunctionInfo info{.vendorId = 0x8086, .deviceId = 0x159B, .classCode = 0x020000, .subsystemVendorId = 0x8086, .subsystemId = 0x0003, .interruptPin = 1};
    // The MAC registers sit 0x1E3B20 into a BAR of 16 MiB alignment.
    info.bars[0] = PciBar::Mem64(0x1000000, true);
    // This adapter's MAC is read through a BAR, so the function is given the I/O bus as well.
    auto nic = std::make_unique<NicFunction>(info, &bus);
    nic->AddVpd(e810Vpd, 2);
    // The sum is taken on the whole number, so function 1's address ends in D0 after CF.
    nic->SetBarMac(Ids::kE810Mac + function);
    config.Add(0x83, 0, function, std::move(nic));
  }
  PciFunctionInfo lan{.vendorId = 0x8086, .deviceId = 0x1533, .classCode = 0x020000, .subsystemVendorId = 0x1F6A, .subsystemId = 0x1100, .interruptPin = 1};
  lan.bars[0] = PciBar::Mem32(0x100000);
  auto onboard = std::make_unique<NicFunction>(lan);
  onboard->AddVpd(BuildVpdImage(Ids::kOnboardIdentifier, {{"PN", "HX1100-LAN"}, {"SN", "MB2403A1157"}}), 1);
  config.Add(0xC1, 0, 0, std::move(onboard));
}

}  // namespace host
