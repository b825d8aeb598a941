// EfiPciHotPlugInit: the root hot-plug controllers the board table names below each root bridge,
// and the bus numbers, I/O and memory the bus driver must leave behind each, from Setup.
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "pci/host_bridge.h"
#include "support/support.h"
#include "uefi/variable.h"

namespace pci {

namespace {

using Descriptor = EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR;

#pragma pack(push, 1)
// The PCI node of a UEFI device path, where the function comes before the device. It is packed
// because paths are compared byte by byte.
struct PciNode {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
#pragma pack(pop)
static_assert(sizeof(PciNode) == 6);

// Deeper than any board: a walk that goes on longer is a loop in the table.
constexpr UINTN kMaxPathNodes = 32;

// Works because Protocol is the first member of HotPlugData. A null self stays null, which
// GetRootHpcList and FindRecord test for.
HotPlugData *DataOf(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *self) { return reinterpret_cast<HotPlugData *>(self); }

// Matches by content, not by pointer, so a caller may pass its own copy of a path. No match, a
// null path or a null data pointer gives null.
HotPlugControllerRecord *FindRecord(HotPlugData *data, const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (data == nullptr || path == nullptr) return nullptr;
  for (UINT64 i = 0; i < data->Controllers.Count; ++i) {
    auto *r = static_cast<HotPlugControllerRecord *>(data->Controllers.Items[i]);
    UINTN size = 0;
    // Never read more of the caller's path than ours holds.
    if (support::DevicePathSizeBounded(path, r->PathSize, &size) == EFI_SUCCESS && size == r->PathSize &&
        CompareMem(path, r->HpcDevicePath, size) == 0)
      return r;
  }
  return nullptr;
}

// The array is a new pool allocation, but the paths in it are the records' own. With no
// controllers it still allocates one zeroed element, so the caller gets a valid pointer and a
// count of 0.
EFI_STATUS EFIAPI GetRootHpcList(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *self, UINTN *count, EFI_HPC_LOCATION **list) {
  HotPlugData *data = DataOf(self);
  if (data == nullptr || count == nullptr || list == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 n = data->Controllers.Count;
  auto *out = static_cast<EFI_HPC_LOCATION *>(AllocateZeroPool((n == 0 ? 1 : n) * sizeof(EFI_HPC_LOCATION)));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINT64 i = 0; i < n; ++i) {
    auto *r = static_cast<HotPlugControllerRecord *>(data->Controllers.Items[i]);
    out[i] = {r->HpcDevicePath, r->HpcBusDevicePath};
  }
  *count = n;
  *list = out;
  return EFI_SUCCESS;
}

// Programs no hardware: a path from the list is answered as already initialized and enabled, and
// the event is left unused.
EFI_STATUS EFIAPI InitializeRootHpc(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, UINT64, EFI_EVENT, EFI_HPC_STATE *state) {
  if (self == nullptr || state == nullptr) return EFI_INVALID_PARAMETER;
  if (FindRecord(DataOf(self), path) == nullptr) return EFI_NOT_FOUND;
  *state = EFI_HPC_STATE_INITIALIZED | EFI_HPC_STATE_ENABLED;
  return EFI_SUCCESS;
}

// Each call builds a new descriptor list from the amounts stored in the record. State and
// attributes are written only once that has succeeded.
EFI_STATUS EFIAPI GetResourcePadding(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, UINT64, EFI_HPC_STATE *state,
                                     void **padding, EFI_HPC_PADDING_ATTRIBUTES *attributes) {
  if (self == nullptr || state == nullptr || padding == nullptr || attributes == nullptr) return EFI_INVALID_PARAMETER;
  HotPlugControllerRecord *r = FindRecord(DataOf(self), path);
  if (r == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS status = BuildPaddingDescriptors(r->Padding, padding);
  if (EFI_ERROR(status)) return status;
  *state = EFI_HPC_STATE_INITIALIZED | EFI_HPC_STATE_ENABLED;
  *attributes = EfiPaddingPciBus;
  return EFI_SUCCESS;
}

// The flags are tested first for a reason: ReadPciDevSetupExclude may create the variable when it
// is missing, which should not happen for entries that are no hot-plug slots.
bool IsCandidate(const QEL_BOARD_PCI_ENTRY *e, UINT64 index) {
  if ((e->Flags59 & kQelBoardSlot) == 0 || (e->Flags57 & kQelBoardHotPlugCapable) == 0) return false;
  return (e->Flags61 & kQelBoardHasDevSetup) == 0 || ReadPciDevSetupExclude(index) == 0;
}

// Follows parents from index; true when the walk reaches root before index 0 (or a loop).
bool LiesBelow(UINT64 index, UINT64 root) {
  // The comparison with root comes before the test for index 0, so a root at index 0 can still be
  // matched. With parents 7, 3, 1 and root 1, the third step returns true. The step limit ends a
  // walk that goes round in a circle.
  UINT64 at = index;
  for (UINT64 steps = 0; steps <= State().deviceCount; ++steps) {
    if (at == root) return true;
    const QEL_BOARD_PCI_ENTRY *e = nullptr;
    if (at == 0 || EFI_ERROR(BoardEntry(at, &e))) return false;
    at = e->ParentIndex;
  }
  return false;
}

// One child is enough. An entry that names itself as parent is not its own child, and children
// that are flagged out or excluded in their setup variable do not count.
bool HasCountingChild(UINT64 index) {
  for (UINT64 i = 0; i < State().deviceCount; ++i) {
    const QEL_BOARD_PCI_ENTRY *c = nullptr;
    BoardEntry(i, &c);
    if (i == index || c->ParentIndex != index || (c->Flags57 & kQelBoardHostBridge)) continue;
    if (c->Flags59 & kQelBoardNotChild) continue;
    if ((c->Flags61 & kQelBoardHasDevSetup) && ReadPciDevSetupExclude(i) != 0) continue;
    return true;
  }
  return false;
}

// Builds the controller's full device path from the parent links and stores it with a private copy
// of the padding. The record goes into the host's one HotPlugData, which the first controller
// creates.
EFI_STATUS AddRecord(QEL_HOST_BRIDGE_PRIVATE *host, QEL_ROOT_BRIDGE_PRIVATE *rb, UINT64 index) {
  PciNode nodes[kMaxPathNodes];
  UINTN count = 0;
  const QEL_BOARD_PCI_ENTRY *e = nullptr;
  BoardEntry(index, &e);
  const QEL_BOARD_PCI_ENTRY *candidate = e;
  // Built from the controller upwards, each bridge in front of the ones below it.
  auto node = [](const QEL_BOARD_PCI_ENTRY *x) { return PciNode{{HARDWARE_DEVICE_PATH, HW_PCI_DP, {6, 0}}, x->Function, x->Device}; };
  // Filled from the back: the controller takes slot 31, its parent slot 30, and so on. The
  // finished run starts at 32 - count and is already in order from the top down.
  nodes[kMaxPathNodes - 1 - count++] = node(candidate);
  UINT64 at = candidate->ParentIndex;
  for (UINT64 steps = 0; steps < State().deviceCount; ++steps) {
    const QEL_BOARD_PCI_ENTRY *p = nullptr;
    // Stops at the root bridge, or at an entry whose parent is index 0. The entry it stops at gets
    // no node, since the root bridge's ACPI node stands for the top of the path.
    if (EFI_ERROR(BoardEntry(at, &p)) || (p->Flags57 & kQelBoardRootBridge) || p->ParentIndex == 0) break;
    if (count == kMaxPathNodes) return EFI_INVALID_PARAMETER;
    nodes[kMaxPathNodes - 1 - count++] = node(p);
    at = p->ParentIndex;
  }
  const UINTN rootSize = 12;  // the root bridge's ACPI node
  // A controller behind one bridge has two nodes: 12 + 2 * 6 + 4 = 28 bytes.
  const UINTN size = rootSize + count * sizeof(PciNode) + 4;
  auto *record = static_cast<HotPlugControllerRecord *>(AllocateZeroPool(sizeof(HotPlugControllerRecord)));
  auto *path = static_cast<UINT8 *>(AllocatePool(size));
  if (record == nullptr || path == nullptr) {
    if (record) FreePool(record);
    if (path) FreePool(path);
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(path, rb->DevicePath, rootSize);
  CopyMem(path + rootSize, &nodes[kMaxPathNodes - count], count * sizeof(PciNode));
  const EFI_DEVICE_PATH_PROTOCOL end{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  CopyMem(path + size - 4, &end, 4);
  // The two paths have equal contents but separate buffers, each owned by the record.
  auto *busPath = static_cast<UINT8 *>(AllocateCopyPool(size, path));
  if (busPath == nullptr) {
    FreePool(record);
    FreePool(path);
    return EFI_OUT_OF_RESOURCES;
  }
  record->HpcDevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
  record->HpcBusDevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(busPath);
  record->PathSize = size;
  record->RootBridge = rb;
  record->BoardEntry = candidate;
  record->BoardIndex = index;
  CopyMem(record->Padding, State().padding.amount, sizeof(record->Padding));
  // Later root bridges of the same host add to this same object. StartHostBridge takes a non-null
  // HotPlug as the sign to install the protocol.
  if (host->HotPlug == nullptr) {
    auto *data = static_cast<HotPlugData *>(AllocateZeroPool(sizeof(HotPlugData)));
    if (data == nullptr) return EFI_OUT_OF_RESOURCES;
    data->Protocol = {GetRootHpcList, InitializeRootHpc, GetResourcePadding};
    data->HostBridge = host;
    host->HotPlug = data;
  }
  return ItemListAdd(&static_cast<HotPlugData *>(host->HotPlug)->Controllers, record);
}

}  // namespace

// Returns nonzero when the device is excluded. The name carries the board index in upper-case hex
// without leading zeros, so index 0x2A reads PCI_DEV_2A_PCI.
UINT8 ReadPciDevSetupExclude(UINT64 boardIndex) {
  // Large enough for the longest name: 8 characters, 16 digits and 5 more with the terminator make
  // 29.
  CHAR16 name[32];
  const CHAR16 prefix[] = u"PCI_DEV_";
  UINTN n = 0;
  for (UINTN i = 0; prefix[i] != 0; ++i) name[n++] = prefix[i];
  CHAR16 digits[16];
  UINTN d = 0;
  UINT64 v = boardIndex;
  // Digits come out lowest first and are reversed afterwards. The loop runs at least once, so
  // index 0 gives "0" and not an empty number.
  do {
    const UINT8 nibble = v & 0xF;
    digits[d++] = static_cast<CHAR16>(nibble < 10 ? u'0' + nibble : u'A' + nibble - 10);
    v >>= 4;
  } while (v != 0);
  while (d > 0) name[n++] = digits[--d];
  for (const CHAR16 c : u"_PCI") name[n++] = c;  // the terminator comes along
  UINT8 data[kQelPciDevSetupSize] = {};
  UINTN size = sizeof(data);
  const EFI_STATUS status = gRT->GetVariable(name, &kQelPciDevSetupGuid, nullptr, &size, data);
  if (status == EFI_SUCCESS && size == sizeof(data)) return data[8];
  // Unreadable (missing, or of another size): the default, which includes the device.
  ZeroMem(data, sizeof(data));
  // Fills bytes 0 to 7 only, so byte 8 stays 0.
  WriteUnaligned64(data, 0x4020);
  // Only a missing variable is created; one of another size is left as it is.
  if (status == EFI_NOT_FOUND)
    gRT->SetVariable(name, &kQelPciDevSetupGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(data), data);
  return data[8];
}

// Counts the nonzero amounts, then writes one descriptor for each and the end tag. If all are zero
// the list is just the end tag, which is still a valid answer. Index 2 is unused and not in the
// order.
EFI_STATUS BuildPaddingDescriptors(const UINT64 amounts[7], void **padding) {
  constexpr UINTN kOrder[] = {0, 1, 3, 4, 5, 6};
  UINTN count = 0;
  for (UINTN i : kOrder)
    if (amounts[i] != 0) ++count;
  auto *out = static_cast<UINT8 *>(AllocateZeroPool(count * sizeof(Descriptor) + 2));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT8 *at = out;
  for (UINTN i : kOrder) {
    const UINT64 amount = amounts[i];
    if (amount == 0) continue;
    Descriptor d{};
    d.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
    d.Len = 0x2B;
    d.GenFlag = 0x0C;
    d.AddrLen = amount;
    if (i == 0) {
      d.ResType = ACPI_ADDRESS_SPACE_TYPE_BUS;
      d.AddrRangeMax = 1;
    } else {
      d.ResType = i == 1 ? ACPI_ADDRESS_SPACE_TYPE_IO : ACPI_ADDRESS_SPACE_TYPE_MEM;
      // Indexes 3 and 4 are the 32-bit kinds, 5 and 6 the 64-bit ones; I/O has no granularity.
      d.AddrSpaceGranularity = i == 1 ? 0 : i <= 4 ? 32 : 64;
      if (i == 4 || i == 6) d.SpecificFlag = EFI_ACPI_MEMORY_RESOURCE_SPECIFIC_FLAG_CACHEABLE_PREFETCHABLE;
      // For padding this field carries the alignment mask. 16 MB is a power of two and gives
      // 0xFFFFFF, natural alignment; 3 MB is not and gives 1.
      d.AddrRangeMax = (amount & (amount - 1)) == 0 ? amount - 1 : 1;
    }
    CopyMem(at, &d, sizeof(d));
    at += sizeof(d);
  }
  at[0] = ACPI_END_TAG_DESCRIPTOR;
  *padding = out;
  return EFI_SUCCESS;
}

// Must run after the root bridge has its device path and before StartHostBridge installs the
// hot-plug protocol. If a record fails, the ones added before it stay in the host's list.
EFI_STATUS CollectHotPlugControllers(QEL_HOST_BRIDGE_PRIVATE *host, QEL_ROOT_BRIDGE_PRIVATE *rb) {
  if (host == nullptr || rb == nullptr || rb->DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  bool found = false;
  for (UINT64 i = 0; i < State().deviceCount; ++i) {
    const QEL_BOARD_PCI_ENTRY *e = nullptr;
    BoardEntry(i, &e);
    // The root bridge is excluded by index because LiesBelow is true for the root itself. The
    // child scan comes last, as it walks the whole table and may read a variable per child.
    if (i == rb->BoardIndex || !IsCandidate(e, i) || !LiesBelow(i, rb->BoardIndex) || !HasCountingChild(i)) continue;
    EFI_STATUS status = AddRecord(host, rb, i);
    if (EFI_ERROR(status)) return status;
    found = true;
  }
  return found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace pci
