// Steps 6, 11 and 66: the USB host controllers made ready for the USB stack.
#include "boot/usb_controllers.h"

#include "boot/boot_manager.h"
#include "boot/path_nodes.h"
#include "boot/platform_config.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/debug.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/pci_root_bridge_io.h"
#include "uefi/smm.h"

namespace boot {

namespace {

constexpr UINT64 kPage = 0x1000;
// The I/O bit is asked for along with memory and bus mastering, but EnableDecoding drops whatever
// a controller does not support, so one without I/O ranges is not refused for it.
constexpr UINT64 kWantedAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
constexpr UINT32 kLegacyOwnership = (1u << 16) | (1u << 24);    // BIOS owned, OS owned
constexpr UINT32 kLegacySmiEnables = (1u << 0) | (1u << 13);   // USB SMI, SMI on OS ownership change
constexpr UINT8 kCapLegacySupport = 1, kCapSupportedProtocol = 2, kCapDebug = 10;
// One page more than a controller uses: in the single block each controller's memory is preceded
// by a page of its own.
constexpr UINT32 kEhciBlockPages = kQelUsbEhciPages + 1;

// The mask works because the page size is a power of two. A multiple of it stays as it is, 0x7000
// for 0x7000, while 0x6401 becomes 0x7000.
UINT64 RoundUpPage(UINT64 v) { return (v + kPage - 1) & ~(kPage - 1); }

bool ConfigRead32(EFI_PCI_IO_PROTOCOL *pciIo, UINT32 offset, UINT32 &value) {
  return !EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, offset, 1, &value));
}

// Offsets are relative to BAR 0, where xHCI has its registers. A read outside the BAR comes back
// as false, and WalkXhciCapabilities depends on that to end a chain that leaves it. The value may
// be used only after true.
bool Mem32(EFI_PCI_IO_PROTOCOL *pciIo, UINT64 offset, UINT32 &value) {
  return !EFI_ERROR(pciIo->Mem.Read(pciIo, EfiPciIoWidthUint32, 0, offset, 1, &value));
}

bool ClassOf(EFI_PCI_IO_PROTOCOL *pciIo, UINT32 &classCode) {
  UINT32 revisionAndClass = 0;
  if (!ConfigRead32(pciIo, 0x08, revisionAndClass)) return false;
  // The dword at 0x08 has the revision in its low byte, so the shift leaves the 24-bit class code:
  // 0x0C033001 gives 0x0C0330.
  classCode = revisionAndClass >> 8;
  return true;
}

// Runtime memory is the default, and the stack must ask for boot-services memory. The choice has a
// consequence later: HandToSmm does not raise the SMI when the memory is of the boot-services
// kind.
EFI_MEMORY_TYPE MemoryType(const QelUsbGlobalData &global) {
  return (global.AllocationFlags & kQelUsbAllocateBootServicesData) != 0 ? EfiBootServicesData : EfiRuntimeServicesData;
}

bool EhciWanted(const QelUsbGlobalData &global) {
  return (global.Flags & kQelUsbFlagEhciLegacyData) != 0 && (global.Flags2 & kQelUsbFlag2EhciLegacyData) != 0;
}

// Device memory through the controller's PCI I/O: below 4 GB when it can be had, else anywhere.
void *AllocateControllerPages(EFI_PCI_IO_PROTOCOL *pciIo, EFI_MEMORY_TYPE type, UINT64 pages) {
  // The upper limit keeps pages * kPage below from overflowing. Zero pages is refused as well, so
  // callers see one kind of failure, a null pointer.
  if (pages == 0 || pages > (~UINTN(0) >> 12)) return nullptr;
  void *host = nullptr;
  // The first try passes no attributes, which keeps the buffer below 4 GB. Only when that fails
  // does the second one permit 64-bit addresses.
  if (EFI_ERROR(pciIo->AllocateBuffer(pciIo, AllocateAnyPages, type, static_cast<UINTN>(pages), &host, 0)) &&
      EFI_ERROR(pciIo->AllocateBuffer(pciIo, AllocateAnyPages, type, static_cast<UINTN>(pages), &host, EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE)))
    return nullptr;
  // LayOutXhciMemory writes only the scratchpad entries and the pointer to them, and leaves the
  // rest of the memory as it finds it. The zeroing is what makes that rest well defined.
  ZeroMem(host, static_cast<UINTN>(pages * kPage));
  return host;
}

// One xHCI controller while step 6 works on it.
struct XhciWork {
  EFI_HANDLE handle = nullptr;
  EFI_PCI_IO_PROTOCOL *pciIo = nullptr;
  QelUsbXhciRecord record{};
  UINT8 table[kQelUsbXhciProtocolTableSize] = {};
  XhciMemorySize size;
  bool ok = false;
};

struct EhciWork {
  EFI_HANDLE handle = nullptr;
  EFI_PCI_IO_PROTOCOL *pciIo = nullptr;
  QelUsbEhciRecord record{};
  bool ok = false;
};

// Step 2: the controllers of the platform, in handle order, at most 50 of each kind.
void CollectControllers(const QelUsbGlobalData &global, UsbControllerLists &lists) {
  const bool anyBridge = (global.Flags2 & kQelUsbFlag2AnyBridge) != 0;
  const bool ehci = EhciWanted(global);
  support::ProtocolHandles handles(kEfiPciIoProtocolGuid);
  for (EFI_HANDLE handle : handles) {
    auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(support::HandleInterface(handle, kEfiPciIoProtocolGuid));
    UINT32 classCode = 0;
    if (pciIo == nullptr || !ClassOf(pciIo, classCode) || (classCode != kXhciClass && classCode != kEhciClass)) continue;
    // The class is checked first, so that the costlier path lookup is done only for USB
    // controllers.
    if (!anyBridge && BehindForeignBridge(handle)) continue;
    // Controllers beyond the limit are passed over and nothing is written to them. EHCI
    // controllers are not listed at all unless both flags ask for them.
    if (classCode == kXhciClass && lists.xhciCount < kQelUsbMaxControllers) lists.xhci[lists.xhciCount++] = handle;
    if (classCode == kEhciClass && ehci && lists.ehciCount < kQelUsbMaxControllers) lists.ehci[lists.ehciCount++] = handle;
  }
}

bool EnableDecoding(EFI_PCI_IO_PROTOCOL *pciIo, UINT64 wanted, UINT64 *saved) {
  UINT64 current = 0, supported = 0;
  if (EFI_ERROR(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationGet, 0, &current)) ||
      EFI_ERROR(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationSupported, 0, &supported)))
    return false;
  if (saved != nullptr) *saved = current;
  // PCI I/O refuses the whole request when it names an attribute the device does not support, so
  // the wanted set is cut down to the supported one. The state before the change has already been
  // saved by then.
  return !EFI_ERROR(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationEnable, wanted & supported, nullptr));
}

// Step 3 for one controller; false ends its setup.
bool SetUpXhci(XhciWork &w, const QelUsbGlobalData &global) {
  w.record.Controller = w.handle;
  UINT64 saved = 0;
  if (!EnableDecoding(w.pciIo, kWantedAttributes | EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE, &saved)) return false;
  w.record.SavedAttributes = saved;
  if (EFI_ERROR(ReadXhciRegisters(w.pciIo, w.record))) return false;
  WalkXhciCapabilities(w.pciIo, w.record, w.table);
  if (!SizeXhciMemory(w.record, w.size)) return false;
  w.record.Pages = w.size.pages;
  if ((global.Flags & kQelUsbFlagXhciPool) == 0) {
    void *memory = AllocateControllerPages(w.pciIo, MemoryType(global), w.size.pages);
    if (memory == nullptr) return false;
    w.record.MemoryHost = reinterpret_cast<UINT64>(memory);
  }
  return true;
}

// Step 4: one pool for every controller, or PCD 107 pages; a controller that does not fit in
// whole gets none.
void AssignPool(XhciWork *work, UINTN count, const QelUsbGlobalData &global) {
  const UINT32 poolPages = PcdGet32Ex(kQelUsbTokenSpaceGuid, kPcdUsbXhciPoolPages);
  UINT64 total = 0;
  EFI_PCI_IO_PROTOCOL *first = nullptr;
  for (UINTN i = 0; i < count; ++i) {
    if (!work[i].ok) continue;
    // The whole pool is allocated through the PCI I/O of the first controller whose setup worked,
    // and the others share it.
    if (first == nullptr) first = work[i].pciIo;
    total += work[i].size.pages;
  }
  if (first == nullptr) return;
  // A PCD value other than 0 replaces the computed total, even when it is smaller than what the
  // controllers need.
  const UINT64 pages = poolPages != 0 ? poolPages : total;
  void *pool = AllocateControllerPages(first, MemoryType(global), pages);
  UINT64 used = 0;
  for (UINTN i = 0; i < count; ++i) {
    XhciWork &w = work[i];
    if (!w.ok) continue;
    // The subtraction cannot wrap, because used grows only by amounts that fitted. A controller
    // that is too big does not end the loop: with 300 pages and needs of 279, 30 and 20, the
    // second is left out and the third still fits in the 21 that remain.
    if (pool == nullptr || w.size.pages > pages - used) {
      w.ok = false;  // no memory: not a controller the stack can run
      continue;
    }
    w.record.MemoryHost = reinterpret_cast<UINT64>(pool) + used * kPage;
    used += w.size.pages;
  }
}

// Step 5 for one controller with memory; false when its memory cannot be mapped in whole.
bool MapAndPublish(XhciWork &w, const QelUsbGlobalData &global) {
  QelUsbXhciRecord &r = w.record;
  if ((global.Flags & kQelUsbFlagMapForDma) != 0) {
    const UINT64 wanted = r.Pages * kPage;
    // Map takes the length by reference and may lower it, so the wanted size is kept apart for the
    // comparison below.
    UINTN bytes = static_cast<UINTN>(wanted);
    EFI_PHYSICAL_ADDRESS device = 0;
    void *mapping = nullptr;
    if (EFI_ERROR(w.pciIo->Map(w.pciIo, EfiPciIoOperationBusMasterCommonBuffer, reinterpret_cast<void *>(r.MemoryHost), &bytes, &device, &mapping)))
      return false;
    // A shorter mapping would leave the controller's structures partly out of its reach.
    if (bytes < wanted || (device & (kPage - 1)) != 0) {
      w.pciIo->Unmap(w.pciIo, mapping);
      return false;
    }
    r.MemoryDevice = device;
    r.Mapping = mapping;
  } else {
    r.MemoryDevice = r.MemoryHost;
  }
  // This has to come after the mapping is settled, since the addresses written into the memory are
  // those the device sees.
  LayOutXhciMemory(r, w.size);
  // A handle can carry a protocol only once, so one that already has it is left as it is.
  // Publishing is optional: if the allocation or the installation fails, the controller is still
  // handed to the stack.
  if ((global.PublishFlags & kQelUsbDoNotPublishMemory) == 0 && support::HandleInterface(w.handle, kQelUsbControllerMemoryGuid) == nullptr) {
    void *interface = nullptr;
    if (!EFI_ERROR(AllocatePoolOfType(MemoryType(global), sizeof(QelUsbControllerMemory), &interface))) {
      const QelUsbControllerMemory memory{r.MemoryHost, r.Pages};
      CopyMem(interface, &memory, sizeof memory);
      EFI_HANDLE handle = w.handle;
      // Once installed, the interface belongs to the handle and must stay allocated. It is freed
      // only when the installation failed. The local handle is there because the call takes a
      // pointer to one.
      if (EFI_ERROR(gBS->InstallProtocolInterface(&handle, &kQelUsbControllerMemoryGuid, EFI_NATIVE_INTERFACE, interface))) FreePool(interface);
    }
  }
  return true;
}

// The controllers that came through go to the area in order: the pointer slots first, then the
// records, then the protocol tables; the count says how many there are.
void WriteXhciArea(UINT8 *area, UINTN listed, XhciWork *work, QelUsbControllerTables &tables) {
  auto *slots = reinterpret_cast<QelUsbXhciRecord **>(area);
  auto *records = reinterpret_cast<QelUsbXhciRecord *>(area + listed * sizeof(void *));
  UINT8 *protocolTables = area + listed * (sizeof(void *) + sizeof(QelUsbXhciRecord));
  UINT32 kept = 0;
  for (UINTN i = 0; i < listed; ++i) {
    XhciWork &w = work[i];
    if (!w.ok) continue;
    UINT8 *table = protocolTables + kept * kQelUsbXhciProtocolTableSize;
    CopyMem(table, w.table, sizeof w.table);
    // The work array is freed after this, so the record must point to the copy in the area. A
    // controller without entries gets null instead of an empty table.
    w.record.Usb3ProtocolTable = w.record.ProtocolEntryCount != 0 ? table : nullptr;
    CopyMem(&records[kept], &w.record, sizeof w.record);
    slots[kept] = &records[kept];
    ++kept;
  }
  tables.XhciCount = kept;
}

// The work goes in passes over all controllers: set up each, share out the pool, map and lay out,
// then write the tables. The pool pass needs the sizes of all of them, and mapping needs the
// memory. A controller that fails a pass has ok cleared, and the later ones skip it.
void PrepareXhci(const UsbControllerLists &lists, QelUsbGlobalData &global, QelUsbControllerTables &tables, UINT8 *area) {
  if (lists.xhciCount == 0 || area == nullptr) return;
  PoolPtr<XhciWork> work(static_cast<XhciWork *>(AllocateZeroPool(lists.xhciCount * sizeof(XhciWork))));
  if (!work) {
    tables.XhciCount = 0;
    return;
  }
  XhciWork *w = work.Get();
  for (UINTN i = 0; i < lists.xhciCount; ++i) {
    w[i].handle = lists.xhci[i];
    w[i].pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(support::HandleInterface(lists.xhci[i], kEfiPciIoProtocolGuid));
    w[i].ok = w[i].pciIo != nullptr && SetUpXhci(w[i], global);
    if (!w[i].ok) DEBUG((DEBUG_WARN, "BDS: USB controller %d left out: its setup failed\n", static_cast<int>(i)));
  }
  if ((global.Flags & kQelUsbFlagXhciPool) != 0) AssignPool(w, lists.xhciCount, global);
  for (UINTN i = 0; i < lists.xhciCount; ++i)
    if (w[i].ok) w[i].ok = MapAndPublish(w[i], global);
  WriteXhciArea(area, lists.xhciCount, w, tables);
}

void PrepareEhci(const UsbControllerLists &lists, QelUsbGlobalData &global, QelUsbControllerTables &tables, UINT8 *area) {
  if (lists.ehciCount == 0 || area == nullptr || !EhciWanted(global)) return;
  const bool oneBlock = (global.Flags & kQelUsbFlagEhciOneBlock) != 0;
  auto *slots = reinterpret_cast<QelUsbEhciRecord **>(area);
  auto *records = reinterpret_cast<QelUsbEhciRecord *>(area + lists.ehciCount * sizeof(void *));
  UINT8 *block = nullptr;
  UINT32 kept = 0;
  for (UINTN i = 0; i < lists.ehciCount; ++i) {
    auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(support::HandleInterface(lists.ehci[i], kEfiPciIoProtocolGuid));
    UINT32 ids = 0;
    if (pciIo == nullptr || !EnableDecoding(pciIo, kWantedAttributes, nullptr) || !ConfigRead32(pciIo, 0x00, ids)) continue;
    QelUsbEhciRecord r{lists.ehci[i], static_cast<UINT16>(ids), static_cast<UINT16>(ids >> 16), 0};
    if (oneBlock) {
      // The block is allocated at the first controller that gets this far and is sized for all the
      // listed ones. If the allocation fails, the next controller tries again.
      if (block == nullptr) block = static_cast<UINT8 *>(AllocateControllerPages(pciIo, MemoryType(global), UINT64(kEhciBlockPages) * lists.ehciCount));
      if (block == nullptr) continue;
      // The place follows the index in the list, not the number kept, so a skipped controller
      // leaves its 33 pages unused. For i = 1 the memory starts at page 33 + 1 = 34 of the block.
      r.Memory = reinterpret_cast<UINT64>(block) + UINT64(kEhciBlockPages) * kPage * i + kPage;
    } else {
      void *memory = AllocateControllerPages(pciIo, MemoryType(global), kQelUsbEhciPages);
      if (memory == nullptr) continue;
      r.Memory = reinterpret_cast<UINT64>(memory);
    }
    CopyMem(&records[kept], &r, sizeof r);
    slots[kept] = &records[kept];
    ++kept;
  }
  tables.EhciCount = kept;
}

// Step 8: the stack's SMM side takes the controllers.
void HandToSmm(QelUsbGlobalData &global, QelUsbControllerTables &tables) {
  if (global.SmiHandOff == 0 || (global.AllocationFlags & kQelUsbAllocateBootServicesData) != 0 || tables.RequestArea == nullptr ||
      tables.XhciArea == nullptr || global.SmiCall == 0)
    return;
  // The request area is cleared first, so that only the two bytes set below carry anything.
  ZeroMem(tables.RequestArea, kQelUsbRequestSize);
  tables.RequestArea[0] = kQelUsbRequestFunction;
  tables.RequestArea[3] = kQelUsbRequestSubFunction;
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiSmmControl2ProtocolGuid, nullptr, &interface)) || interface == nullptr) return;
  auto *control = static_cast<EFI_SMM_CONTROL2_PROTOCOL *>(interface);
  UINT8 command = global.SwSmiValue, data = 1;
  const EFI_STATUS status = control->Trigger(control, &command, &data, FALSE, 0);
  // A failed SMI is only logged. The tables stay as they are, and the step still returns success.
  if (EFI_ERROR(status)) DEBUG((DEBUG_ERROR, "BDS: the USB stack's SMI was not raised: %r\n", status));
}

UINT8 *AllocateArea(const QelUsbGlobalData &global, UINTN bytes) {
  void *area = nullptr;
  // Null stands both for zero bytes and for a failed allocation, so the caller has to look at the
  // size to tell them apart.
  if (bytes == 0 || EFI_ERROR(AllocatePoolOfType(MemoryType(global), bytes, &area))) return nullptr;
  ZeroMem(area, bytes);
  return static_cast<UINT8 *>(area);
}

}  // namespace

// The answer is true when the path cannot be read, or the bridge cannot be found or asked, so
// doubt keeps a controller out. It is false when no PCI-to-PCI bridge stands first in the path, or
// when that bridge is 00:08.1 or 00:08.3.
bool BehindForeignBridge(EFI_HANDLE controller) {
  const Bytes path = PlatformPath(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(support::HandleInterface(controller, kEfiDevicePathProtocolGuid)));
  PathWalker walk(path);
  PathNode node, firstPci;
  UINTN pciNodes = 0;
  while (walk.Next(node)) {
    // A PCI node too short for its structure is not counted, so its fields are never relied on.
    if (!node.Is(HARDWARE_DEVICE_PATH, HW_PCI_DP) || node.Length() < sizeof(PCI_DEVICE_PATH)) continue;
    if (pciNodes++ == 0) firstPci = node;
  }
  // A controller on the root bus itself goes through no bridge; a path that cannot be read is not
  // one the stack can be given.
  if (walk.Failed() || pciNodes == 0) return walk.Failed();
  if (pciNodes == 1) return false;
  // The bridge is the function the path's first PCI node names: its path is the path up to that
  // node, and its own PCI I/O says what it is and where.
  const UINTN cut = firstPci.offset + firstPci.Length();
  PoolPtr<UINT8> prefix(static_cast<UINT8 *>(AllocatePool(cut + sizeof(EFI_DEVICE_PATH_PROTOCOL))));
  if (!prefix) return true;
  // The path up to and including the first PCI node is copied and closed with an end node, since a
  // device path must end in one. For a controller at PciRoot(0)/Pci(1,1)/Pci(0,3) the bridge's
  // path is PciRoot(0)/Pci(1,1).
  CopyMem(prefix.Get(), path.data(), cut);
  const EFI_DEVICE_PATH_PROTOCOL end{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  CopyMem(prefix.Get() + cut, &end, sizeof end);
  const EFI_HANDLE bridge = LocatePath(kEfiPciIoProtocolGuid, Bytes(prefix.Get(), cut + sizeof end), true);
  auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(support::HandleInterface(bridge, kEfiPciIoProtocolGuid));
  UINT32 classCode = 0;
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  if (pciIo == nullptr || !ClassOf(pciIo, classCode) || EFI_ERROR(pciIo->GetLocation(pciIo, &segment, &bus, &device, &function))) return true;
  // The shift drops the programming interface, so 0x060400 is compared as 0x0604, a PCI-to-PCI
  // bridge. A first function of another kind does not count as a foreign bridge.
  if ((classCode >> 8) != 0x0604) return false;
  const bool chipRootPort = segment == 0 && bus == 0 && device == 8 && (function == 1 || function == 3);
  return !chipRootPort;
}

EFI_STATUS ReadXhciRegisters(EFI_PCI_IO_PROTOCOL *pciIo, QelUsbXhciRecord &r) {
  UINT32 ids = 0, barLow = 0, barHigh = 0;
  if (!ConfigRead32(pciIo, 0x00, ids) || !ConfigRead32(pciIo, 0x10, barLow)) return EFI_DEVICE_ERROR;
  // A 64-bit BAR carries its upper half in the next register.
  if (((barLow >> 1) & 3) == 2 && !ConfigRead32(pciIo, 0x14, barHigh)) return EFI_DEVICE_ERROR;
  // The low bits of a BAR are flags, not address. For 0xC0200004 bits 1 and 2 read 2, which means
  // a 64-bit BAR, and masking leaves 0xC0200000.
  const UINT64 bar = (UINT64(barHigh) << 32 | barLow) & ~UINT64(0x7F);
  r.VendorId = static_cast<UINT16>(ids);
  r.DeviceId = static_cast<UINT16>(ids >> 16);
  UINT32 first = 0;
  if (!Mem32(pciIo, 0x00, first)) return EFI_DEVICE_ERROR;
  // The first dword holds two registers: CAPLENGTH in the low byte and HCIVERSION in the upper
  // half. 0x01100080 gives 0x80 and 0x0110.
  r.CapLength = static_cast<UINT8>(first);
  r.HciVersion = static_cast<UINT16>(first >> 16);
  // The order is that of the registers from offset 0x04 to 0x1C, since the loop works out each
  // offset from the index: HccParams1 has index 3 and is read at 0x10.
  UINT32 *const fields[] = {&r.HcsParams1, &r.HcsParams2, &r.HcsParams3, &r.HccParams1, &r.DbOff, &r.RtsOff, &r.HccParams2};
  for (UINTN i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
    UINT32 value = 0;
    if (!Mem32(pciIo, 4 * (i + 1), value)) return EFI_DEVICE_ERROR;
    CopyMem(fields[i], &value, sizeof value);
  }
  // The operational registers follow the capability registers, never overlap them.
  if (r.CapLength < 0x20) return EFI_DEVICE_ERROR;
  r.OperationalBase = bar + r.CapLength;
  UINT32 pageSize = 0;
  // PAGESIZE is at 0x08 of the operational registers, so it can be read only once CAPLENGTH has
  // been checked. Its value is stored as it comes, and SizeXhciMemory decides whether it is
  // usable.
  if (!Mem32(pciIo, r.CapLength + 0x08, pageSize)) return EFI_DEVICE_ERROR;
  r.PageSize = pageSize;
  // Bit 2 of HCCPARAMS1 says that the controller uses 64-byte contexts. This doubles the context
  // memory of each slot.
  r.ContextSize = (r.HccParams1 & (1u << 2)) != 0 ? 64 : 32;
  UINT8 release = 0;
  if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, 0x60, 1, &release))) return EFI_DEVICE_ERROR;
  r.SerialBusRelease = release;
  return EFI_SUCCESS;
}

// The walk records what it finds and changes the controller too: at a legacy capability it takes
// ownership away from the firmware and turns its SMIs off. A chain that breaks off is no error,
// and what was found up to there is kept.
void WalkXhciCapabilities(EFI_PCI_IO_PROTOCOL *pciIo, QelUsbXhciRecord &r, UINT8 (&table)[kQelUsbXhciProtocolTableSize]) {
  UINT64 offset = UINT64(r.HccParams1 >> 16) * 4;
  UINT32 entries = 0;
  // The step limit ends a chain that loops back on itself, which the offset alone would not
  // reveal. An offset of 0 at the start means that there is no list.
  for (UINTN step = 0; offset != 0 && step < kMaxXhciCapabilities; ++step) {
    UINT32 dwords[3] = {};
    if (!Mem32(pciIo, offset, dwords[0])) break;  // past the BAR
    const UINT8 id = static_cast<UINT8>(dwords[0]), next = static_cast<UINT8>(dwords[0] >> 8);
    const UINT8 minor = static_cast<UINT8>(dwords[0] >> 16), major = static_cast<UINT8>(dwords[0] >> 24);
    if (id == kCapLegacySupport) {
      r.LegacySupportOffset = static_cast<UINT32>(offset);
      // Only the two ownership bits are cleared. The rest of the dword, with the capability's ID
      // and next pointer, is written back as it was read.
      UINT32 value = dwords[0] & ~kLegacyOwnership;
      pciIo->Mem.Write(pciIo, EfiPciIoWidthUint32, 0, offset, 1, &value);
      UINT32 control = 0;
      if (Mem32(pciIo, offset + 4, control)) {
        control &= ~kLegacySmiEnables;
        pciIo->Mem.Write(pciIo, EfiPciIoWidthUint32, 0, offset + 4, 1, &control);
      }
    } else if (id == kCapSupportedProtocol) {
      if (!Mem32(pciIo, offset + 4, dwords[1]) || !Mem32(pciIo, offset + 8, dwords[2])) break;
      // The revision decides where the capability goes: 2.x and 3.0 have one field each, where a
      // later one replaces an earlier, while 3.1 and 3.2 collect in the table. For 0x03100802 the
      // major byte is 3 and the minor 0x10, so it goes to the table. Entries beyond the table's
      // room are dropped.
      const bool usb3x = major == 3 && (minor == 0x01 || minor == 0x10 || minor == 0x20);
      if (major == 2) {
        CopyMem(r.Usb2Protocol, dwords, sizeof dwords);
      } else if (major == 3 && minor == 0) {
        CopyMem(r.Usb30Protocol, dwords, sizeof dwords);
      } else if (usb3x && entries < kQelUsbProtocolEntries) {
        CopyMem(table + entries * kQelUsbProtocolEntrySize, dwords, kQelUsbProtocolEntrySize);
        ++entries;
      }
    } else if (id == kCapDebug) {
      r.DebugCapabilityOffset = static_cast<UINT32>(offset);
    }
    if (next == 0) break;
    // The next pointer counts dwords from this capability, not from the start of the BAR: 8 moves
    // on by 32 bytes.
    offset += UINT64(next) * 4;
  }
  r.ProtocolEntryCount = entries;
}

bool SizeXhciMemory(const QelUsbXhciRecord &r, XhciMemorySize &size) {
  const UINT32 pageSize = r.PageSize & 0xFFFF;
  // Exactly one of the low 16 bits must be set and none above them. Clearing the lowest set bit
  // with pageSize - 1 leaves 0 only for a single bit, so 6 is refused. On failure the size is left
  // untouched.
  if (pageSize == 0 || (pageSize & (pageSize - 1)) != 0 || pageSize != r.PageSize) return false;
  const UINT64 slots = r.HcsParams1 & 0xFF;
  size.bytes = slots * (1024 + 0x8000 + 32ull * r.ContextSize) + 25600;
  size.scratchpads = ((r.HcsParams2 >> 21) & 0x1F) << 5 | ((r.HcsParams2 >> 27) & 0x1F);
  // Three parts are rounded to pages separately, because each starts on its own page: the
  // scratchpad buffers, the array of 8-byte pointers to them, and the structures. With 3
  // scratchpads of 4 KiB and 32 slots of 32-byte contexts that is 3 + 1 + 279 = 283.
  size.pages = UINT64(size.scratchpads) * pageSize + (8ull * size.scratchpads + kPage - 1) / kPage + (size.bytes + kPage - 1) / kPage;
  return true;
}

void LayOutXhciMemory(QelUsbXhciRecord &r, const XhciMemorySize &size) {
  const UINT64 base = r.MemoryHost;
  // The difference is unsigned and may wrap when the device address is the lower one. Adding it to
  // a host address wraps back, so the result is still right.
  const UINT64 toDevice = r.MemoryDevice - r.MemoryHost;
  const UINT64 slots = r.HcsParams1 & 0xFF;
  r.RingRegion = base + 0x940;
  r.ScratchRegion = base + 0x6400;
  r.TransferRingRegion = r.ScratchRegion + slots * 0x400;
  r.DeviceContextRegion = r.TransferRingRegion + slots * 0x8000;
  // Without scratchpads the first entry at the base keeps the zero from the allocation.
  if (size.scratchpads == 0) return;
  const UINT64 array = base + RoundUpPage(size.bytes);
  const UINT64 buffers = RoundUpPage(array + 8ull * size.scratchpads);
  r.ScratchpadArray = array;
  for (UINT32 i = 0; i < size.scratchpads; ++i) {
    // The buffers are spaced by the controller's own page size, PageSize * 4 KiB. With a PageSize
    // of 2, buffer 3 begins 0x6000 bytes after the first.
    const UINT64 entry = buffers + UINT64(i) * r.PageSize * kPage + toDevice;
    WriteUnaligned64(reinterpret_cast<void *>(array + 8ull * i), entry);
  }
  WriteUnaligned64(reinterpret_cast<void *>(base), array + toDevice);
}

// The stack's data and tables are filled in place, so the order counts: settle the flags, list the
// controllers, allocate the areas, prepare each kind, signal the event group, and raise the SMI
// last. Success means that the tables are usable, not that every controller, or even one, came
// through.
EFI_STATUS PrepareUsbControllers() {
  BootManager &s = State();
  UsbControllerLists &lists = s.usbControllers;
  // The lists are emptied first, so a second run does not add to the first one's entries.
  lists = UsbControllerLists{};
  QelUsb *usb = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kQelUsbGuid, nullptr, reinterpret_cast<void **>(&usb))) || usb == nullptr || usb->GlobalData == nullptr ||
      usb->GlobalData->ControllerTables == nullptr)
    return EFI_NOT_FOUND;
  QelUsbGlobalData &global = *usb->GlobalData;
  QelUsbControllerTables &tables = *global.ControllerTables;
  const bool remapped = PcdGetBoolEx(kQelUsbTokenSpaceGuid, kPcdUsbIoMmuMapping) && IoMmuPresent();
  // The flags are set in the stack's own data, before anything is allocated, because they decide
  // how the memory is laid out and mapped further down.
  if (remapped || global.SmiHandOff == 0) global.Flags |= kQelUsbFlagEhciOneBlock | kQelUsbFlagMapForDma;

  CollectControllers(global, lists);
  // These counts are those of the listed controllers. PrepareXhci and PrepareEhci replace them
  // with the number that came through.
  tables.XhciCount = static_cast<UINT32>(lists.xhciCount);
  tables.EhciCount = static_cast<UINT32>(lists.ehciCount);
  // The pooled form is a fixed 16 KiB, but never less than the records and tables need.
  UINTN xhciBytes = lists.xhciCount * kQelUsbXhciAreaPerController;
  if (PcdGet32Ex(kQelUsbTokenSpaceGuid, kPcdUsbXhciPoolPages) != 0 && xhciBytes < kQelUsbPoolAreaSize) xhciBytes = kQelUsbPoolAreaSize;
  UINT8 *xhciArea = AllocateArea(global, xhciBytes);
  UINT8 *ehciArea = AllocateArea(global, lists.ehciCount * kQelUsbEhciAreaPerController);
  // A null area is a failure only when something was to be stored in it. The counts go back to 0
  // so that the stack does not look for records that are not there.
  if ((xhciBytes != 0 && xhciArea == nullptr) || (lists.ehciCount != 0 && ehciArea == nullptr)) {
    FreePool(xhciArea);
    FreePool(ehciArea);
    tables.XhciCount = tables.EhciCount = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  tables.XhciArea = xhciArea;
  tables.EhciArea = ehciArea;

  PrepareXhci(lists, global, tables, xhciArea);
  PrepareEhci(lists, global, tables, ehciArea);
  SignalEventGroup(kQelUsbControllersPreparedGroupGuid);
  HandToSmm(global, tables);
  return EFI_SUCCESS;
}

EFI_STATUS ConnectUsbControllers() {
  // Each controller and what is below it, through the boot manager's own connect: a controller
  // the connect policy keeps off stays unconnected, and so does one without a device path.
  support::ProtocolHandles handles(kEfiPciIoProtocolGuid);
  for (EFI_HANDLE handle : handles) {
    auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(support::HandleInterface(handle, kEfiPciIoProtocolGuid));
    UINT32 classCode = 0;
    // The programming interface is dropped before the comparison, so USB host controllers of every
    // kind match, not just the xHCI and EHCI ones that step 6 prepares.
    if (pciIo == nullptr || !ClassOf(pciIo, classCode) || (classCode >> 8) != 0x0C03) continue;
    auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(support::HandleInterface(handle, kEfiDevicePathProtocolGuid));
    if (path != nullptr) ConnectDevicePathWithPolicy(path, TRUE);
  }
  return EFI_SUCCESS;
}

// The stack's own status is passed on to the caller. A stack that is absent, or one that offers no
// such function, gives EFI_NOT_FOUND.
EFI_STATUS CallUsbStackMember5() {
  QelUsb *usb = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kQelUsbGuid, nullptr, reinterpret_cast<void **>(&usb))) || usb == nullptr || usb->BeforeBootOptions == nullptr)
    return EFI_NOT_FOUND;
  return usb->BeforeBootOptions();
}

}  // namespace boot
