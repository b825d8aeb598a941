// The boot-settings image exchanged with the BMC: step 70 takes the custom options of an image the
// BMC handed back, step 92 applies its device orders, or else builds this boot's image and sends
// it with the board maker's OEM command when its digest changed.
//
// The BMC's replies and its image are outside input: a reply without its completion code and
// transfer id, or an image that does not hold together, ends the work with nothing changed.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/board_groups.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/steps.h"
#include "ipmi/bmc_send.h"
#include "lib/base_lib.h"
#include "lib/debug.h"
#include "lib/memory_lib.h"
#include "lib/timer.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/legacy_bios_ext.h"

namespace boot {

namespace {

constexpr UINTN kOemStallUs = 10000;
constexpr UINTN kChunkStallUs = 1000;
constexpr UINT32 kChunkTries = 10;
constexpr UINT8 kTransferStart = 0x01, kTransferSize = 0x02, kTransferData = 0x03, kTransferEnd = 0x04, kTransferEndMark = 0x12;
constexpr UINT8 kBmcStateByte = 0x15;
constexpr UINT8 kCompletionReservation = 0xC5, kCompletionInvalidField = 0xCC;
constexpr UINT8 kNoCompletion = 0xFF;
constexpr UINTN kTransferReply = 6;
constexpr UINT32 kMarked = 0xFFFFFFFE;

bool IsUefiGroupType(UINT32 type) { return type == kFboUefiHardDisk || type == kFboUefiUsbKey || type == kFboUefiNetwork || type == kFboUefiApp; }

// One exchange of the transfer: TRUE when the reply came with completion code 0 and at least
// `least` bytes. The buffer is marked first, so a send that failed is never read as completion
// code 0; reply[0] is the completion code the BMC gave, or kNoCompletion.
bool TransferExchange(UINT8 *request, UINT8 size, UINT8 (&reply)[kTransferReply], UINT8 least = 1) {
  SetMem(reply, sizeof(reply), 0);
  reply[0] = kNoCompletion;
  UINT8 replySize = sizeof(reply);
  const EFI_STATUS status = ipmi::SendBmcCommand(kNetFnOem, kOemBootSettings, request, size, reply, &replySize);
  if (replySize == 0 || replySize > sizeof(reply)) {
    reply[0] = kNoCompletion;
    return false;
  }
  return !EFI_ERROR(status) && replySize >= least && reply[0] == 0;
}

// ---- Applying a group the BMC ordered ----------------------------------------------------------

struct GroupMember {
  BootOption *option;
  BootSettingsDevice device;
  UINT32 keptPriority;
  BBS_TABLE savedEntry;
  bool legacy;
  bool marked;
  bool placeable;  // a legacy option whose entry lies in the BBS table
};

struct GroupWork {
  GroupMember members[kMaxAppliedGroup];
  UINTN count = 0;
  UINT32 values[kMaxAppliedGroup];
  bool enabled[kMaxAppliedGroup];
  UINTN valueCount = 0;
  UINTN nextPriority = 0;
  // The BBS slots the group's own legacy options hold, in table order: placing moves entries
  // among these only, so no other device's entry is written over.
  UINT16 slots[kMaxAppliedGroup];
  UINTN slotCount = 0;
  UINTN nextEnabledSlot = 0;
  UINTN disabledSlotsUsed = 0;
  BBS_TABLE *table = nullptr;
  UINT8 tableCount = 0;
};

bool IsGroupCandidate(const BootOption &option) {
  return option.GroupHeader == 0 && (option.BbsEntry != nullptr || option.DeviceHandle != nullptr) && (option.Attributes & kLoadOptionHidden) == 0;
}

void FindBbsTable(GroupWork &work) {
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiLegacyBiosExtProtocolGuid, nullptr, &interface)) || interface == nullptr) return;
  auto *ext = static_cast<EfiLegacyBiosExt *>(interface);
  BBS_TABLE *table = nullptr;
  UINT8 count = 0;
  if (ext->GetBbsTable == nullptr || EFI_ERROR(ext->GetBbsTable(ext, &table, &count)) || table == nullptr) return;
  work.table = table;
  work.tableCount = count;
}

// Puts a legacy member's saved entry into the next slot (from the front for an enabled device,
// from the back for a disabled one); a member without a slot keeps its entry.
void PlaceLegacy(GroupWork &work, GroupMember &member, bool enabledDevice) {
  if (!member.placeable) return;
  UINTN slot = 0;
  if (enabledDevice) {
    if (work.nextEnabledSlot + work.disabledSlotsUsed >= work.slotCount) return;
    slot = work.nextEnabledSlot++;
  } else {
    if (work.nextEnabledSlot + work.disabledSlotsUsed >= work.slotCount) return;
    slot = work.slotCount - 1 - work.disabledSlotsUsed++;
  }
  const UINT16 index = work.slots[slot];
  BBS_TABLE &entry = work.table[index];
  CopyMem(&entry, &member.savedEntry, sizeof(BBS_TABLE));
  if (!enabledDevice) entry.BootPriority = BBS_DO_NOT_BOOT_FROM;
  member.option->BbsEntry = &entry;
  member.option->BbsIndex = index;
}

// The member takes the next kept priority and its place in the device order.
void Take(GroupWork &work, GroupMember &member, bool enabledDevice) {
  member.marked = false;
  BootOption &option = *member.option;
  // The group's priorities, in the order the options held them, go to the options in the order
  // the BMC named them.
  option.Priority = work.members[work.nextPriority++].keptPriority;
  if (member.legacy) {
    PlaceLegacy(work, member, enabledDevice);
    work.values[work.valueCount] = enabledDevice ? option.BbsIndex : (0xFF00u | (option.BbsIndex & 0xFF));
  } else {
    work.values[work.valueCount] = enabledDevice ? option.BootOptionNumber : (kUefiEntryDisabled | option.BootOptionNumber);
  }
  work.enabled[work.valueCount++] = enabledDevice;
  if (enabledDevice) {
    option.Attributes |= kLoadOptionActive;
  } else {
    option.Attributes &= ~kLoadOptionActive;
    if (!member.legacy) option.Priority = 0xFFFFFFFF;
  }
}

// The record of the group in its device order, rewritten (or added) with the collected values,
// enabled ones first; the Ori copy too.
void RewriteDeviceOrder(const GroupWork &work, UINT32 type, bool uefi) {
  const CHAR16 *name = uefi ? u"UefiDevOrder" : u"FboLegacyDevOrder";
  const OrderFormat format = uefi ? OrderFormat::UefiDevOrder : OrderFormat::LegacyDevOrder;
  const UINTN entrySize = uefi ? 4 : 2;
  UINT8 *bytes = nullptr;
  UINTN size = 0;
  UINT32 attributes = kNvBsRt;
  const EFI_STATUS status = ReadFboVariable(name, &bytes, &size, &attributes);
  PoolPtr<UINT8> old(bytes);
  if (EFI_ERROR(status)) {
    size = 0;
    attributes = kNvBsRt;
  } else if (!AreWellFormedRecords({bytes, size}, format)) {
    return;
  }
  OrderRecord record;
  const bool found = size != 0 && FindOrderRecord({bytes, size}, format, type, record);
  const UINTN recordSize = 6 + work.valueCount * entrySize;
  const UINTN outSize = size - (found ? record.size : 0) + recordSize;
  PoolPtr<UINT8> out(static_cast<UINT8 *>(AllocatePool(outSize)));
  if (!out) return;
  const UINTN before = found ? record.offset : size;
  CopyMem(out.Get(), bytes, before);
  UINT8 *at = out.Get() + before;
  WriteUnaligned32(at, type);
  WriteUnaligned16(at + 4, static_cast<UINT16>(2 + work.valueCount * entrySize));
  at += 6;
  for (int pass = 0; pass < 2; ++pass)
    for (UINTN i = 0; i < work.valueCount; ++i) {
      if (work.enabled[i] != (pass == 0)) continue;
      if (uefi)
        WriteUnaligned32(at, work.values[i]);
      else
        WriteUnaligned16(at, static_cast<UINT16>(work.values[i]));
      at += entrySize;
    }
  if (found) CopyMem(at, bytes + record.offset + record.size, size - record.offset - record.size);
  if (!EFI_ERROR(WriteFboVariable(name, out.Get(), outSize, attributes)))
    WriteFboVariable(uefi ? u"OriUefiDevOrder" : u"OriFboLegacyDevOrder", out.Get(), outSize, attributes);
}

}  // namespace

// ---- The OEM command ---------------------------------------------------------------------------

EFI_STATUS SendOemIpmiCommand(const UINT8 (&request)[3], UINT8 *response, UINT8 *responseSize) {
  UINT8 data[3] = {request[0], request[1], request[2]};
  return ipmi::SendBmcCommand(kNetFnOem, kOemBootSettings, data, sizeof(data), response, responseSize);
}

EFI_STATUS SendOemIpmiCommandRetry(const UINT8 (&request)[3], UINT8 *response, UINT8 *responseSize) {
  UINT8 data[3] = {request[0], request[1], request[2]};
  return ipmi::SendBmcCommandRetry(kNetFnOem, kOemBootSettings, data, sizeof(data), response, responseSize, kOemStallUs);
}

// ---- The transfer ------------------------------------------------------------------------------

EFI_STATUS SendBootSettingsImage(std::span<const UINT8> image) {
  if (ipmi::SendState().transport == nullptr) {
    const EFI_STATUS located = ipmi::LocateIpmiTransport();
    if (EFI_ERROR(located)) return located;
  }
  if (image.size() > 0xFFFFFFFF) return EFI_BAD_BUFFER_SIZE;
  UINT8 reply[kTransferReply];
  UINT8 start[1] = {kTransferStart};
  // The transfer id comes with the start's reply: without it nothing can follow.
  if (!TransferExchange(start, sizeof(start), reply, 3)) return EFI_UNSUPPORTED;
  const UINT8 id0 = reply[1], id1 = reply[2];
  UINT8 length[7] = {kTransferSize, id0, id1};
  WriteUnaligned32(length + 3, static_cast<UINT32>(image.size()));
  if (!TransferExchange(length, sizeof(length), reply)) return EFI_UNSUPPORTED;
  UINT8 chunk[7 + kBootSettingsChunk];
  for (UINTN offset = 0; offset < image.size(); offset += kBootSettingsChunk) {
    const UINTN n = image.size() - offset < kBootSettingsChunk ? image.size() - offset : kBootSettingsChunk;
    chunk[0] = kTransferData;
    chunk[1] = id0;
    chunk[2] = id1;
    WriteUnaligned32(chunk + 3, static_cast<UINT32>(offset));
    CopyMem(chunk + 7, image.data() + offset, n);
    bool sent = false;
    for (UINT32 attempt = 0; attempt < kChunkTries && !sent; ++attempt) {
      MicroSecondDelay(kChunkStallUs);
      if (TransferExchange(chunk, static_cast<UINT8>(7 + n), reply)) {
        sent = true;
      } else if (reply[0] == kCompletionReservation || reply[0] == kCompletionInvalidField) {
        return EFI_UNSUPPORTED;
      }
    }
    if (!sent) return EFI_UNSUPPORTED;
  }
  UINT8 end[4] = {kTransferEnd, id0, id1, kTransferEndMark};
  return TransferExchange(end, sizeof(end), reply) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

BOOLEAN IsBootSettingsImageUnchanged(std::span<const UINT8> image, UINT8 (&digest)[kBootSettingsDigestSize], const HvxOobGate *gate) {
  if (gate == nullptr || gate->CompareDigest == 0) return FALSE;
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kHvxOobLibraryGuid, nullptr, &interface)) || interface == nullptr) return FALSE;
  const auto *library = static_cast<const HvxOobLibrary *>(interface);
  if (library->Version != kHvxOobLibraryVersion || library->ComputeDigest == nullptr) return FALSE;
  // The digest comes first, whether or not one was kept: the first boot's send then keeps it, so
  // the second boot with the same settings finds it unchanged.
  UINT8 computed[kBootSettingsDigestSize] = {};
  if (EFI_ERROR(library->ComputeDigest(image.data(), image.size(), computed))) return FALSE;
  CopyMem(digest, computed, sizeof(computed));
  UINT8 kept[kBootSettingsDigestSize];
  UINTN size = sizeof(kept);
  if (gRT->GetVariable(u"HvxOobStatBackup", &kHvxOobStatBackupGuid, nullptr, &size, kept) != EFI_SUCCESS || size != sizeof(kept)) return FALSE;
  return CompareMem(kept, digest, sizeof(kept)) == 0 ? TRUE : FALSE;
}

// ---- Applying an image from the BMC ----------------------------------------------------------

void ApplyBootSettingsGroup(std::span<const UINT8> entries, UINT32 type, PciLocations *locations) {
  const UINTN entrySize = BootSettingsEntrySize(type);
  if (entrySize == 0) return;
  BootOptionList &list = State().bootOptions;
  // The group is counted before any option is marked: one too large stays as it is.
  UINTN count = 0;
  for (BootOption *option = list.First; option != nullptr; option = option->Next)
    if (IsGroupCandidate(*option) && DescribeBootSettingsDevice(*option, locations).type == type) ++count;
  if (count == 0 || count > kMaxAppliedGroup) return;
  PoolPtr<GroupWork> owned(static_cast<GroupWork *>(AllocateZeroPool(sizeof(GroupWork))));
  if (!owned) return;
  GroupWork &work = *owned;
  FindBbsTable(work);
  for (BootOption *option = list.First; option != nullptr && work.count < count; option = option->Next) {
    if (!IsGroupCandidate(*option)) continue;
    const BootSettingsDevice device = DescribeBootSettingsDevice(*option, locations);
    if (device.type != type) continue;
    GroupMember &member = work.members[work.count++];
    member.option = option;
    member.device = device;
    member.keptPriority = option->Priority;
    member.legacy = IsLegacyOption(*option);
    member.marked = true;
    if (member.legacy && option->BbsEntry != nullptr) {
      CopyMem(&member.savedEntry, option->BbsEntry, sizeof(BBS_TABLE));
      member.placeable = work.table != nullptr && option->BbsIndex < work.tableCount && option->BbsEntry == &work.table[option->BbsIndex];
    }
    option->Priority = kMarked;
  }
  // The slots: the table entries the placeable members hold, in table order, each once.
  for (UINTN index = 0; work.table != nullptr && index < work.tableCount; ++index)
    for (UINTN m = 0; m < work.count; ++m)
      if (work.members[m].placeable && work.members[m].option->BbsIndex == index) {
        work.slots[work.slotCount++] = static_cast<UINT16>(index);
        break;
      }
  for (UINTN m = 0; m < work.count; ++m)
    if (work.members[m].placeable) {
      bool shared = false;
      for (UINTN n = 0; n < m; ++n) shared = shared || (work.members[n].placeable && work.members[n].option->BbsIndex == work.members[m].option->BbsIndex);
      // Two options on one entry cannot both move: neither does.
      if (shared) work.members[m].placeable = false;
    }

  for (UINTN at = 0; at + entrySize <= entries.size(); at += entrySize) {
    const UINT16 location = entrySize == kBootSettingsDeviceEntry ? ReadUnaligned16(entries.data() + at) : 0;
    const UINT8 port = entrySize == kBootSettingsDeviceEntry ? entries[at + 2] : 0;
    const UINT8 state = entries[at + entrySize - 1];
    GroupMember *chosen = nullptr;
    for (UINTN m = 0; m < work.count && chosen == nullptr; ++m) {
      GroupMember &member = work.members[m];
      if (!member.marked || IsCustomFileOption({member.option->FilePathList, member.option->FilePathListLength})) continue;
      if (type == kFboUefiApp || (member.device.location == location && member.device.port == port)) chosen = &member;
    }
    if (chosen != nullptr) Take(work, *chosen, state != kBootSettingsDisabled);
  }
  for (UINTN m = 0; m < work.count; ++m)
    if (work.members[m].marked) Take(work, work.members[m], (work.members[m].option->Attributes & kLoadOptionActive) != 0);
  RewriteDeviceOrder(work, type, IsUefiGroupType(type));
}

EFI_STATUS ImportBootSettingsOptions() {
  BootSettingsView view;
  if (!FindOobBootSettingsImage(view)) return EFI_NOT_FOUND;
  return ImportBootSettingsOptionsFrom(view);
}

EFI_STATUS ImportBootSettingsOptionsFrom(const BootSettingsView &view) {
  BootOptionList &list = State().bootOptions;
  UINTN at = 0;
  std::span<const UINT8> record;
  while (NextBootSettingsOption(view.options, at, record)) {
    LoadOptionView body;
    if (EFI_ERROR(ReadLoadOption(record, body))) continue;
    // The image carries back the options this board sent: one it has already is not made twice.
    bool known = false;
    for (const BootOption *option = list.First; option != nullptr && !known; option = option->Next)
      known = option->FilePathListLength == body.filePathListLength && CompareMem(option->FilePathList, body.filePath, body.filePathListLength) == 0;
    if (known) continue;
    BootOption *option = NewBootOption(list);
    if (option == nullptr) return EFI_OUT_OF_RESOURCES;
    option->Attributes = body.attributes;
    option->Description = static_cast<CHAR16 *>(AllocateCopyPool(body.descriptionSize, body.description));
    option->FilePathList = static_cast<UINT8 *>(AllocateCopyPool(body.filePathListLength, body.filePath));
    option->FilePathListLength = body.filePathListLength;
    if (option->Description == nullptr || option->FilePathList == nullptr) {
      FreeBootOption(list, option);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  return EFI_SUCCESS;
}

void ApplyBootSettingsImage(const BootSettingsView &view) {
  UINTN at = 0;
  BootSettingsGroup group;
  // Applying moves options among the BBS entries but changes no PCI handle.
  PciLocations locations;
  while (NextBootSettingsGroup(view.groups, at, group)) ApplyBootSettingsGroup(group.entries, group.type, &locations);
}

EFI_STATUS SyncOobBootSettings() {
  BootManager &s = State();
  SortBootOptions(s.bootOptions, CompareByPriority);
  BootSettingsView view;
  if (FindOobBootSettingsImage(view)) {
    ApplyBootSettingsImage(view);
    // The BMC's state byte: read, and written back with only bit 5 kept.
    UINT8 reply[2] = {kNoCompletion, 0};
    UINT8 size = sizeof(reply);
    const UINT8 read[3] = {kBmcStateByte, 0x00, 0x00};
    EFI_STATUS status = SendOemIpmiCommandRetry(read, reply, &size);
    if (EFI_ERROR(status) || size < 2 || reply[0] != 0) return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
    const UINT8 write[3] = {kBmcStateByte, 0x01, static_cast<UINT8>(reply[1] & 0x20)};
    size = sizeof(reply);
    status = SendOemIpmiCommandRetry(write, reply, &size);
    DEBUG((DEBUG_INFO, "BDS: the BMC's boot settings applied; its state byte written: %r\n", status));
    return status;
  }
  UINT8 image[kBootSettingsImageMax];
  const UINTN size = BuildBootSettingsImage(image);
  if (size == 0) return EFI_NOT_READY;
  // Without a digest of this image, what is kept matches none, and the next boot sends again.
  UINT8 digest[kBootSettingsDigestSize] = {};
  void *gate = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&kHvxOobGateGuid, nullptr, &gate)) && gate != nullptr &&
      IsBootSettingsImageUnchanged({image, size}, digest, static_cast<const HvxOobGate *>(gate))) {
    DEBUG((DEBUG_INFO, "BDS: boot settings unchanged; nothing sent to the BMC\n"));
    return EFI_SUCCESS;
  }
  const EFI_STATUS status = SendBootSettingsImage({image, size});
  DEBUG((DEBUG_INFO, "BDS: boot settings image of %u bytes sent to the BMC: %r\n", static_cast<unsigned>(size), status));
  if (EFI_ERROR(status)) return status;
  return gRT->SetVariable(u"HvxOobStatBackup", &kHvxOobStatBackupGuid, kNvBsRt, sizeof(digest), digest);
}

}  // namespace boot
