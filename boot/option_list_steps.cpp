// The steps that read, number, group, mask and write the boot option list, and the default-order
// variables.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/variable.h"

namespace boot {

namespace {

#pragma pack(push, 1)
// Packed, so that its bytes are exactly a vendor node followed by an end node with no padding
// between them. The constant is copied and compared as raw bytes, so a gap would end up inside a
// device path.
struct MaskingPath {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)
// MaskOptionPath and StripVendorPrefixNode use kMaskingDevicePathSize as the byte count for this
// struct. Another size would cut the prefix short or read past it.
static_assert(sizeof(MaskingPath) == kMaskingDevicePathSize);
constexpr MaskingPath kMaskingPath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, kMaskingVendorGuid},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

}  // namespace

// The constant seen as bytes: MaskOptionPath puts them in front of a path and
// StripVendorPrefixNode looks for them there.
const UINT8 *const kMaskingDevicePath = reinterpret_cast<const UINT8 *>(&kMaskingPath);

namespace {

// The priority counter ReadBootOptions starts from. NumberNewOptions places a new option one above
// its predecessor, so one at the very front gets 1, still below this start.
constexpr UINTN kPriorityStep = 256;
constexpr UINT16 kHighestNumber = 0xFFFE;

// These are the values PseudoGroupClass returns, so the two can be compared directly. Its
// "anything else" answer, 0, lies outside the range and never matches a noted group type.
bool IsPseudoGroupType(UINT16 type) { return type >= 0x80 && type <= 0x83; }

// The BBS device type of a legacy option: its BBS node's, or its entry's when it has no path.
bool LegacyBbsType(const BootOption &option, UINT16 *type) {
  PathNode first;
  if (option.FilePathList != nullptr && FirstNode({option.FilePathList, option.FilePathListLength}, first) && IsBbsNode(first)) {
    *type = BbsDeviceType(first);
    return true;
  }
  // The entry is asked only when there is no path at all. An option whose path starts with some
  // other node gets false, and *type stays as the caller set it.
  if (option.FilePathListLength == 0 && option.BbsEntry != nullptr) {
    *type = option.BbsEntry->DeviceType;
    return true;
  }
  return false;
}

// True when the option's first node is a BBS node; *node is written only in that case.
bool StartsWithBbsNode(const BootOption &option, PathNode *node) {
  PathNode first;
  if (option.FilePathList == nullptr || !FirstNode({option.FilePathList, option.FilePathListLength}, first) || !IsBbsNode(first)) return false;
  if (node != nullptr) *node = first;
  return true;
}

// The boot class of a UEFI path as a legacy pseudo-group names it: 0x83 network, 0x82 USB disk,
// 0x80 disk, 0x81 CD-ROM; 0 for anything else.
UINT16 PseudoGroupClass(const BootOption &option) {
  if (option.FilePathList == nullptr) return 0;
  PathWalker walker(FirstPath({option.FilePathList, option.FilePathListLength}));
  PathNode node;
  // The USB node comes before the media node in a path, so it is remembered until the disk node is
  // met: USB then hard drive gives 0x82, a hard drive without USB 0x80. A CD-ROM gives 0x81 either
  // way.
  bool usb = false;
  while (walker.Next(node)) {
    if (IsMessagingNode(node, MSG_USB_DP)) usb = true;
    if (IsMessagingNode(node, MSG_MAC_ADDR_DP)) return 0x83;
    if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) return usb ? 0x82 : 0x80;
    if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_CDROM_DP)) return 0x81;
  }
  return 0;
}

// Numbers in use in the list, one bit each.
class NumberSet {
 public:
  // 0x10000 / 8 is 8192 bytes, one bit for every 16-bit number; number 10 is bit 2 of byte 1. The
  // allocation can fail, and Add and Has use the buffer unchecked, so Ok must be asked first.
  NumberSet() : bits_(static_cast<UINT8 *>(AllocateZeroPool(0x10000 / 8))) {}
  bool Ok() const { return static_cast<bool>(bits_); }
  void Add(UINT16 number) { bits_.Get()[number / 8] |= static_cast<UINT8>(1u << (number % 8)); }
  bool Has(UINT16 number) const { return (bits_.Get()[number / 8] & (1u << (number % 8))) != 0; }

 private:
  PoolPtr<UINT8> bits_;
};

}  // namespace

// Puts the masking path in front of the option's own path, which stays whole behind it so that
// StripVendorPrefixNode can bring it back. Each call adds another prefix. When memory runs out the
// option is left as it was.
EFI_STATUS MaskOptionPath(BootOption &option) {
  const UINTN length = option.FilePathListLength + kMaskingDevicePathSize;
  auto *list = static_cast<UINT8 *>(AllocatePool(length));
  if (list == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(list, kMaskingDevicePath, kMaskingDevicePathSize);
  CopyMem(list + kMaskingDevicePathSize, option.FilePathList, option.FilePathListLength);
  // The old list goes only after its bytes have been copied; pointers into it are stale from here
  // on.
  FreePool(option.FilePathList);
  option.FilePathList = list;
  option.FilePathListLength = length;
  return EFI_SUCCESS;
}

EFI_STATUS ResetBootLists() {
  BootManager &s = State();
  support::RegisterHiiPackages();
  FreeBootOptionList(s.bootOptions);
  FreeBootDeviceList(s.bootDevices);
  s.newLoaderOptions = 0;
  return EFI_SUCCESS;
}

// Fills the list from the variables BootOrder names. A number whose variable cannot be read is
// passed over, and without a readable BootOrder nothing is added.
EFI_STATUS ReadBootOptions() {
  BootManager &s = State();
  UINT16 *order = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(ReadBootOrder(&order, &count))) return EFI_NOT_FOUND;
  PoolPtr<UINT16> ownedOrder(order);
  UINT32 priority = kPriorityStep;
  BootVariableReader reader;
  for (UINTN i = 0; i < count; ++i) {
    Bytes body;
    CHAR16 name[16];
    if (EFI_ERROR(reader.Read(order[i], body, name))) continue;
    if (!IsValidLoadOption(body.data(), body.size())) {
      // Whatever wrote it, it cannot be booted or kept: it goes under the name it was found by.
      DeleteGlobalVariable(name);
      continue;
    }
    BootOption *option = ParseLoadOption(s.bootOptions, order[i], body.data(), body.size(), &priority);
    // The name the variable was found by is compared with the proper one, for example Boot000a
    // with Boot000A. The mark tells WriteBootOptions to delete the old spelling once the proper
    // one is written.
    CHAR16 upperCase[16];
    BootVariableName(order[i], upperCase);
    if (option != nullptr && StrCmp(name, upperCase) != 0) option->LowerCaseName = 1;
  }
  return EFI_SUCCESS;
}

// Remembers whether BootNext points at a legacy pseudo-group, and which one, for
// ResolveLegacyGroupBootNext, which later looks for an option of that class.
EFI_STATUS NoteLegacyGroupBootNext() {
  BootManager &s = State();
  s.legacyGroupBootNext = false;
  UINT16 bootNext = 0;
  UINTN size = sizeof(bootNext);
  if (gRT->GetVariable(u"BootNext", &kEfiGlobalVariableGuid, nullptr, &size, &bootNext) == EFI_SUCCESS && size == sizeof(bootNext)) {
    for (BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next) {
      PathNode bbs;
      // Options of one group share a number, so a match without a BBS node in front does not end
      // the search.
      if (option->BootOptionNumber != bootNext || !StartsWithBbsNode(*option, &bbs)) continue;
      s.legacyGroupBootNextType = BbsDeviceType(bbs);
      s.legacyGroupBootNext = IsPseudoGroupType(s.legacyGroupBootNextType);
      break;
    }
  }
  // This runs whatever BootNext holds: WriteBootOptions takes a tagged option as the head of the
  // options behind it that carry the same number.
  for (BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next) {
    PathNode bbs;
    if (StartsWithBbsNode(*option, &bbs) && IsPseudoGroupType(BbsDeviceType(bbs))) option->Tagged = 1;
  }
  return EFI_SUCCESS;
}

EFI_STATUS StripVendorPrefixNode() {
  for (BootOption *option = State().bootOptions.First; option != nullptr; option = option->Next) {
    // Only a first path that is exactly the masking path goes: any other vendor node in front is
    // somebody's real path.
    if (option->FilePathList == nullptr || option->FilePathListLength <= kMaskingDevicePathSize ||
        CompareMem(option->FilePathList, kMaskingDevicePath, kMaskingDevicePathSize) != 0)
      continue;
    // The test above asks for more bytes than the prefix, so the remaining length is never 0. It
    // is reduced first because the move below uses it as its count; source and destination overlap
    // within the same buffer.
    option->FilePathListLength -= kMaskingDevicePathSize;
    CopyMem(option->FilePathList, option->FilePathList + kMaskingDevicePathSize, option->FilePathListLength);
    // Without the mask a UEFI option loses its hidden flag; a legacy option keeps whatever flag it
    // had.
    if (!IsLegacyOption(*option)) option->Attributes &= ~kLoadOptionHidden;
  }
  return EFI_SUCCESS;
}

// Gives a number and a priority to options that have none. Numbers already in use are collected
// first, so that a new one cannot collide with an option further down the list.
EFI_STATUS NumberNewOptions() {
  BootOptionList &list = State().bootOptions;
  NumberSet used;
  if (!used.Ok()) return EFI_OUT_OF_RESOURCES;
  UINT32 highest = 0;
  for (BootOption *option = list.First; option != nullptr; option = option->Next) {
    if (option->BootOptionNumber == kUnnumbered) continue;
    used.Add(option->BootOptionNumber);
    if (option->BootOptionNumber > highest) highest = option->BootOptionNumber;
  }
  // The next free number after the highest in use; past 0xFFFE the search goes on from 0, so a
  // number never becomes the not-numbered mark nor lands on an option that has it.
  UINT32 next = highest + 1;
  // Kept outside the lambda together with next, so the search carries on from one call to the next
  // and the whole numbering costs at most one round of 0xFFFF candidates.
  UINTN searched = 0;
  auto takeFree = [&](UINT16 *number) {
    // Each candidate is looked at once: after a whole round every free number has been taken.
    while (searched <= kHighestNumber) {
      // With 5 the highest in use the first candidate is 6; with 0xFFFE in use it would be 0xFFFF,
      // so the search wraps to 0.
      if (next > kHighestNumber) next = 0;
      const UINT16 candidate = static_cast<UINT16>(next++);
      ++searched;
      if (!used.Has(candidate)) {
        used.Add(candidate);
        *number = candidate;
        return true;
      }
    }
    return false;
  };

  // The loop below compares an option only with the one right before it, so members of a group
  // must be neighbours to share a number.
  SortBootOptions(list, CompareByGroup);
  UINT16 previousNumber = kUnnumbered;
  UINT32 previousPriority = 0;
  UINT32 previousTag = kNoFboTag;
  for (BootOption *option = list.First; option != nullptr; option = option->Next) {
    if (option->BootOptionNumber == kUnnumbered) {
      // A new member takes over its neighbour's number when both carry the same real tag; 0 and
      // kNoFboTag mean no group. The neighbour may be an old option, so a new device joins a group
      // that already has its number.
      if (option->FboTag == previousTag && option->FboTag != 0 && option->FboTag != kNoFboTag && previousNumber != kUnnumbered)
        option->BootOptionNumber = previousNumber;
      else if (!takeFree(&option->BootOptionNumber))
        option->BootOptionNumber = kUnnumbered;
      // Just behind its predecessor: after priority 512 come 513, 514 and so on.
      option->Priority = previousPriority + 1;
    }
    previousNumber = option->BootOptionNumber;
    previousPriority = option->Priority;
    previousTag = option->FboTag;
  }
  return EFI_SUCCESS;
}

// Builds each tag from two halves: the group in the low 16 bits and its place in kMapOrder in the
// high 16. BBS type 2 is group 1 at place 2, so 0x00020001. Legacy options of one type share a
// tag, while each UEFI option gets its own.
void AssignDefaultGroupTags(BootOptionList &list) {
  constexpr UINT32 kMapOrder[] = {7, 2, 1, 0, 5, 8};
  UINT32 counter = 256;
  for (BootOption *option = list.First; option != nullptr; option = option->Next) {
    UINT32 group = 0;
    bool uefi = false;
    if (IsLegacyOption(*option)) {
      UINT16 type = 0;
      // A legacy option whose type is unknown or outside the handled ones keeps the tag it had.
      if (!LegacyBbsType(*option, &type)) continue;
      if (type >= 1 && type <= 6)
        group = type - 1u;
      else if (type == BBS_TYPE_BEV)
        group = 6;
      else
        continue;
    } else {
      uefi = true;
      group = option->FilePathList != nullptr && IsBuiltInAppPath(FirstPath({option->FilePathList, option->FilePathListLength})) ? 8 : 7;
    }
    // Groups missing from kMapOrder keep this place, so type 4, group 3, becomes 0xFFFF0003.
    UINT32 mapIndex = 0xFFFF;
    for (UINT32 i = 0; i < sizeof(kMapOrder) / sizeof(kMapOrder[0]); ++i)
      if (kMapOrder[i] == group) mapIndex = i;
    // The counter starts at 256, which keeps UEFI values clear of legacy groups 0 to 6: the first
    // ordinary UEFI option gets 7 + 256, tag 0x00000107, the next 0x00000108.
    option->FboTag = ((group == 7 || group == 8) ? group + counter : group) | mapIndex << 16;
    if (uefi) ++counter;
  }
}

// Writes one run per legacy group: a 4-byte type, a 2-byte length that counts itself and the
// entries, then 2 bytes per device. Two devices give length 6 and a run of 10 bytes. The list must
// be sorted so that options sharing a number are neighbours. The caller frees the buffer; without
// legacy options it is null with size 0 and success.
EFI_STATUS BuildLegacyDevOrderBuffer(const BootOptionList &list, UINT8 **buffer, UINTN *size) {
  *buffer = nullptr;
  *size = 0;
  // Two passes over the same walk: one to measure, one to write.
  for (int pass = 0; pass < 2; ++pass) {
    UINTN at = 0;
    // Null in the first pass, which therefore only moves the offset; both passes must advance it
    // in the same way or the second would overrun the allocation.
    UINT8 *out = *buffer;
    UINTN lengthAt = 0;
    UINT16 runNumber = kUnnumbered;
    bool inRun = false;
    for (const BootOption *option = list.First; option != nullptr; option = option->Next) {
      if (option->GroupHeader != 0 || !IsLegacyOption(*option)) continue;
      if (!inRun || option->BootOptionNumber != runNumber) {
        UINT16 type = 0;
        // When no type is found the run is still written, with type 0.
        LegacyBbsType(*option, &type);
        if (out != nullptr) {
          WriteUnaligned32(out + at, type);
          WriteUnaligned16(out + at + 4, 2);
        }
        lengthAt = at + 4;
        at += 6;
        runNumber = option->BootOptionNumber;
        inRun = true;
      }
      if (out != nullptr) {
        // A high byte of 0xFF marks a disabled device: index 3 is 0x0003 when active and 0xFF03
        // when not.
        const UINT16 entry = (option->Attributes & kLoadOptionActive) != 0 ? option->BbsIndex : static_cast<UINT16>(0xFF00 | option->BbsIndex);
        WriteUnaligned16(out + at, entry);
        WriteUnaligned16(out + lengthAt, static_cast<UINT16>(ReadUnaligned16(out + lengthAt) + 2));
      }
      at += 2;
    }
    if (pass == 0) {
      if (at == 0) return EFI_SUCCESS;
      *buffer = static_cast<UINT8 *>(AllocatePool(at));
      if (*buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    }
    *size = at;
  }
  return EFI_SUCCESS;
}

// Leaves each legacy group with a header option that has the group's number, priority and tag. The
// sort makes the tag of the previous option enough to tell where a group starts.
EFI_STATUS BuildLegacyGroupHeaders() {
  BootOptionList &list = State().bootOptions;
  SortBootOptions(list, CompareByGroup);
  // A header with no member right behind it heads nothing any more.
  for (BootOption *option = list.First; option != nullptr;) {
    // Taken before the header may be deleted, as the option cannot be read afterwards.
    BootOption *next = option->Next;
    if (option->GroupHeader != 0 && (next == nullptr || next->FboTag != option->FboTag)) DeleteBootOption(list, option);
    option = next;
  }
  UINT32 previousTag = 0;
  for (BootOption *option = list.First; option != nullptr; option = option->Next) {
    const UINT32 tag = option->FboTag;
    // A header that was kept sets previousTag to its own tag, so its members do not get a second
    // one.
    if (option->GroupHeader == 0 && IsLegacyOption(*option) && tag != previousTag && tag != 0 && tag != kNoFboTag) {
      BootOption *header = NewBootOption(list);
      if (header == nullptr) return EFI_OUT_OF_RESOURCES;
      header->BootOptionNumber = option->BootOptionNumber;
      header->Priority = option->Priority;
      header->FboTag = tag;
      header->Tagged = 1;
      header->GroupHeader = 1;
      UINT8 path[kBbsPathSize];
      BuildBbsPath(GetLegacyFboGroup(option->BbsEntry), path);
      header->FilePathList = static_cast<UINT8 *>(AllocateCopyPool(sizeof(path), path));
      // Without memory for the path the length is 0 too, which WriteBootOptions takes as an option
      // not to be written.
      header->FilePathListLength = header->FilePathList != nullptr ? sizeof(path) : 0;
      BuildBootOptionName(*header);
    }
    previousTag = tag;
  }
  return EFI_SUCCESS;
}

// Masks legacy options with neither a BBS entry nor a device handle, and headers whose members are
// all like that. Needs the headers in place, in front of their members. A mask that cannot be
// allocated is passed over.
EFI_STATUS MaskAbsentLegacyOptions() {
  BootOptionList &list = State().bootOptions;
  SortBootOptions(list, CompareByPriority);
  // The header still waiting for a present member. The first such member with its number clears
  // it; a header still here at the next header or at the end of the list is masked, so none is
  // masked twice.
  BootOption *header = nullptr;
  for (BootOption *option = list.First; option != nullptr; option = option->Next) {
    if (!IsLegacyOption(*option)) continue;
    if (option->GroupHeader != 0) {
      // The header before this one met no member with a device.
      if (header != nullptr) MaskOptionPath(*header);
      header = option;
    } else if (option->BbsEntry == nullptr && option->DeviceHandle == nullptr) {
      MaskOptionPath(*option);
    } else if (header != nullptr && header->BootOptionNumber == option->BootOptionNumber) {
      header = nullptr;
    }
  }
  if (header != nullptr) MaskOptionPath(*header);
  return EFI_SUCCESS;
}

// Points BootNext at a real option of the class NoteLegacyGroupBootNext recorded. It comes after
// numbering, since unnumbered options are passed over; with no match BootNext is left alone.
EFI_STATUS ResolveLegacyGroupBootNext() {
  BootManager &s = State();
  if (!s.legacyGroupBootNext) return EFI_SUCCESS;
  // The walk does not stop at a match, so the last one in list order wins.
  const BootOption *chosen = nullptr;
  for (const BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next)
    if (option->BootOptionNumber != kUnnumbered && PseudoGroupClass(*option) == s.legacyGroupBootNextType) chosen = option;
  if (chosen == nullptr) return EFI_NOT_FOUND;
  const UINT16 number = chosen->BootOptionNumber;
  return WriteGlobalVariable(u"BootNext", &number, sizeof(number));
}

EFI_STATUS WriteDefaultOrders() {
  BootOptionList &list = State().bootOptions;
  if (list.Count == 0) {
    // A SetVariable with size 0 deletes the variable, so no default order outlives the options it
    // named.
    gRT->SetVariable(u"DefaultLegacyDevOrder", &kDefaultLegacyDevOrderGuid, 0, 0, nullptr);
    gRT->SetVariable(u"DefaultBootOrder", &kDefaultBootOrderGuid, 0, 0, nullptr);
    return EFI_SUCCESS;
  }
  SortBootOptions(list, CompareByGroupAndBbsIndex);
  UINT8 *order = nullptr;
  UINTN size = 0;
  EFI_STATUS status = BuildLegacyDevOrderBuffer(list, &order, &size);
  PoolPtr<UINT8> ownedOrder(order);
  if (EFI_ERROR(status)) return status;
  // The default order enables every device.
  for (UINTN at = 0; at + 6 <= size;) {
    const UINTN length = ReadUnaligned16(order + at + 4);
    // Entries are little-endian, so clearing the second byte turns 0xFF03 into 0x0003. The length
    // counts its own 2 bytes, hence entries run from at + 6 to at + 4 + length, where the next run
    // starts.
    for (UINTN entry = at + 6; entry + 2 <= at + 4 + length && entry + 2 <= size; entry += 2) order[entry + 1] = 0;
    at += 4 + length;
  }
  gRT->SetVariable(u"DefaultLegacyDevOrder", &kDefaultLegacyDevOrderGuid, kNvBsRt, size, order);

  PoolPtr<UINT16> numbers(static_cast<UINT16 *>(AllocatePool(list.Count * sizeof(UINT16))));
  if (!numbers) return EFI_OUT_OF_RESOURCES;
  UINTN count = 0;
  // Visible options come first and hidden ones after them, each in sorted order. An option belongs
  // to just one of the passes, so list.Count numbers are room enough.
  for (int hidden = 0; hidden < 2; ++hidden)
    for (const BootOption *option = list.First; option != nullptr; option = option->Next) {
      if (((option->Attributes & kLoadOptionHidden) != 0) != (hidden != 0) || option->BootOptionNumber == kUnnumbered) continue;
      // A group's options share one number and stand together, so comparing with the last number
      // written keeps it from being listed twice.
      if (count != 0 && numbers.Get()[count - 1] == option->BootOptionNumber) continue;
      numbers.Get()[count++] = option->BootOptionNumber;
    }
  return gRT->SetVariable(u"DefaultBootOrder", &kDefaultBootOrderGuid, kNvBsRt, count * sizeof(UINT16), numbers.Get());
}

// Writes one variable per option or group, in priority order, and BootOrder last, when the
// variables it names are in place.
EFI_STATUS WriteBootOptions() {
  BootOptionList &list = State().bootOptions;
  SortBootOptions(list, CompareByPriority);
  if (list.Count == 0) {
    DeleteGlobalVariable(u"BootOrder");
    return EFI_SUCCESS;
  }
  PoolPtr<UINT16> order(static_cast<UINT16 *>(AllocatePool(list.Count * sizeof(UINT16))));
  if (!order) return EFI_OUT_OF_RESOURCES;
  UINTN written = 0;
  ScratchBuffer body;
  for (BootOption *option = list.First; option != nullptr;) {
    // The options behind a tagged option that carry its number are its group's members.
    UINTN members = 0;
    BootOption *next = option->Next;
    // A header numbered 3 with two options numbered 3 behind it gives 2 members, and next lands
    // after both. The group thus becomes one variable, and is skipped as a whole when its head has
    // no path or number.
    if (option->Tagged != 0)
      for (; next != nullptr && next->BootOptionNumber == option->BootOptionNumber; next = next->Next) ++members;
    if (option->FilePathListLength == 0 || option->BootOptionNumber == kUnnumbered) {
      option = next;
      continue;
    }
    UINTN size = 0;
    if (!EFI_ERROR(BuildBootOptionBody(*option, members, body, &size))) {
      CHAR16 name[16];
      BootVariableName(option->BootOptionNumber, name);
      if (!EFI_ERROR(WriteGlobalVariable(name, body.Data(), size))) {
        // Only a number whose variable was written enters BootOrder; a failed write leaves it out
        // and also keeps the lower-case copy.
        order.Get()[written++] = option->BootOptionNumber;
        // Written under its proper name now: the lower-case copy would be a second option.
        for (const BootOption *run = option; run != next; run = run->Next)
          if (run->LowerCaseName != 0) {
            LowerCaseBootVariableName(option->BootOptionNumber, name);
            DeleteGlobalVariable(name);
            break;
          }
      }
    }
    option = next;
  }
  return WriteGlobalVariable(u"BootOrder", order.Get(), written * sizeof(UINT16));
}

}  // namespace boot
