/*
 * Turns configured disks and namespaces into PCI storage controllers with published UEFI
 * protocols. The Add calls only collect entries; Prepare creates the PCI function once, and
 * Install publishes it, puts it under a host driver and then builds each disk in turn: block I/O,
 * disk information, adoption as a child, partitions. One status runs through these steps and the
 * first failure that counts skips the rest, without undoing what is already published. Protocol
 * callbacks get back to their C++ object through a wrapper that stores the owner behind the
 * protocol.
 */
#include "host/disk/storage_controllers.h"

#include <algorithm>
#include <cstring>

#include "host/disk/device_paths.h"

namespace host {

namespace {

std::u16string Widen(const std::string &text) { return {text.begin(), text.end()}; }

}  // namespace

// The wrapper holds this object's own address and its protocol is published by pointer, so a
// DiskInfo must stay where it was built for as long as the interface is installed.
DiskInfo::DiskInfo(const EFI_GUID &interface, std::vector<UINT8> identify, UINT32 channel, UINT32 device)
    : identify_(std::move(identify)), channel_(channel), device_(device) {
  wrapper_.protocol = {interface, Inquiry, Identify, SenseData, WhichIde};
  wrapper_.owner = this;
}

EFI_STATUS DiskInfo::Install(ProtocolDb &db, EFI_HANDLE handle) {
  return db.InstallProtocolInterface(&handle, &kEfiDiskInfoProtocolGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol);
}

EFI_STATUS EFIAPI DiskInfo::Inquiry(EFI_DISK_INFO_PROTOCOL *, void *, UINT32 *) { return EFI_NOT_FOUND; }

// Supports the usual two calls: with 512 bytes held, a size of 0 returns EFI_BUFFER_TOO_SMALL and
// sets the size to 512, and the second call copies. The size is tested before the data pointer, so
// the first call may pass null data.
EFI_STATUS EFIAPI DiskInfo::Identify(EFI_DISK_INFO_PROTOCOL *self, void *data, UINT32 *size) {
  DiskInfo *info = Of(self);
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  if (*size < info->identify_.size()) {
    *size = static_cast<UINT32>(info->identify_.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(data, info->identify_.data(), info->identify_.size());
  *size = static_cast<UINT32>(info->identify_.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DiskInfo::SenseData(EFI_DISK_INFO_PROTOCOL *, void *, UINT32 *, UINT8 *) { return EFI_NOT_FOUND; }

// An AHCI disk reports its port number as the channel and 0 as the device; an NVMe namespace
// reports 0 for both.
EFI_STATUS EFIAPI DiskInfo::WhichIde(EFI_DISK_INFO_PROTOCOL *self, UINT32 *channel, UINT32 *device) {
  if (channel == nullptr || device == nullptr) return EFI_INVALID_PARAMETER;
  *channel = Of(self)->channel_;
  *device = Of(self)->device_;
  return EFI_SUCCESS;
}

void AddPciFunction(PciConfigSpace &config, const PciPlace &place) {
  PciFunctionInfo info;
  info.vendorId = place.vendorId;
  info.deviceId = place.deviceId;
  info.classCode = place.classCode;
  info.bars = place.bars;
  config.Add(place.bus, place.device, place.function, info);
}

SataController::SataController(PciPlace place, std::u16string name) : place_(std::move(place)), name_(std::move(name)) {}

// The clock callback registered in Prepare can outlive this object. Clearing the shared flag keeps
// it from touching the freed HBA.
SataController::~SataController() {
  if (alive_) *alive_ = false;
}

void SataController::AddDisk(SataDiskConfig config) {
  auto port = std::make_unique<Port>();
  port->port = config.port;
  port->removable = config.removable;
  SataDriveConfig drive;
  drive.serial = config.serial;
  drive.model = config.model;
  // Must be read before the image is moved away below. Only whole sectors count: 1 MiB gives 2048,
  // and a partial last sector is left out.
  drive.sectors = config.image.size() / 512;
  port->owned = std::make_unique<SataDrive>(drive, std::move(config.image));
  port->drive = port->owned.get();
  ports_.push_back(std::move(port));
}

// The drive is borrowed, so it must outlive this controller. With owned left empty, Prepare does
// not power it on.
void SataController::AddDrive(UINT16 port, SataDrive *drive, bool removable) {
  auto p = std::make_unique<Port>();
  p->port = port;
  p->drive = drive;
  p->removable = removable;
  ports_.push_back(std::move(p));
}

// Only the first call builds anything. Later calls return the same function and ignore their
// options, so the first caller's options are the ones in force.
PciIoDevice &SataController::Prepare(HostPlatform &platform, const Options &options) {
  if (pci_) return *pci_;
  PciConfigSpace &config = platform.Devices().pci;
  // The BARs are set on a copy, leaving place_ as the caller gave it.
  PciPlace place = place_;
  place.bars[4] = PciBar::Io(0x20);
  place.bars[5] = PciBar::Mem32(ahci::kBar5Size);
  AddPciFunction(config, place);
  // BARs start at 0x10 and take 4 bytes each, so BAR 5 is at 0x10 + 5 * 4 = 0x24. Writing it here
  // does the work of PCI enumeration.
  if (PciFunction *f = config.Find(place.bus, place.device, place.function)) f->Poke(0x24, 4, options.bar5);
  pci_ = std::make_unique<PciIoDevice>(config, place.bus, place.device, place.function, place.path);
  hba_ = std::make_unique<AhciHba>(options.hba, platform.Clock(), *pci_);
  pci_->AttachMemoryBar(5, platform.Io(), hba_.get(), platform.Memory());
  if (alive_) *alive_ = false;
  alive_ = std::make_shared<bool>(true);
  // Captures the flag and the HBA pointer by value, not this, so the test itself stays valid after
  // the controller is gone.
  platform.OnClockAdvance([alive = alive_, hba = hba_.get()] {
    if (*alive) hba->Tick();
  });
  for (auto &port : ports_) {
    if (port->owned) port->owned->PowerOn(platform.Clock().NowNs());
    hba_->Attach(port->port, port->drive);
  }
  return *pci_;
}

EFI_STATUS SataController::Install(HostPlatform &platform, Options options) {
  ProtocolDb &db = platform.Protocols();
  Prepare(platform, options);
  ideInit_ = std::make_unique<IdeControllerInitStandIn>(platform.BootServices(), static_cast<UINT8>(hba_->Config().ports));
  hostDriver_ = std::make_unique<HostDriver>(db);
  // Comes first in the chain, because the steps after it attach to the handle of the PCI function.
  EFI_STATUS status = pci_->Publish(db);
  if (!EFI_ERROR(status)) status = ideInit_->Install(db, pci_->Handle());
  if (!EFI_ERROR(status)) status = hostDriver_->Install();
  if (!EFI_ERROR(status)) status = hostDriver_->Manage(pci_->Handle(), kEfiPciIoProtocolGuid, name_);
  // Without the platform driver this is also the successful end: disks_ stays empty and DiskCount
  // gives 0.
  if (EFI_ERROR(status) || !options.platformDriver) return status;
  driver_ = std::make_unique<AhciPlatformDriver>(platform.BootServices(), *pci_, hba_->Config());
  // The driver has to be started before the loop, which asks it for each port's IDENTIFY data.
  status = driver_->Start(db);
  for (auto &port : ports_) {
    if (EFI_ERROR(status)) break;
    std::vector<UINT8> identify = driver_->Identify(port->port);
    if (identify.empty()) continue;  // nothing answered on the port: no disk
    SataDrive *drive = port->drive;
    DiskConfig diskConfig;
    diskConfig.devicePath = DevicePathBuilder().Append(place_.path).Sata(port->port, 0xFFFF, 0).Build();
    diskConfig.removable = port->removable;
    diskConfig.blockSize = drive->Config().logicalSectorSize;
    // A fixed disk's first media, as ATA bus drivers number it (and the TCG layer passes).
    diskConfig.mediaId = 0;
    // Holds the drive pointer itself, so each access asks the drive for its state at that moment,
    // and a later lock or unlock takes effect without publishing the disk again.
    diskConfig.gate = [drive](UINT64 offset, UINT64 bytes, bool write) { return drive->MediaAccess(offset, bytes, write); };
    port->disk = std::make_unique<SimulatedDisk>(&drive->Media(), diskConfig);
    port->info = std::make_unique<DiskInfo>(kEfiDiskInfoAhciInterfaceGuid, std::move(identify), port->port, 0);
    // The disk goes first because its handle then carries the disk information and is the child
    // the host driver adopts.
    status = port->disk->Install(db);
    if (!EFI_ERROR(status)) status = port->info->Install(db, port->disk->Handle());
    if (!EFI_ERROR(status)) status = hostDriver_->AdoptChild(pci_->Handle(), kEfiPciIoProtocolGuid, port->disk->Handle(), Widen(drive->Config().model));
    if (!EFI_ERROR(status)) {
      // A disk without a partition table, or one that refuses to be read, is still a disk.
      const EFI_STATUS partitions = port->disk->PublishPartitions(db);
      // Any other error becomes the result of Install and ends the loop at the next port.
      if (EFI_ERROR(partitions) && partitions != EFI_NOT_FOUND && partitions != EFI_DEVICE_ERROR) status = partitions;
    }
    // Indexes count the disks that answered, not the ports: if ports 0 and 2 are configured and
    // only 2 answers, Disk(0) is the one on port 2.
    disks_.push_back(port.get());
  }
  return status;
}

NvmeController::NvmeController(PciPlace place, std::string serial, std::string model)
    : place_(std::move(place)), serial_(std::move(serial)), model_(std::move(model)) {
  wrapper_.protocol = {&mode_, PassThruCall, GetNextNamespace, BuildDevicePath, GetNamespace};
  wrapper_.owner = this;
}
NvmeController::~NvmeController() = default;

// The order of calls matters: it sets the index used by Disk, the order GetNextNamespace reports,
// and which namespace is first for the TPer.
void NvmeController::AddNamespace(NvmeNamespaceConfig config) {
  auto ns = std::make_unique<Namespace>();
  ns->config = std::move(config);
  namespaces_.push_back(std::move(ns));
}

PciIoDevice &NvmeController::Prepare(PciConfigSpace &config) {
  if (!pci_) {
    AddPciFunction(config, place_);
    pci_ = std::make_unique<PciIoDevice>(config, place_.bus, place_.device, place_.function, place_.path);
  }
  return *pci_;
}

EFI_STATUS NvmeController::Install(ProtocolDb &db, PciConfigSpace &config) {
  Prepare(config);
  driver_ = std::make_unique<HostDriver>(db);
  EFI_STATUS status = pci_->Publish(db);
  if (!EFI_ERROR(status)) {
    // A local copy, since the call takes the handle by address. As it is not null, the pass-thru
    // joins the PCI function's handle.
    EFI_HANDLE handle = pci_->Handle();
    status = db.InstallProtocolInterface(&handle, &kEfiNvmExpressPassThruProtocolGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol);
  }
  if (!EFI_ERROR(status)) status = driver_->Install();
  if (!EFI_ERROR(status)) status = driver_->Manage(pci_->Handle(), kEfiPciIoProtocolGuid, u"NVMe Controller");
  for (auto &ns : namespaces_) {
    if (EFI_ERROR(status)) break;
    DiskConfig diskConfig;
    diskConfig.devicePath = DevicePathBuilder().Append(place_.path).Nvme(ns->config.namespaceId, ns->config.eui64).Build();
    // The platform's NVMe driver reports media id 0, and the storage security command checks
    // callers against it.
    diskConfig.mediaId = 0;
    // Decided once per disk, so a TPer attached after Install would not gate these disks.
    if (tper_ != nullptr) {
      TcgTper *tper = tper_;
      diskConfig.gate = [tper](UINT64 offset, UINT64 bytes, bool write) { return tper->Gate(offset, bytes, write); };
    }
    // Board media is used in place, so writes remain after this controller is gone. Otherwise the
    // disk works on a copy, and the configured image keeps its first contents.
    if (ns->config.media != nullptr) {
      ns->media = ns->config.media;
    } else {
      ns->ownMedia = ns->config.image;
      ns->media = &ns->ownMedia;
    }
    // Only the first namespace's media goes to the TPer, although the gate above is set on every
    // namespace.
    if (tper_ != nullptr && ns.get() == namespaces_.front().get()) tper_->AttachMedia(ns->media);
    ns->disk = std::make_unique<SimulatedDisk>(ns->media, diskConfig);
    status = ns->disk->Install(db);
    if (!EFI_ERROR(status)) status = driver_->AdoptChild(pci_->Handle(), kEfiPciIoProtocolGuid, ns->disk->Handle(), Widen(model_));
    if (!EFI_ERROR(status)) {
      // The disk information the platform's NVMe driver gives a namespace: its Identify data.
      std::vector<UINT8> identify(kNvmeIdentifySize, 0);
      EFI_NVM_EXPRESS_COMMAND command{};
      EFI_NVM_EXPRESS_COMPLETION completion{};
      command.Nsid = ns->config.namespaceId;
      // Cdw10 itself stays zero, which in an NVMe Identify command selects the namespace data
      // structure for the given Nsid.
      command.Flags = CDW10_VALID;
      EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{0, identify.data(), static_cast<UINT32>(identify.size()), nullptr, 0, NVME_ADMIN_QUEUE, &command, &completion};
      // Calls the handler directly instead of going through the published PassThruCall.
      Identify(command, &packet);
      ns->info = std::make_unique<DiskInfo>(kEfiDiskInfoNvmeInterfaceGuid, std::move(identify), 0, 0);
      status = ns->info->Install(db, ns->disk->Handle());
    }
    // Follows the disk's install because the security protocol goes on the disk's handle. It uses
    // the controller's own pass-thru to reach the namespace.
    if (!EFI_ERROR(status) && SecuritySupported()) {
      ns->security = std::make_unique<NvmeStorageSecurity>(&wrapper_.protocol, ns->config.namespaceId, diskConfig.mediaId);
      EFI_HANDLE handle = ns->disk->Handle();
      status = db.InstallProtocolInterface(&handle, &kEfiStorageSecurityCommandProtocolGuid, EFI_NATIVE_INTERFACE, ns->security->Protocol());
    }
    if (!EFI_ERROR(status)) {
      // A namespace whose tables cannot be read (locked by its TPer, or erased under a new
      // media key) is still a disk, without partitions.
      ns->disk->PublishPartitions(db);
    }
  }
  return status;
}

// Walks the namespaces in the order they were added. With ids 1 and 3, 0xFFFFFFFF gives 1, 1 gives
// 3, and 3 gives EFI_NOT_FOUND.
EFI_STATUS EFIAPI NvmeController::GetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *self, UINT32 *namespaceId) {
  if (namespaceId == nullptr) return EFI_INVALID_PARAMETER;
  NvmeController *c = Of(self);
  bool next = *namespaceId == 0xFFFFFFFF;
  for (const auto &ns : c->namespaces_) {
    if (next) {
      *namespaceId = ns->config.namespaceId;
      return EFI_SUCCESS;
    }
    // Matching the caller's id only arms the flag; the id is returned on the next round, so the
    // last namespace falls out of the loop.
    next = ns->config.namespaceId == *namespaceId;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI NvmeController::BuildDevicePath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *, UINT32, EFI_DEVICE_PATH_PROTOCOL **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NvmeController::GetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, UINT32 *) { return EFI_UNSUPPORTED; }

}  // namespace host
