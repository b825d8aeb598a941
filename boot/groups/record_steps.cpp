// What the fixed boot order leaves for the legacy BIOS, the setup page, the option hooks and the
// next boot: the legacy device orders with the group node in each stored legacy path (95), the
// default UEFI device order (98), the option-information records (99) and the order the setup
// page is shown in (100).
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"

namespace boot {

namespace {

// A load option stores the length of its path list in 16 bits.
constexpr UINTN kMaxPathListLength = 0xFFFF;

// Builds the order from the list as it stands, so the same helper gives the order before and after
// WriteLegacyDevOrders changes the node types.
EFI_STATUS WriteLegacyDevOrderBuffer(const CHAR16 *name) {
  UINT8 *buffer = nullptr;
  UINTN size = 0;
  EFI_STATUS status = BuildLegacyDevOrderBuffer(State().bootOptions, &buffer, &size);
  PoolPtr<UINT8> order(buffer);
  if (EFI_ERROR(status)) return status;
  return gRT->SetVariable(name, &kLegacyDevOrderGuid, kNvBsRt, size, buffer);
}

// The group node after the option's first node, carrying the type the BBS node has now.
EFI_STATUS InsertGroupNode(BootOption &option, const PathNode &bbs) {
  // The option is changed only once the new list is complete, so a failure leaves its path as it
  // was. On success the old list is freed, and a node found in it must be looked up again.
  const UINTN length = option.FilePathListLength + kFboGroupNodeLength;
  if (length > kMaxPathListLength) return EFI_BAD_BUFFER_SIZE;
  auto *list = static_cast<UINT8 *>(AllocatePool(length));
  if (list == nullptr) return EFI_OUT_OF_RESOURCES;
  const UINTN split = bbs.offset + bbs.Length();
  CopyMem(list, option.FilePathList, split);
  UINT8 *node = list + split;
  node[0] = HARDWARE_DEVICE_PATH;
  node[1] = HW_VENDOR_DP;
  // A device path node's length is two bytes with the low byte first, so the zero that follows is
  // the high byte.
  node[2] = static_cast<UINT8>(kFboGroupNodeLength);
  node[3] = 0;
  CopyMem(node + 4, &kFboGroupNodeGuid, sizeof(EFI_GUID));
  // The type sits directly behind the vendor node's header and GUID. It is read from the BBS node
  // here, before the old list is freed.
  WriteUnaligned16(node + kVendorNodeMinLength, BbsDeviceType(bbs));
  // Everything behind the BBS node moves along unchanged, including the end node and any further
  // paths.
  CopyMem(node + kFboGroupNodeLength, option.FilePathList + split, option.FilePathListLength - split);
  FreePool(option.FilePathList);
  option.FilePathList = list;
  option.FilePathListLength = length;
  return EFI_SUCCESS;
}

// Where a UEFI option's device sits: the root bridge's UID and the device's own PCI node.
UINT32 UefiLocation(Bytes path) {
  PathWalker walker(path);
  PathNode node;
  bool haveAcpi = false, havePci = false;
  UINT32 uid = 0;
  UINT8 device = 0, function = 0;
  while (walker.Next(node)) {
    // Only the first ACPI node counts, while each PCI node replaces the one before; behind bridges
    // the last one, the device itself, is what remains.
    if (!haveAcpi && IsNode(node, ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH))) {
      uid = ReadUnaligned32(node.Data() + offsetof(ACPI_HID_DEVICE_PATH, UID));
      haveAcpi = true;
    }
    if (IsNode(node, HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH))) {
      function = node.Data()[offsetof(PCI_DEVICE_PATH, Function)];
      device = node.Data()[offsetof(PCI_DEVICE_PATH, Device)];
      havePci = true;
    }
  }
  if (!haveAcpi || !havePci) return 0xFFFFFFFF;
  // The UID takes the bits from 16 up, the device starts at bit 11 and the function at bit 8: UID
  // 0, device 0x1F, function 2 gives 0xFA00.
  return uid << 16 | UINT32(device) << 11 | UINT32(function) << 8;
}

// A SATA node ends the search with its port number cut to 8 bits. Otherwise the port comes from
// the second USB node; a path with fewer than two gives 0xFF.
UINT8 PortOf(Bytes path) {
  PathWalker walker(path);
  PathNode node;
  UINTN usbNodes = 0;
  UINT8 usbPort = 0xFF;
  while (walker.Next(node)) {
    if (IsNode(node, MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH)))
      return static_cast<UINT8>(ReadUnaligned16(node.Data() + offsetof(SATA_DEVICE_PATH, HBAPortNumber)));
    if (IsNode(node, MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH)) && ++usbNodes == 2)
      usbPort = node.Data()[offsetof(USB_DEVICE_PATH, ParentPortNumber)];
  }
  return usbPort;
}

}  // namespace

// Writes the order twice, before and after the BBS nodes change from group types to the device
// types of their BBS entries.
EFI_STATUS WriteLegacyDevOrders() {
  BootOptionList &list = State().bootOptions;
  SortBootOptions(list, CompareByPriority);
  WriteLegacyDevOrderBuffer(u"OldLegacyDevOrder");
  // The node inserted below goes after the BBS node: what makes an option legacy stays.
  const OptionsByNumber byNumber(list);
  for (BootOption *option = list.First; option != nullptr; option = option->Next) {
    PathNode bbs, group;
    if (!IsLegacyOption(*option) || !FirstBbsNode(*option, bbs)) continue;
    // The group node must go in before the type is overwritten below, because it saves the type
    // the BBS node has at that moment. The check for an existing node keeps a later run from
    // adding a second one.
    if (!FindGroupNode(FirstPath({option->FilePathList, option->FilePathListLength}), group)) InsertGroupNode(*option, bbs);
    // The legacy BIOS boots by its own device types; the group lives on in the node.
    const BBS_TABLE *entry = option->BbsEntry;
    if (option->GroupHeader != 0) {
      // A header takes its type from a legacy member with the same option number that has a BBS
      // entry; if none has one, the header's type stays.
      entry = nullptr;
      byNumber.ForEach(option->BootOptionNumber, [&](const BootOption &member) {
        if (member.GroupHeader == 0 && IsLegacyOption(member)) entry = member.BbsEntry;
        return entry != nullptr;
      });
    }
    // The BBS node is searched for again because InsertGroupNode may have replaced the buffer it
    // was found in.
    if (entry != nullptr && FirstBbsNode(*option, bbs)) SetBbsNodeType(*option, bbs, entry->DeviceType);
  }
  SortBootOptions(list, CompareByPriority);
  return WriteLegacyDevOrderBuffer(u"LegacyDevOrder");
}

// Unlike BuildUefiDevOrder, this ignores the stored order, the active state and whether a device
// is present: each group lists its options by group and BBS index.
EFI_STATUS WriteDefaultUefiDevOrder() {
  BootManager &s = State();
  if (s.fbo.skip) return EFI_SUCCESS;
  if (s.bootOptions.Count == 0) {
    DeleteFboVariable(u"DefaultUefiDevOrder");
    return EFI_SUCCESS;
  }
  SortBootOptions(s.bootOptions, CompareByGroupAndBbsIndex);
  const FboDeviceMap *map = UefiMap();
  const UINT16 rows = CountFboMapRows(map);
  // Each option is classified once, by its position after the sort, rather than again for every
  // row. The list must keep this order until the rows are done.
  PoolPtr<UINT32> groups(static_cast<UINT32 *>(AllocatePool((s.bootOptions.Count + 1) * sizeof(UINT32))));
  PoolPtr<UINT8> out(static_cast<UINT8 *>(AllocatePool(UINTN(rows) * 6 + s.bootOptions.Count * 4 + 1)));
  if (!groups || !out) return EFI_OUT_OF_RESOURCES;
  UINTN index = 0;
  for (const BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next, ++index)
    groups.Get()[index] = option->GroupHeader == 0 && !IsLegacyOption(*option) ? ClassifyUefiBootDevice(*option) : 0xFFFFFFFF;
  UINTN at = 0;
  for (UINT16 row = 0; row < rows; ++row) {
    UINTN entries = 0;
    index = 0;
    for (const BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next, ++index)
      if (groups.Get()[index] == map[row].DevType) WriteUnaligned32(out.Get() + at + 6 + 4 * entries++, option->BootOptionNumber);
    if (entries == 0) continue;
    WriteUnaligned32(out.Get() + at, map[row].DevType);
    // Two entries give a length of 10, the length field included, in a record of 16 bytes.
    WriteUnaligned16(out.Get() + at + 4, static_cast<UINT16>(2 + 4 * entries));
    at += 6 + 4 * entries;
  }
  if (at == 0) {
    DeleteFboVariable(u"DefaultUefiDevOrder");
    return EFI_SUCCESS;
  }
  return WriteFboVariable(u"DefaultUefiDevOrder", out.Get(), at);
}

EFI_STATUS RunBootOptionInfoHooks() {
  BootManager &s = State();
  // Group headers are left out of the count and of the filling loop by the same test, so the index
  // can't run past the array.
  UINTN count = 0;
  for (const BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next)
    if (option->GroupHeader == 0) ++count;
  if (count == 0 || s.fbo.infoHookCount == 0) return EFI_SUCCESS;
  // The array is released on return, so the records are valid only while the hooks run.
  PoolPtr<BootOptionInfo> records(static_cast<BootOptionInfo *>(AllocateZeroPool(count * sizeof(BootOptionInfo))));
  if (!records) return EFI_OUT_OF_RESOURCES;
  UINTN at = 0;
  for (const BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next) {
    if (option->GroupHeader != 0) continue;
    BootOptionInfo &info = records.Get()[at++];
    info.description = option->Description;
    const Bytes path = option->FilePathList != nullptr ? FirstPath({option->FilePathList, option->FilePathListLength}) : Bytes{};
    if (IsLegacyOption(*option)) {
      info.groupType = option->FboTag & 0xFF;
      const BBS_TABLE *entry = option->BbsEntry;
      // The layout matches UefiLocation with the bus in place of the UID: bus 3, device 2,
      // function 1 gives 0x31100.
      info.location = entry != nullptr ? (entry->Bus & 0xFF) << 16 | (entry->Device & 0x1F) << 11 | (entry->Function & 0x07) << 8 : 0xFFFFFFFF;
      // A legacy option's own path names a BBS type and not the hardware, so the port and the path
      // come from the handle of its BBS entry.
      const Bytes devicePath = entry != nullptr ? HandlePath(BbsEntryHandle(*entry)) : Bytes{};
      info.port = PortOf(devicePath);
      info.devicePath = devicePath.empty() ? nullptr : AsPath(devicePath);
    } else {
      info.groupType = ClassifyUefiBootDevice(*option);
      info.location = UefiLocation(path);
      info.port = PortOf(path);
      info.devicePath = path.empty() ? nullptr : AsPath(path);
    }
  }
  // All hooks are called in turn on the same array.
  for (UINTN i = 0; i < s.fbo.infoHookCount; ++i) s.fbo.infoHooks[i](records.Get(), count);
  return EFI_SUCCESS;
}

// Turns each device order into the form the setup page shows, where an entry is a position in the
// order instead of an option number. The sides are independent: a missing or unsuitable order
// skips only its own side.
EFI_STATUS WriteSceOrders() {
  struct Side {
    const CHAR16 *ori;
    const CHAR16 *shown;
    OrderFormat format;
  };
  for (const Side &side : {Side{u"OriFboLegacyDevOrder", u"FboLegacySceOrder", OrderFormat::LegacyDevOrder},
                           Side{u"OriUefiDevOrder", u"FboUefiSceOrder", OrderFormat::UefiDevOrder}}) {
    UINT8 *data = nullptr;
    UINTN size = 0;
    if (EFI_ERROR(ReadFboVariable(side.ori, &data, &size))) continue;
    PoolPtr<UINT8> ori(data);
    // The page has 18 places a group: an order it cannot show leaves the side as it was.
    if (!AreWellFormedRecords({data, size}, side.format, kFixedBootRowPlaces)) continue;
    // A setup record is at most as long as the order record it mirrors.
    PoolPtr<UINT8> out(static_cast<UINT8 *>(AllocatePool(size + 1)));
    if (!out) return EFI_OUT_OF_RESOURCES;
    UINTN at = 0;
    OrderRecordWalker walker({data, size}, side.format);
    OrderRecord record;
    while (walker.Next(record)) {
      WriteUnaligned32(out.Get() + at, record.type);
      // This length covers the whole record with its type, unlike the order records: 3 entries
      // give 12.
      WriteUnaligned16(out.Get() + at + 4, static_cast<UINT16>(6 + 2 * record.count));
      for (UINTN i = 0; i < record.count; ++i) {
        const UINT32 entry = record.Entry(i);
        const bool enabled = side.format == OrderFormat::UefiDevOrder ? entry < kUefiEntryEnabledBelow : entry < kLegacyEntryEnabledBelow;
        // Two enabled entries followed by a disabled one become 0, 1 and kFixedBootDisabled.
        WriteUnaligned16(out.Get() + at + 6 + 2 * i, enabled ? static_cast<UINT16>(i) : kFixedBootDisabled);
      }
      at += 6 + 2 * record.count;
    }
    WriteFboVariable(side.shown, out.Get(), at);
  }
  return EFI_SUCCESS;
}

}  // namespace boot
