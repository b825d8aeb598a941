// The driver's start: the board table into host-bridge and root-bridge records and their
// protocols, the fixed board resources, the rest of the address spaces as MMIO and I/O, the Setup
// bytes, and the events of the later work.
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "pci/host_bridge.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "support/support.h"
#include "uefi/device_path.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/board_variables.h"

namespace pci {

namespace {

// A fixed resource whose Attributes are all ones is an I/O range; with another value the record is
// memory and Attributes holds its memory attributes.
constexpr UINT64 kIoRecord = ~UINT64{0};

#pragma pack(push, 1)
// One ACPI node of 12 bytes and the 4-byte end node. AddRecord in pci/hot_plug.cpp copies the
// first 12 bytes in front of its controller paths, so the ACPI node must stay first and keep its
// size.
struct RootBridgeDevicePath {
  ACPI_HID_DEVICE_PATH Acpi;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(RootBridgeDevicePath) == 16);

// Takes a record that is already in the host's list and gives it a bus range, a device path and a
// handle, then collects its hot-plug controllers. The protocol is filled before it is published
// because other drivers may use it as soon as it is installed. On failure the record stays in the
// list, and UndoStart goes by its Handle.
EFI_STATUS InstallRootBridge(QEL_HOST_BRIDGE_PRIVATE *host, QEL_ROOT_BRIDGE_PRIVATE *rb, UINT64 nextBus) {
  PciHostBridgeState &s = State();
  InitRootBridgeIo(rb);
  rb->Io.ParentHandle = host->Handle;
  rb->Io.SegmentNumber = rb->BoardEntry->Segment;
  // The bus range runs up to the next root bridge of this host bridge.
  auto *bus = static_cast<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR *>(AllocateZeroPool(sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR)));
  if (bus == nullptr) return EFI_OUT_OF_RESOURCES;
  bus->Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
  bus->Len = 0x2B;
  bus->ResType = ACPI_ADDRESS_SPACE_TYPE_BUS;
  bus->AddrSpaceGranularity = 1;
  bus->AddrRangeMin = rb->BoardEntry->Bus;
  // With root bridges at buses 0x00 and 0x40, the first gets 0x00 to 0x3F (length 0x40). The last
  // one is passed nextBus 256 and so ends at 255.
  bus->AddrRangeMax = nextBus > rb->BoardEntry->Bus ? nextBus - 1 : 255;
  bus->AddrLen = bus->AddrRangeMax - bus->AddrRangeMin + 1;
  // Kept because the callout below may move the start of the range, and BusBaseDelta records by
  // how much.
  const UINT64 before = bus->AddrRangeMin;
  // The status is not looked at: the descriptor itself is judged afterwards. A start of 0x40, for
  // example, allows a length of at most 0xC0, since the range must end by bus 255.
  CallBoardPciInit(rb, kQelPciInitRootBridgeBus, 2, rb, bus);
  // What the board made of the range must still be a bus range.
  if (bus->Desc != ACPI_ADDRESS_SPACE_DESCRIPTOR || bus->Len != 0x2B || bus->ResType != ACPI_ADDRESS_SPACE_TYPE_BUS || bus->AddrRangeMin > 255 ||
      bus->AddrLen == 0 || bus->AddrLen > 256 - bus->AddrRangeMin) {
    FreePool(bus);
    return EFI_INVALID_PARAMETER;
  }
  // The difference is kept modulo 65536: a move from 0x40 up to 0x60 gives 0x20, a move down to
  // 0x20 gives 0xFFE0.
  rb->BusBaseDelta = static_cast<UINT16>(bus->AddrRangeMin - before);
  // Once added, the descriptor belongs to the root bridge's list, and later failures here must not
  // free it.
  EFI_STATUS status = ItemListAdd(&rb->Descriptors, bus);
  if (EFI_ERROR(status)) {
    FreePool(bus);
    return status;
  }
  auto *path = static_cast<RootBridgeDevicePath *>(AllocateZeroPool(sizeof(RootBridgeDevicePath)));
  if (path == nullptr) return EFI_OUT_OF_RESOURCES;
  path->Acpi.Header = {ACPI_DEVICE_PATH, ACPI_DP, {12, 0}};
  path->Acpi.HID = EISA_PNP_ID(0x0A03);
  // Hidden root bridges count in this number, so hiding one does not renumber the visible ones
  // after it.
  path->Acpi.UID = RootBridgeUid(rb);
  path->End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  rb->DevicePath = path;
  // A null handle asks for a new one. Both protocols go on in one call, so a failure leaves
  // neither behind, and Handle is set only after success because UndoStart reads a non-null Handle
  // as "installed".
  EFI_HANDLE handle = nullptr;
  status = gBS->InstallMultipleProtocolInterfaces(&handle, &kEfiPciRootBridgeIoProtocolGuid, &rb->Io, &kEfiDevicePathProtocolGuid, path, nullptr);
  if (EFI_ERROR(status)) return status;
  rb->Handle = handle;
  // Must follow the assignment of DevicePath, which CollectHotPlugControllers requires. Just the
  // value 1 turns this on, and EFI_NOT_FOUND merely means that no controller lies below this root
  // bridge.
  if (s.rootHotPlug == 1) {
    status = CollectHotPlugControllers(host, rb);
    if (EFI_ERROR(status) && status != EFI_NOT_FOUND) return status;
  }
  return EFI_SUCCESS;
}

// Fills one host-bridge record, publishes its allocation protocol, then creates its root bridges
// in bus order. A failure returns at once and leaves the cleanup to UndoStart, which finds the
// finished parts through the host's Handle and RootBridges list.
EFI_STATUS StartHostBridge(QEL_HOST_BRIDGE_PRIVATE *host, UINT64 boardIndex) {
  PciHostBridgeState &s = State();
  const QEL_BOARD_PCI_ENTRY *entry = nullptr;
  BoardEntry(boardIndex, &entry);
  host->BoardEntry = entry;
  host->BoardIndex = boardIndex;
  host->ImageHandle = s.image;
  host->Callouts = s.callouts;
  host->Signature = kQelHostBridgeSignature;
  // A value that is no phase: the zero of the fresh pool would equal
  // EfiPciHostBridgeBeginEnumeration.
  host->LastPhase = ~UINT32{0};
  host->AllocAttributes = entry->Attributes;
  // Has to happen before the root bridges are made, because each takes its dual-address-cycle
  // support from this bit.
  if (s.above4GDecode == 0) host->AllocAttributes &= ~EFI_PCI_HOST_BRIDGE_MEM64_DECODE;
  InitResourceAllocation(host);
  // The board may adjust the record before it is published. EFI_UNSUPPORTED does not stop the
  // start, other errors do.
  EFI_STATUS status = CallBoardPciInit(host, kQelPciInitHostBridge, 1, host, nullptr);
  if (EFI_ERROR(status) && status != EFI_UNSUPPORTED) return status;
  EFI_HANDLE handle = nullptr;
  // Without the allocation protocol no bus driver can reach this host bridge's root bridges.
  status = gBS->InstallProtocolInterface(&handle, &kEfiPciHostBridgeResourceAllocationProtocolGuid, EFI_NATIVE_INTERFACE, &host->ResAlloc);
  if (EFI_ERROR(status)) return status;
  host->Handle = handle;

  UINT64 *children = nullptr;
  UINTN count = 0;
  status = BoardRootBridgeChildren(boardIndex, &children, &count);
  // A host bridge without children is valid and keeps just its allocation protocol.
  if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(status)) return status;
  // The array is handed to the holder here, so the returns below need no FreePool.
  PoolPtr<UINT64> childList(children);
  status = SortRootBridgesByBus(children, &count);
  if (EFI_ERROR(status)) return status;
  for (UINTN i = 0; i < count; ++i) {
    auto *rb = static_cast<QEL_ROOT_BRIDGE_PRIVATE *>(AllocateZeroPool(sizeof(QEL_ROOT_BRIDGE_PRIVATE)));
    if (rb == nullptr) return EFI_OUT_OF_RESOURCES;
    // Listed before anything is installed for it, so that UndoStart can reach it. From here on the
    // list owns the record.
    status = ItemListAdd(&host->RootBridges, rb);
    if (EFI_ERROR(status)) {
      FreePool(rb);
      return status;
    }
    const QEL_BOARD_PCI_ENTRY *rbEntry = nullptr;
    BoardEntry(children[i], &rbEntry);
    rb->BoardEntry = rbEntry;
    rb->BoardIndex = children[i];
    rb->ImageHandle = s.image;
    rb->HostBridge = host;
    rb->Callouts = s.callouts;
    rb->Signature = kQelRootBridgeSignature;
    rb->Supports = rbEntry->Attributes;
    if (host->AllocAttributes & EFI_PCI_HOST_BRIDGE_MEM64_DECODE) rb->Supports |= EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
    rb->AslName = rbEntry->AslName;
    // The board sees the place in bus order, with hidden root bridges counted.
    UINTN position = i;
    status = CallBoardPciInit(rb, kQelPciInitRootBridge, 2, rb, &position);
    if (EFI_ERROR(status) && status != EFI_UNSUPPORTED) return status;
    // A hidden root bridge gets no handle, bus range or protocols, but its record stays in the
    // list and keeps its place in the numbering.
    if (rb->Hidden) continue;
    // The next entry bounds the range even if the board hides it later: with buses 0x00, 0x40
    // (hidden) and 0x80, the first root bridge still ends at 0x3F.
    UINT64 nextBus = 256;
    if (i + 1 < count) {
      const QEL_BOARD_PCI_ENTRY *next = nullptr;
      BoardEntry(children[i + 1], &next);
      nextBus = next->Bus;
    }
    status = InstallRootBridge(host, rb, nextBus);
    if (EFI_ERROR(status)) return status;
  }
  // AddRecord creates this data with the first controller it finds. Installing after the loop
  // publishes one protocol that already lists the controllers of all this host's root bridges.
  if (host->HotPlug != nullptr) {
    status = gBS->InstallProtocolInterface(&host->Handle, &kEfiPciHotPlugInitProtocolGuid, EFI_NATIVE_INTERFACE, host->HotPlug);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

}  // namespace

// One bus, 4 KB of I/O and 16 MB each of MMIO32 and PMMIO32; no 64-bit padding.
HotPlugPadding DefaultPadding() { return HotPlugPadding{{1, 4096, 0, 16ull << 20, 16ull << 20, 0, 0}}; }

// Sets the defaults first, so that each early return leaves usable values. It reports success even
// when Setup cannot be read; setupRead tells the two cases apart.
EFI_STATUS ReadPciSetupData() {
  PciHostBridgeState &s = State();
  s.above4GDecode = 1;
  s.rootHotPlug = 1;
  s.padding = DefaultPadding();
  s.setupRead = false;
  if (s.setup == nullptr) return EFI_SUCCESS;
  UINTN size = kSetupVariableSize;
  UINT32 attributes = 0;
  // Read whole or not at all: a Setup of another size is not this board's.
  if (gRT->GetVariable(u"Setup", &kSetupVariableGuid, &attributes, &size, s.setup) != EFI_SUCCESS || size != kSetupVariableSize) {
    // A shorter variable would already have been copied into the buffer, so its bytes are cleared
    // again.
    ZeroMem(s.setup, kSetupVariableSize);
    return EFI_SUCCESS;
  }
  s.setupRead = true;
  s.above4GDecode = s.setup[kSetupAbove4GDecode];
  s.rootHotPlug = s.setup[kSetupRootHotPlug];
  s.padding.amount[0] = s.setup[kSetupPadBuses];
  // Setup counts I/O in KB and memory in MB, while the padding is in bytes: 4 becomes 4096 here,
  // and 16 becomes 0x1000000 for memory.
  s.padding.amount[1] = UINT64(s.setup[kSetupPadIo]) * 1024;
  s.padding.amount[2] = 0;
  s.padding.amount[3] = UINT64(s.setup[kSetupPadMem32]) << 20;
  s.padding.amount[4] = UINT64(s.setup[kSetupPadPMem32]) << 20;
  // The 64-bit amounts below come from two-byte fields. They are widened before the shift because
  // 4096 MB is already 0x100000000, which does not fit in 32 bits.
  s.padding.amount[5] = UINT64(ReadUnaligned16(s.setup + kSetupPadMem64)) << 20;
  s.padding.amount[6] = UINT64(ReadUnaligned16(s.setup + kSetupPadPMem64)) << 20;
  return EFI_SUCCESS;
}

// Works in three passes: claim each range for this image in the GCD maps, make the memory between
// the lowest and highest range uncached if all records ask for it, then set each record's own
// attributes. A failed claim returns before the last two passes, and StartHostBridges carries on
// regardless.
EFI_STATUS ClaimFixedBoardResources() {
  const PciHostBridgeState &s = State();
  DXE_SERVICES *ds = nullptr;
  if (EFI_ERROR(support::GetDxeServicesTable(&ds))) return EFI_NOT_AVAILABLE_YET;
  bool anyMemory = false, allUc = true;
  UINT64 lowest = ~UINT64{0}, highest = 0;
  for (UINT64 i = 0; i < s.fixedCount; ++i) {
    QEL_BOARD_FIXED_RESOURCE r{};
    BoardFixedResource(i, &r);
    if (r.Length == 0 || r.Base + r.Length < r.Base) continue;  // nothing there, or a range that wraps
    EFI_PHYSICAL_ADDRESS base = r.Base;
    if (r.Attributes == kIoRecord) {
      // The result is ignored because the space may have been added earlier. The descriptor read
      // next shows what the map really holds, and a range that already has an owner is left to it.
      ds->AddIoSpace(static_cast<EFI_GCD_IO_TYPE>(r.GcdType), r.Base, r.Length);
      EFI_GCD_IO_SPACE_DESCRIPTOR d{};
      if (ds->GetIoSpaceDescriptor(r.Base, &d) == EFI_SUCCESS && d.ImageHandle != nullptr) continue;
      // Allocation searches by type, so the type found in the map replaces the board's; with the
      // wrong one the request would fail.
      if (d.GcdIoType != r.GcdType) r.GcdType = d.GcdIoType;
      EFI_STATUS status = ds->AllocateIoSpace(EfiGcdAllocateAddress, static_cast<EFI_GCD_IO_TYPE>(r.GcdType), 0, r.Length, &base, s.image, nullptr);
      if (EFI_ERROR(status)) return status;
    } else {
      // Counted before the owner check below, so ranges that another image already holds still
      // take part in the uncached decision and its bounds.
      anyMemory = true;
      if ((r.Attributes & EFI_MEMORY_UC) == 0) allUc = false;
      lowest = r.Base < lowest ? r.Base : lowest;
      highest = r.Base + r.Length > highest ? r.Base + r.Length : highest;
      ds->AddMemorySpace(static_cast<EFI_GCD_MEMORY_TYPE>(r.GcdType), r.Base, r.Length, kMmioCapabilities);
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
      if (ds->GetMemorySpaceDescriptor(r.Base, &d) == EFI_SUCCESS && d.ImageHandle != nullptr) continue;
      if (d.GcdMemoryType != r.GcdType) r.GcdType = d.GcdMemoryType;
      EFI_STATUS status =
          ds->AllocateMemorySpace(EfiGcdAllocateAddress, static_cast<EFI_GCD_MEMORY_TYPE>(r.GcdType), 0, r.Length, &base, s.image, nullptr);
      if (EFI_ERROR(status)) return status;
    }
  }
  // One memory record without UC is enough to cancel the sweep, as is a table with no memory
  // records.
  const bool ucSweep = anyMemory && allUc;
  if (ucSweep) {
    UINTN count = 0;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
    if (ds->GetMemorySpaceMap(&count, &map) == EFI_SUCCESS) {
      // Rounded down to a 4 KB page: 0xFEC00800 becomes 0xFEC00000.
      const UINT64 from = lowest & ~UINT64{0xFFF};
      for (UINTN i = 0; i < count; ++i) {
        const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = map[i];
        if (d.BaseAddress < from || d.BaseAddress >= highest || (d.Attributes & EFI_MEMORY_UC) != 0) continue;
        if (d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) continue;
        // UC is added to the attributes already there, so the others survive.
        ds->SetMemorySpaceAttributes(d.BaseAddress, d.Length, d.Attributes | EFI_MEMORY_UC);
      }
      FreePool(map);
    }
  }
  for (UINT64 i = 0; i < s.fixedCount; ++i) {
    QEL_BOARD_FIXED_RESOURCE r{};
    BoardFixedResource(i, &r);
    if (r.Attributes == kIoRecord || r.Length == 0 || r.Base + r.Length < r.Base) continue;
    // If the full set is refused, the retry drops bits 0 to 3, which hold UC, WC, WT and WB, and
    // bit 12. UC comes back only when the sweep ran. A failure of the retry is not reported.
    if (EFI_ERROR(ds->SetMemorySpaceAttributes(r.Base, r.Length, r.Attributes)))
      ds->SetMemorySpaceAttributes(r.Base, r.Length, (r.Attributes & ~UINT64{0x100F}) | (ucSweep ? EFI_MEMORY_UC : 0));
  }
  return EFI_SUCCESS;
}

// Turns each hole in the GCD maps into MMIO or I/O space, so that later allocations find something
// to take. It must run after ClaimFixedBoardResources: adding works only on nonexistent space, and
// the fixed ranges would otherwise all have become plain MMIO or I/O before their own type was
// applied.
EFI_STATUS AddNonExistentGcdSpace() {
  DXE_SERVICES *ds = nullptr;
  if (EFI_ERROR(support::GetDxeServicesTable(&ds))) return EFI_NOT_AVAILABLE_YET;
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
  EFI_STATUS status = ds->GetMemorySpaceMap(&count, &map);
  if (EFI_ERROR(status)) return status;
  EFI_STATUS result = EFI_SUCCESS;
  // The map is a snapshot in pool, so adding space does not disturb the walk. The first error ends
  // the loop, but the map is still freed.
  for (UINTN i = 0; i < count && !EFI_ERROR(result); ++i)
    if (map[i].GcdMemoryType == EfiGcdMemoryTypeNonExistent)
      result = ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, map[i].BaseAddress, map[i].Length, kMmioCapabilities);
  FreePool(map);
  if (EFI_ERROR(result)) return result;
  EFI_GCD_IO_SPACE_DESCRIPTOR *io = nullptr;
  status = ds->GetIoSpaceMap(&count, &io);
  if (EFI_ERROR(status)) return status;
  for (UINTN i = 0; i < count && !EFI_ERROR(result); ++i)
    if (io[i].GcdIoType == EfiGcdIoTypeNonExistent) result = ds->AddIoSpace(EfiGcdIoTypeIo, io[i].BaseAddress, io[i].Length);
  FreePool(io);
  return result;
}

namespace {

// A failed entry unloads the image: nothing it installed may go on pointing into it.
void UndoStart() {
  // Can run after a failure at any stage, because it relies on State() alone: records not yet
  // started are zero, with a null Handle and an empty list, and are passed over.
  PciHostBridgeState &s = State();
  for (UINTN h = 0; h < s.hostBridgeCount && s.hostBridges != nullptr; ++h) {
    QEL_HOST_BRIDGE_PRIVATE *host = &s.hostBridges[h];
    for (UINT64 i = 0; i < host->RootBridges.Count; ++i) {
      QEL_ROOT_BRIDGE_PRIVATE *rb = RootBridgeAt(host, i);
      if (rb->Handle == nullptr) continue;
      gBS->UninstallMultipleProtocolInterfaces(rb->Handle, &kEfiPciRootBridgeIoProtocolGuid, &rb->Io, &kEfiDevicePathProtocolGuid, rb->DevicePath,
                                               nullptr);
      rb->Handle = nullptr;
    }
    if (host->Handle == nullptr) continue;
    void *hotPlug = nullptr;
    // The hot-plug data exists from the first controller on, but its protocol is installed only
    // after the last root bridge. The handle is therefore asked whether it is really there.
    if (host->HotPlug != nullptr && gBS->HandleProtocol(host->Handle, &kEfiPciHotPlugInitProtocolGuid, &hotPlug) == EFI_SUCCESS)
      gBS->UninstallProtocolInterface(host->Handle, &kEfiPciHotPlugInitProtocolGuid, host->HotPlug);
    gBS->UninstallProtocolInterface(host->Handle, &kEfiPciHostBridgeResourceAllocationProtocolGuid, &host->ResAlloc);
    host->Handle = nullptr;
  }
  // This handle is null when another handoff was found at the start, and that one is left alone.
  if (s.handoffHandle != nullptr) gBS->UninstallProtocolInterface(s.handoffHandle, &kQelPciSmmHandoffGuid, &s.handoff);
  s.handoffHandle = nullptr;
  for (EFI_EVENT *event : {&s.readyToBoot, &s.mcfgEvent, &s.ioMmuEvent, &s.routeEvent, &s.routeReadyToBoot}) {
    if (*event != nullptr) gBS->CloseEvent(*event);
    *event = nullptr;
  }
}

EFI_STATUS StartHostBridges(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);

}  // namespace

// Keeps the many early returns of StartHostBridges simple: whichever one is taken, the rollback
// happens here once.
EFI_STATUS PciHostBridgeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  const EFI_STATUS status = StartHostBridges(imageHandle, systemTable);
  if (EFI_ERROR(status)) UndoStart();
  return status;
}

namespace {

// The order matters: the table first, then the fixed claims, Setup, the remaining address space
// and the callouts, all of which must be ready before StartHostBridge runs.
EFI_STATUS StartHostBridges(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  PciHostBridgeState &s = State();
  s.image = imageHandle;
  s.systemTable = systemTable;
  REPORT_PROGRESS_CODE(kProgressHostBridgeInit);
  EFI_STATUS status = LocateBoardTable();
  if (EFI_ERROR(status)) return status;
  // Counted first and collected in a second pass, because the host records form one array
  // allocated once. Root bridges and the handoff keep pointers into it, so it must not move.
  UINTN hostCount = 0;
  for (UINT64 i = 0; i < s.deviceCount; ++i) {
    const QEL_BOARD_PCI_ENTRY *e = nullptr;
    BoardEntry(i, &e);
    if (e->Flags57 & kQelBoardHostBridge) ++hostCount;
  }
  if (s.deviceCount == 0 || hostCount == 0) return EFI_NOT_FOUND;
  PoolPtr<UINT64> hostIndexes(static_cast<UINT64 *>(AllocatePool(hostCount * sizeof(UINT64))));
  if (hostIndexes.Get() == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINT64 i = 0, n = 0; i < s.deviceCount; ++i) {
    const QEL_BOARD_PCI_ENTRY *e = nullptr;
    BoardEntry(i, &e);
    if (e->Flags57 & kQelBoardHostBridge) hostIndexes.Get()[n++] = i;
  }
  ClaimFixedBoardResources();
  s.setup = static_cast<UINT8 *>(AllocateZeroPool(kSetupVariableSize));
  s.hostBridges = static_cast<QEL_HOST_BRIDGE_PRIVATE *>(AllocateZeroPool(hostCount * sizeof(QEL_HOST_BRIDGE_PRIVATE)));
  if (s.setup == nullptr || s.hostBridges == nullptr) return EFI_OUT_OF_RESOURCES;
  // Set only once the array exists, so UndoStart never walks a missing one.
  s.hostBridgeCount = hostCount;
  ReadPciSetupData();
  status = AddNonExistentGcdSpace();
  if (EFI_ERROR(status)) return status;
  void *callouts = nullptr;
  // The callouts are optional, but must be looked up before the loop, since each record copies the
  // pointer.
  if (gBS->LocateProtocol(&kQelBoardPciInitGuid, nullptr, &callouts) == EFI_SUCCESS) s.callouts = static_cast<QEL_BOARD_PCI_INIT *>(callouts);
  for (UINTN h = 0; h < hostCount; ++h) {
    status = StartHostBridge(&s.hostBridges[h], hostIndexes.Get()[h]);
    if (EFI_ERROR(status)) return status;
  }
  s.handoff = {s.hostBridgeCount, s.hostBridges};
  void *existing = nullptr;
  if (gBS->LocateProtocol(&kQelPciSmmHandoffGuid, nullptr, &existing) != EFI_SUCCESS)
    gBS->InstallProtocolInterface(&s.handoffHandle, &kQelPciSmmHandoffGuid, EFI_NATIVE_INTERFACE, &s.handoff);
  // CreateEventEx exists from UEFI 2.0 on, which this revision check stands for.
  if (systemTable->Hdr.Revision >= 0x20000)
    gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, UpdateRootBridgeAcpiObjects, nullptr, &kEfiEventReadyToBootGuid, &s.readyToBoot);
  // This status becomes the result of the whole start, so a failed registration undoes everything.
  // The IOMMU steps below do not change it.
  status = RegisterMcfgInstall();
  void *iommu = nullptr;
  // The IOMMU driver may load later than this one; in that case IoMmuInstalled is notified when
  // its protocol appears.
  if (gBS->LocateProtocol(&kEdkiiIoMmuProtocolGuid, nullptr, &iommu) == EFI_SUCCESS)
    s.ioMmu = static_cast<EDKII_IOMMU_PROTOCOL *>(iommu);
  else
    support::RegisterProtocolNotifyEvent(&kEdkiiIoMmuProtocolGuid, IoMmuInstalled, &s.ioMmuEvent, &s.ioMmuRegistration);
  return status;
}

}  // namespace

}  // namespace pci
