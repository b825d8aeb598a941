// What a PCI bus driver publishes for one function of the board's configuration space: a handle
// with the function's device path and the PCI I/O protocol, whose configuration accesses reach the
// configuration-space model and whose GetLocation names the function.
#pragma once

#include <vector>

#include "host/core/protocol_db.h"
#include "host/devices/pci_config.h"
#include "uefi/protocol/pci_io.h"

namespace host {

class PciIoDevice {
 public:
  PciIoDevice(PciConfigSpace &config, UINT8 bus, UINT8 device, UINT8 function, std::vector<UINT8> devicePath);
  ~PciIoDevice();
  PciIoDevice(const PciIoDevice &) = delete;
  PciIoDevice &operator=(const PciIoDevice &) = delete;

  // A new handle with the device path and PCI I/O.
  EFI_STATUS Install(ProtocolDb &db);
  // Install, unless the bus driver published the function already.
  EFI_STATUS Publish(ProtocolDb &db) { return handle_ != nullptr ? EFI_SUCCESS : Install(db); }

  // What Attributes reports beside the command register's decoding: the function is part of the
  // board, its ROM came from the platform's flash.
  void SetFixedAttributes(UINT64 attributes) { fixedAttributes_ = attributes; }
  // The option ROM the bus driver found for the function (RomImage and RomSize).
  void SetRom(void *image, UINT64 size) {
    wrapper_.protocol.RomImage = image;
    wrapper_.protocol.RomSize = size;
  }
  EFI_HANDLE Handle() const { return handle_; }
  const std::vector<UINT8> &Path() const { return devicePath_; }
  EFI_PCI_IO_PROTOCOL *Protocol() { return &wrapper_.protocol; }
  UINT8 Bus() const { return bus_; }
  UINT8 Device() const { return device_; }
  UINT8 Function() const { return function_; }

 private:
  struct Wrapper {
    EFI_PCI_IO_PROTOCOL protocol;
    PciIoDevice *owner;
  };
  static PciIoDevice *Of(EFI_PCI_IO_PROTOCOL *self) { return reinterpret_cast<Wrapper *>(self)->owner; }
  static EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, void *buffer);
  static EFI_STATUS EFIAPI ConfigWrite(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, void *buffer);
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device, UINTN *function);
  static EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, UINT64 attributes, UINT64 *result);
  EFI_STATUS Config(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, void *buffer, bool write);

  PciConfigSpace &config_;
  UINT8 bus_, device_, function_;
  std::vector<UINT8> devicePath_;
  Wrapper wrapper_{};
  EFI_HANDLE handle_ = nullptr;
  UINT64 fixedAttributes_ = 0;
};

// Places a PCI-to-PCI bridge at bus:device.function whose secondary bus is `secondary`.
void AddPciBridge(PciConfigSpace &config, UINT8 bus, UINT8 device, UINT8 function, UINT8 secondary, UINT16 vendorId = 0x1022,
                  UINT16 deviceId = 0x1483);

}  // namespace host
