#include "host/disk/storage_controllers.h"

#include <algorithm>
#include <cstring>

#include "host/disk/device_paths.h"

namespace host {

namespace {

std::u16string Widen(const std::string &text) { return {text.begin(), text.end()}; }

// An ATA string field: space padded, each pair of characters stored the other way round.
void PutAtaString(UINT8 *field, size_t size, const std::string &text) {
  std::string padded = text.substr(0, size);
  padded.resize(size, ' ');
  for (size_t i = 0; i + 1 < size; i += 2) {
    field[i] = static_cast<UINT8>(padded[i + 1]);
    field[i + 1] = static_cast<UINT8>(padded[i]);
  }
}

void PutPadded(UINT8 *field, size_t size, const std::string &text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

}  // namespace

std::vector<UINT8> AtaIdentifyData(const std::string &serial, const std::string &model, UINT64 sectors) {
  std::vector<UINT8> data(kAtaIdentifySize, 0);
  data[0] = 0x40;  // fixed, not removable, ATA device
  PutAtaString(data.data() + kAtaIdentifySerialOffset, kAtaIdentifySerialSize, serial);
  PutAtaString(data.data() + kAtaIdentifyModelOffset, kAtaIdentifyModelSize, model);
  const UINT32 lba28 = static_cast<UINT32>(std::min<UINT64>(sectors, 0x0FFFFFFF));
  std::memcpy(data.data() + 120, &lba28, 4);  // words 60-61
  std::memcpy(data.data() + 200, &sectors, 8);  // words 100-103
  return data;
}

DiskInfo::DiskInfo(const EFI_GUID &interface, std::vector<UINT8> identify, UINT32 channel, UINT32 device)
    : identify_(std::move(identify)), channel_(channel), device_(device) {
  wrapper_.protocol = {interface, Inquiry, Identify, SenseData, WhichIde};
  wrapper_.owner = this;
}

EFI_STATUS DiskInfo::Install(ProtocolDb &db, EFI_HANDLE handle) {
  return db.InstallProtocolInterface(&handle, &kEfiDiskInfoProtocolGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol);
}

EFI_STATUS EFIAPI DiskInfo::Inquiry(EFI_DISK_INFO_PROTOCOL *, void *, UINT32 *) { return EFI_NOT_FOUND; }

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
  config.Add(place.bus, place.device, place.function, info);
}

SataController::SataController(PciPlace place, std::u16string name) : place_(std::move(place)), name_(std::move(name)) {}
SataController::~SataController() = default;

void SataController::AddDisk(SataDiskConfig config) {
  auto port = std::make_unique<Port>();
  port->config = std::move(config);
  disks_.push_back(std::move(port));
}

PciIoDevice &SataController::Prepare(PciConfigSpace &config) {
  if (!pci_) {
    AddPciFunction(config, place_);
    pci_ = std::make_unique<PciIoDevice>(config, place_.bus, place_.device, place_.function, place_.path);
  }
  return *pci_;
}

EFI_STATUS SataController::Install(ProtocolDb &db, PciConfigSpace &config) {
  Prepare(config);
  driver_ = std::make_unique<HostDriver>(db);
  EFI_STATUS status = pci_->Publish(db);
  if (!EFI_ERROR(status)) status = driver_->Install();
  if (!EFI_ERROR(status)) status = driver_->Manage(pci_->Handle(), kEfiPciIoProtocolGuid, name_);
  for (auto &port : disks_) {
    if (EFI_ERROR(status)) break;
    DiskConfig diskConfig;
    diskConfig.devicePath = DevicePathBuilder().Append(place_.path).Sata(port->config.port, 0xFFFF, 0).Build();
    diskConfig.removable = port->config.removable;
    const UINT64 sectors = port->config.image.size() / 512;
    port->disk = std::make_unique<SimulatedDisk>(port->config.image, diskConfig);
    port->info = std::make_unique<DiskInfo>(kEfiDiskInfoAhciInterfaceGuid, AtaIdentifyData(port->config.serial, port->config.model, sectors),
                                            port->config.port, 0);
    status = port->disk->Install(db);
    if (!EFI_ERROR(status)) status = port->info->Install(db, port->disk->Handle());
    if (!EFI_ERROR(status)) status = driver_->AdoptChild(pci_->Handle(), kEfiPciIoProtocolGuid, port->disk->Handle(), Widen(port->config.model));
    if (!EFI_ERROR(status)) {
      // A disk without a partition table is still a disk.
      const EFI_STATUS partitions = port->disk->PublishPartitions(db);
      if (EFI_ERROR(partitions) && partitions != EFI_NOT_FOUND) status = partitions;
    }
  }
  return status;
}

NvmeController::NvmeController(PciPlace place, std::string serial, std::string model)
    : place_(std::move(place)), serial_(std::move(serial)), model_(std::move(model)) {
  wrapper_.protocol = {&mode_, PassThruCall, GetNextNamespace, BuildDevicePath, GetNamespace};
  wrapper_.owner = this;
}
NvmeController::~NvmeController() = default;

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
    EFI_HANDLE handle = pci_->Handle();
    status = db.InstallProtocolInterface(&handle, &kEfiNvmExpressPassThruProtocolGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol);
  }
  if (!EFI_ERROR(status)) status = driver_->Install();
  if (!EFI_ERROR(status)) status = driver_->Manage(pci_->Handle(), kEfiPciIoProtocolGuid, u"NVMe Controller");
  for (auto &ns : namespaces_) {
    if (EFI_ERROR(status)) break;
    DiskConfig diskConfig;
    diskConfig.devicePath = DevicePathBuilder().Append(place_.path).Nvme(ns->config.namespaceId, ns->config.eui64).Build();
    ns->disk = std::make_unique<SimulatedDisk>(ns->config.image, diskConfig);
    status = ns->disk->Install(db);
    if (!EFI_ERROR(status)) status = driver_->AdoptChild(pci_->Handle(), kEfiPciIoProtocolGuid, ns->disk->Handle(), Widen(model_));
    if (!EFI_ERROR(status)) {
      const EFI_STATUS partitions = ns->disk->PublishPartitions(db);
      if (EFI_ERROR(partitions) && partitions != EFI_NOT_FOUND) status = partitions;
    }
  }
  return status;
}

EFI_STATUS EFIAPI NvmeController::PassThruCall(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *self, UINT32 namespaceId,
                                               EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet, EFI_EVENT) {
  NvmeController *c = Of(self);
  if (packet == nullptr || packet->NvmeCmd == nullptr || packet->NvmeCompletion == nullptr) return EFI_INVALID_PARAMETER;
  if (packet->QueueType != NVME_ADMIN_QUEUE) return EFI_UNSUPPORTED;
  const EFI_NVM_EXPRESS_COMMAND &command = *packet->NvmeCmd;
  c->adminCommands_.push_back(static_cast<UINT8>(command.Cdw0.Opcode));
  std::memset(packet->NvmeCompletion, 0, sizeof(*packet->NvmeCompletion));
  // Identify Controller is all this controller answers; anything else is an invalid opcode.
  if (command.Cdw0.Opcode != kNvmeAdminIdentify || (command.Flags & CDW10_VALID) == 0 || (command.Cdw10 & 0xFF) != kNvmeIdentifyController ||
      namespaceId != 0) {
    packet->NvmeCompletion->DW3 = 0x1u << 17;  // status code 01h: invalid opcode or field
    return EFI_DEVICE_ERROR;
  }
  if (packet->TransferBuffer == nullptr || packet->TransferLength < kNvmeIdentifySize) return EFI_BAD_BUFFER_SIZE;
  auto *data = static_cast<UINT8 *>(packet->TransferBuffer);
  std::memset(data, 0, kNvmeIdentifySize);
  const UINT16 vendor = c->place_.vendorId;
  std::memcpy(data, &vendor, 2);
  std::memcpy(data + 2, &vendor, 2);
  PutPadded(data + kNvmeIdentifySerialOffset, kNvmeIdentifySerialSize, c->serial_);
  PutPadded(data + kNvmeIdentifyModelOffset, kNvmeIdentifyModelSize, c->model_);
  const UINT32 namespaces = static_cast<UINT32>(c->namespaces_.size());
  std::memcpy(data + 516, &namespaces, 4);
  packet->TransferLength = kNvmeIdentifySize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NvmeController::GetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *self, UINT32 *namespaceId) {
  if (namespaceId == nullptr) return EFI_INVALID_PARAMETER;
  NvmeController *c = Of(self);
  bool next = *namespaceId == 0xFFFFFFFF;
  for (const auto &ns : c->namespaces_) {
    if (next) {
      *namespaceId = ns->config.namespaceId;
      return EFI_SUCCESS;
    }
    next = ns->config.namespaceId == *namespaceId;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI NvmeController::BuildDevicePath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *, UINT32, EFI_DEVICE_PATH_PROTOCOL **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NvmeController::GetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, UINT32 *) { return EFI_UNSUPPORTED; }

}  // namespace host
