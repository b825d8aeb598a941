// EfiPciHostBridgeResourceAllocation: the enumeration phases, bus ranges and the resources each
// root bridge submits, placed at once in the fabric windows or, failing that path, top-down in the
// GCD maps. A request that cannot be placed is kept in QelOutOfRes.
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "pci/host_bridge.h"
#include "support/support.h"
#include "uefi/protocol/pcd.h"
#include "uefi/variable.h"

namespace pci {

namespace {

using Descriptor = EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR;

bool OfKind(const Descriptor *d, ListKind kind) {
  if (kind == ListKind::Bus) return d->ResType == ACPI_ADDRESS_SPACE_TYPE_BUS;
  if (kind == ListKind::Resources) return d->ResType == ACPI_ADDRESS_SPACE_TYPE_MEM || d->ResType == ACPI_ADDRESS_SPACE_TYPE_IO;
  return true;
}

// AddrRangeMax may be left at zero, and then a non-zero AddrLen is enough. Otherwise the three
// fields must agree: Min 0x40, Len 0x40 and Max 0x7F pass because 0x7F - 0x40 + 1 is 0x40, while
// Max 0x80 with the same length is refused.
bool ValidBus(const Descriptor &d) {
  // Sizes, never sums: a range must lie within buses 0-255 however large its fields are.
  if (d.AddrRangeMin > 256 || d.AddrLen > 256 - d.AddrRangeMin) return false;
  if (d.AddrRangeMax == 0) return d.AddrLen != 0;
  return d.AddrRangeMax >= d.AddrRangeMin && d.AddrRangeMax - d.AddrRangeMin + 1 == d.AddrLen;
}

// Hidden root bridges are skipped because GetNextRootBridge does not hand them out, so a bus
// driver that walks the bridges has no handle to submit for them.
bool AllSubmitted(const QEL_HOST_BRIDGE_PRIVATE *host) {
  for (UINT64 i = 0; i < host->RootBridges.Count; ++i) {
    const QEL_ROOT_BRIDGE_PRIVATE *rb = RootBridgeAt(host, i);
    if (!rb->Hidden && !rb->Submitted) return false;
  }
  return true;
}

// A resource that was asked for and has no place.
bool AnyUnplaced(const QEL_HOST_BRIDGE_PRIVATE *host) {
  for (UINT64 i = 0; i < host->RootBridges.Count; ++i) {
    const QEL_ROOT_BRIDGE_PRIVATE *rb = RootBridgeAt(host, i);
    if (rb->Hidden) continue;
    for (UINT64 j = 0; j < rb->Descriptors.Count; ++j) {
      const auto *d = static_cast<const Descriptor *>(rb->Descriptors.Items[j]);
      // An AddrRangeMin of zero is the mark for an unplaced request: SubmitResources clears it and
      // PlaceDescriptors fills it in at the end of a placement. A request of zero length asks for
      // nothing and does not count.
      if (OfKind(d, ListKind::Resources) && d->AddrLen != 0 && d->AddrRangeMin == 0) return true;
    }
  }
  return false;
}

// Runs the enumeration as a small state machine on LastPhase. The first four phases are accepted
// from any state, so a bus driver can start over; the later ones demand the right predecessor. A
// refused phase returns before LastPhase is written and leaves the sequence where it was.
EFI_STATUS EFIAPI NotifyPhase(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self, EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE phase) {
  QEL_HOST_BRIDGE_PRIVATE *host = HostBridgeOf(self);
  if (host == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 last = host->LastPhase;
  switch (phase) {
    case EfiPciHostBridgeBeginEnumeration:
    case EfiPciHostBridgeBeginBusAllocation:
    case EfiPciHostBridgeEndBusAllocation:
    case EfiPciHostBridgeBeginResourceAllocation:
      break;
    case EfiPciHostBridgeAllocateResources:
    case EfiPciHostBridgeSetResources:
      if (last != UINT32(phase) - 1) return EFI_INVALID_PARAMETER;
      if (!AllSubmitted(host)) return EFI_NOT_READY;
      break;
    case EfiPciHostBridgeFreeResources:
      return EFI_UNSUPPORTED;
    case EfiPciHostBridgeEndResourceAllocation:
      if (last != EfiPciHostBridgeSetResources) return EFI_INVALID_PARAMETER;
      break;
    case EfiPciHostBridgeEndEnumeration:
      if (last != EfiPciHostBridgeEndResourceAllocation) return EFI_INVALID_PARAMETER;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // Recorded before the check for unplaced requests, so an AllocateResources that answers
  // EFI_OUT_OF_RESOURCES still counts as the last phase and SetResources is accepted after it.
  host->LastPhase = phase;
  // The resources were placed as they were submitted; a request that found no room must not
  // look placed to the bus driver, which then asks GetProposedResources what failed.
  if (phase == EfiPciHostBridgeAllocateResources && AnyUnplaced(host)) return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

// The caller's handle is the cursor: null asks for the first visible root bridge, a handle
// returned earlier asks for the one after it. Hidden bridges are passed over before the
// comparison, so the handle of a hidden one is treated as unknown.
EFI_STATUS EFIAPI GetNextRootBridge(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self, EFI_HANDLE *handle) {
  QEL_HOST_BRIDGE_PRIVATE *host = HostBridgeOf(self);
  if (host == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  bool past = *handle == nullptr;
  bool known = past;
  for (UINT64 i = 0; i < host->RootBridges.Count; ++i) {
    const QEL_ROOT_BRIDGE_PRIVATE *rb = RootBridgeAt(host, i);
    if (rb->Hidden) continue;
    if (past) {
      *handle = rb->Handle;
      return EFI_SUCCESS;
    }
    if (rb->Handle == *handle) past = known = true;
  }
  // No successor was found. A known handle was the last visible bridge, the normal end of the
  // walk; an unknown handle, or null when no bridge is visible, is an invalid parameter.
  return known && *handle != nullptr ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI GetAllocAttributes(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self, EFI_HANDLE handle, UINT64 *attributes) {
  QEL_HOST_BRIDGE_PRIVATE *host = HostBridgeOf(self);
  if (host == nullptr || attributes == nullptr || FindRootBridge(host, handle) == nullptr) return EFI_INVALID_PARAMETER;
  *attributes = host->AllocAttributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StartBusEnumeration(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self, EFI_HANDLE handle, void **configuration) {
  QEL_HOST_BRIDGE_PRIVATE *host = HostBridgeOf(self);
  QEL_ROOT_BRIDGE_PRIVATE *rb = FindRootBridge(host, handle);
  if (host == nullptr || configuration == nullptr || rb == nullptr) return EFI_INVALID_PARAMETER;
  return CopyDescriptors(rb, ListKind::Bus, configuration);
}

EFI_STATUS EFIAPI SetBusNumbers(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self, EFI_HANDLE handle, void *configuration) {
  QEL_HOST_BRIDGE_PRIVATE *host = HostBridgeOf(self);
  QEL_ROOT_BRIDGE_PRIVATE *rb = FindRootBridge(host, handle);
  if (host == nullptr || configuration == nullptr || rb == nullptr) return EFI_INVALID_PARAMETER;
  PCD_PROTOCOL *pcd = nullptr;
  BOOLEAN fixed = FALSE;
  if (gBS->LocateProtocol(&kPcdProtocolGuid, nullptr, reinterpret_cast<void **>(&pcd)) == EFI_SUCCESS && pcd != nullptr)
    fixed = pcd->GetBool(kPcdFixedBusNumbers);
  const EFI_STATUS replaced = ReplaceDescriptors(rb, ListKind::Bus, configuration);
  if (EFI_ERROR(replaced) && fixed) {
    // Kept for the board to see, but only a bus descriptor that is one: a malformed block never
    // becomes the root bridge's bus range.
    Descriptor first{};
    CopyMem(&first, configuration, sizeof(first));
    // Looser than ValidBus: start, length and end must fit in buses 0-255, but they need not
    // agree. Min 0x20, Len 0x10, Max 0x3F fails there, since the span is 0x20, and is kept here.
    if (first.Desc == ACPI_ADDRESS_SPACE_DESCRIPTOR && first.Len == 0x2B && first.ResType == ACPI_ADDRESS_SPACE_TYPE_BUS && first.AddrRangeMin <= 255 &&
        first.AddrLen <= 256 - first.AddrRangeMin && first.AddrRangeMax <= 255) {
      auto *copy = static_cast<Descriptor *>(AllocateCopyPool(sizeof(first), &first));
      if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
      for (UINT64 i = rb->Descriptors.Count; i > 0; --i)
        if (OfKind(static_cast<Descriptor *>(rb->Descriptors.Items[i - 1]), ListKind::Bus)) ItemListDelete(&rb->Descriptors, i - 1);
      EFI_STATUS status = ItemListAdd(&rb->Descriptors, copy);
      if (EFI_ERROR(status)) {
        FreePool(copy);
        return status;
      }
      // GetRootBridgeBusRange answers from its cached numbers while this flag is set; without the
      // reset, configuration accesses would still be checked against the old range.
      rb->BusRangeCached = 0;
    }
  }
  return fixed ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// The list is validated and stored, its addresses are cleared, and then the requests are placed.
// Placement failures come back as EFI_INVALID_PARAMETER whatever their cause; the descriptors left
// unplaced are what NotifyPhase and GetProposedResources show later.
EFI_STATUS EFIAPI SubmitResources(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self, EFI_HANDLE handle, void *configuration) {
  QEL_HOST_BRIDGE_PRIVATE *host = HostBridgeOf(self);
  QEL_ROOT_BRIDGE_PRIVATE *rb = FindRootBridge(host, handle);
  if (host == nullptr || configuration == nullptr || rb == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(ReplaceDescriptors(rb, ListKind::Resources, configuration))) return EFI_INVALID_PARAMETER;
  // What a bus driver writes into AddrRangeMin is no placement: a request this driver fails to
  // place must read as unplaced.
  for (UINT64 i = 0; i < rb->Descriptors.Count; ++i) {
    auto *d = static_cast<Descriptor *>(rb->Descriptors.Items[i]);
    if (OfKind(d, ListKind::Resources)) d->AddrRangeMin = 0;
  }
  const auto *first = static_cast<const Descriptor *>(configuration);
  if (host->AllocAttributes == EFI_PCI_HOST_BRIDGE_COMBINE_MEM_PMEM && first->Desc == ACPI_ADDRESS_SPACE_DESCRIPTOR &&
      first->SpecificFlag == EFI_ACPI_MEMORY_RESOURCE_SPECIFIC_FLAG_CACHEABLE_PREFETCHABLE)
    return EFI_INVALID_PARAMETER;
  // Set even if the placement below fails, so that the AllocateResources phase then answers
  // EFI_OUT_OF_RESOURCES for this bridge instead of EFI_NOT_READY.
  rb->Submitted = 1;
  EFI_STATUS status = AllocateResourcesFabric(host, rb);
  if (status == EFI_UNSUPPORTED) {
    if (EFI_ERROR(AllocateResourcesGcd(rb))) return EFI_INVALID_PARAMETER;
  } else if (EFI_ERROR(status)) {
    return EFI_INVALID_PARAMETER;
  } else if (State().above4GDecode == 0 && rb->Apertures[kApertureMem64].Length != 0) {
    // CheckRootBridgeAccess takes a Length of zero to mean that there is no window, so with
    // decoding above 4 GB off, accesses through the 64-bit window are refused from here on.
    QEL_ROOT_BRIDGE_APERTURE &a = rb->Apertures[kApertureMem64];
    a.Base = a.Length = a.Limit = a.MaxAddress = 0;
    a.AllocType = 0;
  }
  rb->Configured = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetProposedResources(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self, EFI_HANDLE handle, void **configuration) {
  QEL_HOST_BRIDGE_PRIVATE *host = HostBridgeOf(self);
  QEL_ROOT_BRIDGE_PRIVATE *rb = FindRootBridge(host, handle);
  if (host == nullptr || configuration == nullptr || rb == nullptr) return EFI_INVALID_PARAMETER;
  return CopyDescriptors(rb, ListKind::Any, configuration);
}

EFI_STATUS EFIAPI PreprocessController(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self, EFI_HANDLE handle, EFI_PCI_CONFIGURATION_ADDRESS,
                                       EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE) {
  QEL_HOST_BRIDGE_PRIVATE *host = HostBridgeOf(self);
  if (host == nullptr || FindRootBridge(host, handle) == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

}  // namespace

void InitResourceAllocation(QEL_HOST_BRIDGE_PRIVATE *host) {
  host->ResAlloc = {NotifyPhase, GetNextRootBridge, GetAllocAttributes, StartBusEnumeration, SetBusNumbers, SubmitResources, GetProposedResources,
                    PreprocessController};
}

// Returns the list's size in bytes including the two-byte end tag, or zero if the list is
// unacceptable. A descriptor is 46 bytes, a 3-byte header plus the 0x2B its Len field states, so
// two of them give 2 * 46 + 2 = 94. An end tag alone gives 2 and is a valid, empty list.
UINTN ValidateDescriptorList(ListKind kind, const void *list) {
  if (list == nullptr) return 0;
  const auto *at = static_cast<const UINT8 *>(list);
  // The bound is inclusive so that an end tag right after the last permitted descriptor is still
  // found. If something else stands there, the list is refused before another descriptor is
  // copied.
  for (UINTN n = 0; n <= kMaxDescriptors; ++n) {
    if (at[0] == ACPI_END_TAG_DESCRIPTOR) return UINTN(at - static_cast<const UINT8 *>(list)) + 2;
    if (n == kMaxDescriptors) return 0;
    Descriptor d;
    CopyMem(&d, at, sizeof(d));
    if (d.Desc != ACPI_ADDRESS_SPACE_DESCRIPTOR || d.Len != 0x2B || d.ResType > ACPI_ADDRESS_SPACE_TYPE_BUS) return 0;
    if (kind == ListKind::Resources && d.ResType == ACPI_ADDRESS_SPACE_TYPE_BUS) return 0;
    if (kind == ListKind::Bus && (d.ResType != ACPI_ADDRESS_SPACE_TYPE_BUS || !ValidBus(d))) return 0;
    at += sizeof(Descriptor);
  }
  return 0;
}

EFI_STATUS ReplaceDescriptors(QEL_ROOT_BRIDGE_PRIVATE *rb, ListKind kind, const void *list) {
  const UINTN length = ValidateDescriptorList(kind, list);
  if (length == 0) return EFI_INVALID_PARAMETER;
  const UINTN count = (length - 2) / sizeof(Descriptor);
  // Copies first, room in the list second: a failure leaves the stored descriptors as they were.
  PoolPtr<Descriptor *> copies(static_cast<Descriptor **>(AllocateZeroPool((count + 1) * sizeof(Descriptor *))));
  if (copies.Get() == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = EFI_SUCCESS;
  for (UINTN i = 0; i < count && !EFI_ERROR(status); ++i) {
    copies.Get()[i] = static_cast<Descriptor *>(AllocateCopyPool(sizeof(Descriptor), static_cast<const UINT8 *>(list) + i * sizeof(Descriptor)));
    if (copies.Get()[i] == nullptr) status = EFI_OUT_OF_RESOURCES;
  }
  // Entries of the other kind stay, so the room needed is those plus the new ones. One bus
  // descriptor kept and five new resources need 6 slots; if the capacity is short of that, it
  // becomes 16.
  UINT64 kept = 0;
  for (UINT64 i = 0; i < rb->Descriptors.Count; ++i)
    if (!OfKind(static_cast<Descriptor *>(rb->Descriptors.Items[i]), kind)) ++kept;
  if (!EFI_ERROR(status) && kept + count > rb->Descriptors.Capacity) {
    const UINT64 capacity = kept + count + 10;
    auto **items = static_cast<void **>(ReallocatePool(rb->Descriptors.Capacity * sizeof(void *), capacity * sizeof(void *), rb->Descriptors.Items));
    if (items == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
    } else {
      rb->Descriptors.Items = items;
      rb->Descriptors.Capacity = capacity;
    }
  }
  if (EFI_ERROR(status)) {
    for (UINTN i = 0; i < count; ++i)
      if (copies.Get()[i] != nullptr) FreePool(copies.Get()[i]);
    return status;
  }
  for (UINT64 i = rb->Descriptors.Count; i > 0; --i)
    if (OfKind(static_cast<Descriptor *>(rb->Descriptors.Items[i - 1]), kind)) ItemListDelete(&rb->Descriptors, i - 1);
  // Capacity was secured above, so the results of the adds are not looked at. From here the list
  // owns the copies.
  for (UINTN i = 0; i < count; ++i) ItemListAdd(&rb->Descriptors, copies.Get()[i]);
  if (kind == ListKind::Bus) rb->BusRangeCached = 0;
  return EFI_SUCCESS;
}

// Counts first to size the buffer, then copies in list order. With no match the result is still a
// valid list of two bytes, just the end tag. The buffer passes to the caller.
EFI_STATUS CopyDescriptors(const QEL_ROOT_BRIDGE_PRIVATE *rb, ListKind kind, void **configuration) {
  UINTN count = 0;
  for (UINT64 i = 0; i < rb->Descriptors.Count; ++i)
    if (OfKind(static_cast<Descriptor *>(rb->Descriptors.Items[i]), kind)) ++count;
  auto *out = static_cast<UINT8 *>(AllocateZeroPool(count * sizeof(Descriptor) + 2));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT8 *at = out;
  for (UINT64 i = 0; i < rb->Descriptors.Count; ++i) {
    const auto *d = static_cast<Descriptor *>(rb->Descriptors.Items[i]);
    if (!OfKind(d, kind)) continue;
    CopyMem(at, d, sizeof(Descriptor));
    at += sizeof(Descriptor);
  }
  at[0] = ACPI_END_TAG_DESCRIPTOR;
  at[1] = 0;
  *configuration = out;
  return EFI_SUCCESS;
}

void ReadOutOfResRecord(QEL_OUT_OF_RES *record) {
  UINTN size = sizeof(*record);
  UINT32 attributes = 0;
  QEL_OUT_OF_RES read{};
  // A record of another size or with other attributes is not ours: the count starts again.
  if (gRT->GetVariable(kQelOutOfResName, &kQelOutOfResGuid, &attributes, &size, &read) == EFI_SUCCESS && size == sizeof(read) &&
      attributes == EFI_VARIABLE_BOOTSERVICE_ACCESS) {
    *record = read;
    // The increment is made in the caller's record and reaches the variable only if a placement
    // then fails and writes it. The first failure stores a fresh record; the next one reads it
    // back and stores it with Counter one higher.
    ++record->Counter;
  } else {
    *record = QEL_OUT_OF_RES{};
  }
}

EFI_STATUS WriteOutOfResRecord(const QEL_OUT_OF_RES *record) {
  // These attributes must match what ReadOutOfResRecord insists on, or the count would restart at
  // each read. Without the non-volatile bit the record is lost at reset.
  return gRT->SetVariable(kQelOutOfResName, &kQelOutOfResGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(*record), record);
}

// Grows a window to take in a new range: Base moves down, Alignment keeps the largest mask, and
// the length is rounded up to it. With 0xE0100000-0xE01FFFFF in the window and mask 0xFFFFF,
// adding 0x1000 bytes at 0xE00FF000 spans 0x101000, rounded to 0x200000. Limit becomes 0xE02FEFFF,
// beyond the last placed byte, which is the overshoot FitAperture deals with.
void UpdateAperture(QEL_ROOT_BRIDGE_APERTURE *a, UINT64 base, UINT64 length, UINT64 mask) {
  if (a->Base == 0 || base < a->Base) a->Base = base;
  if (a->Alignment == 0 || a->Alignment < mask) a->Alignment = mask;
  auto round = [a](UINT64 l) { return (l & a->Alignment) != 0 ? (l | a->Alignment) + 1 : l; };
  if (a->Length == 0) {
    a->Length = round(length);
  } else {
    const UINT64 end = base + length - 1;
    if (end > a->Limit) a->Limit = end;
    a->Length = round(a->Limit - a->Base + 1);
  }
  a->Limit = a->Base + a->Length - 1;
}

// Finds the GCD descriptor that contains an address and returns its inclusive bounds. Space
// already held by this root bridge counts as free, since its own placements lie inside the window
// being checked. Space without a device handle counts as free only if no image owns it either.
bool DescribeWindowSpace(DXE_SERVICES *ds, const QEL_ROOT_BRIDGE_PRIVATE *rb, bool io, UINT64 at, UINT64 *base, UINT64 *end, bool *free) {
  auto mayCover = [rb](EFI_HANDLE image, EFI_HANDLE device) { return device != nullptr ? device == rb->Handle : image == nullptr; };
  if (io) {
    EFI_GCD_IO_SPACE_DESCRIPTOR d{};
    if (EFI_ERROR(ds->GetIoSpaceDescriptor(at, &d)) || d.Length == 0) return false;
    *base = d.BaseAddress;
    *end = d.BaseAddress + d.Length - 1;
    *free = d.GcdIoType == EfiGcdIoTypeIo && mayCover(d.ImageHandle, d.DeviceHandle);
  } else {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    if (EFI_ERROR(ds->GetMemorySpaceDescriptor(at, &d)) || d.Length == 0) return false;
    *base = d.BaseAddress;
    *end = d.BaseAddress + d.Length - 1;
    *free = d.GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo && mayCover(d.ImageHandle, d.DeviceHandle);
  }
  // WindowSpaceFree continues from the end of this descriptor, so one that does not contain the
  // address could stall its walk or skip space.
  return *base <= at && at <= *end;
}

bool WindowSpaceFree(DXE_SERVICES *ds, const QEL_ROOT_BRIDGE_PRIVATE *rb, bool io, UINT64 base, UINT64 limit) {
  if (limit < base) return false;
  for (UINT64 at = base;;) {
    UINT64 db = 0, de = 0;
    bool free = false;
    if (!DescribeWindowSpace(ds, rb, io, at, &db, &de, &free) || !free) return false;
    if (de >= limit) return true;
    at = de + 1;
  }
}

// Tries three windows in turn: the rounded one, one of the same length ending at placedEnd, and
// the bare span from Base to placedEnd. If the rounded window is 0xE00FF000-0xE02FEFFF and the
// platform holds the space from 0xE0200000, the second try gives 0xE0000000-0xE01FFFFF. The
// aperture changes only when a try succeeds.
EFI_STATUS FitAperture(DXE_SERVICES *ds, const QEL_ROOT_BRIDGE_PRIVATE *rb, bool io, QEL_ROOT_BRIDGE_APERTURE *a, UINT64 placedEnd,
                       UINT64 bound) {
  auto take = [&](UINT64 base, UINT64 limit) {
    if (limit > bound || !WindowSpaceFree(ds, rb, io, base, limit)) return false;
    a->Base = base;
    a->Limit = limit;
    a->Length = limit - base + 1;
    return true;
  };
  const UINT64 length = a->Length;
  if (take(a->Base, a->Limit)) return EFI_SUCCESS;
  // Top-down placements sit right under what the platform holds; the rounding's padding goes below.
  if (length != 0 && placedEnd >= length - 1 && take(placedEnd - (length - 1), placedEnd)) return EFI_SUCCESS;
  if (placedEnd >= a->Base && take(a->Base, placedEnd)) return EFI_SUCCESS;
  return EFI_OUT_OF_RESOURCES;
}

namespace {

// The highest address a fabric root bridge's window allows for a descriptor.
UINT64 FabricTop(const Descriptor &d, const FABRIC_RESOURCE_FOR_EACH_RB *w, UINTN k) {
  // The top of port space is an inclusive address, unlike the memory tops below, which are one
  // past the end; PlaceDescriptors treats the two differently for that reason.
  if (d.ResType == ACPI_ADDRESS_SPACE_TYPE_IO) return 0xFFFF;
  auto top = [](const FABRIC_ADDR_APERTURE &a) { return a.Base + a.Size; };
  UINT64 t;
  if (d.AddrSpaceGranularity == 32) {
    t = top(w->Below4G[k][0]);
    // A further window is taken when it starts at or above the top so far. 0x80000000 + 0x10000000
    // gives 0x90000000, then a window of 0x08000000 at 0xA0000000 raises it to 0xA8000000. An
    // empty window based at zero does not lower the result.
    if (w->Below4G[k][1].Base >= t) t = top(w->Below4G[k][1]);
    if (w->PrimaryRbBelow4G[0].Base >= t) t = top(w->PrimaryRbBelow4G[0]);
    if (w->PrimaryRbBelow4G[1].Base >= t) t = top(w->PrimaryRbBelow4G[1]);
    return t;
  }
  t = top(w->Above4G[k][0]);
  if (w->Above4G[k][1].Base >= t) t = top(w->Above4G[k][1]);
  return t;
}

}  // namespace

// Works through the list in order and stops at the first failure, which leaves the later requests
// with AddrRangeMin zero. A request gets a ceiling, is allocated top-down from the GCD, receives
// its memory attributes and is then added to the root bridge's window. The windows argument is
// read only for Placement::Fabric.
EFI_STATUS PlaceDescriptors(QEL_ROOT_BRIDGE_PRIVATE *rb, Placement how, const FABRIC_RESOURCE_FOR_EACH_RB *windows, UINTN fabricIndex) {
  QEL_OUT_OF_RES work{};
  ReadOutOfResRecord(&work);
  DXE_SERVICES *ds = nullptr;
  if (EFI_ERROR(support::GetDxeServicesTable(&ds))) return EFI_NOT_AVAILABLE_YET;
  if (gST == nullptr) return EFI_INVALID_PARAMETER;
  for (UINT64 i = 0; i < rb->Descriptors.Count; ++i) {
    auto *d = static_cast<Descriptor *>(rb->Descriptors.Items[i]);
    if (d->ResType == ACPI_ADDRESS_SPACE_TYPE_BUS) continue;
    const UINT64 mask = d->AddrRangeMax;
    // In a request AddrRangeMax carries the alignment as a mask, which must be a run of ones from
    // bit 0: 0xFFFFF & 0x100000 is zero and passes. All ones is refused separately, because adding
    // one wraps to zero and would pass too.
    if ((mask & (mask + 1)) != 0 || mask == ~UINT64{0}) return EFI_INVALID_PARAMETER;
    // The GCD wants the alignment as a power of two, which is the number of ones: 0xFFFFF gives
    // 20, for 1 MiB, and a zero mask gives 0.
    const UINTN exponent = UINTN(__builtin_popcountll(mask));
    UINT64 limit;
    switch (d->AddrSpaceGranularity) {
      case 16: limit = 0xFFFF; break;
      case 32: limit = 0xFFFFFFFF; break;
      case 64: limit = ~UINT64{0}; break;
      default: return EFI_INVALID_PARAMETER;
    }
    if (how == Placement::Fabric) {
      const UINT64 top = FabricTop(*d, windows, fabricIndex);
      // The window's top is an end, one past its last byte; a window of nothing allows nothing.
      const UINT64 last = d->ResType == ACPI_ADDRESS_SPACE_TYPE_IO ? top : top - 1;
      // Zero is tested first because top - 1 has then wrapped to the largest address and would
      // leave the limit untouched. The zero limit fails the request below without a GCD call.
      if (top == 0) limit = 0;
      else if (last < limit) limit = last;
    }
    EFI_PHYSICAL_ADDRESS base = limit;
    EFI_STATUS status;
    QEL_ROOT_BRIDGE_APERTURE *aperture;
    if (d->ResType == ACPI_ADDRESS_SPACE_TYPE_IO) {
      aperture = &rb->Apertures[kApertureIo];
      aperture->MaxAddress = limit;
      aperture->AllocType = kAllocTypeTopDown;
      status = limit == 0 ? EFI_OUT_OF_RESOURCES
                          : ds->AllocateIoSpace(EfiGcdAllocateMaxAddressSearchTopDown, EfiGcdIoTypeIo, exponent, d->AddrLen, &base, State().image, rb->Handle);
    } else {
      aperture = &rb->Apertures[d->AddrSpaceGranularity == 32 ? kApertureMem32 : kApertureMem64];
      aperture->MaxAddress = limit;
      aperture->AllocType = kAllocTypeTopDown;
      status = limit == 0 ? EFI_OUT_OF_RESOURCES
                          : ds->AllocateMemorySpace(EfiGcdAllocateMaxAddressSearchTopDown, EfiGcdMemoryTypeMemoryMappedIo, exponent, d->AddrLen,
                                                    &base, State().image, rb->Handle);
    }
    if (EFI_ERROR(status)) {
      work.Descriptor = *d;
      WriteOutOfResRecord(&work);
      return status;
    }
    if (d->ResType == ACPI_ADDRESS_SPACE_TYPE_MEM) {
      EFI_STATUS set;
      // Under the GCD placement, a request with one of these flag bits set gets write-through
      // memory, with uncached as the fallback if that is refused. Fabric placements go straight to
      // uncached.
      if (how == Placement::Gcd && (d->SpecificFlag & 0x06) != 0) {
        set = ds->SetMemorySpaceAttributes(base, d->AddrLen, EFI_MEMORY_WT);
        if (EFI_ERROR(set)) set = ds->SetMemorySpaceAttributes(base, d->AddrLen, EFI_MEMORY_UC);
      } else {
        set = ds->SetMemorySpaceAttributes(base, d->AddrLen, EFI_MEMORY_UC);
      }
      if (EFI_ERROR(set)) {
        // The space goes back: a descriptor that ends here is not placed and holds nothing.
        ds->FreeMemorySpace(base, d->AddrLen);
        return set;
      }
    }
    // Rounding the window may carry it over space the platform holds (the chip's MMIO right above
    // a top-down placement): the window is fitted, and a request no window can hold is not placed.
    const QEL_ROOT_BRIDGE_APERTURE before = *aperture;
    const bool io = d->ResType == ACPI_ADDRESS_SPACE_TYPE_IO;
    const UINT64 end = base + d->AddrLen - 1;
    // The fitted window must keep covering what earlier requests were given, so the higher of the
    // old Limit and the new end is passed on. The Limit of an empty window is ignored.
    const UINT64 placedEnd = before.Length != 0 && before.Limit > end ? before.Limit : end;
    UpdateAperture(aperture, base, d->AddrLen, mask);
    if (EFI_ERROR(FitAperture(ds, rb, io, aperture, placedEnd, limit))) {
      *aperture = before;
      if (io) ds->FreeIoSpace(base, d->AddrLen);
      else ds->FreeMemorySpace(base, d->AddrLen);
      work.Descriptor = *d;
      WriteOutOfResRecord(&work);
      return EFI_OUT_OF_RESOURCES;
    }
    // Stored last, so a non-zero address means that allocation, attributes and window all
    // succeeded.
    d->AddrRangeMin = base;
  }
  return EFI_SUCCESS;
}

EFI_STATUS AllocateResourcesGcd(QEL_ROOT_BRIDGE_PRIVATE *rb) { return PlaceDescriptors(rb, Placement::Gcd, nullptr, 0); }

}  // namespace pci
