// Device paths for the host's devices, built node by node as drivers on a board would publish them:
// PciRoot(0)/Pci(d,f)/Sata(...), /NVMe(...), /USB(...), then HD(...) for a partition and file nodes.
#pragma once

#include <string>
#include <vector>

#include "uefi/device_path.h"

namespace host {

class DevicePathBuilder {
 public:
  DevicePathBuilder &PciRoot(UINT32 uid = 0);
  DevicePathBuilder &Pci(UINT8 device, UINT8 function);
  DevicePathBuilder &Sata(UINT16 port, UINT16 multiplierPort = 0xFFFF, UINT16 lun = 0);
  DevicePathBuilder &Nvme(UINT32 namespaceId, UINT64 eui64 = 0);
  DevicePathBuilder &Usb(UINT8 parentPort, UINT8 interface = 0);
  DevicePathBuilder &HardDrive(UINT32 partitionNumber, UINT64 start, UINT64 size, const EFI_GUID &signature);
  DevicePathBuilder &File(const std::u16string &path);
  DevicePathBuilder &Bbs(UINT16 deviceType, const std::string &description = "");
  // Appends the nodes of another path (its end node dropped).
  DevicePathBuilder &Append(const std::vector<UINT8> &path);
  DevicePathBuilder &Node(UINT8 type, UINT8 subType, const std::vector<UINT8> &body);

  // The nodes so far, ended by END_ENTIRE.
  std::vector<UINT8> Build() const;

 private:
  std::vector<UINT8> nodes_;
};

// Bytes of a path up to (without) its END_ENTIRE node.
std::vector<UINT8> DevicePathNodesOf(const std::vector<UINT8> &path);

}  // namespace host
