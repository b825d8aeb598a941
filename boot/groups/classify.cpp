// Putting a device into a group: the legacy group of a BBS entry, the UEFI group of an option from
// its path, the disk port a row may name, the USB size limits, the names of legacy group headers
// and the legacy group protocol the fixed-boot-order driver asks.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/fixed_boot_order.h"
#include "lib/base_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/disk_info.h"
#include "uefi/protocol/simple_file_system.h"

namespace boot {

namespace {

constexpr UINT8 kClassMassStorage = 0x01, kSubClassNvme = 0x08;
constexpr UINT8 kClassSystemPeripheral = 0x08, kSubClassSdHost = 0x05;
constexpr UINT8 kClassSerialBus = 0x0C, kSubClassUsb = 0x03;
constexpr UINT8 kMessagingSd = 0x1A;
constexpr UINT8 kIdeFunction = 5;  // the PCI function of the secondary IDE controller
constexpr UINT32 kNoGroup32 = 0xFFFFFFFF;

// Needs both class codes, so another serial-bus controller does not count. The CD-ROM and network
// cases of GetLegacyFboGroup rely on this alone to tell USB devices from the rest.
bool IsUsbEntry(const BBS_TABLE &entry) { return entry.Class == kClassSerialBus && entry.SubClass == kSubClassUsb; }

// The size of the handle's block device; false without block I/O or when it does not fit 64 bits
// (such a device is far past every limit here, so callers may treat it as huge).
bool BlockDeviceSize(EFI_HANDLE handle, UINT64 *size, bool *huge) {
  *huge = false;
  auto *blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(support::HandleInterface(handle, kEfiBlockIoProtocolGuid));
  if (blockIo == nullptr || blockIo->Media == nullptr) return false;
  const UINT64 lastBlock = blockIo->Media->LastBlock;
  const UINT32 blockSize = blockIo->Media->BlockSize;
  UINT64 blocks = 0;
  // LastBlock is an index, so the count is one more: last block 2047 with 512-byte blocks gives
  // 2048 * 512 = 1048576 bytes. Both steps can overflow, and the multiplication would leave a
  // wrapped, small-looking size, so size is overwritten with the maximum. The call still returns
  // true then, so callers must test huge as well.
  if (__builtin_add_overflow(lastBlock, UINT64(1), &blocks) || __builtin_mul_overflow(blocks, UINT64(blockSize), size)) {
    *huge = true;
    *size = ~UINT64(0);
  }
  return true;
}

// The simple-file-system handle the path leads to, NULL when none.
EFI_HANDLE FileSystemHandleOf(Bytes path) {
  if (path.empty()) return nullptr;
  // LocateDevicePath advances the pointer it is given past the matched part; it moves this local
  // copy and leaves the caller's path as it was.
  auto *remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(AsPath(path));
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&kEfiSimpleFileSystemProtocolGuid, &remaining, &handle))) return nullptr;
  return handle;
}

}  // namespace

// FALSE covers a size that cannot be read as well as one at or above the limit, so callers that
// choose between key and hard disk end up with hard disk for an unreadable device.
BOOLEAN IsUsbKeySize(EFI_HANDLE handle) {
  UINT64 size = 0;
  bool huge = false;
  if (!BlockDeviceSize(handle, &size, &huge)) return FALSE;
  return !huge && size < kUsbKeySizeLimit;
}

// Gives kFboAnyPort whenever the port cannot be told: no path, no disk info, a malformed path, or
// a failing WhichIde. Both group lookups compare the result with the Port of the map rows.
UINT16 GetDiskPortNumber(EFI_HANDLE handle) {
  const Bytes path = HandlePath(handle);
  auto *diskInfo = static_cast<EFI_DISK_INFO_PROTOCOL *>(support::HandleInterface(handle, kEfiDiskInfoProtocolGuid));
  if (path.empty() || diskInfo == nullptr || diskInfo->WhichIde == nullptr) return kFboAnyPort;
  PathWalker walker(path);
  PathNode node, lastPci, lastMessaging;
  bool havePci = false, haveMessaging = false;
  while (walker.Next(node)) {
    // A path can cross several bridges, so later nodes overwrite earlier ones: what remains is the
    // PCI node nearest the disk and the last messaging node.
    if (IsNode(node, HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH))) lastPci = node, havePci = true;
    if (node.type == MESSAGING_DEVICE_PATH) lastMessaging = node, haveMessaging = true;
  }
  if (walker.Failed()) return kFboAnyPort;
  UINT32 channel = 0, device = 0;
  if (EFI_ERROR(diskInfo->WhichIde(diskInfo, &channel, &device))) return kFboAnyPort;
  if (haveMessaging && lastMessaging.subType == MSG_ATAPI_DP) {
    // Primary and secondary channel, master and slave, on the first controller and then on the
    // second one at function 5.
    constexpr UINT16 kAtapiPorts[8] = {0, 1, 2, 3, 4, 5, 0, 0};
    // Byte 4 of a PCI node, just after its four-byte header, is the function number. Channel 1,
    // device 0 at function 5 gives slot 0 + 2 = 2 and index 1 + 2 * 2 = 5, so port 5. The sums are
    // 64-bit so that a huge device number cannot wrap round to a valid index.
    const UINT64 slot = UINT64(device) + (havePci && lastPci.Data()[4] == kIdeFunction ? 2 : 0);
    const UINT64 index = UINT64(channel) + 2 * slot;
    return index < 8 ? kAtapiPorts[index] : kFboAnyPort;
  }
  // For other disks the channel is itself the port. The bound keeps the narrowing cast from
  // cutting off bits and keeps a real channel from being taken for kFboAnyPort.
  return channel < kFboAnyPort ? static_cast<UINT16>(channel) : kFboAnyPort;
}

// Picks a group from the entry's BBS type and PCI class, then lets it stand only if the legacy map
// has a row for it. With the skip flag set, the map is not consulted and the raw BBS device type
// is returned.
UINT16 GetLegacyFboGroup(const BBS_TABLE *entry) {
  if (State().fbo.skip) return entry != nullptr ? entry->DeviceType : kFboNoGroup;
  const FboDeviceMap *map = LegacyMap();
  const UINT16 rows = CountFboMapRows(map);
  if (entry == nullptr || rows == 0) return kFboNoGroup;
  const bool usb = IsUsbEntry(*entry);
  const EFI_HANDLE handle = BbsEntryHandle(*entry);
  UINT16 group = kFboNoGroup;
  switch (entry->DeviceType) {
    case BBS_TYPE_HARDDRIVE:
      if (entry->Class == kClassSystemPeripheral && entry->SubClass == kSubClassSdHost) {
        group = kFboSdCard;
      } else if (entry->Class == kClassMassStorage && entry->SubClass == kSubClassNvme) {
        group = kFboHardDisk;
      } else if (usb) {
        group = IsUsbKeySize(handle) ? kFboUsbKey : kFboUsbHardDisk;
      } else {
        // The plain hard disk group is the fallback; the first disk row with exactly this port
        // replaces it. An unknown port can match only a row whose own Port is kFboAnyPort.
        group = kFboHardDisk;
        const UINT16 port = GetDiskPortNumber(handle);
        for (UINT16 row = 0; row < rows; ++row)
          if ((map[row].Attr & kFboMapAttrDisk) != 0 && map[row].BbsType == BBS_TYPE_HARDDRIVE && map[row].Port == port) {
            group = map[row].DevType;
            break;
          }
      }
      break;
    case BBS_TYPE_CDROM: group = usb ? kFboUsbCdDvd : kFboCdDvd; break;
    case BBS_TYPE_EMBEDDED_NETWORK: group = usb ? kFboUsbLan : kFboNetwork; break;
    case BBS_TYPE_FLOPPY: group = kFboUsbFloppy; break;
    case BBS_TYPE_USB: group = kFboBbsUsb; break;
    default: return kFboNoGroup;
  }
  // A group without a row in the map has no place in the fixed order, so it is reported as no
  // group.
  return FindFboMapRow(map, group) != kFboNoRow ? group : kFboNoGroup;
}

// Walks the driver's UEFI map in row order and returns the group of the first disk row that fits.
// A row with kFboAnyPort accepts any disk, so rows after it are not reached.
UINT16 FindUefiDiskGroup(const BootOption &option) {
  QelFixedBootOrderProtocol *driver = LocateFixedBootOrderDriver();
  if (driver == nullptr || driver->GetUefiDevMap == nullptr) return kFboUnclassified;
  const FboDeviceMap *map = driver->GetUefiDevMap();
  const UINT16 rows = CountFboMapRows(map);
  bool portKnown = false;
  UINT16 port = kFboAnyPort;
  for (UINT16 row = 0; row < rows; ++row) {
    if (map[row].Attr != kFboMapAttrDisk) continue;
    if (map[row].Port == kFboAnyPort) return map[row].DevType;
    // The port is looked up at most once, and only when a row names a particular port. An unknown
    // port stays kFboAnyPort, which cannot equal the ports compared below.
    if (!portKnown) {
      port = option.DeviceHandle != nullptr ? GetDiskPortNumber(GetWholeDiskHandle(option.DeviceHandle)) : kFboAnyPort;
      portKnown = true;
    }
    if (port == map[row].Port) return map[row].DevType;
  }
  return kFboUnclassified;
}

// Walks the path from the controller towards the medium and returns at the first telling node. An
// option without a path gives kNoGroup32, while a path that fits no rule gives kFboUnclassified;
// callers can tell the two apart.
UINT32 ClassifyUefiBootDevice(const BootOption &option) {
  if (option.FilePathList == nullptr || option.FilePathListLength == 0) return kNoGroup32;
  const Bytes path = FirstPath({option.FilePathList, option.FilePathListLength});
  if (path.empty()) return kFboUnclassified;
  if (IsBuiltInAppPath(path)) return kFboUefiApp;
  PathWalker walker(path);
  PathNode node;
  bool usb = false;
  while (walker.Next(node)) {
    // Only remembered, because the USB node comes before the node that shows the kind of device:
    // USB followed by a MAC address is a USB network adapter, a MAC address alone is an ordinary
    // one.
    if (IsMessagingNode(node, MSG_USB_DP)) usb = true;
    if (IsMessagingNode(node, MSG_USB_CLASS_DP)) return kFboUefiUsbHardDisk;
    if (IsMessagingNode(node, MSG_MAC_ADDR_DP) || IsMessagingNode(node, MSG_IPv4_DP) || IsMessagingNode(node, MSG_IPv6_DP))
      return usb ? kFboUefiUsbLan : kFboUefiNetwork;
    if (IsMessagingNode(node, kMessagingSd)) return kFboUefiSdCard;
    if (IsHardDriveNode(node)) {
      if (usb) {
        const EFI_HANDLE fs = FileSystemHandleOf(path);
        // Without a file system handle the walk goes on, and the size test after the loop has the
        // last word. With one, an unreadable size counts as a hard disk here, but as unclassified
        // after the loop.
        if (fs != nullptr) return IsUsbKeySize(GetWholeDiskHandle(fs)) ? kFboUefiUsbKey : kFboUefiUsbHardDisk;
      } else {
        const UINT16 group = FindUefiDiskGroup(option);
        if (group != kFboUnclassified) return group;
      }
    }
    if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_CDROM_DP)) return usb ? kFboUefiUsbCdDvd : kFboUefiCdDvd;
  }
  // Reached when no node settled the group, for example a USB stick with no partition node in its
  // path. Only the size is left to judge by, and that is done for USB alone.
  if (walker.Failed() || !usb) return kFboUnclassified;
  const EFI_HANDLE fs = FileSystemHandleOf(path);
  UINT64 size = 0;
  bool huge = false;
  if (fs == nullptr || !BlockDeviceSize(GetWholeDiskHandle(fs), &size, &huge)) return kFboUnclassified;
  // The limits are tested from the top down: huge or at the key limit is a hard disk, below the
  // floppy limit a floppy, and what lies between is a key.
  if (huge || size >= kUsbKeySizeLimit) return kFboUefiUsbHardDisk;
  return size < kUsbFloppySizeLimit ? kFboUefiUsbFloppy : kFboUefiUsbKey;
}

// Writes the name only for a group header whose first node is a BBS node; 0 means nothing was
// written and the caller must use another name.
UINTN GetLegacyGroupOptionName(const BootOption &option, CHAR16 *buffer, UINTN capacity) {
  if (State().fbo.skip || option.GroupHeader == 0 || buffer == nullptr || capacity == 0 || option.FilePathList == nullptr) return 0;
  PathNode bbs;
  if (!FirstNode({option.FilePathList, option.FilePathListLength}, bbs) || !IsBbsNode(bbs)) return 0;
  struct GroupName {
    UINT16 type;
    const CHAR16 *name;
  };
  static constexpr GroupName kNames[] = {
      {9, u"USB HDD"},      {10, u"USB CD"},       {8, u"USB Floppy"},    {11, u"USB KEY"},      {13, u"Hard Drive1"},
      {14, u"Hard Drive2"}, {15, u"Hard Drive3"},  {16, u"Hard Drive4"},  {17, u"Hard Drive5"},  {19, u"NVME"},
  };
  const UINT16 type = BbsDeviceType(bbs);
  // UnicodeSPrint takes the buffer size in bytes, hence the multiplication of capacity. Type 9
  // yields "USB HDD"; type 12 is not in the table, so the result is 0.
  for (const GroupName &entry : kNames)
    if (entry.type == type) return UnicodeSPrint(buffer, capacity * sizeof(CHAR16), u"%s", entry.name);
  return 0;
}

// The driver passes a table index, so it is checked against the current count before use. A
// missing table and an index out of range both give 0xFFFF.
UINT16 EFIAPI GetBbsIndexFboGroup(UINT16 bbsIndex) {
  BBS_TABLE *table = nullptr;
  UINT16 count = 0;
  if (!GetBbsTable(&table, &count) || bbsIndex >= count) return 0xFFFF;
  return GetLegacyFboGroup(&table[bbsIndex]);
}

}  // namespace boot
