// What a PCI bus driver publishes for one function of the board's configuration space: a handle
// with the function's device path and the PCI I/O protocol, whose configuration accesses reach the
// configuration-space model and whose GetLocation names the function. A function with a device
// model behind a memory BAR also answers Mem (through the I/O bus at the address the BAR decodes),
// Attributes (decoding and bus mastering in the command register, dual-address cycles), and the
// DMA members: AllocateBuffer/FreeBuffer from firmware memory, Map/Unmap, through which the model
// reaches memory at bus addresses. Map can be made to hand out short mappings or mappings above
// 4 GB, as a root bridge with bounce limits or an IOMMU would.
#pragma once

#include <map>
#include <vector>

#include "host/core/protocol_db.h"
#include "host/devices/pci_config.h"
#include "host/io/io_bus.h"
#include "host/memory/physical_memory.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/pci_root_bridge_io.h"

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
  void SetFixedAttributes(UINT64 attributes) {
    fixedAttributes_ = attributes;
    supportedAttributes_ |= attributes;
    otherAttributes_ |= attributes;
  }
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

  // The model behind memory BAR `bar`: mapped on `bus` wherever the BAR decodes while memory
  // decoding is on. DMA reaches `memory` (the firmware arena) and what Map handed out.
  void AttachMemoryBar(UINT8 bar, IoBus &bus, IoDevice *device, PhysicalMemory &memory);
  // The device side of DMA: the host bytes behind [busAddress, busAddress + size), or nullptr
  // when bus mastering is off or nothing backs every byte (the access would master-abort).
  UINT8 *DmaAddress(UINT64 busAddress, UINT64 size);

  // Attributes the function supports (I/O, memory, bus master and dual-address cycles by
  // default) and the ones now set.
  void SetSupportedAttributes(UINT64 attributes) { supportedAttributes_ = attributes; }
  UINT64 CurrentAttributes();
  struct AttributeCall {
    EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation;
    UINT64 attributes;
  };
  const std::vector<AttributeCall> &AttributeCalls() const { return attributeCalls_; }

  // Mappings on demand: every device address is the host address plus `offset` (0: one to one);
  // no mapping is longer than `limit` bytes (0: no limit).
  void SetMapOffset(UINT64 offset) { mapOffset_ = offset; }
  void SetMapLimit(UINTN limit) { mapLimit_ = limit; }
  // The next `count` AllocateBuffer calls after `after` successful ones fail.
  void FailAllocations(UINTN after, UINTN count = 1) {
    allocationsBeforeFailure_ = after;
    allocationFailures_ = count;
  }
  size_t LiveMappings() const { return mappings_.size(); }
  size_t LiveBuffers() const { return buffers_.size(); }

 private:
  struct Wrapper {
    EFI_PCI_IO_PROTOCOL protocol;
    PciIoDevice *owner;
  };
  static PciIoDevice *Of(EFI_PCI_IO_PROTOCOL *self) { return reinterpret_cast<Wrapper *>(self)->owner; }
  static EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, void *buffer);
  static EFI_STATUS EFIAPI ConfigWrite(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, void *buffer);
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device, UINTN *function);
  static EFI_STATUS EFIAPI MemRead(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count, void *buffer);
  static EFI_STATUS EFIAPI MemWrite(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count, void *buffer);
  static EFI_STATUS EFIAPI AttributesCall(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, UINT64 attributes,
                                          UINT64 *result);
  static EFI_STATUS EFIAPI MapCall(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_OPERATION operation, void *hostAddress, UINTN *bytes,
                                   EFI_PHYSICAL_ADDRESS *deviceAddress, void **mapping);
  static EFI_STATUS EFIAPI UnmapCall(EFI_PCI_IO_PROTOCOL *self, void *mapping);
  static EFI_STATUS EFIAPI AllocateBufferCall(EFI_PCI_IO_PROTOCOL *self, EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                              void **hostAddress, UINT64 attributes);
  static EFI_STATUS EFIAPI FreeBufferCall(EFI_PCI_IO_PROTOCOL *self, UINTN pages, void *hostAddress);
  static EFI_STATUS EFIAPI FlushCall(EFI_PCI_IO_PROTOCOL *self);
  EFI_STATUS Config(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, void *buffer, bool write);
  EFI_STATUS Mem(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count, void *buffer, bool write);
  PciFunction *FunctionModel();
  // Maps the BAR's model where the BAR decodes now (or nowhere while decoding is off).
  void FollowBar();

  struct MemoryBar {
    IoBus *bus = nullptr;
    IoDevice *device = nullptr;
    UINT64 mappedAt = 0;  // 0: not mapped
    UINT64 size = 0;
  };
  struct Mapping {
    UINT64 host, device, bytes;
  };
  PciConfigSpace &config_;
  UINT8 bus_, device_, function_;
  std::vector<UINT8> devicePath_;
  Wrapper wrapper_{};
  EFI_HANDLE handle_ = nullptr;
  std::map<UINT8, MemoryBar> memoryBars_;
  PhysicalMemory *memory_ = nullptr;
  UINT64 supportedAttributes_ = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  UINT64 otherAttributes_ = 0;  // set attributes the command register does not hold
  std::vector<AttributeCall> attributeCalls_;
  UINT64 mapOffset_ = 0;
  UINTN mapLimit_ = 0;
  UINTN nextMapping_ = 1;
  std::map<UINTN, Mapping> mappings_;
  std::map<UINT64, UINTN> buffers_;  // host address -> pages
  UINTN allocationsBeforeFailure_ = 0, allocationFailures_ = 0;
  UINT64 fixedAttributes_ = 0;  // set and supported whatever is asked
};

// Places a PCI-to-PCI bridge at bus:device.function whose secondary bus is `secondary`.
void AddPciBridge(PciConfigSpace &config, UINT8 bus, UINT8 device, UINT8 function, UINT8 secondary, UINT16 vendorId = 0x1022,
                  UINT16 deviceId = 0x1483);

}  // namespace host
