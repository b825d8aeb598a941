// The board table as this driver reads it, the lists the records keep, the board's call-outs and
// the walks over the records.
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "pci/host_bridge.h"

namespace pci {

// One state for the whole driver, built on first use, so it does not depend on the order in which
// globals are initialised.
PciHostBridgeState &State() {
  static PciHostBridgeState state;
  return state;
}

void ResetState() { State() = PciHostBridgeState{}; }

// Checks the table's header and sizes and only then records it, so a refused table leaves the
// earlier state untouched. The state keeps a pointer into the table, which must therefore stay in
// memory.
EFI_STATUS UseBoardTable(const void *table, UINTN availableBytes) {
  ByteReader in(table, availableBytes);
  UINT64 signature = 0;
  UINT32 size = 0, devices = 0, fixed = 0;
  if (!in.U64(0, signature) || !in.U32(12, size) || !in.U32(24, devices) || !in.U32(28, fixed)) return EFI_VOLUME_CORRUPTED;
  if (signature != kQelBoardInfo2Signature || size < kQelBoardTableHeaderSize || size > availableBytes) return EFI_VOLUME_CORRUPTED;
  // Sizes, never end pointers: the entries and records must lie inside the declared table.
  const UINT64 entryBytes = UINT64(devices) * kQelBoardEntrySize, fixedBytes = UINT64(fixed) * kQelBoardFixedResourceSize;
  // Neither subtraction can wrap: size is at least the header, and the second is reached only when
  // the entries fit. With 1000 bytes behind the header and 900 of entries, at most 100 may be
  // fixed resources. The products are 64-bit, so large counts cannot overflow them.
  if (entryBytes > size - kQelBoardTableHeaderSize || fixedBytes > size - kQelBoardTableHeaderSize - entryBytes) return EFI_VOLUME_CORRUPTED;
  PciHostBridgeState &s = State();
  s.board = static_cast<const UINT8 *>(table);
  s.boardSize = size;
  s.deviceCount = devices;
  s.fixedCount = fixed;
  return EFI_SUCCESS;
}

EFI_STATUS LocateBoardTable() {
  PciHostBridgeState &s = State();
  // A table already accepted is kept; the protocol is not looked up again.
  if (s.board != nullptr) return EFI_SUCCESS;
  void *table = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&kQelBoardInfo2Guid, nullptr, &table);
  if (EFI_ERROR(status)) return status;
  if (table == nullptr) return EFI_NOT_FOUND;
  // The header says how large the table is; read it first, then hold the table to that size.
  const auto *header = static_cast<const QEL_BOARD_INFO2_HEADER *>(table);
  // A declared size below the header is raised so that the header can be read at all;
  // UseBoardTable then refuses the table because of that same field.
  return UseBoardTable(table, header->TableSize < kQelBoardTableHeaderSize ? kQelBoardTableHeaderSize : header->TableSize);
}

// Hands out a pointer into the table itself, not a copy, so it lives only as long as the table
// does.
EFI_STATUS BoardEntry(UINT64 index, const QEL_BOARD_PCI_ENTRY **entry) {
  const PciHostBridgeState &s = State();
  if (entry == nullptr || s.board == nullptr || index >= s.deviceCount) return EFI_INVALID_PARAMETER;
  *entry = reinterpret_cast<const QEL_BOARD_PCI_ENTRY *>(s.board + kQelBoardTableHeaderSize + index * kQelBoardEntrySize);
  return EFI_SUCCESS;
}

// The inverse of BoardEntry. The pointer has to be the exact start of an entry: an offset of two
// and a half entries is not found, one of three entries gives index 3, provided the table has more
// than three.
EFI_STATUS BoardEntryIndex(const QEL_BOARD_PCI_ENTRY *entry, UINT64 *index) {
  const PciHostBridgeState &s = State();
  if (index == nullptr || s.board == nullptr) return EFI_INVALID_PARAMETER;
  const auto at = reinterpret_cast<const UINT8 *>(entry);
  const UINT8 *first = s.board + kQelBoardTableHeaderSize;
  // Checked before the subtraction, which would otherwise turn into a huge unsigned offset.
  if (at < first) return EFI_NOT_FOUND;
  const UINTN offset = UINTN(at - first);
  if (offset % kQelBoardEntrySize != 0 || offset / kQelBoardEntrySize >= s.deviceCount) return EFI_NOT_FOUND;
  *index = offset / kQelBoardEntrySize;
  return EFI_SUCCESS;
}

EFI_STATUS BoardFixedResource(UINT64 index, QEL_BOARD_FIXED_RESOURCE *record) {
  const PciHostBridgeState &s = State();
  if (record == nullptr || s.board == nullptr || index >= s.fixedCount) return EFI_INVALID_PARAMETER;
  // Fixed resources start right behind the last entry. They are copied out, so the caller needs no
  // aligned pointer into the table.
  CopyMem(record, s.board + kQelBoardTableHeaderSize + UINTN(s.deviceCount) * kQelBoardEntrySize + index * kQelBoardFixedResourceSize,
          sizeof(*record));
  return EFI_SUCCESS;
}

// Counts the matches, allocates exactly that many slots, then fills them in a second pass. Both
// passes must use the same condition, or the second could write past the buffer. On success the
// caller owns *indexes and has to free it.
EFI_STATUS BoardRootBridgeChildren(UINT64 hostIndex, UINT64 **indexes, UINTN *count) {
  const PciHostBridgeState &s = State();
  if (indexes == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  UINTN found = 0;
  for (UINT64 i = 0; i < s.deviceCount; ++i) {
    const QEL_BOARD_PCI_ENTRY *e = nullptr;
    BoardEntry(i, &e);
    // An entry that names itself as parent is not its own child, and entries flagged as host
    // bridges are left out even if they have this parent.
    if (e->ParentIndex == hostIndex && i != hostIndex && (e->Flags57 & kQelBoardHostBridge) == 0) ++found;
  }
  if (found == 0) return EFI_NOT_FOUND;
  auto *list = static_cast<UINT64 *>(AllocatePool(found * sizeof(UINT64)));
  if (list == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN n = 0;
  for (UINT64 i = 0; i < s.deviceCount; ++i) {
    const QEL_BOARD_PCI_ENTRY *e = nullptr;
    BoardEntry(i, &e);
    if (e->ParentIndex == hostIndex && i != hostIndex && (e->Flags57 & kQelBoardHostBridge) == 0) list[n++] = i;
  }
  *indexes = list;
  *count = n;
  return EFI_SUCCESS;
}

// Drops the entries that are not root bridges, then sorts the rest by bus, all in place, and
// lowers *count to match. Buses 0x40, 0, 0x40 become 0, 0x40, 0x40, with the two equal ones in
// their old order. After an error the list may already be partly compacted.
EFI_STATUS SortRootBridgesByBus(UINT64 *indexes, UINTN *count) {
  if (indexes == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  UINTN kept = 0;
  for (UINTN i = 0; i < *count; ++i) {
    const QEL_BOARD_PCI_ENTRY *e = nullptr;
    // Every index is checked here, which is why the sort below can ignore BoardEntry's status.
    if (EFI_ERROR(BoardEntry(indexes[i], &e))) return EFI_INVALID_PARAMETER;
    // kept never exceeds i, so no index is overwritten before it has been read.
    if (e->Flags57 & kQelBoardRootBridge) indexes[kept++] = indexes[i];
  }
  // Insertion sort: stable, and the lists are a handful of entries.
  for (UINTN i = 1; i < kept; ++i) {
    const UINT64 v = indexes[i];
    const QEL_BOARD_PCI_ENTRY *ev = nullptr;
    BoardEntry(v, &ev);
    UINTN j = i;
    for (; j > 0; --j) {
      const QEL_BOARD_PCI_ENTRY *ej = nullptr;
      BoardEntry(indexes[j - 1], &ej);
      // Stopping at an equal bus is what keeps the sort stable.
      if (ej->Bus <= ev->Bus) break;
      indexes[j] = indexes[j - 1];
    }
    indexes[j] = v;
  }
  *count = kept;
  return EFI_SUCCESS;
}

// ---- ItemList -------------------------------------------------------------------------------

namespace {
// Makes room for one more item by adding ten slots when the list is full: 10 of 10 used becomes a
// capacity of 20. If memory runs out the list's fields are unchanged and it stays usable.
EFI_STATUS Grow(QEL_ITEM_LIST *list) {
  if (list->Count < list->Capacity) return EFI_SUCCESS;
  const UINT64 capacity = list->Capacity + 10;
  auto **items = static_cast<void **>(ReallocatePool(list->Capacity * sizeof(void *), capacity * sizeof(void *), list->Items));
  if (items == nullptr) return EFI_OUT_OF_RESOURCES;
  list->Items = items;
  list->Capacity = capacity;
  return EFI_SUCCESS;
}
}  // namespace

// The list takes over the item, since ItemListDelete frees it; it must be a pool allocation. If
// this fails the item still belongs to the caller.
EFI_STATUS ItemListAdd(QEL_ITEM_LIST *list, void *item) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = Grow(list);
  if (EFI_ERROR(status)) return status;
  list->Items[list->Count++] = item;
  return EFI_SUCCESS;
}

// Puts the item before the one now at `index`; an index equal to the count appends.
EFI_STATUS ItemListInsert(QEL_ITEM_LIST *list, UINT64 index, void *item) {
  if (list == nullptr || index > list->Count || (list->Count == 0 && index != 0)) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = Grow(list);
  if (EFI_ERROR(status)) return status;
  // Runs from the end down so that each item is moved before its slot is overwritten: inserting X
  // at 1 in A, B, C gives A, X, B, C.
  for (UINT64 i = list->Count; i > index; --i) list->Items[i] = list->Items[i - 1];
  list->Items[index] = item;
  ++list->Count;
  return EFI_SUCCESS;
}

// Frees the item as well as its slot, so no other pointer to it may be used afterwards. Later
// items move down by one, which a caller looping over indexes has to allow for. The capacity
// stays.
EFI_STATUS ItemListDelete(QEL_ITEM_LIST *list, UINT64 index) {
  if (list == nullptr || index >= list->Count) return EFI_INVALID_PARAMETER;
  FreePool(list->Items[index]);
  for (UINT64 i = index; i + 1 < list->Count; ++i) list->Items[i] = list->Items[i + 1];
  --list->Count;
  return EFI_SUCCESS;
}

// Deletes from the end, so nothing has to be shifted, and leaves an empty list that can be filled
// again.
void ItemListFree(QEL_ITEM_LIST *list) {
  while (list->Count > 0) ItemListDelete(list, list->Count - 1);
  // An emptied list can still own its slot array, so this does not depend on the count.
  if (list->Items != nullptr) FreePool(list->Items);
  *list = QEL_ITEM_LIST{};
}

// ---- The board's call-outs ------------------------------------------------------------------

EFI_STATUS CallBoardPciInit(void *record, UINT32 step, UINT32 kind, void *record2, void *stepData) {
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  const QEL_BOARD_PCI_ENTRY *entry = nullptr;
  QEL_BOARD_PCI_INIT *table = nullptr;
  // `kind` alone decides how `record` is cast, so it has to match the record passed: 1 for a host
  // bridge, 2 for a root bridge.
  if (kind == 1) {
    auto *host = static_cast<QEL_HOST_BRIDGE_PRIVATE *>(record);
    entry = host->BoardEntry;
    table = host->Callouts;
  } else if (kind == 2) {
    auto *rb = static_cast<QEL_ROOT_BRIDGE_PRIVATE *>(record);
    entry = rb->BoardEntry;
    table = rb->Callouts;
  } else {
    return EFI_INVALID_PARAMETER;
  }
  if (table == nullptr) return EFI_UNSUPPORTED;
  QEL_PCI_INIT_PARAMETERS parameters{};
  parameters.Signature = kQelPciInitSignature;
  parameters.Step = step;
  // The call-out is given record2; `record` serves only to find the entry and the table.
  parameters.Record = record2;
  parameters.StepData = stepData;
  EFI_STATUS own = EFI_UNSUPPORTED;
  // Index 0 means the entry has no call-out of its own, because slot 0 is the common one called
  // below in any case.
  const UINT32 index = entry != nullptr ? entry->CalloutIndex : 0;
  if (index != 0) {
    // The slots are Callouts[0 .. Count - 1]: an index equal to the count would call through the
    // word after the table.
    if (index >= table->Count) return EFI_INVALID_PARAMETER;
    UINT64 slot = index;
    own = table->Callouts[index] != nullptr ? table->Callouts[index](table, &slot, &parameters) : EFI_UNSUPPORTED;
  }
  UINT64 zero = 0;
  // Runs whatever the entry's own call-out returned, and with the same parameter block, so it sees
  // anything that call changed there.
  const EFI_STATUS common = table->Count > 0 && table->Callouts[0] != nullptr ? table->Callouts[0](table, &zero, &parameters) : EFI_UNSUPPORTED;
  // One success is enough: an error from one call-out is hidden when the other succeeds.
  if (own == EFI_SUCCESS || common == EFI_SUCCESS) return EFI_SUCCESS;
  // Unsupported only when both said so: an error that merely shares EFI_UNSUPPORTED's bits
  // (EFI_DEVICE_ERROR among them) is still that error.
  if (own == EFI_UNSUPPORTED && common == EFI_UNSUPPORTED) return EFI_UNSUPPORTED;
  // If both failed with real errors, the entry's own is the one reported.
  if (EFI_ERROR(own) && own != EFI_UNSUPPORTED) return own;
  if (EFI_ERROR(common) && common != EFI_UNSUPPORTED) return common;
  // Reached when neither gave success or a real error, for instance a warning next to
  // EFI_UNSUPPORTED.
  return EFI_UNSUPPORTED;
}

// ---- Walks over the records -----------------------------------------------------------------

QEL_HOST_BRIDGE_PRIVATE *HostBridgeOf(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *self) {
  // The cast takes the protocol's address as the start of the record, so the protocol has to stay
  // the record's first member. The signature check turns a foreign pointer into null.
  auto *host = reinterpret_cast<QEL_HOST_BRIDGE_PRIVATE *>(self);
  return host != nullptr && host->Signature == kQelHostBridgeSignature ? host : nullptr;
}

QEL_ROOT_BRIDGE_PRIVATE *RootBridgeOf(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self) {
  auto *rb = reinterpret_cast<QEL_ROOT_BRIDGE_PRIVATE *>(self);
  return rb != nullptr && rb->Signature == kQelRootBridgeSignature ? rb : nullptr;
}

QEL_ROOT_BRIDGE_PRIVATE *RootBridgeAt(const QEL_HOST_BRIDGE_PRIVATE *host, UINT64 index) {
  if (host == nullptr || index >= host->RootBridges.Count) return nullptr;
  return static_cast<QEL_ROOT_BRIDGE_PRIVATE *>(host->RootBridges.Items[index]);
}

// A null handle is refused because bridges whose handle was cleared would otherwise match it.
QEL_ROOT_BRIDGE_PRIVATE *FindRootBridge(const QEL_HOST_BRIDGE_PRIVATE *host, EFI_HANDLE handle) {
  if (host == nullptr || handle == nullptr) return nullptr;
  for (UINT64 i = 0; i < host->RootBridges.Count; ++i) {
    QEL_ROOT_BRIDGE_PRIVATE *rb = RootBridgeAt(host, i);
    if (!rb->Hidden && rb->Handle == handle) return rb;
  }
  return nullptr;
}

// The UID is the bridge's position over all host bridges, hidden ones included, so hiding one does
// not renumber the others. With two bridges under the first host, the second host's first bridge
// gets 2. A bridge that is not found yields the total count.
UINT32 RootBridgeUid(const QEL_ROOT_BRIDGE_PRIVATE *rootBridge) {
  const PciHostBridgeState &s = State();
  UINT32 uid = 0;
  for (UINTN h = 0; h < s.hostBridgeCount; ++h)
    for (UINT64 i = 0; i < s.hostBridges[h].RootBridges.Count; ++i, ++uid)
      if (RootBridgeAt(&s.hostBridges[h], i) == rootBridge) return uid;
  return uid;
}

// Looks only within the bridge's own host bridge; the caller that needs a neighbour beyond it
// searches the following ones itself.
QEL_ROOT_BRIDGE_PRIVATE *NextVisibleRootBridge(const QEL_ROOT_BRIDGE_PRIVATE *rootBridge) {
  const QEL_HOST_BRIDGE_PRIVATE *host = rootBridge->HostBridge;
  bool past = false;
  for (UINT64 i = 0; host != nullptr && i < host->RootBridges.Count; ++i) {
    QEL_ROOT_BRIDGE_PRIVATE *rb = RootBridgeAt(host, i);
    // Tested before `past` is set, so the bridge passed in is never returned as its own successor.
    if (past && !rb->Hidden) return rb;
    if (rb == rootBridge) past = true;
  }
  return nullptr;
}

}  // namespace pci
