#include "host/pci/pci_io_device.h"

#include <cstring>

#include "uefi/protocol/loaded_image.h"

namespace host {

namespace {

// Members the board's drivers never call answer EFI_UNSUPPORTED whatever they are given.
template <typename F>
struct Refusal;
template <typename... Args>
struct Refusal<EFI_STATUS (*)(Args...)> {
  static EFI_STATUS EFIAPI Call(Args...) { return EFI_UNSUPPORTED; }
};
template <typename F>
F Refuse() {
  return &Refusal<F>::Call;
}

}  // namespace

PciIoDevice::PciIoDevice(PciConfigSpace &config, UINT8 bus, UINT8 device, UINT8 function, std::vector<UINT8> devicePath)
    : config_(config), bus_(bus), device_(device), function_(function), devicePath_(std::move(devicePath)) {
  EFI_PCI_IO_PROTOCOL &p = wrapper_.protocol;
  p.PollMem = Refuse<EFI_PCI_IO_PROTOCOL_POLL_IO_MEM>();
  p.PollIo = Refuse<EFI_PCI_IO_PROTOCOL_POLL_IO_MEM>();
  p.Mem = {Refuse<EFI_PCI_IO_PROTOCOL_IO_MEM>(), Refuse<EFI_PCI_IO_PROTOCOL_IO_MEM>()};
  p.Io = {Refuse<EFI_PCI_IO_PROTOCOL_IO_MEM>(), Refuse<EFI_PCI_IO_PROTOCOL_IO_MEM>()};
  p.Pci = {ConfigRead, ConfigWrite};
  p.CopyMem = Refuse<decltype(p.CopyMem)>();
  p.Map = Refuse<decltype(p.Map)>();
  p.Unmap = Refuse<decltype(p.Unmap)>();
  p.AllocateBuffer = Refuse<decltype(p.AllocateBuffer)>();
  p.FreeBuffer = Refuse<decltype(p.FreeBuffer)>();
  p.Flush = Refuse<decltype(p.Flush)>();
  p.GetLocation = GetLocation;
  p.Attributes = Attributes;
  p.GetBarAttributes = Refuse<decltype(p.GetBarAttributes)>();
  p.SetBarAttributes = Refuse<decltype(p.SetBarAttributes)>();
  wrapper_.owner = this;
}

PciIoDevice::~PciIoDevice() = default;

EFI_STATUS PciIoDevice::Install(ProtocolDb &db) {
  const ProtocolDb::ProtocolInterface list[] = {{&kEfiDevicePathProtocolGuid, devicePath_.data()}, {&kEfiPciIoProtocolGuid, &wrapper_.protocol}};
  return db.InstallMultipleProtocolInterfaces(&handle_, list);
}

EFI_STATUS PciIoDevice::Config(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, void *buffer, bool write) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (width > EfiPciIoWidthUint64) return EFI_INVALID_PARAMETER;
  const UINT32 size = 1u << width;
  // A function has 4 KiB of configuration registers and no more.
  if (count > 0x1000 || offset > 0x1000 || count * size > 0x1000 - offset) return EFI_UNSUPPORTED;
  const UINT16 location = PciLocation(bus_, device_, function_);
  auto *bytes = static_cast<UINT8 *>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    for (UINT32 part = 0; part < size; part += 4) {
      const UINT32 width32 = size < 4 ? size : 4;
      const UINT16 at = static_cast<UINT16>(offset + i * size + part);
      if (write) {
        UINT64 value = 0;
        std::memcpy(&value, bytes + i * size + part, width32);
        config_.Write(location, at, width32, value);
      } else {
        const UINT64 value = config_.Read(location, at, width32);
        std::memcpy(bytes + i * size + part, &value, width32);
      }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciIoDevice::ConfigRead(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, void *buffer) {
  return Of(self)->Config(width, offset, count, buffer, false);
}

EFI_STATUS EFIAPI PciIoDevice::ConfigWrite(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, void *buffer) {
  return Of(self)->Config(width, offset, count, buffer, true);
}

EFI_STATUS EFIAPI PciIoDevice::GetLocation(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device, UINTN *function) {
  if (segment == nullptr || bus == nullptr || device == nullptr || function == nullptr) return EFI_INVALID_PARAMETER;
  PciIoDevice *d = Of(self);
  *segment = 0;
  *bus = d->bus_;
  *device = d->device_;
  *function = d->function_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciIoDevice::Attributes(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, UINT64 attributes,
                                          UINT64 *result) {
  PciIoDevice *d = Of(self);
  constexpr UINT64 kDecoding = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
  const UINT16 location = PciLocation(d->bus_, d->device_, d->function_);
  const UINT64 command = d->config_.Read(location, 0x04, 2);
  const UINT64 current = (command & 1 ? EFI_PCI_IO_ATTRIBUTE_IO : 0) | (command & 2 ? EFI_PCI_IO_ATTRIBUTE_MEMORY : 0) |
                         (command & 4 ? EFI_PCI_IO_ATTRIBUTE_BUS_MASTER : 0);
  auto setCommand = [&](UINT64 decoding) {
    const UINT64 bits = (decoding & EFI_PCI_IO_ATTRIBUTE_IO ? 1 : 0) | (decoding & EFI_PCI_IO_ATTRIBUTE_MEMORY ? 2 : 0) |
                        (decoding & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER ? 4 : 0);
    d->config_.Write(location, 0x04, 2, (command & ~UINT64{7}) | bits);
  };
  switch (operation) {
    case EfiPciIoAttributeOperationGet:
      if (result == nullptr) return EFI_INVALID_PARAMETER;
      *result = current | d->fixedAttributes_;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSupported:
      if (result == nullptr) return EFI_INVALID_PARAMETER;
      *result = kDecoding | d->fixedAttributes_;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable: {
      if ((attributes & ~(kDecoding | d->fixedAttributes_)) != 0) return EFI_UNSUPPORTED;
      const UINT64 want = operation == EfiPciIoAttributeOperationSet      ? attributes
                          : operation == EfiPciIoAttributeOperationEnable ? current | attributes
                                                                          : current & ~attributes;
      setCommand(want & kDecoding);
      return EFI_SUCCESS;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
}

void AddPciBridge(PciConfigSpace &config, UINT8 bus, UINT8 device, UINT8 function, UINT8 secondary, UINT16 vendorId, UINT16 deviceId) {
  PciFunctionInfo info;
  info.vendorId = vendorId;
  info.deviceId = deviceId;
  info.classCode = 0x060400;
  info.headerType = 1;
  PciFunction &bridge = config.Add(bus, device, function, info);
  bridge.Poke(0x18, 1, bus);
  bridge.Poke(0x19, 1, secondary);
  bridge.Poke(0x1A, 1, secondary);
}

}  // namespace host
