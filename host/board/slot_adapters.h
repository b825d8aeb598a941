// The default board's PCIe slots and adapters beyond the boot devices: on root bridge 2 a divided
// x16 slot (root ports 80:01.1-80:01.4, one per x4 port) holding a two-port Mellanox ConnectX-5
// behind the first port (81:00.0-1) and a two-port Intel E810 behind the third (83:00.0-1); on
// root bridge 3 the on-board Ethernet, an Intel I210 behind root port C0:01.1 (C1:00.0) whose VPD
// names the board maker. Every adapter carries VPD; the Mellanox functions show their MAC through
// the vendor capability, the E810's through BAR 0.
#pragma once

#include "host/devices/pci_config.h"
#include "host/io/io_bus.h"

namespace host {

struct SlotAdapterIds {
  static constexpr UINT64 kMellanoxMac = 0x0C42A1B2C3D9;  // port 1; port 2 is one higher
  static constexpr UINT64 kE810Mac = 0xB49691A1B2CF;
  static constexpr UINT64 kOnboardMac = 0x3CECEF4A10B2;
  static constexpr char kMellanoxPart[] = "MCX516A-CCAT";
  static constexpr char kMellanoxSerial[] = "MT2143X12345";
  static constexpr char kE810Part[] = "E810XXVDA2";
  static constexpr char kE810Serial[] = "B49691A1B2CF";
  static constexpr char kOnboardIdentifier[] = "Havrox HX-1100 on-board LAN";
};

void AddSlotAdapters(PciConfigSpace &config, IoBus &bus);

}  // namespace host
