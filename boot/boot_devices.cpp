// Boot devices: the list of what can boot in this boot, the filters, the fixed disks that no
// option names, options for devices that have none, the options whose device is gone, and where
// the newly found operating-system loaders go. Also the device lookups and path builders the
// option names and matchers share.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/legacy_bios.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/simple_file_system.h"

namespace boot {

namespace {

// Every device path node starts with this four-byte header (type, subtype, 16-bit length), so
// kHeader is both the offset of a node's payload and the size of an END node.
constexpr UINTN kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr UINT8 kEndEntire[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

const EFI_BLOCK_IO_MEDIA *MediaOf(EFI_HANDLE handle) {
  void *interface = nullptr;
  if (handle == nullptr || EFI_ERROR(gBS->HandleProtocol(handle, &kEfiBlockIoProtocolGuid, &interface)) || interface == nullptr) return nullptr;
  return static_cast<EFI_BLOCK_IO_PROTOCOL *>(interface)->Media;
}

// A growing path list in pool.
class PathList {
 public:
  // On failure the list and its length stay as they were, so a caller can carry on with what it
  // already has.
  bool Append(const UINT8 *bytes, UINTN size) {
    auto *grown = static_cast<UINT8 *>(ReallocatePool(length_, length_ + size, list_.Get()));
    if (grown == nullptr) return false;
    // ReallocatePool has already freed the old buffer by now, so the pointer is let go without a
    // free; a plain Reset would free it a second time.
    list_.Release();
    list_.Reset(grown);
    CopyMem(grown + length_, bytes, size);
    length_ += size;
    return true;
  }
  // A path's nodes (no END), then a node, then END.
  bool AppendWithNode(Bytes path, const UINT8 *node, UINTN nodeSize) {
    // The source path's own END is left off so that the extra node joins the same path. A source
    // of just an END contributes no bytes, which makes the result a path of that one node.
    const UINTN nodes = PathNodesSize(path);
    const UINTN before = length_;
    if (!Append(path.data(), nodes) || !Append(node, nodeSize) || !Append(kEndEntire, sizeof(kEndEntire))) {
      // Restoring the length withdraws a half-written path. The buffer may stay larger, but the
      // next Append copies and extends from length_, so the stale bytes never reach the list.
      length_ = before;
      return false;
    }
    return true;
  }
  UINTN Length() const { return length_; }
  UINT8 *Release() { return list_.Release(); }

 private:
  PoolPtr<UINT8> list_;
  UINTN length_ = 0;
};

// The payload begins at byte 20, after the 4-byte header and the 16-byte GUID. The bus is a
// parameter because a node that follows a PCI path passes 0, while a node standing alone must
// carry the entry's bus itself.
void LegacyDeviceNode(const BBS_TABLE &entry, UINT8 bus, UINT8 instance, UINT8 (&node)[kLegacyDeviceNodeLength]) {
  node[0] = HARDWARE_DEVICE_PATH;
  node[1] = HW_VENDOR_DP;
  node[2] = kLegacyDeviceNodeLength;
  node[3] = 0;
  CopyMem(node + kHeader, &kLegacyDeviceNodeGuid, sizeof(EFI_GUID));
  node[20] = bus;
  node[21] = static_cast<UINT8>(entry.Device);
  node[22] = static_cast<UINT8>(entry.Function);
  node[23] = entry.Class;
  node[24] = entry.SubClass;
  node[25] = instance;
}

// The index comes from pointer arithmetic, so the entry must lie in the table the legacy BIOS
// reports now; a null entry or one outside that table counts as instance 0.
UINT8 InstanceOf(const BBS_TABLE *entry) {
  BBS_TABLE *table = nullptr;
  UINT16 count = 0;
  if (entry == nullptr || !GetBbsTable(&table, &count) || entry < table || entry >= table + count) return 0;
  return BbsInstanceNumber(table, count, static_cast<UINT16>(entry - table));
}

bool IsNewLoaderOption(const BootOption &option) { return option.NewLoaderOrder != 0; }

}  // namespace

// One 9-byte BBS node and a 4-byte END, 13 bytes in all. The device type is stored low byte first,
// so 0x0080 becomes 80 00; the status flags and the description string are left empty.
void BuildBbsPath(UINT16 deviceType, UINT8 (&path)[kBbsPathSize]) {
  const UINT8 bytes[kBbsPathSize] = {BBS_DEVICE_PATH, BBS_BBS_DP, 9, 0, static_cast<UINT8>(deviceType), static_cast<UINT8>(deviceType >> 8),
                                     0, 0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  CopyMem(path, bytes, sizeof(bytes));
}

// Returns the handle unchanged when it is no logical partition, has no block I/O, or no parent
// disk is found, so the result is null only for a null input.
EFI_HANDLE GetWholeDiskHandle(EFI_HANDLE handle) {
  const EFI_BLOCK_IO_MEDIA *media = MediaOf(handle);
  if (media == nullptr || !media->LogicalPartition) return handle;
  const Bytes path = HandlePath(handle);
  PoolPtr<UINT8> copy(static_cast<UINT8 *>(AllocateCopyPool(path.size(), path.data())));
  if (!copy) return handle;
  // Shortened one node at a time, the path reaches the partition's parents in turn.
  for (UINTN nodes = PathNodesSize(path); nodes != 0;) {
    // Where the last node starts; the first node alone leads to no parent.
    UINTN last = 0;
    // The walk stops at the END, leaving `last` at the start of the final node. With nodes of 12,
    // 6, 10 and 42 bytes the starts are 0, 12, 18 and 28: the first pass cuts at 28, the next at
    // 18.
    PathWalker walker({copy.Get(), nodes + kHeader});
    PathNode node;
    for (UINTN start = 0;; last = start) {
      start = walker.Offset();
      if (!walker.Next(node)) break;
    }
    if (last == 0) break;
    // The END always fits, because the node it overwrites was at least a header long. Only the
    // pool copy is cut; the path installed on the handle is not touched.
    CopyMem(copy.Get() + last, kEndEntire, sizeof(kEndEntire));
    nodes = last;
    auto *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy.Get());
    EFI_HANDLE parent = nullptr;
    // LocateDevicePath accepts a partial match and advances `remaining` past the matched part.
    // Only when it stands on the END does the handle own exactly this shortened path; otherwise
    // one more node is cut.
    if (EFI_ERROR(gBS->LocateDevicePath(&kEfiBlockIoProtocolGuid, &remaining, &parent)) || remaining->Type != END_DEVICE_PATH_TYPE) continue;
    const EFI_BLOCK_IO_MEDIA *parentMedia = MediaOf(parent);
    // A parent that is itself a logical partition is passed over, so nested partitions still
    // resolve to the whole disk.
    if (parentMedia != nullptr && !parentMedia->LogicalPartition) return parent;
  }
  return handle;
}

// The entry records bus, device and function but no segment, so only functions in segment 0 can
// match.
EFI_HANDLE FindPciHandleOfBbsEntry(const BBS_TABLE &entry) {
  return support::ProtocolHandles(kEfiPciIoProtocolGuid).Find<EFI_PCI_IO_PROTOCOL>([&](EFI_HANDLE, EFI_PCI_IO_PROTOCOL *pciIo) {
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    return !EFI_ERROR(pciIo->GetLocation(pciIo, &segment, &bus, &device, &function)) && segment == 0 && bus == entry.Bus &&
           device == entry.Device && function == entry.Function;
  });
}

// Counts the entries directly before this one that share its location, class and handle fields. If
// entries 3, 4 and 5 agree, index 5 gives 2 and index 3 gives 0. The run ends at the first
// difference, so a like entry further up is not counted.
UINT8 BbsInstanceNumber(const BBS_TABLE *table, UINT16 count, UINT16 index) {
  if (table == nullptr || index >= count) return 0;
  const BBS_TABLE &entry = table[index];
  UINT8 instance = 0;
  for (UINT16 j = index; j > 0; --j) {
    const BBS_TABLE &before = table[j - 1];
    if (before.Bus != entry.Bus || before.Device != entry.Device || before.Function != entry.Function || before.Class != entry.Class ||
        before.SubClass != entry.SubClass || before.IBV1 != entry.IBV1 || before.IBV2 != entry.IBV2)
      break;
    ++instance;
  }
  return instance;
}

// The table belongs to the legacy BIOS protocol and is not to be freed. Without that protocol the
// outputs are not written, so callers must look at the result first.
bool GetBbsTable(BBS_TABLE **table, UINT16 *count) {
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiLegacyBiosProtocolGuid, nullptr, &interface)) || interface == nullptr) return false;
  auto *bios = static_cast<EFI_LEGACY_BIOS_PROTOCOL *>(interface);
  UINT16 hddCount = 0;
  void *hddInfo = nullptr;
  *table = nullptr;
  *count = 0;
  return !EFI_ERROR(bios->GetBbsInfo(bios, &hddCount, &hddInfo, count, table)) && *table != nullptr;
}

// The entry keeps a 64-bit handle in two halves: IBV1 0x7E001018 with IBV2 0x1 gives 0x17E001018.
// The upper half is widened before the shift so that its bits are not lost; two zero halves give a
// null handle.
EFI_HANDLE BbsEntryHandle(const BBS_TABLE &entry) {
  return reinterpret_cast<EFI_HANDLE>(static_cast<UINTN>(entry.IBV2) << 32 | entry.IBV1);
}

// Judges a single node, so either the vendor node or the file node is enough here;
// IsBuiltInAppPath also checks their order.
bool IsBuiltInAppNode(const PathNode &node) {
  if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, kVendorNodeMinLength)) return GuidEqual(node.Data() + kHeader, kBuiltInAppVendorGuid);
  if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, kFvFileNodeLength)) return GuidEqual(node.Data() + kHeader, kBuiltInAppFileGuid);
  return false;
}

bool IsBuiltInAppPath(Bytes path) {
  PathWalker walker(path);
  PathNode first, second;
  if (!walker.Next(first) || !IsNode(first, MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, kVendorNodeMinLength) ||
      !GuidEqual(first.Data() + kHeader, kBuiltInAppVendorGuid))
    return false;
  // A lone vendor node is accepted, but only if the walk ended properly rather than on a malformed
  // node. Nodes after the second are not examined.
  if (!walker.Next(second)) return !walker.Failed();
  return IsNode(second, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, kFvFileNodeLength) && GuidEqual(second.Data() + kHeader, kBuiltInAppFileGuid);
}

// The option's handle, BBS entry and index must be set before this call, since the paths are built
// from them. The option takes over the pool list; if none could be built, its path fields are left
// alone.
void NameAndPathNewOption(BootOption &option) {
  option.Tagged = 1;
  BuildBootOptionName(option);
  UINT8 *list = nullptr;
  UINTN length = 0;
  if (BuildDevicePaths(option, &list, &length)) {
    option.FilePathList = list;
    option.FilePathListLength = length;
  }
}

// The list holds up to three paths, each with its own END: the BBS path or the device's path, then
// for a legacy entry the path to its device, then a vendor node with the identity name. A part
// that cannot be built is left out, and the result is false only when nothing was added. The
// caller owns the list.
bool BuildDevicePaths(const BootOption &option, UINT8 **list, UINTN *length) {
  *list = nullptr;
  *length = 0;
  PathList paths;
  const BBS_TABLE *entry = option.BbsEntry;
  if (entry != nullptr) {
    UINT8 bbs[kBbsPathSize];
    BuildBbsPath(GetLegacyFboGroup(entry), bbs);
    paths.Append(bbs, sizeof(bbs));
  } else if (option.DeviceHandle != nullptr) {
    const Bytes path = HandlePath(option.DeviceHandle);
    if (!path.empty()) paths.Append(path.data(), path.size());
  }
  if (entry != nullptr) {
    // The option's own handle wins; the PCI lookup is the fallback for entries that carry none.
    const EFI_HANDLE handle = option.DeviceHandle != nullptr ? option.DeviceHandle : FindPciHandleOfBbsEntry(*entry);
    const Bytes handlePath = HandlePath(handle);
    UINT8 node[kLegacyDeviceNodeLength];
    if (handle != nullptr && !handlePath.empty()) {
      if (option.DeviceHandle != nullptr) {
        paths.Append(handlePath.data(), handlePath.size());
      } else {
        // The PCI function's path leads to the card; the node says which of its devices.
        LegacyDeviceNode(*entry, 0, InstanceOf(entry), node);
        paths.AppendWithNode(handlePath, node, sizeof(node));
      }
    } else {
      // With no path to lead to the controller, the node stands alone and has to name the bus as
      // well.
      LegacyDeviceNode(*entry, static_cast<UINT8>(entry->Bus), InstanceOf(entry), node);
      paths.AppendWithNode({kEndEntire, sizeof(kEndEntire)}, node, sizeof(node));
    }
  }
  // BuildDeviceIdentityName works on a boot device, so a temporary one is filled from the option;
  // it is not put in any list.
  BootDevice device;
  device.DeviceHandle = option.DeviceHandle;
  device.BbsIndex = option.BbsIndex;
  device.BbsEntry = option.BbsEntry;
  PoolPtr<CHAR16> identity(static_cast<CHAR16 *>(AllocatePool((kMaxNameLength + 1) * sizeof(CHAR16))));
  if (identity) {
    const UINTN characters = BuildDeviceIdentityName(device, identity.Get(), kMaxNameLength + 1);
    if (characters != 0) {
      // Ten characters add 20 bytes here while the copy below moves 11, terminator included, so
      // kNameNodeMinLength has to cover the header, the GUID and the terminator.
      const UINTN nodeLength = kNameNodeMinLength + 2 * characters;
      PoolPtr<UINT8> node(static_cast<UINT8 *>(AllocateZeroPool(nodeLength)));
      if (node) {
        node.Get()[0] = HARDWARE_DEVICE_PATH;
        node.Get()[1] = HW_VENDOR_DP;
        SetDevicePathNodeLength(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(node.Get()), nodeLength);
        CopyMem(node.Get() + kHeader, &kNameNodeGuid, sizeof(EFI_GUID));
        CopyMem(node.Get() + kVendorNodeMinLength, identity.Get(), (characters + 1) * sizeof(CHAR16));
        paths.AppendWithNode({kEndEntire, sizeof(kEndEntire)}, node.Get(), nodeLength);
      }
    }
  }
  if (paths.Length() == 0) return false;
  *length = paths.Length();
  *list = paths.Release();
  return true;
}

// Entries the BIOS marks as ignored are skipped. A legacy device keeps its table index and entry,
// and a non-null BbsEntry is how later steps tell it from a UEFI device.
EFI_STATUS CollectBootDevices() {
  BootManager &s = State();
  for (const EFI_GUID *protocol : {&kEfiLoadFileProtocolGuid, &kEfiSimpleFileSystemProtocolGuid})
    for (EFI_HANDLE handle : support::ProtocolHandles(*protocol)) AddBootDevice(s.bootDevices, handle, kNoBbsIndex, nullptr);
  BBS_TABLE *table = nullptr;
  UINT16 count = 0;
  if (GetBbsTable(&table, &count))
    for (UINT16 i = 0; i < count; ++i)
      if (table[i].BootPriority != BBS_IGNORE_ENTRY) AddBootDevice(s.bootDevices, BbsEntryHandle(table[i]), i, &table[i]);
  return EFI_SUCCESS;
}

EFI_STATUS FilterBootDevices() {
  BootManager &s = State();
  for (BootDevice *device = s.bootDevices.First; device != nullptr;) {
    // The successor is read first because the device may be removed below.
    BootDevice *next = device->Next;
    bool drop = false;
    // The operator's choice of UEFI-only or legacy-only booting applies once the policy is in force.
    if (s.opromPolicyActive) drop = (s.opromPolicy[0] == 1 && device->BbsEntry == nullptr) || (s.opromPolicy[0] == 2 && device->BbsEntry != nullptr);
    if (!drop) drop = IsBmcVirtualUsbNic(*device) != 0;
    if (drop) RemoveBootDevice(s.bootDevices, device);
    device = next;
  }
  return EFI_SUCCESS;
}

// Has to run before CreateOptionsForDevices, which turns whatever is still listed into options and
// empties the list. Legacy entries and handles without block I/O, such as network devices, are
// kept.
EFI_STATUS DropUnmatchedFixedDisks() {
  BootManager &s = State();
  for (BootDevice *device = s.bootDevices.First; device != nullptr;) {
    BootDevice *next = device->Next;
    // A fixed disk boots only through a loader found on it.
    const EFI_BLOCK_IO_MEDIA *media = device->BbsEntry == nullptr ? MediaOf(device->DeviceHandle) : nullptr;
    if (device->DeviceHandle != nullptr && media != nullptr && !media->RemovableMedia) RemoveBootDevice(s.bootDevices, device);
    device = next;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CreateOptionsForDevices() {
  BootManager &s = State();
  while (BootDevice *device = s.bootDevices.First) {
    BootOption *option = NewBootOption(s.bootOptions);
    if (option != nullptr) {
      option->BbsEntry = device->BbsEntry;
      option->BbsIndex = device->BbsIndex;
      option->DeviceHandle = device->DeviceHandle;
      NameAndPathNewOption(*option);
    }
    // Removed even when no option could be allocated; the loop always takes the first device and
    // would otherwise never end.
    RemoveBootDevice(s.bootDevices, device);
  }
  return EFI_SUCCESS;
}

// An option counts as unmatched when it has neither a BBS entry nor a device handle. Group headers
// are exempt.
EFI_STATUS DeleteUnmatchedOptions() {
  BootOptionList &list = State().bootOptions;
  for (BootOption *option = list.First; option != nullptr;) {
    BootOption *next = option->Next;
    if (option->GroupHeader == 0 && option->BbsEntry == nullptr && option->DeviceHandle == nullptr) DeleteBootOption(list, option);
    option = next;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ApplyNewOptionPolicy() {
  BootManager &s = State();
  if (s.newLoaderOptions == 0) return EFI_SUCCESS;
  UINT8 policy = 0;
  UINTN size = sizeof(policy);
  // The buffer is one byte, so a missing variable or a larger one reads as policy 0, which leaves
  // the priorities alone.
  if (EFI_ERROR(gRT->GetVariable(u"NewOptionPolicy", &kNewOptionPolicyGuid, nullptr, &size, &policy))) policy = 0;

  // Counted afresh, since an option the scan numbered may no longer be in the list.
  UINTN count = 0;
  UINT32 lowest = 0xFFFFFFFF, highest = 0;
  for (const BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next) {
    if (IsNewLoaderOption(*option)) ++count;
    if (option->Priority < lowest) lowest = option->Priority;
    if (option->Priority > highest) highest = option->Priority;
  }
  // Say old options hold priorities 1 to 3 and two new ones 4 and 5. Policy 1 raises all by 2 and
  // gives the new ones 1 and 2, leaving the old at 3 to 5. Policy 2 gives the new ones 6 and 7 and
  // leaves the old where they are.
  if (count != 0 && (policy == 1 || policy == 2)) {
    if (policy == 1)
      for (BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next) option->Priority += static_cast<UINT32>(count);
    UINT32 next = policy == 1 ? lowest : highest + 1;
    // In the order the loader scan made them.
    for (UINT32 order = 1; order <= s.newLoaderOptions; ++order)
      for (BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next)
        if (option->NewLoaderOrder == order) option->Priority = next++;
  }
  // Clearing the marks and the counter makes a second call return at once instead of moving the
  // same options again.
  for (BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next) option->NewLoaderOrder = 0;
  s.newLoaderOptions = 0;
  return EFI_SUCCESS;
}

}  // namespace boot
