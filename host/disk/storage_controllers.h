// Storage controllers of the board with their disks, as their UEFI drivers publish them: an AHCI
// controller (an HBA model with SATA drive models) whose disks carry the disk-information protocol
// with their ATA IDENTIFY answer, and an NVMe controller with the NVM Express pass-thru protocol
// and a namespace disk. Each controller is a PCI function with its driver, which names the
// controller and its disks.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "host/devices/pci_config.h"
#include "host/disk/ahci_hba.h"
#include "host/disk/ahci_platform_driver.h"
#include "host/disk/block_device.h"
#include "host/disk/ide_controller_init.h"
#include "host/disk/sata_drive.h"
#include "host/platform.h"
#include "host/pci/host_driver.h"
#include "host/pci/pci_io_device.h"
#include "uefi/protocol/disk_info.h"
#include "uefi/protocol/nvme_pass_thru.h"
#include "host/disk/nvme_security.h"

namespace host {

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
  std::array<PciBar, 6> bars{};
};

struct SataDiskConfig {
  UINT16 port = 0;
  std::vector<UINT8> image;
  std::string serial;
  std::string model;
  bool removable = false;
};

// The AHCI function: the HBA model behind BAR 5 with a SATA drive model on each port, the IDE
// controller init protocol, and (unless a test wants the controller as it comes out of reset)
// the platform's AHCI driver, which programs every port and publishes the UEFI ATA pass-thru.
// Each drive the platform driver finds is a disk with the disk-information protocol (its IDENTIFY
// as the bus driver read it) and block I/O over the drive's media, which fails while the drive
// refuses media access (locked, erasing): such a disk has no partitions and no file system.
class SataController {
 public:
  SataController(PciPlace place, std::u16string name = u"AHCI SATA Controller");
  ~SataController();
  SataController(const SataController &) = delete;
  SataController &operator=(const SataController &) = delete;

  // Before Install: a disk on a port with a drive of the controller's own, powered on at Install
  // (path: the controller's + Sata(port, 0xFFFF, 0)).
  void AddDisk(SataDiskConfig config);
  // Before Install: a drive the board keeps across boots and powers itself.
  void AddDrive(UINT16 port, SataDrive *drive, bool removable = false);

  struct Options {
    AhciHbaConfig hba;
    UINT32 bar5 = 0xC0100000;  // where the platform's PCI enumeration put the registers
    // The platform's AHCI driver programs the ports and publishes the ATA pass-thru; without it
    // the HBA stays as after reset and no disk is published.
    bool platformDriver = true;
  };
  // The PCI function, its driver, the HBA and every disk with its disk information and partitions.
  EFI_STATUS Install(HostPlatform &platform, Options options);
  EFI_STATUS Install(HostPlatform &platform) { return Install(platform, Options{}); }
  // The function in the configuration space, its PCI I/O and the HBA, before Install: a bus
  // driver may publish the function first, and Install (with the same options) then adds the
  // driver's part to it.
  PciIoDevice &Prepare(HostPlatform &platform, const Options &options);

  PciIoDevice &Pci() { return *pci_; }
  AhciHba &Hba() { return *hba_; }
  IdeControllerInitStandIn &IdeInit() { return *ideInit_; }
  AhciPlatformDriver *Driver() { return driver_.get(); }
  size_t DiskCount() const { return disks_.size(); }
  // The disks published, in port order of AddDisk/AddDrive (a drive that did not answer is left
  // out).
  SimulatedDisk &Disk(size_t index) { return *disks_.at(index)->disk; }
  SataDrive &DriveOf(size_t index) { return *disks_.at(index)->drive; }
  UINT16 PortOf(size_t index) const { return disks_.at(index)->port; }

 private:
  struct Port {
    UINT16 port = 0;
    SataDrive *drive = nullptr;
    std::unique_ptr<SataDrive> owned;
    bool removable = false;
    std::unique_ptr<SimulatedDisk> disk;
    std::unique_ptr<DiskInfo> info;
  };
  PciPlace place_;
  std::u16string name_;
  std::unique_ptr<PciIoDevice> pci_;
  std::unique_ptr<AhciHba> hba_;
  std::unique_ptr<IdeControllerInitStandIn> ideInit_;
  std::unique_ptr<AhciPlatformDriver> driver_;
  std::unique_ptr<HostDriver> hostDriver_;
  std::vector<std::unique_ptr<Port>> ports_;
  std::vector<Port *> disks_;
  std::shared_ptr<bool> alive_;
};

struct NvmeNamespaceConfig {
  UINT32 namespaceId = 1;
  UINT64 eui64 = 0;
  std::vector<UINT8> image;
  // Media the board keeps across boots (used in place of `image` when set).
  std::vector<UINT8> *media = nullptr;
  UINT8 flbas = 0;  // LBA format 0 (512-byte blocks), no metadata
  UINT8 dps = 0;    // no end-to-end protection
};

class NvmeController {
 public:
  NvmeController(PciPlace place, std::string serial, std::string model);
  ~NvmeController();
  NvmeController(const NvmeController &) = delete;
  NvmeController &operator=(const NvmeController &) = delete;

  void AddNamespace(NvmeNamespaceConfig config);
  // Before Install: a TPer behind Security Send/Receive protocol 1 (it locks the namespaces' media
  // and encrypts the first namespace), and the ATA security states behind protocol 0xEF.
  void AttachTper(TcgTper *tper) { tper_ = tper; }
  NvmeAtaSecurity &AtaSecurity() { return ataSecurity_; }
  NvmeFaults &Faults() { return faults_; }
  // The PCI function with the pass-thru protocol, the driver, and each namespace's disk; with a
  // TPer or ATA security, each namespace also carries the storage security command protocol, as
  // the platform's NVMe driver installs it.
  EFI_STATUS Install(ProtocolDb &db, PciConfigSpace &config);
  // As SataController::Prepare.
  PciIoDevice &Prepare(PciConfigSpace &config);

  PciIoDevice &Pci() { return *pci_; }
  SimulatedDisk &Disk(size_t index) { return *namespaces_.at(index)->disk; }
  NvmeStorageSecurity *StorageSecurity(size_t index) { return namespaces_.at(index)->security.get(); }
  const NvmeNamespaceConfig &NamespaceConfig(size_t index) const { return namespaces_.at(index)->config; }
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru() { return &wrapper_.protocol; }
  // Admin commands the controller was sent, by opcode, and in full.
  const std::vector<UINT8> &AdminCommands() const { return adminCommands_; }
  const std::vector<NvmeAdminRecord> &AdminLog() const { return adminLog_; }

 private:
  struct Namespace {
    NvmeNamespaceConfig config;
    std::vector<UINT8> ownMedia;
    std::vector<UINT8> *media = nullptr;
    std::unique_ptr<SimulatedDisk> disk;
    std::unique_ptr<NvmeStorageSecurity> security;
    std::unique_ptr<DiskInfo> info;
  };
  Namespace *Find(UINT32 namespaceId);
  bool SecuritySupported() const { return (tper_ != nullptr && tper_->Kind() != SscKind::None) || ataSecurity_.supported; }
  EFI_STATUS Identify(const EFI_NVM_EXPRESS_COMMAND &command, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet);
  EFI_STATUS SecurityReceive(const EFI_NVM_EXPRESS_COMMAND &command, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet);
  EFI_STATUS SecuritySend(const EFI_NVM_EXPRESS_COMMAND &command, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet);
  EFI_STATUS Format(const EFI_NVM_EXPRESS_COMMAND &command, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet);
  EFI_STATUS GetLogPage(const EFI_NVM_EXPRESS_COMMAND &command, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet);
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
  std::vector<NvmeAdminRecord> adminLog_;
  TcgTper *tper_ = nullptr;
  NvmeAtaSecurity ataSecurity_;
  NvmeFaults faults_;
};

// Adds the function to the configuration space as `place` describes it.
void AddPciFunction(PciConfigSpace &config, const PciPlace &place);

}  // namespace host
