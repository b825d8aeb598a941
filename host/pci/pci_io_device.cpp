/*
 * Answers the PCI I/O protocol for one function out of a configuration-space model, an I/O bus and
 * a firmware memory arena. Static entry points recover their object through Of and work on its
 * state. Configuration accesses go to the model by bus, device and function, while memory accesses
 * go to the I/O bus at the address the BAR holds, once FollowBar has brought the mapping up to
 * date. AttachMemoryBar has to come before Mem or AllocateBuffer can succeed, because it supplies
 * the bus and the arena. Map records translations that DmaAddress later applies the other way,
 * from bus address to host bytes.
 */
#include "host/pci/pci_io_device.h"

#include <cstring>

#include "host/core/refusal.h"
#include "host/platform.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/pci_root_bridge_io.h"

namespace host {

PciIoDevice::PciIoDevice(PciConfigSpace &config, UINT8 bus, UINT8 device, UINT8 function, std::vector<UINT8> devicePath)
    : config_(config), bus_(bus), device_(device), function_(function), devicePath_(std::move(devicePath)) {
  EFI_PCI_IO_PROTOCOL &p = wrapper_.protocol;
  p.PollMem = Refuse<EFI_PCI_IO_PROTOCOL_POLL_IO_MEM>();
  p.PollIo = Refuse<EFI_PCI_IO_PROTOCOL_POLL_IO_MEM>();
  p.Mem = {MemRead, MemWrite};
  p.Io = {Refuse<EFI_PCI_IO_PROTOCOL_IO_MEM>(), Refuse<EFI_PCI_IO_PROTOCOL_IO_MEM>()};
  p.Pci = {ConfigRead, ConfigWrite};
  p.CopyMem = Refuse<decltype(p.CopyMem)>();
  p.Map = MapCall;
  p.Unmap = UnmapCall;
  p.AllocateBuffer = AllocateBufferCall;
  p.FreeBuffer = FreeBufferCall;
  p.Flush = FlushCall;
  p.GetLocation = GetLocation;
  p.Attributes = AttributesCall;
  p.GetBarAttributes = Refuse<decltype(p.GetBarAttributes)>();
  p.SetBarAttributes = Refuse<decltype(p.SetBarAttributes)>();
  // Of casts the protocol pointer back to Wrapper to read this field, so `protocol` has to stay
  // the first member of Wrapper.
  wrapper_.owner = this;
}

PciIoDevice::~PciIoDevice() {
  // A board's devices may outlive the boot whose bus they were mapped on; that bus is gone then.
  HostPlatform *platform = HostPlatform::CurrentOrNull();
  // The test compares addresses only, so a bus that is already gone is not dereferenced.
  for (auto &[index, bar] : memoryBars_)
    if (bar.bus != nullptr && platform != nullptr && &platform->Io() == bar.bus) bar.bus->Unmap(bar.device);
}

EFI_STATUS PciIoDevice::Install(ProtocolDb &db) {
  // Both interfaces point into this object, so it has to outlive the handle, and devicePath_ must
  // not be resized after this.
  const ProtocolDb::ProtocolInterface list[] = {{&kEfiDevicePathProtocolGuid, devicePath_.data()}, {&kEfiPciIoProtocolGuid, &wrapper_.protocol}};
  return db.InstallMultipleProtocolInterfaces(&handle_, list);
}

EFI_STATUS PciIoDevice::Config(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, void *buffer, bool write) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // The FIFO and fill widths lie above Uint64 and are refused here, which leaves sizes of 1, 2, 4
  // or 8 bytes.
  if (width > EfiPciIoWidthUint64) return EFI_INVALID_PARAMETER;
  // Bounding count before multiplying keeps count * size from wrapping. At offset 0xFFC with
  // 4-byte items, one item just fits and two are refused.
  const UINT32 size = 1u << width;
  // A function has 4 KiB of configuration registers and no more.
  if (count > 0x1000 || offset > 0x1000 || count * size > 0x1000 - offset) return EFI_UNSUPPORTED;
  const UINT16 location = PciLocation(bus_, device_, function_);
  auto *bytes = static_cast<UINT8 *>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    // An 8-byte item becomes two 4-byte accesses, low half first: item 1 at offset 0x10 touches
    // 0x18 and then 0x1C. Smaller items take one pass.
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

// Looked up on each call instead of being kept, so callers have to handle nullptr.
PciFunction *PciIoDevice::FunctionModel() { return config_.Find(bus_, device_, function_); }

void PciIoDevice::AttachMemoryBar(UINT8 bar, IoBus &bus, IoDevice *device, PhysicalMemory &memory) {
  MemoryBar &b = memoryBars_[bar];
  // A new map entry has no bus yet, so this runs only when a BAR is attached again.
  if (b.bus != nullptr) b.bus->Unmap(b.device);
  // The zero address and size differ from any decoded BAR, which makes FollowBar map the new model
  // at once if decoding is on.
  b = MemoryBar{&bus, device, 0, 0};
  memory_ = &memory;
  FollowBar();
}

// An address and size of 0 stand for "mapped nowhere". A BAR at 0xFE000000 of 0x1000 bytes is
// mapped on the first pass and skipped on the next; once decoding is off the pair becomes 0 and 0,
// and the model is only unmapped. Config does not call this, so Mem does so before its transfers.
void PciIoDevice::FollowBar() {
  PciFunction *f = FunctionModel();
  for (auto &[index, bar] : memoryBars_) {
    UINT64 at = 0;
    UINT64 size = 0;
    if (f != nullptr && index < 6 && f->MemoryDecode()) {
      at = f->BarAddress(index);
      size = f->Bar(index).size;
    }
    if (at == bar.mappedAt && size == bar.size) continue;
    bar.bus->Unmap(bar.device);
    bar.mappedAt = at;
    bar.size = size;
    if (at != 0 && size != 0) bar.bus->MapMmio(at, size, bar.device);
  }
}

EFI_STATUS PciIoDevice::Mem(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count, void *buffer, bool write) {
  if (buffer == nullptr || width >= EfiPciIoWidthMaximum) return EFI_INVALID_PARAMETER;
  auto found = memoryBars_.find(bar);
  PciFunction *f = FunctionModel();
  if (found == memoryBars_.end() || f == nullptr || bar >= 6) return EFI_UNSUPPORTED;
  // The low two bits give the item size in all three width families: FifoUint32 is 6, 6 & 3 is 2,
  // so 4 bytes.
  const UINT32 size = 1u << (width & 3);
  const bool fifo = width >= EfiPciIoWidthFifoUint8 && width <= EfiPciIoWidthFifoUint64;
  const bool fill = width >= EfiPciIoWidthFillUint8;
  const UINT64 barSize = f->Bar(bar).size;
  // A FIFO access repeats one register; the others walk the BAR.
  const UINT64 span = fifo ? size : static_cast<UINT64>(size) * count;
  // Count and offset are tested on their own so that neither the product nor the subtraction can
  // pass by wrapping. A zero count skips the check and transfers nothing.
  if (count != 0 && (count > barSize || offset > barSize || span > barSize - offset)) return EFI_UNSUPPORTED;
  // A configuration write may have moved the BAR or switched decoding since the last mapping. With
  // decoding off the accesses below still go to the bus, but this model is no longer mapped there.
  FollowBar();
  const MemoryBar &b = found->second;
  auto *bytes = static_cast<UINT8 *>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    // FIFO holds the device address still and fill holds the buffer position still. For 4-byte
    // items, item 2 is at offset + 8 in a plain or fill access and at offset in a FIFO one.
    const UINT64 at = f->BarAddress(bar) + offset + (fifo ? 0 : i * size);
    UINT8 *item = bytes + (fill ? 0 : i * size);
    if (write) {
      UINT64 value = 0;
      std::memcpy(&value, item, size);
      b.bus->MmioWrite(size, at, value);
    } else {
      const UINT64 value = b.bus->MmioRead(size, at);
      std::memcpy(item, &value, size);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciIoDevice::MemRead(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count, void *buffer) {
  return Of(self)->Mem(width, bar, offset, count, buffer, false);
}

EFI_STATUS EFIAPI PciIoDevice::MemWrite(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count, void *buffer) {
  return Of(self)->Mem(width, bar, offset, count, buffer, true);
}

namespace {
// The attributes whose state lives in the command register; AttributesCall keeps them out of what
// it stores in otherAttributes_.
constexpr UINT64 kCommandAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
}

// Decoding and bus mastering are read back from the model, so a direct write to the command
// register shows up here too.
UINT64 PciIoDevice::CurrentAttributes() {
  PciFunction *f = FunctionModel();
  UINT64 attributes = otherAttributes_;
  if (f != nullptr) {
    if (f->IoDecode()) attributes |= EFI_PCI_IO_ATTRIBUTE_IO;
    if (f->MemoryDecode()) attributes |= EFI_PCI_IO_ATTRIBUTE_MEMORY;
    if (f->BusMaster()) attributes |= EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
  }
  return attributes;
}

EFI_STATUS EFIAPI PciIoDevice::AttributesCall(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, UINT64 attributes,
                                              UINT64 *result) {
  PciIoDevice *d = Of(self);
  // Recorded before any check, so refused calls appear in the list as well.
  d->attributeCalls_.push_back({operation, attributes});
  UINT64 now = d->CurrentAttributes();
  switch (operation) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      if (result == nullptr) return EFI_INVALID_PARAMETER;
      *result = (operation == EfiPciIoAttributeOperationGet ? now : d->supportedAttributes_) | d->fixedAttributes_;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // One unsupported bit refuses the whole request before anything changes.
  if ((attributes & ~(d->supportedAttributes_ | d->fixedAttributes_)) != 0) return EFI_UNSUPPORTED;
  if (operation == EfiPciIoAttributeOperationSet)
    now = attributes;
  else if (operation == EfiPciIoAttributeOperationEnable)
    now |= attributes;
  else
    now &= ~attributes;
  // The fixed bits are put back, so neither Set nor Disable can clear them.
  d->otherAttributes_ = (now & ~kCommandAttributes) | d->fixedAttributes_;
  if (d->FunctionModel() != nullptr) {
    const UINT16 location = PciLocation(d->bus_, d->device_, d->function_);
    // Only the low three command bits are replaced. With 0x0107 in the register, disabling bus
    // mastering clears it to 0x0100 and then sets I/O and memory again, giving 0x0103.
    UINT64 command = d->config_.Read(location, 0x04, 2) & ~UINT64{7};
    if (now & EFI_PCI_IO_ATTRIBUTE_IO) command |= 1;
    if (now & EFI_PCI_IO_ATTRIBUTE_MEMORY) command |= 2;
    if (now & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) command |= 4;
    d->config_.Write(location, 0x04, 2, command);
  }
  d->FollowBar();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciIoDevice::MapCall(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_OPERATION operation, void *hostAddress, UINTN *bytes,
                                       EFI_PHYSICAL_ADDRESS *deviceAddress, void **mapping) {
  PciIoDevice *d = Of(self);
  if (operation >= EfiPciIoOperationMaximum || hostAddress == nullptr || bytes == nullptr || deviceAddress == nullptr || mapping == nullptr)
    return EFI_INVALID_PARAMETER;
  const UINT64 host = reinterpret_cast<UINT64>(hostAddress);
  if (*bytes > ~UINT64{0} - host) return EFI_INVALID_PARAMETER;
  // A shortened length goes back through *bytes, and the caller has to map the rest separately:
  // with a limit of 0x1000, a request for 0x2800 returns 0x1000.
  if (d->mapLimit_ != 0 && *bytes > d->mapLimit_) *bytes = d->mapLimit_;
  // Numbering starts at 1, so the first token is not a null pointer.
  const UINTN id = d->nextMapping_++;
  d->mappings_[id] = Mapping{host, host + d->mapOffset_, *bytes};
  *deviceAddress = host + d->mapOffset_;
  *mapping = reinterpret_cast<void *>(id);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciIoDevice::UnmapCall(EFI_PCI_IO_PROTOCOL *self, void *mapping) {
  PciIoDevice *d = Of(self);
  // The token is only a map key and is not dereferenced, so an unknown or already unmapped one
  // gets an error.
  return d->mappings_.erase(reinterpret_cast<UINTN>(mapping)) == 1 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI PciIoDevice::AllocateBufferCall(EFI_PCI_IO_PROTOCOL *self, EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                                  void **hostAddress, UINT64 attributes) {
  PciIoDevice *d = Of(self);
  if (hostAddress == nullptr) return EFI_INVALID_PARAMETER;
  if (type != AllocateAnyPages && type != AllocateMaxAddress) return EFI_UNSUPPORTED;
  if (memoryType != EfiBootServicesData && memoryType != EfiRuntimeServicesData) return EFI_INVALID_PARAMETER;
  if ((attributes & ~(EFI_PCI_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_ATTRIBUTE_MEMORY_CACHED | EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE)) != 0)
    return EFI_UNSUPPORTED;
  if (d->memory_ == nullptr || pages == 0) return EFI_OUT_OF_RESOURCES;
  // After FailAllocations(2, 1) two calls count down, the third fails and the fourth goes through.
  // Calls refused by the checks above do not count.
  if (d->allocationFailures_ != 0) {
    if (d->allocationsBeforeFailure_ == 0) {
      --d->allocationFailures_;
      return EFI_OUT_OF_RESOURCES;
    }
    --d->allocationsBeforeFailure_;
  }
  EFI_PHYSICAL_ADDRESS address = 0;
  const EFI_STATUS status = d->memory_->AllocatePages(AllocateAnyPages, memoryType, pages, &address);
  if (EFI_ERROR(status)) return status;
  d->buffers_[address] = pages;
  *hostAddress = reinterpret_cast<void *>(address);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciIoDevice::FreeBufferCall(EFI_PCI_IO_PROTOCOL *self, UINTN pages, void *hostAddress) {
  PciIoDevice *d = Of(self);
  auto found = d->buffers_.find(reinterpret_cast<UINT64>(hostAddress));
  // The page count must equal the one recorded at allocation; part of a buffer cannot be freed.
  if (found == d->buffers_.end() || found->second != pages || d->memory_ == nullptr) return EFI_INVALID_PARAMETER;
  d->buffers_.erase(found);
  return d->memory_->FreePages(reinterpret_cast<UINT64>(hostAddress), pages);
}

// Mem and Config pass each write on before they return, so there is nothing queued here to flush.
EFI_STATUS EFIAPI PciIoDevice::FlushCall(EFI_PCI_IO_PROTOCOL *) { return EFI_SUCCESS; }

// The range must lie within a single mapping; one that straddles two matches neither. With host
// 0x5000, an offset of 4 GB and 0x1000 bytes, bus address 0x100005800 with size 0x800 ends exactly
// at the limit and yields 0x5800, while size 0x801 fails.
UINT8 *PciIoDevice::DmaAddress(UINT64 busAddress, UINT64 size) {
  PciFunction *f = FunctionModel();
  if (f == nullptr || !f->BusMaster()) return nullptr;
  if (size > ~UINT64{0} - busAddress) return nullptr;
  for (const auto &[id, m] : mappings_)
    if (busAddress >= m.device && busAddress - m.device <= m.bytes && size <= m.bytes - (busAddress - m.device))
      return reinterpret_cast<UINT8 *>(m.host + (busAddress - m.device));
  // Without a translation of its own the root bridge passes firmware memory through one to one.
  if (mapOffset_ == 0 && memory_ != nullptr && memory_->Contains(busAddress, size)) return reinterpret_cast<UINT8 *>(busAddress);
  return nullptr;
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
  // The subordinate bus equals the secondary, so the bridge at first forwards configuration cycles
  // for that one bus only.
  bridge.Poke(0x1A, 1, secondary);
}

}  // namespace host
