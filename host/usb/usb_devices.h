// A USB host controller and the devices on its root ports as the USB stack publishes them: each
// device a handle with its path (the controller's, then USB(port, 0)) and the USB I/O protocol
// with its descriptors and strings; a mass-storage device carries its disk's block I/O on the same
// handle, and its driver names it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/disk/block_device.h"
#include "host/disk/storage_controllers.h"
#include "host/pci/host_driver.h"
#include "host/pci/pci_io_device.h"
#include "uefi/protocol/usb_io.h"
#include "uefi/system_table.h"

namespace host {

struct UsbDeviceConfig {
  UINT8 port = 1;
  UINT16 vendorId = 0;
  UINT16 productId = 0;
  UINT8 deviceClass = 0, subClass = 0, protocol = 0;
  // Empty strings have no descriptor (their index is 0).
  std::u16string manufacturer, product, serial;
};

class UsbIoDevice {
 public:
  explicit UsbIoDevice(UsbDeviceConfig config);
  // The protocol on an existing handle; strings are handed out from the pool of `bootServices`.
  EFI_STATUS Install(ProtocolDb &db, EFI_HANDLE handle, EFI_BOOT_SERVICES *bootServices);
  EFI_USB_IO_PROTOCOL *Protocol() { return &wrapper_.protocol; }
  const UsbDeviceConfig &Config() const { return config_; }
  // Every string handed out, for a test to see whether its caller gave it back.
  const std::vector<const void *> &StringsHandedOut() const { return handedOut_; }

 private:
  struct Wrapper {
    EFI_USB_IO_PROTOCOL protocol;
    UsbIoDevice *owner;
  };
  static UsbIoDevice *Of(EFI_USB_IO_PROTOCOL *self) { return reinterpret_cast<Wrapper *>(self)->owner; }
  static EFI_STATUS EFIAPI GetDeviceDescriptor(EFI_USB_IO_PROTOCOL *self, EFI_USB_DEVICE_DESCRIPTOR *descriptor);
  static EFI_STATUS EFIAPI GetStringDescriptor(EFI_USB_IO_PROTOCOL *self, UINT16 langId, UINT8 stringId, CHAR16 **string);
  static EFI_STATUS EFIAPI GetSupportedLanguages(EFI_USB_IO_PROTOCOL *self, UINT16 **table, UINT16 *size);

  UsbDeviceConfig config_;
  EFI_BOOT_SERVICES *bootServices_ = nullptr;
  Wrapper wrapper_{};
  UINT16 languages_[1] = {kUsbLanguageEnglishUs};
  std::vector<const void *> handedOut_;
};

class UsbController {
 public:
  explicit UsbController(PciPlace place);
  ~UsbController();
  UsbController(const UsbController &) = delete;
  UsbController &operator=(const UsbController &) = delete;

  // Before Install: a mass-storage device (a stick) with its disk image, named `name` by its driver.
  void AddStick(UsbDeviceConfig usb, std::vector<UINT8> image, std::u16string name);
  // A device without storage (a network adapter, a keyboard).
  void AddDevice(UsbDeviceConfig usb, std::u16string name);
  EFI_STATUS Install(ProtocolDb &db, PciConfigSpace &config, EFI_BOOT_SERVICES *bootServices);
  // The function and its PCI I/O before Install, for a bus driver to publish first.
  PciIoDevice &Prepare(PciConfigSpace &config);

  PciIoDevice &Pci() { return *pci_; }
  size_t DeviceCount() const { return devices_.size(); }
  EFI_HANDLE DeviceHandle(size_t index) const { return devices_.at(index)->handle; }
  SimulatedDisk *Disk(size_t index) { return devices_.at(index)->disk.get(); }
  UsbIoDevice &Usb(size_t index) { return *devices_.at(index)->usb; }
  std::vector<UINT8> DevicePath(size_t index) const;

 private:
  struct Device {
    std::unique_ptr<UsbIoDevice> usb;
    std::vector<UINT8> image;
    std::unique_ptr<SimulatedDisk> disk;
    std::u16string name;
    std::vector<UINT8> path;
    EFI_HANDLE handle = nullptr;
  };
  PciPlace place_;
  std::unique_ptr<PciIoDevice> pci_;
  std::unique_ptr<HostDriver> busDriver_, storageDriver_;
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace host
