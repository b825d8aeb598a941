// Storage controllers of the board with their disks, as their UEFI drivers publish them: an AHCI
// controller whose disks carry the disk-information protocol with their ATA IDENTIFY answer, and
// an NVMe controller with the NVM Express pass-thru protocol and a namespace disk. Each controller
// is a PCI function with its driver, which names the controller and its disks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/devices/pci_config.h"
#include "host/disk/block_device.h"
#include "host/pci/host_driver.h"
#include "host/pci/pci_io_device.h"
#include "uefi/protocol/disk_info.h"
#include "uefi/protocol/nvme_pass_thru.h"

namespace host {

// The 512-byte ATA IDENTIFY DEVICE answer of a disk: serial and model space-padded with the two
// bytes of each word swapped, as drives return them, and the sector count.
std::vector<UINT8> AtaIdentifyData(const std::string &serial, const std::string &model, UINT64 sectors);

// The disk-information protocol of one disk.
class DiskInfo {
 public:
  DiskInfo(const EFI_GUID &interface, std::vector<UINT8> identify, UINT32 channel = 0, UINT32 device = 0);
  EFI_STATUS Install(ProtocolDb &db, EFI_HANDLE handle);
  EFI_DISK_INFO_PROTOCOL *Protocol() { return &wrapper_.protocol; }

 private:
  struct Wrapper {
    EFI_DISK_INFO_PROTOCOL protocol;
    DiskInfo *owner;
  };
  static DiskInfo *Of(EFI_DISK_INFO_PROTOCOL *self) { return reinterpret_cast<Wrapper *>(self)->owner; }
  static EFI_STATUS EFIAPI Inquiry(EFI_DISK_INFO_PROTOCOL *self, void *data, UINT32 *size);
  static EFI_STATUS EFIAPI Identify(EFI_DISK_INFO_PROTOCOL *self, void *data, UINT32 *size);
  static EFI_STATUS EFIAPI SenseData(EFI_DISK_INFO_PROTOCOL *self, void *data, UINT32 *size, UINT8 *count);
  static EFI_STATUS EFIAPI WhichIde(EFI_DISK_INFO_PROTOCOL *self, UINT32 *channel, UINT32 *device);

  std::vector<UINT8> identify_;
  UINT32 channel_, device_;
  Wrapper wrapper_{};
};

struct PciPlace {
  UINT8 bus = 0, device = 0, function = 0;
  UINT16 vendorId = 0, deviceId = 0;
  UINT32 classCode = 0;
  std::vector<UINT8> path;  // the function's device path, END included
};

struct SataDiskConfig {
  UINT16 port = 0;
  std::vector<UINT8> image;
  std::string serial;
  std::string model;
  bool removable = false;
};

class SataController {
 public:
  SataController(PciPlace place, std::u16string name = u"AHCI SATA Controller");
  ~SataController();
  SataController(const SataController &) = delete;
  SataController &operator=(const SataController &) = delete;

  // Before Install: a disk on a port (path: the controller's + Sata(port, 0xFFFF, 0)).
  void AddDisk(SataDiskConfig config);
  // The PCI function, the driver, and each disk with its disk information and partitions.
  EFI_STATUS Install(ProtocolDb &db, PciConfigSpace &config);
  // The function in the configuration space and its PCI I/O, before Install: a bus driver may
  // publish it first, and Install then adds the driver's part to it.
  PciIoDevice &Prepare(PciConfigSpace &config);

  PciIoDevice &Pci() { return *pci_; }
  size_t DiskCount() const { return disks_.size(); }
  SimulatedDisk &Disk(size_t index) { return *disks_.at(index)->disk; }

 private:
  struct Port {
    SataDiskConfig config;
    std::unique_ptr<SimulatedDisk> disk;
    std::unique_ptr<DiskInfo> info;
  };
  PciPlace place_;
  std::u16string name_;
  std::unique_ptr<PciIoDevice> pci_;
  std::unique_ptr<HostDriver> driver_;
  std::vector<std::unique_ptr<Port>> disks_;
};

struct NvmeNamespaceConfig {
  UINT32 namespaceId = 1;
  UINT64 eui64 = 0;
  std::vector<UINT8> image;
};

class NvmeController {
 public:
  NvmeController(PciPlace place, std::string serial, std::string model);
  ~NvmeController();
  NvmeController(const NvmeController &) = delete;
  NvmeController &operator=(const NvmeController &) = delete;

  void AddNamespace(NvmeNamespaceConfig config);
  // The PCI function with the pass-thru protocol, the driver, and each namespace's disk.
  EFI_STATUS Install(ProtocolDb &db, PciConfigSpace &config);
  // As SataController::Prepare.
  PciIoDevice &Prepare(PciConfigSpace &config);

  PciIoDevice &Pci() { return *pci_; }
  SimulatedDisk &Disk(size_t index) { return *namespaces_.at(index)->disk; }
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru() { return &wrapper_.protocol; }
  // Admin commands the controller was sent, by opcode.
  const std::vector<UINT8> &AdminCommands() const { return adminCommands_; }

 private:
  struct Namespace {
    NvmeNamespaceConfig config;
    std::unique_ptr<SimulatedDisk> disk;
  };
  struct Wrapper {
    EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL protocol;
    NvmeController *owner;
  };
  static NvmeController *Of(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *self) { return reinterpret_cast<Wrapper *>(self)->owner; }
  static EFI_STATUS EFIAPI PassThruCall(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *self, UINT32 namespaceId, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet,
                                        EFI_EVENT event);
  static EFI_STATUS EFIAPI GetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *self, UINT32 *namespaceId);
  static EFI_STATUS EFIAPI BuildDevicePath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *self, UINT32 namespaceId, EFI_DEVICE_PATH_PROTOCOL **path);
  static EFI_STATUS EFIAPI GetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, UINT32 *namespaceId);

  PciPlace place_;
  std::string serial_, model_;
  std::unique_ptr<PciIoDevice> pci_;
  std::unique_ptr<HostDriver> driver_;
  std::vector<std::unique_ptr<Namespace>> namespaces_;
  EFI_NVM_EXPRESS_PASS_THRU_MODE mode_{EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL, 4, 0x00010400};
  Wrapper wrapper_{};
  std::vector<UINT8> adminCommands_;
};

// Adds the function to the configuration space as `place` describes it.
void AddPciFunction(PciConfigSpace &config, const PciPlace &place);

}  // namespace host
