// The steps between reading the options and placing them: the device orders and the setup page's
// changes applied to the options (74, 75), network devices last (76), the indication that options
// came or went (78), the group tags (80, 88) and the BBS types of legacy options (84, 86).
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"

namespace boot {

namespace {

constexpr UINT16 kNoGroupNodeType = 20;
constexpr UINT16 kLegacyFirstRun = 17;

// A variable of the fixed boot order whose records all hold together.
struct Records {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  UINT32 attributes = 0;
  std::span<const UINT8> Bytes() const { return {data.Get(), size}; }
};
bool ReadRecords(const CHAR16 *name, OrderFormat format, UINTN maxEntries, Records &out) {
  return ReadOrderRecords(name, format, maxEntries, out.data, out.size, &out.attributes);
}

UINT32 AddSigned(UINT32 priority, INT64 change) {
  // The change moves an option within the priorities of its group; it never wraps, and 0 stays
  // the mark of the BMC's target.
  const INT64 moved = INT64(priority) + change;
  return moved < 1 ? 1 : moved > INT64(0xFFFFFFFE) ? 0xFFFFFFFE : static_cast<UINT32>(moved);
}

// The n bytes of the setup page's row are an order of n devices: each 18 or below n, no device
// twice.
bool IsValidPageOrder(const UINT8 *row, UINTN n) {
  UINT32 seen = 0;
  for (UINTN i = 0; i < n; ++i) {
    if (row[i] == kFixedBootDisabled) continue;
    if (row[i] >= n) return false;
    if ((seen & (1u << row[i])) != 0) return false;
    seen |= 1u << row[i];
  }
  return true;
}

// The page's row of a group on one side; NULL when the group has none.
const UINT8 *PageRow(const UINT8 *fixedBoot, bool uefi, UINT32 type) {
  const UINT16 row = type <= 0xFFFF ? FindFboMapRow(uefi ? UefiMap() : LegacyMap(), static_cast<UINT16>(type)) : kFboNoRow;
  if (row == kFboNoRow || row >= kFixedBootRowPlaces) return nullptr;
  return fixedBoot + (uefi ? kFixedBootUefiOffset : 0) + row * kFixedBootRowPlaces;
}

bool PathHasNode(Bytes path, UINT8 subType) {
  PathNode node;
  return FindNode(path, node, [subType](const PathNode &n) { return IsMessagingNode(n, subType); });
}

EFI_STATUS ApplyUefiSceOrder(const UINT8 *fixedBoot) {
  Records ori;
  if (!ReadRecords(u"OriUefiDevOrder", OrderFormat::UefiDevOrder, kFixedBootRowPlaces, ori)) return EFI_NOT_FOUND;
  PoolPtr<UINT8> order(static_cast<UINT8 *>(AllocateCopyPool(ori.size, ori.data.Get())));
  if (!order) return EFI_OUT_OF_RESOURCES;
  OrderRecordWalker walker(ori.Bytes(), OrderFormat::UefiDevOrder);
  OrderRecord record;
  while (walker.Next(record)) {
    const UINT8 *row = PageRow(fixedBoot, true, record.type);
    if (row == nullptr || !IsValidPageOrder(row, record.count)) continue;  // copied as it was
    UINT8 *out = order.Get() + record.offset + 6;
    UINT32 listed = 0;
    for (UINTN i = 0; i < record.count; ++i) {
      if (row[i] >= kFixedBootDisabled) continue;
      WriteUnaligned32(out, record.Entry(row[i]) & 0xFFFF);
      out += 4;
      listed |= 1u << row[i];
    }
    for (UINTN b = 0; b < record.count; ++b)
      if ((listed & (1u << b)) == 0) {
        WriteUnaligned32(out, record.Entry(b) | kUefiEntryDisabled);
        out += 4;
      }
  }
  EFI_STATUS status = WriteFboVariable(u"UefiDevOrder", order.Get(), ori.size);
  if (EFI_ERROR(status)) return status;
  OrderRecordWalker applied({order.Get(), ori.size}, OrderFormat::UefiDevOrder);
  const OptionsByNumber byNumber(State().bootOptions);
  while (applied.Next(record))
    for (UINTN i = 0; i < record.count; ++i) {
      const UINT32 entry = record.Entry(i);
      byNumber.ForEach(static_cast<UINT16>(entry & 0xFFFF), [&](BootOption &option) {
        if (!IsLegacyOption(option) && ClassifyUefiBootDevice(option) == record.type)
          option.Attributes = entry < kUefiEntryEnabledBelow ? option.Attributes | kLoadOptionActive : option.Attributes & ~kLoadOptionActive;
        return false;
      });
    }
  return EFI_SUCCESS;
}

EFI_STATUS ApplyLegacySceOrder(const UINT8 *fixedBoot) {
  Records current;
  if (!ReadRecords(u"FboLegacyDevOrder", OrderFormat::LegacyDevOrder, kFixedBootRowPlaces, current)) return EFI_NOT_FOUND;
  OrderRecordWalker walker(current.Bytes(), OrderFormat::LegacyDevOrder);
  OrderRecord record;
  while (walker.Next(record)) {
    const UINT8 *row = PageRow(fixedBoot, false, record.type);
    if (row == nullptr || !IsValidPageOrder(row, record.count)) continue;
    // The group's devices: the first run of its legacy members in list order.
    BootOption *run[kLegacyFirstRun];
    UINTN length = 0;
    bool started = false, tooLong = false;
    for (BootOption *option = State().bootOptions.First; option != nullptr; option = option->Next) {
      if (option->GroupHeader != 0) continue;
      PathNode bbs;
      const bool member = IsLegacyOption(*option) && FirstBbsNode(*option, bbs) && BbsDeviceType(bbs) == record.type;
      if (!member) {
        if (started) break;
        continue;
      }
      started = true;
      if (length == kLegacyFirstRun) {
        tooLong = true;
        break;
      }
      run[length++] = option;
    }
    if (tooLong) length = 0;
    // The page shows another set of devices than the list holds: the legacy side is left alone.
    if (length != record.count) return EFI_NOT_FOUND;
    if (length == 0) continue;
    UINT32 priority = run[0]->Priority;
    UINT32 named = 0;
    for (UINTN i = 0; i < length; ++i) {
      if (row[i] >= kFixedBootDisabled) continue;
      BootOption &option = *run[row[i]];
      option.Attributes |= kLoadOptionActive;
      option.Priority = priority;
      priority += 256;
      named |= 1u << row[i];
    }
    for (UINTN i = 0; i < length; ++i)
      if ((named & (1u << i)) == 0) {
        run[i]->Attributes &= ~kLoadOptionActive;
        run[i]->Priority = priority;
        priority += 256;
      }
  }
  return EFI_SUCCESS;
}

}  // namespace

bool FindGroupNode(Bytes path, PathNode &node) {
  return FindNode(path, node, [](const PathNode &n) { return n.Length() == kFboGroupNodeLength && IsHardwareVendorNode(n, kFboGroupNodeGuid, kFboGroupNodeLength); });
}

bool FindOrderRecord(std::span<const UINT8> bytes, OrderFormat format, UINT32 type, OrderRecord &found) {
  OrderRecordWalker walker(bytes, format);
  OrderRecord record;
  while (walker.Next(record))
    if (record.type == type) {
      found = record;
      return true;
    }
  return false;
}

EFI_STATUS ApplyDevOrdersToOptions() {
  BootManager &s = State();
  if (s.fbo.skip) return EFI_SUCCESS;
  // The device order holds each UEFI option's enable bit (the setup page sets it), also while
  // the boot mode or a disabled group keeps the option off.
  Records uefi;
  if (ReadRecords(u"UefiDevOrder", OrderFormat::UefiDevOrder, ~UINTN(0), uefi)) {
    OrderRecordWalker walker(uefi.Bytes(), OrderFormat::UefiDevOrder);
    OrderRecord record;
    const OptionsByNumber byNumber(s.bootOptions);
    while (walker.Next(record))
      for (UINTN i = 0; i < record.count; ++i) {
        const UINT32 entry = record.Entry(i);
        byNumber.ForEach(static_cast<UINT16>(entry & 0xFFFF), [&](BootOption &option) {
          if (!IsLegacyOption(option))
            option.Attributes = entry < kUefiEntryEnabledBelow ? option.Attributes | kLoadOptionActive : option.Attributes & ~kLoadOptionActive;
          return false;
        });
      }
  }

  Records current, ori;
  if (!ReadRecords(u"FboLegacyDevOrder", OrderFormat::LegacyDevOrder, ~UINTN(0), current) ||
      !ReadRecords(u"OriFboLegacyDevOrder", OrderFormat::LegacyDevOrder, ~UINTN(0), ori))
    return EFI_SUCCESS;
  // The group type of every legacy member, in list order.
  const UINTN count = s.bootOptions.Count;
  PoolPtr<UINT16> types(static_cast<UINT16 *>(AllocatePool((count + 1) * sizeof(UINT16))));
  if (!types) return EFI_OUT_OF_RESOURCES;
  UINTN index = 0;
  // What each type's members need, by the type's bytes, worked out at its first member: how many
  // came before, its two records, and where each device first stands in the order in force.
  struct TypeWork {
    UINTN seen;
    bool recorded;
    OrderRecord ori, current;
    UINT16 firstAt[256];
  };
  PathCache<TypeWork> byType;
  bool kept = true;  // every type so far has its work in byType
  for (BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next, ++index) {
    if (!IsLegacyMember(*option)) continue;
    UINT16 type = kNoGroupNodeType;
    PathNode node;
    if (option->BbsEntry != nullptr)
      type = GetLegacyFboGroup(option->BbsEntry);
    else if (option->FilePathList != nullptr && FindGroupNode(FirstPath({option->FilePathList, option->FilePathListLength}), node))
      type = ReadUnaligned16(node.Data() + kVendorNodeMinLength);
    types.Get()[index] = type;
    const Bytes typeKey{reinterpret_cast<const UINT8 *>(&type), sizeof(type)};
    TypeWork *work = kept ? byType.Find(typeKey) : nullptr;
    TypeWork fresh;
    if (work == nullptr) {
      // Which of its type this option is: counted from the front once the types cannot be kept.
      fresh.seen = 0;
      if (!kept) {
        UINTN at = 0;
        for (BootOption *before = s.bootOptions.First; before != option; before = before->Next, ++at)
          if (IsLegacyMember(*before) && types.Get()[at] == type) ++fresh.seen;
      }
      fresh.recorded = FindOrderRecord(ori.Bytes(), OrderFormat::LegacyDevOrder, type, fresh.ori) &&
                       FindOrderRecord(current.Bytes(), OrderFormat::LegacyDevOrder, type, fresh.current);
      // A device the order in force does not hold stands at 0.
      for (UINT16 &at : fresh.firstAt) at = 0;
      for (UINTN i = fresh.recorded ? fresh.current.count : 0; i-- > 0;) fresh.firstAt[static_cast<UINT8>(fresh.current.Entry(i))] = static_cast<UINT16>(i);
      work = &fresh;
      if (kept && byType.Put(typeKey, fresh))
        work = byType.Find(typeKey);
      else
        kept = false;
    }
    const UINTN seen = work->seen++;
    if (!work->recorded || seen >= work->ori.count) continue;
    const OrderRecord &currentRecord = work->current;
    const UINT8 device = static_cast<UINT8>(work->ori.Entry(seen));
    const UINTN position = work->firstAt[device];
    option->Priority = AddSigned(option->Priority, (INT64(position) - INT64(seen)) * 256);
    if (position < currentRecord.count)
      option->Attributes = currentRecord.Entry(position) < kLegacyEntryEnabledBelow ? option->Attributes | kLoadOptionActive
                                                                                  : option->Attributes & ~kLoadOptionActive;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ApplySceOrder(bool uefi, const UINT8 *fixedBoot) { return uefi ? ApplyUefiSceOrder(fixedBoot) : ApplyLegacySceOrder(fixedBoot); }

EFI_STATUS ApplyFixedBootSetup() {
  UINT8 *data = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(ReadFboVariable(u"FixedBoot", &data, &size, nullptr, &kFixedBootSetupGuid))) return EFI_NOT_FOUND;
  PoolPtr<UINT8> fixedBoot(data);
  if (size != kFixedBootSize) return EFI_VOLUME_CORRUPTED;
  for (bool uefi : {false, true}) {
    Records shown;
    if (!ReadRecords(uefi ? u"FboUefiSceOrder" : u"FboLegacySceOrder", OrderFormat::SceOrder, kFixedBootRowPlaces, shown) || shown.size < 8) continue;
    OrderRecordWalker walker(shown.Bytes(), OrderFormat::SceOrder);
    OrderRecord record;
    bool changed = false;
    while (!changed && walker.Next(record)) {
      const UINT8 *row = PageRow(fixedBoot.Get(), uefi, record.type);
      if (row == nullptr) continue;
      for (UINTN i = 0; i < record.count && !changed; ++i) changed = record.Entry(i) != row[i];
    }
    if (changed) ApplySceOrder(uefi, fixedBoot.Get());
  }
  return EFI_SUCCESS;
}

EFI_STATUS MoveNetworkDevicesLast() {
  BootDeviceList &devices = State().bootDevices;
  for (UINT8 subType : {MSG_IPv4_DP, MSG_IPv6_DP}) {
    BootDevice *last = devices.Last;
    for (BootDevice *device = devices.First; device != nullptr;) {
      BootDevice *next = device->Next;
      const bool end = device == last;
      if (device->BbsIndex == kNoBbsIndex && device->BbsEntry == nullptr && PathHasNode(HandlePath(device->DeviceHandle), subType)) {
        // Added again first, so a device is never lost for want of memory.
        if (AddBootDevice(devices, device->DeviceHandle, device->BbsIndex, device->BbsEntry) != nullptr) RemoveBootDevice(devices, device);
      }
      if (end) break;
      device = next;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS SetEmaIndications() {
  for (const BootOption *option = State().bootOptions.First; option != nullptr; option = option->Next)
    if (option->GroupHeader == 0 && (option->BootOptionNumber == kUnnumbered || (option->BbsEntry == nullptr && option->DeviceHandle == nullptr))) {
      SetEmaIndication();
      break;
    }
  return EFI_SUCCESS;
}

EFI_STATUS AssignFboTags() {
  BootManager &s = State();
  if (s.fbo.skip) {
    AssignDefaultGroupTags(s.bootOptions);
    return EFI_SUCCESS;
  }
  UINT32 counter = 0x127;
  for (BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next) {
    UINT32 group = 0;
    if (IsLegacyOption(*option)) {
      PathNode bbs;
      UINT16 type = 0;
      if (FirstBbsNode(*option, bbs))
        type = BbsDeviceType(bbs);
      else if (option->BbsEntry != nullptr)
        type = option->BbsEntry->DeviceType;
      else
        continue;
      if (type == BBS_TYPE_BEV || type == 7)
        group = BBS_TYPE_BEV;
      else if (type <= 20)
        group = type;
      else
        continue;  // 0xFF, 21 and above keep the tag they have
    } else {
      group = option->FilePathList != nullptr && IsBuiltInAppPath(FirstPath({option->FilePathList, option->FilePathListLength})) ? 0x28 : counter++;
    }
    const UINT32 row = group <= 0xFFFF ? FindFboMapRow(LegacyMap(), static_cast<UINT16>(group)) : kFboNoRow;
    option->FboTag = group | row << 16;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SetBbsTypeFromDevice() {
  for (BootOption *option = State().bootOptions.First; option != nullptr; option = option->Next) {
    PathNode bbs;
    if (IsLegacyMember(*option) && option->BbsEntry != nullptr && FirstBbsNode(*option, bbs)) SetBbsNodeType(*option, bbs, option->BbsEntry->DeviceType);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SetBbsTypeToFboGroup() {
  for (BootOption *option = State().bootOptions.First; option != nullptr; option = option->Next) {
    PathNode bbs;
    if (IsLegacyMember(*option) && option->BbsEntry != nullptr && FirstBbsNode(*option, bbs))
      SetBbsNodeType(*option, bbs, GetLegacyFboGroup(option->BbsEntry));
  }
  return EFI_SUCCESS;
}

EFI_STATUS ShareGroupTags() {
  BootManager &s = State();
  if (s.ipmiRequest.efi) return EFI_SUCCESS;
  SortBootOptions(s.bootOptions, CompareByGroup);
  const OptionsByNumber byNumber(s.bootOptions);
  for (const BootOption *header = s.bootOptions.First; header != nullptr; header = header->Next) {
    if (header->GroupHeader == 0 || !IsLegacyOption(*header)) continue;
    byNumber.ForEach(header->BootOptionNumber, [&](BootOption &option) {
      if (IsLegacyMember(option)) option.FboTag = header->FboTag;
      return false;
    });
  }
  return EFI_SUCCESS;
}

}  // namespace boot
