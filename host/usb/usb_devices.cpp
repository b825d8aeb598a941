/*
 * Publishes simulated USB host controllers, and the devices on their ports, in a protocol
 * database. The Add calls queue devices on an xHCI controller. Install then builds its PCI
 * function through Prepare, installs two host drivers and walks the queue, giving each device a
 * handle with a path, USB I/O and, where it has an image, a disk. The first error ends the walk.
 * The database receives pointers into objects the controller owns, so the controller must outlive
 * their use. The EHCI function is simpler: registers behind a BAR, without devices.
 */
#include "host/usb/usb_devices.h"

#include <cstring>

#include "host/core/refusal.h"
#include "host/disk/device_paths.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/loaded_image.h"

namespace host {

namespace {

// The device descriptor hands these numbers out and GetStringDescriptor takes them back, so both
// must use the same ones. USB reserves 0 for "no string".
constexpr UINT8 kManufacturerIndex = 1, kProductIndex = 2, kSerialIndex = 3;

}  // namespace

// Only the device descriptor, the strings and the language table are answered. The other entries
// get a Refuse function of the matching signature, so the table has an entry for every call set
// here.
UsbIoDevice::UsbIoDevice(UsbDeviceConfig config) : config_(std::move(config)) {
  EFI_USB_IO_PROTOCOL &p = wrapper_.protocol;
  p.UsbControlTransfer = Refuse<decltype(p.UsbControlTransfer)>();
  p.UsbBulkTransfer = Refuse<decltype(p.UsbBulkTransfer)>();
  p.UsbAsyncInterruptTransfer = Refuse<decltype(p.UsbAsyncInterruptTransfer)>();
  p.UsbSyncInterruptTransfer = Refuse<decltype(p.UsbSyncInterruptTransfer)>();
  p.UsbIsochronousTransfer = Refuse<decltype(p.UsbIsochronousTransfer)>();
  p.UsbAsyncIsochronousTransfer = Refuse<decltype(p.UsbAsyncIsochronousTransfer)>();
  p.UsbGetDeviceDescriptor = GetDeviceDescriptor;
  p.UsbGetConfigDescriptor = Refuse<decltype(p.UsbGetConfigDescriptor)>();
  p.UsbGetInterfaceDescriptor = Refuse<decltype(p.UsbGetInterfaceDescriptor)>();
  p.UsbGetEndpointDescriptor = Refuse<decltype(p.UsbGetEndpointDescriptor)>();
  p.UsbGetStringDescriptor = GetStringDescriptor;
  p.UsbGetSupportedLanguages = GetSupportedLanguages;
  p.UsbPortReset = Refuse<decltype(p.UsbPortReset)>();
  // Of() casts the protocol pointer back to its Wrapper, which works because the protocol is the
  // first member. The owner is this object's address, so the object must not be copied or moved
  // once built; UsbController keeps it behind a unique_ptr for that reason.
  wrapper_.owner = this;
}

EFI_STATUS UsbIoDevice::Install(ProtocolDb &db, EFI_HANDLE handle, EFI_BOOT_SERVICES *bootServices) {
  // Kept for GetStringDescriptor, which allocates from it. With null here every string request
  // that gets that far ends in EFI_OUT_OF_RESOURCES.
  bootServices_ = bootServices;
  // The handle is a by-value parameter, so one created from a null handle would not reach the
  // caller. Pass a handle that exists already.
  return db.InstallProtocolInterface(&handle, &kEfiUsbIoProtocolGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol);
}

EFI_STATUS EFIAPI UsbIoDevice::GetDeviceDescriptor(EFI_USB_IO_PROTOCOL *self, EFI_USB_DEVICE_DESCRIPTOR *descriptor) {
  if (descriptor == nullptr) return EFI_INVALID_PARAMETER;
  const UsbDeviceConfig &c = Of(self)->config_;
  EFI_USB_DEVICE_DESCRIPTOR d{};
  d.Length = sizeof(d);
  d.DescriptorType = 1;
  // Binary-coded decimal: 0x0300 is USB 3.0.
  d.BcdUSB = 0x0300;
  d.DeviceClass = c.deviceClass;
  d.DeviceSubClass = c.subClass;
  d.DeviceProtocol = c.protocol;
  // At USB 3 speeds this is an exponent, not a byte count: 2^9 = 512 bytes. It belongs with the
  // 3.0 in BcdUSB.
  d.MaxPacketSize0 = 9;
  d.IdVendor = c.vendorId;
  d.IdProduct = c.productId;
  d.BcdDevice = 0x0100;
  // An empty string is announced as index 0, in step with GetStringDescriptor, which answers
  // EFI_NOT_FOUND for it.
  d.StrManufacturer = c.manufacturer.empty() ? 0 : kManufacturerIndex;
  d.StrProduct = c.product.empty() ? 0 : kProductIndex;
  d.StrSerialNumber = c.serial.empty() ? 0 : kSerialIndex;
  d.NumConfigurations = 1;
  std::memcpy(descriptor, &d, sizeof(d));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbIoDevice::GetStringDescriptor(EFI_USB_IO_PROTOCOL *self, UINT16 langId, UINT8 stringId, CHAR16 **string) {
  if (string == nullptr) return EFI_INVALID_PARAMETER;
  UsbIoDevice *device = Of(self);
  const UsbDeviceConfig &c = device->config_;
  if (langId != kUsbLanguageEnglishUs) return EFI_NOT_FOUND;
  const std::u16string *text = stringId == kManufacturerIndex ? &c.manufacturer
                               : stringId == kProductIndex    ? &c.product
                               : stringId == kSerialIndex     ? &c.serial
                                                              : nullptr;
  if (text == nullptr || text->empty()) return EFI_NOT_FOUND;
  void *buffer = nullptr;
  // The terminator is counted too: a serial of 3 characters takes (3 + 1) * 2 = 8 bytes.
  const UINTN size = (text->size() + 1) * sizeof(CHAR16);
  // The string goes into pool memory because the caller of this protocol function frees it with
  // FreePool. The null check must come first, before the services are used.
  if (device->bootServices_ == nullptr || EFI_ERROR(device->bootServices_->AllocatePool(EfiBootServicesData, size, &buffer))) return EFI_OUT_OF_RESOURCES;
  std::memcpy(buffer, text->c_str(), size);
  // Only the address is recorded, for comparison. The caller may have freed the buffer since, so
  // it must not be read through this list.
  device->handedOut_.push_back(buffer);
  *string = static_cast<CHAR16 *>(buffer);
  return EFI_SUCCESS;
}

// Unlike a string, the table stays the device's own memory and is not for the caller to free. The
// size is in bytes, not entries: one language gives 2.
EFI_STATUS EFIAPI UsbIoDevice::GetSupportedLanguages(EFI_USB_IO_PROTOCOL *self, UINT16 **table, UINT16 *size) {
  if (table == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  *table = Of(self)->languages_;
  *size = sizeof(Of(self)->languages_);
  return EFI_SUCCESS;
}

PciFunction &AddXhciFunction(PciConfigSpace &config, const PciPlace &place, UINT64 barSize, UINT64 bar, UINT8 serialBusRelease) {
  PciFunctionInfo info;
  info.vendorId = place.vendorId;
  info.deviceId = place.deviceId;
  info.classCode = place.classCode;
  info.bars[0] = PciBar::Mem64(barSize);
  PciFunction &f = config.Add(place.bus, place.device, place.function, info);
  // A 64-bit BAR fills two configuration dwords: for 0xC0200000 the register at 0x10 gets
  // 0xC0200000 and the one at 0x14 gets 0.
  f.ConfigWrite(0x10, 4, bar & 0xFFFFFFFF);
  f.ConfigWrite(0x14, 4, bar >> 32);
  f.Poke(0x60, 1, serialBusRelease);
  return f;
}

UsbController::UsbController(PciPlace place, UsbControllerRegisters registers) : place_(std::move(place)), registers_(std::move(registers)) {}
UsbController::~UsbController() = default;

void UsbController::AddStick(UsbDeviceConfig usb, std::vector<UINT8> image, std::u16string name) {
  auto device = std::make_unique<Device>();
  // The port is read for the path before the next line moves the configuration away; keep this
  // order.
  device->path = DevicePathBuilder().Append(place_.path).Usb(usb.port, 0).Build();
  device->usb = std::make_unique<UsbIoDevice>(std::move(usb));
  // Install tells a stick from other devices by this image alone. An empty one gives a device
  // without a disk.
  device->image = std::move(image);
  device->name = std::move(name);
  devices_.push_back(std::move(device));
}

void UsbController::AddDevice(UsbDeviceConfig usb, std::u16string name) {
  auto device = std::make_unique<Device>();
  device->path = DevicePathBuilder().Append(place_.path).Usb(usb.port, 0).Build();
  device->usb = std::make_unique<UsbIoDevice>(std::move(usb));
  device->name = std::move(name);
  devices_.push_back(std::move(device));
}

void UsbController::AddNetworkAdapter(UsbDeviceConfig usb, std::u16string name, std::vector<UINT8> mac) {
  AddDevice(std::move(usb), std::move(name));
  // AddDevice appends, so the adapter is the last entry.
  Device &device = *devices_.back();
  device.mac = std::move(mac);
  // The network path extends the USB device's path with MAC and IPv4 nodes. Being non-empty, it
  // makes Install publish a second handle for the network boot entry.
  device.networkPath = DevicePathBuilder().Append(device.path).Mac(device.mac).Ipv4().Build();
}

namespace {

// No boot server answers a USB network adapter's PXE boot.
EFI_STATUS EFIAPI NoBootServer(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *size, void *) {
  return size == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}
EFI_LOAD_FILE_PROTOCOL kNoBootServerLoadFile{NoBootServer};

}  // namespace

// An index out of range throws, and the caller gets a copy of the path.
std::vector<UINT8> UsbController::DevicePath(size_t index) const { return devices_.at(index)->path; }

PciIoDevice &UsbController::Prepare(PciConfigSpace &config, IoBus *bus, PhysicalMemory *memory) {
  // Only the first call builds anything. A later one, such as Install after an explicit Prepare,
  // returns the same function and ignores its arguments, so the bus and memory must be given the
  // first time.
  if (!pci_) {
    AddXhciFunction(config, place_, registers_.xhci.barSize, registers_.bar, registers_.serialBusRelease);
    model_ = std::make_unique<XhciModel>(registers_.xhci);
    pci_ = std::make_unique<PciIoDevice>(config, place_.bus, place_.device, place_.function, place_.path);
    if (bus != nullptr && memory != nullptr) pci_->AttachMemoryBar(0, *bus, model_.get(), *memory);
  }
  return *pci_;
}

EFI_STATUS UsbController::Install(ProtocolDb &db, PciConfigSpace &config, EFI_BOOT_SERVICES *bootServices, IoBus *bus, PhysicalMemory *memory) {
  Prepare(config, bus, memory);
  busDriver_ = std::make_unique<HostDriver>(db);
  storageDriver_ = std::make_unique<HostDriver>(db);
  // The PCI handle has to be there before the bus driver can manage it. Each step runs only if
  // those before it succeeded.
  EFI_STATUS status = pci_->Publish(db);
  if (!EFI_ERROR(status)) status = busDriver_->Install();
  if (!EFI_ERROR(status)) status = storageDriver_->Install();
  if (!EFI_ERROR(status)) status = busDriver_->Manage(pci_->Handle(), kEfiPciIoProtocolGuid, u"USB xHCI Controller");
  for (auto &device : devices_) {
    // Also catches a failure from before the loop, in which case no device is published.
    if (EFI_ERROR(status)) break;
    if (!device->image.empty()) {
      // The mass-storage driver puts the disk on the device's own handle.
      DiskConfig disk;
      disk.devicePath = device->path;
      disk.removable = true;
      device->disk = std::make_unique<SimulatedDisk>(device->image, disk);
      status = device->disk->Install(db);
      device->handle = device->disk->Handle();
    } else {
      // The handle is still null here, so this install creates it, and USB I/O joins it below. The
      // database gets a pointer into the path vector, which must not be resized afterwards.
      status = db.InstallProtocolInterface(&device->handle, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, device->path.data());
    }
    if (!EFI_ERROR(status)) status = device->usb->Install(db, device->handle, bootServices);
    if (!EFI_ERROR(status)) status = busDriver_->AdoptChild(pci_->Handle(), kEfiPciIoProtocolGuid, device->handle);
    if (!EFI_ERROR(status) && !device->networkPath.empty()) {
      const ProtocolDb::ProtocolInterface network[] = {{&kEfiDevicePathProtocolGuid, device->networkPath.data()},
                                                       {&kEfiLoadFileProtocolGuid, &kNoBootServerLoadFile}};
      status = db.InstallMultipleProtocolInterfaces(&device->networkHandle, network);
    }
    if (!EFI_ERROR(status) && device->disk) {
      status = storageDriver_->Manage(device->handle, kEfiUsbIoProtocolGuid, device->name);
      if (!EFI_ERROR(status)) {
        // EFI_NOT_FOUND is accepted, leaving the disk published without partitions. Any other
        // error ends the installation.
        const EFI_STATUS partitions = device->disk->PublishPartitions(db);
        if (EFI_ERROR(partitions) && partitions != EFI_NOT_FOUND) status = partitions;
      }
    }
  }
  return status;
}

}  // namespace host

namespace host {

// In 0x01000020 the low byte is the capability length and the upper half, 0x0100, the version; the
// low digit of the next register is the port count.
EhciFunction::EhciFunction(PciPlace place, UINT32 bar) : place_(std::move(place)), bar_(bar) {
  // CAPLENGTH 0x20, HCIVERSION 1.00, 4 ports.
  registers_.Registers().Define(0x00, 4, 0x01000020, 0);
  registers_.Registers().Define(0x04, 4, 0x00000004, 0);
}
EhciFunction::~EhciFunction() = default;

EFI_STATUS EhciFunction::Install(ProtocolDb &db, PciConfigSpace &config, IoBus &bus, PhysicalMemory &memory) {
  PciFunctionInfo info;
  info.vendorId = place_.vendorId;
  info.deviceId = place_.deviceId;
  info.classCode = place_.classCode;
  // The BAR size must match the 0x400 bytes of registers_ behind it.
  info.bars[0] = PciBar::Mem32(0x400);
  PciFunction &f = config.Add(place_.bus, place_.device, place_.function, info);
  f.ConfigWrite(0x10, 4, bar_);
  f.Poke(0x60, 1, 0x20);  // USB 2.0
  // There is no guard as in UsbController::Prepare: each call adds a function and replaces pci_,
  // so Install is meant to run once.
  pci_ = std::make_unique<PciIoDevice>(config, place_.bus, place_.device, place_.function, place_.path);
  pci_->AttachMemoryBar(0, bus, &registers_, memory);
  return pci_->Install(db);
}

}  // namespace host
