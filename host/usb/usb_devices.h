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
#include "host/memory/physical_memory.h"
#include "host/usb/xhci_model.h"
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

// Where the platform's PCI enumeration put a controller's registers, and what its function says
// of itself beyond the place: the serial-bus release number (config byte 0x60).
struct UsbControllerRegisters {
  UINT64 bar = 0xC0200000;
  UINT8 serialBusRelease = 0x30;  // USB 3.0
  XhciModelConfig xhci;
};

class UsbController {
 public:
  // An xHCI controller (class 0x0C0330) with its register model behind BAR 0.
  explicit UsbController(PciPlace place, UsbControllerRegisters registers = {});
  ~UsbController();
  UsbController(const UsbController &) = delete;
  UsbController &operator=(const UsbController &) = delete;

  // Before Install: a mass-storage device (a stick) with its disk image, named `name` by its driver.
  void AddStick(UsbDeviceConfig usb, std::vector<UINT8> image, std::u16string name);
  // A device without storage (a network adapter, a keyboard).
  void AddDevice(UsbDeviceConfig usb, std::u16string name);
  // With a bus and firmware memory, the register model is mapped wherever BAR 0 decodes and its
  // DMA reaches that memory; without them the function has no registers to read.
  EFI_STATUS Install(ProtocolDb &db, PciConfigSpace &config, EFI_BOOT_SERVICES *bootServices, IoBus *bus = nullptr, PhysicalMemory *memory = nullptr);
  // The function and its PCI I/O before Install, for a bus driver to publish first.
  PciIoDevice &Prepare(PciConfigSpace &config, IoBus *bus = nullptr, PhysicalMemory *memory = nullptr);

  PciIoDevice &Pci() { return *pci_; }
  XhciModel &Registers() { return *model_; }
  const PciPlace &Place() const { return place_; }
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
  UsbControllerRegisters registers_;
  std::unique_ptr<XhciModel> model_;
  std::unique_ptr<PciIoDevice> pci_;
  std::unique_ptr<HostDriver> busDriver_, storageDriver_;
  std::vector<std::unique_ptr<Device>> devices_;
};

// A PCI function with the EHCI class (0x0C0320): 1 KiB of operational registers behind a 32-bit
// BAR 0, and its PCI I/O.
class EhciFunction {
 public:
  explicit EhciFunction(PciPlace place, UINT32 bar = 0xC0300000);
  ~EhciFunction();
  EhciFunction(const EhciFunction &) = delete;
  EhciFunction &operator=(const EhciFunction &) = delete;
  EFI_STATUS Install(ProtocolDb &db, PciConfigSpace &config, IoBus &bus, PhysicalMemory &memory);
  PciIoDevice &Pci() { return *pci_; }

 private:
  PciPlace place_;
  UINT32 bar_;
  RegisterFile registers_{0x400};
  std::unique_ptr<PciIoDevice> pci_;
};

// Places an xHCI-class function at place with a 64-bit BAR 0 of barSize programmed to bar, memory
// decoding and bus mastering off (as enumeration leaves them until a driver turns them on).
PciFunction &AddXhciFunction(PciConfigSpace &config, const PciPlace &place, UINT64 barSize, UINT64 bar, UINT8 serialBusRelease);

}  // namespace host
