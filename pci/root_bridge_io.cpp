// EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL: memory, port and configuration access below one root bridge,
// each checked against its apertures and bus range; configuration space through ECAM; DMA through
// the IOMMU when the platform has one, otherwise below 4 GB.
#include "lib/base_lib.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "pci/host_bridge.h"
#include "uefi/protocol/pcd.h"

namespace pci {

namespace {

using Width = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH;
using Descriptor = EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR;

// One of these attribute bits is enough for CheckRootBridgeAccess to let an access below port
// 0x1000 through without looking at the I/O aperture.
constexpr UINT64 kIsaVgaIdeIo = 0x70076;
constexpr UINT64 kAllowedBufferAttributes = 0x8880;
// SetAttributes demands both the base and the length pointer when one of these bits is requested.
constexpr UINT64 kResourceAttributes = 0x1880;

// The width enum runs in groups of four, plain, FIFO and fill, each from 8 to 64 bits, so the low
// two bits give the size: EfiPciWidthFifoUint32 is 6, 6 & 3 is 2, and the element is 4 bytes.
UINT64 ElementSize(Width width) { return UINT64(1) << (width & 3); }
// FIFO widths keep the device address fixed while the buffer advances; fill widths keep the buffer
// fixed while the device address advances.
bool IsFifo(Width width) { return width >= EfiPciWidthFifoUint8 && width <= EfiPciWidthFifoUint64; }
bool IsFill(Width width) { return width >= EfiPciWidthFillUint8 && width <= EfiPciWidthFillUint64; }

// The bytes an access of count elements covers on the device side: one element for FIFO widths,
// whose device address stays put. False when count × size does not fit in 64 bits.
bool DeviceSpan(Width width, UINTN count, UINT64 *bytes) {
  // Sixteen elements of EfiPciWidthUint32 cover 64 bytes, but sixteen of EfiPciWidthFifoUint32
  // cover 4. The product is tested by division because the multiplication itself could wrap and
  // make a huge access look small to the aperture check.
  const UINT64 size = ElementSize(width);
  if (IsFifo(width)) {
    *bytes = count == 0 ? 0 : size;
    return true;
  }
  if (count != 0 && UINT64(count) > ~UINT64{0} / size) return false;
  *bytes = UINT64(count) * size;
  return true;
}

UINT64 MemRead(UINT64 address, UINT64 size) {
  switch (size) {
    case 1: return MmioRead8(address);
    case 2: return MmioRead16(address);
    case 4: return MmioRead32(address);
    default: return MmioRead64(address);
  }
}
void MemWrite(UINT64 address, UINT64 size, UINT64 value) {
  switch (size) {
    case 1: MmioWrite8(address, UINT8(value)); break;
    case 2: MmioWrite16(address, UINT16(value)); break;
    case 4: MmioWrite32(address, UINT32(value)); break;
    default: MmioWrite64(address, value); break;
  }
}
UINT64 PortRead(UINT64 port, UINT64 size) {
  switch (size) {
    case 1: return IoRead8(port);
    case 2: return IoRead16(port);
    case 4: return IoRead32(port);
    // Port instructions reach 32 bits at most, so an 8-byte read is put together from two ports,
    // the lower one giving the low half.
    default: return UINT64(IoRead32(port)) | UINT64(IoRead32(port + 4)) << 32;
  }
}
void PortWrite(UINT64 port, UINT64 size, UINT64 value) {
  switch (size) {
    case 1: IoWrite8(port, UINT8(value)); break;
    case 2: IoWrite16(port, UINT16(value)); break;
    // Only 4-byte elements arrive here, because IoAccess refuses 8-byte writes beforehand.
    default: IoWrite32(port, UINT32(value)); break;
  }
}

// The whole span is checked once, before the first element moves, so a refused call has not
// touched the device. Elements go through a 64-bit local with CopyMem, which lets the caller's
// buffer have any alignment; on this little-endian layout the low bytes of the local are the
// element.
EFI_STATUS MemAccess(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, Width width, UINT64 address, UINTN count, void *buffer, bool write) {
  QEL_ROOT_BRIDGE_PRIVATE *rb = RootBridgeOf(self);
  if (rb == nullptr || buffer == nullptr || width >= EfiPciWidthMaximum) return EFI_INVALID_PARAMETER;
  UINT64 bytes = 0;
  if (!DeviceSpan(width, count, &bytes) || bytes > ~UINT64{0} - address) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = CheckRootBridgeAccess(rb, AccessKind::Memory, bytes, address);
  if (EFI_ERROR(status)) return status;
  const UINT64 size = ElementSize(width);
  auto *at = static_cast<UINT8 *>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    if (write) {
      UINT64 v = 0;
      CopyMem(&v, at, size);
      MemWrite(address, size, v);
    } else {
      const UINT64 v = MemRead(address, size);
      CopyMem(at, &v, size);
    }
    if (!IsFifo(width)) address += size;
    if (!IsFill(width)) at += size;
  }
  return EFI_SUCCESS;
}

EFI_STATUS IoAccess(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, Width width, UINT64 address, UINTN count, void *buffer, bool write) {
  QEL_ROOT_BRIDGE_PRIVATE *rb = RootBridgeOf(self);
  if (rb == nullptr || buffer == nullptr || width >= EfiPciWidthMaximum) return EFI_INVALID_PARAMETER;
  UINT64 bytes = 0;
  // Ports 0 to 0xFFFF, the last one included: the access ends at most at 0x10000.
  if (!DeviceSpan(width, count, &bytes) || address > 0xFFFF || bytes > 0x10000 - address) return EFI_INVALID_PARAMETER;
  const UINT64 size = ElementSize(width);
  if (write && size > 4) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = CheckRootBridgeAccess(rb, AccessKind::Io, bytes, address);
  if (EFI_ERROR(status)) return status;
  auto *at = static_cast<UINT8 *>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    if (write) {
      UINT64 v = 0;
      CopyMem(&v, at, size);
      PortWrite(address, size, v);
    } else {
      const UINT64 v = PortRead(address, size);
      CopyMem(at, &v, size);
    }
    if (!IsFifo(width)) address += size;
    if (!IsFill(width)) at += size;
  }
  return EFI_SUCCESS;
}

// The protocol members share their names with the helpers above and differ by parameters: five
// arguments starting with the protocol pointer go through the checks, two or three plain numbers
// go to the hardware directly.
EFI_STATUS EFIAPI MemRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, Width width, UINT64 address, UINTN count, void *buffer) {
  return MemAccess(self, width, address, count, buffer, false);
}
EFI_STATUS EFIAPI MemWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, Width width, UINT64 address, UINTN count, void *buffer) {
  return MemAccess(self, width, address, count, buffer, true);
}
EFI_STATUS EFIAPI IoRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, Width width, UINT64 address, UINTN count, void *buffer) {
  return IoAccess(self, width, address, count, buffer, false);
}
EFI_STATUS EFIAPI IoWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, Width width, UINT64 address, UINTN count, void *buffer) {
  return IoAccess(self, width, address, count, buffer, true);
}

EFI_STATUS PciAccess(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, Width width, UINT64 address, UINTN count, void *buffer, bool write) {
  QEL_ROOT_BRIDGE_PRIVATE *rb = RootBridgeOf(self);
  if (rb == nullptr || buffer == nullptr || width >= EfiPciWidthMaximum) return EFI_INVALID_PARAMETER;
  UINT64 bytes = 0;
  if (!DeviceSpan(width, count, &bytes)) return EFI_INVALID_PARAMETER;
  // This check bounds both the register and the length by 4096 bytes, so no separate test for a
  // wrapping address is needed as in MemAccess.
  EFI_STATUS status = CheckRootBridgeAccess(rb, AccessKind::Config, bytes, address);
  if (EFI_ERROR(status)) return status;
  return EcamConfigAccess(rb, width, address, count, buffer, write);
}
EFI_STATUS EFIAPI PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, Width width, UINT64 address, UINTN count, void *buffer) {
  return PciAccess(self, width, address, count, buffer, false);
}
EFI_STATUS EFIAPI PciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, Width width, UINT64 address, UINTN count, void *buffer) {
  return PciAccess(self, width, address, count, buffer, true);
}

// Reads once before any timer exists, so a condition that already holds costs one read and a delay
// of zero means a single try. FIFO and fill widths are refused. On a timeout the result still
// holds the last value read. The delay is in 100 ns units, which SetTimer takes as well.
EFI_STATUS Poll(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, Width width, UINT64 address, UINT64 mask, UINT64 value, UINT64 delay, UINT64 *result,
                bool io) {
  if (result == nullptr || width > EfiPciWidthUint64) return EFI_INVALID_PARAMETER;
  // A narrow read fills only the low bytes of the 64-bit result. Without the zeroing, the upper
  // bytes would keep what the caller left there and could upset the comparison with value.
  auto read = [&]() {
    *result = 0;
    return io ? IoRead(self, width, address, 1, result) : MemRead(self, width, address, 1, result);
  };
  EFI_STATUS status = read();
  if (EFI_ERROR(status)) return status;
  if ((*result & mask) == value) return EFI_SUCCESS;
  if (delay == 0) return EFI_TIMEOUT;
  EFI_EVENT timer = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER, TPL_NOTIFY, nullptr, nullptr, &timer))) return EFI_NOT_AVAILABLE_YET;
  if (EFI_ERROR(gBS->SetTimer(timer, TimerRelative, delay))) {
    gBS->CloseEvent(timer);
    return EFI_NOT_AVAILABLE_YET;
  }
  status = EFI_TIMEOUT;
  // The event has no notify function and is simply polled; it reports EFI_NOT_READY until the
  // timer fires. An access error inside the loop replaces the timeout status, and the paths out of
  // the loop meet at CloseEvent.
  while (gBS->CheckEvent(timer) == EFI_NOT_READY) {
    EFI_STATUS r = read();
    if (EFI_ERROR(r)) {
      status = r;
      break;
    }
    if ((*result & mask) == value) {
      status = EFI_SUCCESS;
      break;
    }
    CpuPause();
  }
  gBS->CloseEvent(timer);
  return status;
}
EFI_STATUS EFIAPI PollMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, Width width, UINT64 address, UINT64 mask, UINT64 value, UINT64 delay, UINT64 *result) {
  return Poll(self, width, address, mask, value, delay, result, false);
}
EFI_STATUS EFIAPI PollIo(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, Width width, UINT64 address, UINT64 mask, UINT64 value, UINT64 delay, UINT64 *result) {
  return Poll(self, width, address, mask, value, delay, result, true);
}

EFI_STATUS EFIAPI CopyMemMember(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, Width width, UINT64 dest, UINT64 src, UINTN count) {
  if (RootBridgeOf(self) == nullptr || width > EfiPciWidthUint64 || dest == 0 || src == 0) return EFI_INVALID_PARAMETER;
  const UINT64 size = ElementSize(width);
  if (count != 0 && UINT64(count) > ~UINT64{0} / size) return EFI_INVALID_PARAMETER;
  const UINT64 bytes = UINT64(count) * size;
  if (bytes > ~UINT64{0} - dest || bytes > ~UINT64{0} - src) return EFI_INVALID_PARAMETER;
  if (dest == src || count == 0) return EFI_SUCCESS;
  // If the destination starts inside the source, copying upwards would overwrite elements not yet
  // read. With src 0x1000, dest 0x1004 and four 4-byte elements, the copy begins with 0x100C to
  // 0x1010 and works down. The earlier range tests keep src + bytes from wrapping.
  const bool backwards = src < dest && dest < src + bytes;
  for (UINTN i = 0; i < count; ++i) {
    const UINT64 offset = (backwards ? count - 1 - i : i) * size;
    MemWrite(dest + offset, size, MemRead(src + offset, size));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Map(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION operation, void *host, UINTN *bytes,
                      EFI_PHYSICAL_ADDRESS *device, void **mapping) {
  if (RootBridgeOf(self) == nullptr || host == nullptr || bytes == nullptr || device == nullptr || mapping == nullptr ||
      operation >= EfiPciOperationMaximum)
    return EFI_INVALID_PARAMETER;
  *mapping = nullptr;
  if (EDKII_IOMMU_PROTOCOL *iommu = State().ioMmu) return iommu->Map(iommu, operation, host, bytes, device, mapping);
  // Without an IOMMU the device uses the host address unchanged, so the buffer must lie below 4 GB
  // or the call is unsupported. The size is tested first so that the subtraction cannot wrap: for
  // 0x1000 bytes the highest start accepted is 0xFFFFEFFF.
  const UINT64 address = reinterpret_cast<UINTN>(host);
  if (*bytes <= 0xFFFFFFFFull && address <= 0xFFFFFFFFull - *bytes) {
    *device = address;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Unmap(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, void *mapping) {
  if (RootBridgeOf(self) == nullptr) return EFI_INVALID_PARAMETER;
  // Map leaves a null mapping when it passes the address straight through, so there is nothing to
  // undo.
  if (mapping == nullptr) return EFI_SUCCESS;
  if (EDKII_IOMMU_PROTOCOL *iommu = State().ioMmu) return iommu->Unmap(iommu, mapping);
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, void **host,
                                 UINT64 attributes) {
  if (RootBridgeOf(self) == nullptr || host == nullptr || (memoryType != EfiBootServicesData && memoryType != EfiRuntimeServicesData))
    return EFI_INVALID_PARAMETER;
  if (attributes & ~kAllowedBufferAttributes) return EFI_UNSUPPORTED;
  if (EDKII_IOMMU_PROTOCOL *iommu = State().ioMmu) return iommu->AllocateBuffer(iommu, type, memoryType, pages, host, attributes);
  // On input this is the highest address allowed, on output the pages found. Staying below 4 GB
  // matches what Map accepts without an IOMMU; the caller's allocation type is not used on this
  // path.
  EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
  EFI_STATUS status = gBS->AllocatePages(AllocateMaxAddress, memoryType, pages, &address);
  if (EFI_ERROR(status)) return status;
  *host = reinterpret_cast<void *>(UINTN(address));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, UINTN pages, void *host) {
  if (RootBridgeOf(self) == nullptr) return EFI_INVALID_PARAMETER;
  if (EDKII_IOMMU_PROTOCOL *iommu = State().ioMmu) return iommu->FreeBuffer(iommu, pages, host);
  return gBS->FreePages(reinterpret_cast<UINTN>(host), pages);
}

EFI_STATUS EFIAPI Flush(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI GetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, UINT64 *supports, UINT64 *attributes) {
  QEL_ROOT_BRIDGE_PRIVATE *rb = RootBridgeOf(self);
  if (rb == nullptr || (supports == nullptr && attributes == nullptr)) return EFI_INVALID_PARAMETER;
  if (supports != nullptr) *supports = rb->Supports;
  if (attributes != nullptr) *attributes = rb->Attributes;
  return EFI_SUCCESS;
}

// The new value replaces the old attributes as a whole, so a caller has to repeat the bits it
// wants to keep. They take effect at once in CheckRootBridgeAccess, which opens the legacy port
// and VGA memory ranges by them.
EFI_STATUS EFIAPI SetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, UINT64 attributes, UINT64 *base, UINT64 *length) {
  QEL_ROOT_BRIDGE_PRIVATE *rb = RootBridgeOf(self);
  if (rb == nullptr) return EFI_INVALID_PARAMETER;
  if ((attributes & ~rb->Supports) != 0) return EFI_UNSUPPORTED;
  if ((attributes & kResourceAttributes) != 0 && (base == nullptr || length == nullptr)) return EFI_INVALID_PARAMETER;
  rb->Attributes = attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Configuration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, void **resources) {
  QEL_ROOT_BRIDGE_PRIVATE *rb = RootBridgeOf(self);
  if (rb == nullptr || resources == nullptr) return EFI_INVALID_PARAMETER;
  // Configured is set by SubmitResources after a successful placement, so before that there are no
  // assigned addresses to report.
  if (!rb->Configured) return EFI_NOT_AVAILABLE_YET;
  return CopyDescriptors(rb, ListKind::Any, resources);
}

// The ECAM bases, copied once from the configuration database.
void ReadEcamTable() {
  PciHostBridgeState &s = State();
  if (s.ecamRead) return;
  // Set before the lookup, so a failed attempt is not repeated. The bases then stay null and
  // EcamConfigAccess answers EFI_UNSUPPORTED from then on.
  s.ecamRead = true;
  PCD_PROTOCOL *pcd = nullptr;
  if (gBS->LocateProtocol(&kPcdProtocolGuid, nullptr, reinterpret_cast<void **>(&pcd)) != EFI_SUCCESS || pcd == nullptr) return;
  const UINT32 count = pcd->Get32(kPcdEcamSegmentCount);
  const void *table = pcd->GetPtr(kPcdEcamBaseTable);
  const UINTN size = pcd->GetSize(kPcdEcamBaseTable);
  // The count may not claim more bases than the entry holds.
  if (table == nullptr || count == 0 || UINT64(count) * 8 > size) return;
  s.ecamBases = static_cast<UINT64 *>(AllocateCopyPool(UINTN(count) * 8, table));
  if (s.ecamBases == nullptr) return;
  s.ecamCount = count;
  // Only the first segment has a default; a zero base in another entry is left as it is.
  if (s.ecamBases[0] == 0) s.ecamBases[0] = kDefaultEcamBase;
}

}  // namespace

// Where a name is overloaded, the type of the protocol member selects the version with the checks.
// Other members, such as SegmentNumber, are not set here, yet EcamConfigAccess depends on it.
void InitRootBridgeIo(QEL_ROOT_BRIDGE_PRIVATE *rb) {
  rb->Io.PollMem = PollMem;
  rb->Io.PollIo = PollIo;
  rb->Io.Mem = {MemRead, MemWrite};
  rb->Io.Io = {IoRead, IoWrite};
  rb->Io.Pci = {PciRead, PciWrite};
  rb->Io.CopyMem = CopyMemMember;
  rb->Io.Map = Map;
  rb->Io.Unmap = Unmap;
  rb->Io.AllocateBuffer = AllocateBuffer;
  rb->Io.FreeBuffer = FreeBuffer;
  rb->Io.Flush = Flush;
  rb->Io.GetAttributes = GetAttributes;
  rb->Io.SetAttributes = SetAttributes;
  rb->Io.Configuration = Configuration;
}

// Returns a pointer into the root bridge's own list, not a copy, so it must not be kept across a
// replacement of the bus descriptors. If there are several, the first one is used.
EFI_STATUS FindRootBridgeBusDescriptor(const QEL_ROOT_BRIDGE_PRIVATE *rb, Descriptor **descriptor) {
  if (rb == nullptr || descriptor == nullptr) return EFI_INVALID_PARAMETER;
  for (UINT64 i = 0; i < rb->Descriptors.Count; ++i) {
    auto *d = static_cast<Descriptor *>(rb->Descriptors.Items[i]);
    if (d->ResType == ACPI_ADDRESS_SPACE_TYPE_BUS) {
      *descriptor = d;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The range ends just below the next visible root bridge's first bus, not where this bridge's own
// length says: with this bridge at 0x00 and the next at 0x40, the limit is 0x3F. Without a usable
// neighbour it is 255. The result is cached until this bridge's bus descriptors are replaced.
EFI_STATUS GetRootBridgeBusRange(QEL_ROOT_BRIDGE_PRIVATE *rb, UINT32 *base, UINT32 *limit) {
  if (rb == nullptr || base == nullptr || limit == nullptr) return EFI_INVALID_PARAMETER;
  if (!rb->BusRangeCached) {
    Descriptor *own = nullptr;
    EFI_STATUS status = FindRootBridgeBusDescriptor(rb, &own);
    if (EFI_ERROR(status)) return status;
    rb->BusBase = UINT32(own->AddrRangeMin > 255 ? 255 : own->AddrRangeMin);
    rb->BusLimit = 255;
    Descriptor *next = nullptr;
    QEL_ROOT_BRIDGE_PRIVATE *n = NextVisibleRootBridge(rb);
    // A next root bridge not above this one cannot end this range (it would wrap below the base).
    if (n != nullptr && FindRootBridgeBusDescriptor(n, &next) == EFI_SUCCESS && next->AddrRangeMin > rb->BusBase && next->AddrRangeMin <= 256)
      rb->BusLimit = UINT32(next->AddrRangeMin - 1);
    rb->BusRangeCached = 1;
  }
  *base = rb->BusBase;
  *limit = rb->BusLimit;
  return EFI_SUCCESS;
}

EFI_STATUS CheckRootBridgeAccess(QEL_ROOT_BRIDGE_PRIVATE *rb, AccessKind kind, UINT64 length, UINT64 address) {
  if (rb == nullptr || rb->Signature != kQelRootBridgeSignature) return EFI_INVALID_PARAMETER;
  if (kind == AccessKind::Config) {
    const UINT64 bus = (address >> 24) & 0xFF, device = (address >> 16) & 0xFF, function = (address >> 8) & 0xFF;
    // A non-zero upper half of the address is the extended register number and takes precedence
    // over the low byte.
    const UINT64 reg = (address >> 32) != 0 ? address >> 32 : address & 0xFF;
    UINT32 base = 0, limit = 0;
    if (EFI_ERROR(GetRootBridgeBusRange(rb, &base, &limit))) return EFI_INVALID_PARAMETER;
    // The register is tested before the subtraction, so 4096 - reg cannot wrap. Register 0xFFC
    // with 4 bytes just fits, with 8 bytes it does not. FIFO accesses count as a single element
    // here, as DeviceSpan reports them.
    if (bus < base || bus > limit || device > 31 || function > 7 || reg > 4096 || length > 4096 - reg) return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
  }
  if (length > ~UINT64{0} - address) return EFI_INVALID_PARAMETER;
  const UINT64 end = address + length;
  // Limit is inclusive while end is one past the access, hence end - 1. A zero-length access is
  // held against the base alone, since end - 1 would lie below its address.
  auto within = [&](const QEL_ROOT_BRIDGE_APERTURE &a) { return a.Length != 0 && address >= a.Base && (length == 0 || end - 1 <= a.Limit); };
  if (kind == AccessKind::Io) {
    if (end <= 0x1000 && (rb->Attributes & kIsaVgaIdeIo) != 0) return EFI_SUCCESS;
    return within(rb->Apertures[kApertureIo]) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  // The legacy VGA range is 0xA0000 to 0xBFFFF and belongs to no aperture, so the attribute alone
  // opens it.
  if (address >= 0xA0000 && end <= 0xC0000 && (rb->Attributes & EFI_PCI_ATTRIBUTE_VGA_MEMORY) != 0) return EFI_SUCCESS;
  // The span must fit one window completely; an access that begins in one and ends in the other is
  // refused.
  if (within(rb->Apertures[kApertureMem32]) || within(rb->Apertures[kApertureMem64])) return EFI_SUCCESS;
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EcamConfigAccess(QEL_ROOT_BRIDGE_PRIVATE *rb, Width width, UINT64 address, UINTN count, void *buffer, bool write) {
  ReadEcamTable();
  const PciHostBridgeState &s = State();
  if (s.ecamBases == nullptr || s.ecamCount == 0 || rb->Io.SegmentNumber >= s.ecamCount) return EFI_UNSUPPORTED;
  // Device and function are masked here, not rejected, so the caller must have run
  // CheckRootBridgeAccess first, as PciAccess does.
  const UINT64 bus = (address >> 24) & 0xFF, device = (address >> 16) & 0x1F, function = (address >> 8) & 0x7;
  const UINT64 reg = (address >> 32) != 0 ? address >> 32 : address & 0xFF;
  // ECAM gives a function 4 KiB, a device 32 KiB and a bus 1 MiB. Bus 2, device 0x1F, function 3,
  // register 0x10 becomes 0x200000 | 0xF8000 | 0x3000 plus 0x10, which is 0x2FB010.
  UINT64 offset = (bus << 20 | device << 15 | function << 12) + reg;
  const UINT64 base = s.ecamBases[rb->Io.SegmentNumber];
  UINT64 size = ElementSize(width);
  UINT64 accesses = count;
  // Configuration space is accessed in units of at most 4 bytes, so a 64-bit element counts as two
  // accesses.
  if (size == 8) {
    size = 4;
    accesses *= 2;
  }
  auto *at = static_cast<UINT8 *>(buffer);
  bool outside = false;
  for (UINT64 i = 0; i < accesses; ++i) {
    // An offset past the 256 MiB window ends the call's accesses: reads give all ones.
    if ((offset & 0xF0000000ull) != 0) outside = true;
    if (write) {
      // Once outside is set it stays set for the rest of the call: writes are dropped and reads
      // return all ones, as from an absent PCI device, while the call still succeeds.
      if (!outside) {
        UINT64 v = 0;
        CopyMem(&v, at, size);
        MemWrite(base + offset, size, v);
      }
    } else {
      const UINT64 v = outside ? ~UINT64{0} : MemRead(base + offset, size);
      CopyMem(at, &v, size);
    }
    if (!IsFill(width)) at += size;
    if (!IsFifo(width)) offset += size;
  }
  return EFI_SUCCESS;
}

// Until this runs with the protocol present, DMA uses the paths below 4 GB; afterwards Map, Unmap,
// AllocateBuffer and FreeBuffer go to the IOMMU. A signal that comes before the protocol can be
// located leaves the event open, so a later one can still succeed.
void EFIAPI IoMmuInstalled(EFI_EVENT event, void *) {
  PciHostBridgeState &s = State();
  void *iommu = nullptr;
  if (gBS->LocateProtocol(&kEdkiiIoMmuProtocolGuid, nullptr, &iommu) != EFI_SUCCESS || iommu == nullptr) return;
  s.ioMmu = static_cast<EDKII_IOMMU_PROTOCOL *>(iommu);
  // One successful lookup is enough, so the event is closed and its stored handle cleared, which
  // keeps a stale handle from being used again.
  gBS->CloseEvent(event);
  s.ioMmuEvent = nullptr;
}

}  // namespace pci
