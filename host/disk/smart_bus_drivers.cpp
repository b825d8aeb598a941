/*
 * Queues SATA disks and NVMe namespaces as device records and gives each record once to the SMART
 * driver's init protocol. Install, the protocol notification and later Add calls all end in
 * CallSmart, which looks the protocol up afresh and skips records already handed over, so the
 * order of arrival does not matter. Commands come back the other way: the callbacks in an ATA
 * record meet in Run, which sends them through the controller's ATA pass-thru. Each record sits in
 * its own heap block, so its address holds while the lists grow.
 */
#include "host/disk/smart_bus_drivers.h"

#include <cstring>
#include <stdexcept>

#include "host/board/status_text.h"
#include "uefi/protocol/ata_pass_thru.h"

namespace host {

SmartBusDrivers::SmartBusDrivers(EFI_BOOT_SERVICES *bootServices) : bs_(bootServices) {}

// The event belongs to the boot's platform, which takes it with it.
SmartBusDrivers::~SmartBusDrivers() = default;

// The controller must be installed first, because the loop sees only the disks it has published. A
// second call for the same controller would queue its disks again.
void SmartBusDrivers::AddSata(SataController &controller) {
  for (size_t i = 0; i < controller.DiskCount(); ++i) {
    auto device = std::make_unique<AtaDevice>();
    // Fields not set below read as zero, including the tail of Identify when the answer is shorter
    // than the array.
    std::memset(&device->record, 0, sizeof(device->record));
    device->owner = this;
    device->controller = &controller;
    const SataDrive &drive = controller.DriveOf(i);
    device->name = std::u16string(drive.Config().model.begin(), drive.Config().model.end());
    QelSmartAtaDevice &r = device->record;
    r.DiskHandle = controller.Disk(i).Handle();
    r.Port = controller.PortOf(i);
    // 0xFFFF means the disk is wired straight to the port, with no port multiplier between.
    r.PortMultiplierPort = 0xFFFF;
    r.DeviceType = drive.Config().atapi ? 1 : kQelAtaDeviceHardDisk;
    const std::vector<UINT8> identify = controller.Driver() != nullptr ? controller.Driver()->Identify(r.Port) : drive.Identify();
    std::memcpy(r.Identify, identify.data(), std::min<size_t>(identify.size(), sizeof(r.Identify)));
    r.ReceivedFis = controller.Driver() != nullptr ? controller.Driver()->FisHost(r.Port) : nullptr;
    r.NonDataCommand = NonData;
    r.PioDataIn = PioIn;
    r.PioDataOut = PioOut;
    // The record borrows this text, so name must not change once the pointer is taken.
    r.Name = device->name.c_str();
    ata_.push_back(std::move(device));
  }
  // Before Install the record only waits in the list.
  if (installed_) CallSmart();
}

void SmartBusDrivers::AddNvme(NvmeController &controller, std::u16string name) {
  nvmeControllers_.push_back(&controller);
  // The controller gives no namespace count, so the walk ends on the exception: with two
  // namespaces, indexes 0 and 1 answer and 2 throws.
  for (size_t i = 0;; ++i) {
    SimulatedDisk *disk = nullptr;
    try {
      disk = &controller.Disk(i);
    } catch (const std::out_of_range &) {
      break;
    }
    auto device = std::make_unique<NvmeDevice>();
    device->name = name;
    device->record = {disk->Handle(), controller.PassThru(), nullptr, nullptr};
    device->record.Name = device->name.c_str();
    nvme_.push_back(std::move(device));
  }
  // The controller is marked before its namespaces are handed over. If marking fails they stay
  // queued, and a later CallSmart still takes them.
  if (installed_ && !EFI_ERROR(MarkNvmeController(controller))) CallSmart();
}

// The GUID is a bare tag with no interface behind it. Passing the existing handle puts it on the
// controller instead of creating a new handle.
EFI_STATUS SmartBusDrivers::MarkNvmeController(NvmeController &controller) {
  EFI_HANDLE handle = controller.Pci().Handle();
  return bs_->InstallProtocolInterface(&handle, &kQelNvmeControllerGuid, EFI_NATIVE_INTERFACE, nullptr);
}

std::vector<QelSmartAtaDevice *> SmartBusDrivers::AtaDevices() {
  std::vector<QelSmartAtaDevice *> out;
  for (auto &d : ata_) out.push_back(&d->record);
  return out;
}

// Any failure returns with installed_ still false, so later Add calls only queue their devices.
EFI_STATUS SmartBusDrivers::Install() {
  for (NvmeController *controller : nvmeControllers_)
    if (const EFI_STATUS status = MarkNvmeController(*controller); status != EFI_SUCCESS) return status;
  EFI_STATUS status = bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSmartInit, this, &event_);
  if (status != EFI_SUCCESS) return status;
  // The notification covers only installs from now on, which is why the protocol is also looked up
  // below for a driver that came earlier.
  status = bs_->RegisterProtocolNotify(&kQelHddSmartInitGuid, event_, &registration_);
  if (status != EFI_SUCCESS) return status;
  void *init = nullptr;
  installed_ = true;
  if (bs_->LocateProtocol(&kQelHddSmartInitGuid, nullptr, &init) == EFI_SUCCESS) CallSmart();
  return EFI_SUCCESS;
}

void EFIAPI SmartBusDrivers::OnSmartInit(EFI_EVENT, void *context) { static_cast<SmartBusDrivers *>(context)->CallSmart(); }

void SmartBusDrivers::CallSmart() {
  void *interface = nullptr;
  if (bs_->LocateProtocol(&kQelHddSmartInitGuid, nullptr, &interface) != EFI_SUCCESS || interface == nullptr) return;
  auto *init = static_cast<QelHddSmartInit *>(interface);
  for (auto &d : ata_) {
    if (d->handedOver) continue;
    // Set before the calls, so a nested CallSmart cannot hand the same record over twice. A failed
    // call is logged and not repeated.
    d->handedOver = true;
    const EFI_STATUS installed = init->InstallSmartProtocol(&d->record, kQelSmartBusAta);
    log_.push_back("InstallSmartProtocol port " + std::to_string(d->record.Port) + ": " + StatusText(installed));
    const EFI_STATUS checked = init->InitAndCheckSmart(&d->record, kQelSmartBusAta);
    log_.push_back("InitAndCheckSmart port " + std::to_string(d->record.Port) + ": " + StatusText(checked));
  }
  for (auto &d : nvme_) {
    if (d->handedOver) continue;
    d->handedOver = true;
    const EFI_STATUS installed = init->InstallSmartProtocol(&d->record, kQelSmartBusNvme);
    log_.push_back("InstallSmartProtocol NVMe: " + StatusText(installed));
    const EFI_STATUS checked = init->InitAndCheckSmart(&d->record, kQelSmartBusNvme);
    log_.push_back("InitAndCheckSmart NVMe: " + StatusText(checked));
  }
}

// Static, because the SMART driver passes back nothing but the record. A controller without its
// platform driver gives EFI_NOT_READY, as there is no pass-thru to send through.
EFI_STATUS SmartBusDrivers::Run(QelSmartAtaDevice *device, const QelAtaCommand *command, UINT8 protocol, void *in, const void *out, UINT32 length) {
  if (device == nullptr || command == nullptr) return EFI_INVALID_PARAMETER;
  // The record's address is also that of the AtaDevice around it, so this holds only for records
  // made by AddSata and while record stays the first member.
  auto *owner = reinterpret_cast<AtaDevice *>(device);
  AhciPlatformDriver *driver = owner->controller->Driver();
  if (driver == nullptr) return EFI_NOT_READY;
  alignas(8) EFI_ATA_STATUS_BLOCK asb{};
  EFI_ATA_COMMAND_BLOCK acb{};
  // Only the low register bytes are filled. The Exp fields stay zero, so 48-bit addresses and
  // counts cannot be expressed.
  acb.AtaCommand = command->Command;
  acb.AtaFeatures = command->Features;
  acb.AtaSectorCount = command->SectorCount;
  acb.AtaSectorNumber = command->LbaLow;
  acb.AtaCylinderLow = command->LbaMid;
  acb.AtaCylinderHigh = command->LbaHigh;
  acb.AtaDeviceHead = command->Device;
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
  packet.Asb = &asb;
  packet.Acb = &acb;
  packet.Timeout = command->Timeout;
  packet.Protocol = protocol;
  // Lengths are counted in bytes here, so one 512-byte sector is passed as 512, not 1.
  packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES;
  if (in != nullptr) {
    packet.InDataBuffer = in;
    packet.InTransferLength = length;
  }
  if (out != nullptr) {
    packet.OutDataBuffer = const_cast<void *>(out);
    packet.OutTransferLength = length;
  }
  EFI_ATA_PASS_THRU_PROTOCOL *passThru = driver->PassThru();
  // With a null event the call blocks until the command is finished, so the packet and its blocks
  // may live on this stack.
  return passThru->PassThru(passThru, device->Port, device->PortMultiplierPort, &packet, nullptr);
}

EFI_STATUS EFIAPI SmartBusDrivers::NonData(QelSmartAtaDevice *device, const QelAtaCommand *command) {
  return Run(device, command, EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA, nullptr, nullptr, 0);
}

// An empty transfer is refused here, since Run would take a null buffer as a command without data.
EFI_STATUS EFIAPI SmartBusDrivers::PioIn(QelSmartAtaDevice *device, const QelAtaCommand *command, void *buffer, UINT32 length) {
  if (buffer == nullptr || length == 0) return EFI_INVALID_PARAMETER;
  return Run(device, command, EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN, buffer, nullptr, length);
}

EFI_STATUS EFIAPI SmartBusDrivers::PioOut(QelSmartAtaDevice *device, const QelAtaCommand *command, const void *buffer, UINT32 length) {
  if (buffer == nullptr || length == 0) return EFI_INVALID_PARAMETER;
  return Run(device, command, EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT, nullptr, buffer, length);
}

}  // namespace host
