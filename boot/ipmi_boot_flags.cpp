// The BMC's boot-device override: step 85 reads the boot info acknowledge and the boot flags of
// Get System Boot Options, acknowledges them, turns the boot-device selector into one chosen
// option with priority 0 and keeps what undoes a one-time override; step 57 of the next boot
// undoes it. A persistent request is kept in IpmiBootFlags and applied in every boot until the BMC
// sends one without the persistent bit.
//
// The BMC's replies are outside input: each must have the length and the parameter byte of its
// parameter and completion code 0, or the step ends with nothing changed.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/steps.h"
#include "ipmi/bmc_send.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace boot {

namespace {

// Turns the BMC's boot override into a change of the in-memory boot option list and leaves behind
// what reverses it. ProcessIpmiBootFlags fetches both parameters through GetParameter and
// Exchange, decodes them into State().ipmiRequest and hands the selector to Select. Select sorts
// the options into plain and USB candidates, picks one, has SaveUndoData store the previous state,
// and only then sets the priority to 0. RestoreIpmiBootOverride shares no memory with that path:
// it works from the non-volatile variables under kIpmiBootOverrideGuid, whose names and layouts
// must match on both sides.
constexpr UINT8 kNetFnChassis = 0x00;
constexpr UINT8 kSetSystemBootOptions = 0x08;
constexpr UINT8 kGetSystemBootOptions = 0x09;
constexpr UINT8 kBootInfoAcknowledge = 4;
constexpr UINT8 kBootFlags = 5;
// Byte 0 of a reply is the completion code, byte 2 the parameter byte, and the parameter's data
// starts at byte 3: two data bytes for the acknowledge, five for the boot flags.
constexpr UINTN kAcknowledgeReplySize = 5;
constexpr UINTN kBootFlagsReplySize = 8;
// Bits of the first boot flags data byte, flags[3].
constexpr UINT8 kFlagValid = 0x80, kFlagPersistent = 0x40, kFlagEfi = 0x20;
constexpr UINT8 kAcknowledgeBios = 0x01;
// Set in the instance field when its low four bits carry an instance number; clear means the first
// match will do.
constexpr UINT8 kInstanceGiven = 0x10;
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT8 kClassSerialBus = 0x0C, kSubClassUsb = 0x03;
// Besides being compared with path nodes for UEFI options, this subtype is how a Target tells
// LegacyCandidate that removable media is wanted.
constexpr UINT8 kNodeSubTypeRemovable = 5;

// One exchange, after the set-in-progress wait; the reply must have exactly `expected` bytes
// (at least one for a set) and completion code 0.
EFI_STATUS Exchange(EfiDxeIpmiTransport *transport, UINT8 command, UINT8 *request, UINT8 requestSize, UINT8 *reply, UINTN expected) {
  EFI_STATUS status = ipmi::WaitBootOptionsSetComplete(transport);
  if (EFI_ERROR(status)) return status;
  // Goes in as the room in reply and comes back as the length received, so it must not exceed the
  // caller's buffer.
  UINT8 size = static_cast<UINT8>(expected);
  status = transport->SendIpmiCommand(transport, kNetFnChassis, 0, command, request, requestSize, reply, &size);
  if (EFI_ERROR(status)) return status;
  // Sets pass a four-byte buffer but accept a shorter answer, since only the completion code is
  // used. A get must match exactly because its callers index fixed offsets.
  const bool lengthOk = command == kSetSystemBootOptions ? size >= 1 : size == expected;
  return lengthOk && reply[0] == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS GetParameter(EfiDxeIpmiTransport *transport, UINT8 parameter, UINT8 *reply, UINTN expected) {
  UINT8 request[3] = {parameter, 0, 0};
  const EFI_STATUS status = Exchange(transport, kGetSystemBootOptions, request, sizeof(request), reply, expected);
  if (EFI_ERROR(status)) return status;
  // The top bit is not part of the parameter number: 0x05 and 0x85 both match parameter 5.
  return (reply[2] & 0x7F) == parameter ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS SetParameter(EfiDxeIpmiTransport *transport, UINT8 *request, UINT8 size) {
  UINT8 reply[4] = {};
  return Exchange(transport, kSetSystemBootOptions, request, size, reply, sizeof(reply));
}

// The buffer is handed to data before the status is looked at, so whatever the read returned is
// owned on failure too, and what data held before is released.
bool ReadOverrideVariable(const CHAR16 *name, PoolPtr<UINT8> &data, UINTN &size, UINT32 *attributes = nullptr) {
  void *buffer = nullptr;
  size = 0;
  const EFI_STATUS status = support::ReadVariableAlloc(name, &kIpmiBootOverrideGuid, attributes, &size, &buffer);
  data.Reset(static_cast<UINT8 *>(buffer));
  return !EFI_ERROR(status);
}
// Zero attributes and zero size make SetVariable delete. The status is dropped, so callers may
// delete a variable that was never written.
void DeleteOverrideVariable(const CHAR16 *name) { gRT->SetVariable(name, &kIpmiBootOverrideGuid, 0, 0, nullptr); }

bool PathHas(Bytes path, UINT8 type, UINT8 subType) {
  PathNode node;
  return FindNode(path, node, [type, subType](const PathNode &n) { return n.type == type && n.subType == subType; });
}

// Looks at the first node alone: a PNP0604 floppy controller deeper in the path does not count.
bool StartsWithPnp0604(Bytes path) {
  PathNode first;
  return FirstNode(path, first) && IsNode(first, ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH)) &&
         ReadUnaligned32(first.Data() + offsetof(ACPI_HID_DEVICE_PATH, HID)) == EISA_PNP_ID(0x0604);
}

// One request in both worlds: key is compared with the BBS device type of a legacy option, the
// node pair with the device path of a UEFI option.
struct Target {
  UINT16 key;  // legacy BBS device type
  UINT8 nodeType, nodeSubType;
};

// Plain candidates are taken during the walk of the list; Usb ones are collected and used when no
// plain one was chosen.
enum class Candidate { None, Plain, Usb };

// What a UEFI option is for the request.
Candidate UefiCandidate(const BootOption &option, const Target &target) {
  const Bytes path = option.FilePathList != nullptr ? FirstPath({option.FilePathList, option.FilePathListLength}) : Bytes{};
  const bool usb = PathHas(path, MESSAGING_DEVICE_PATH, MSG_USB_DP);
  // Network requests make no USB distinction, so a USB network adapter ranks as Plain.
  if (target.nodeType == MESSAGING_DEVICE_PATH && target.nodeSubType == MSG_MAC_ADDR_DP)
    return PathHas(path, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP) ? Candidate::Plain : Candidate::None;
  // For selector 15 a path through USB is enough for the fallback, whatever medium it leads to.
  if (target.nodeType == ACPI_DEVICE_PATH && target.nodeSubType == ACPI_DP) {
    if (StartsWithPnp0604(path)) return Candidate::Plain;
    return usb ? Candidate::Usb : Candidate::None;
  }
  if (!PathHas(path, target.nodeType, target.nodeSubType)) return Candidate::None;
  return usb ? Candidate::Usb : Candidate::Plain;
}

Candidate LegacyCandidate(const BootOption &option, const Target &target, UINT8 selector) {
  PathNode bbs;
  if (!FirstBbsNode(option, bbs) || BbsDeviceType(bbs) != target.key) return Candidate::None;
  const BBS_TABLE *entry = option.BbsEntry;
  // An option without a BBS entry cannot be recognised as USB and is judged as a plain device
  // below.
  if (entry != nullptr && entry->Class == kClassSerialBus && entry->SubClass == kSubClassUsb) {
    // USB entries match removable targets only, and the last return lets other entries match the
    // rest only. Selector 5 therefore passes over a legacy USB CD drive, which selector 8 accepts.
    if (target.nodeSubType != kNodeSubTypeRemovable) return Candidate::None;
    // A USB disk is the remote removable medium while it is key-sized, else the remote disk.
    if (target.key == BBS_TYPE_HARDDRIVE) {
      const bool key = IsUsbKeySize(BbsEntryHandle(*entry)) != 0;
      if ((selector == 9 && !key) || (selector == 11 && key)) return Candidate::None;
    }
    return Candidate::Usb;
  }
  return target.nodeSubType != kNodeSubTypeRemovable ? Candidate::Plain : Candidate::None;
}

// The group a UEFI option's fixed-boot-order group decides for the request at once; skipped
// tells the option is passed over.
bool DirectChoice(UINT32 group, UINT8 selector, bool *skipped) {
  *skipped = group == kFboUefiUsbCdDvd && selector == 5;
  return (group == kFboUefiUsbCdDvd && selector == 8) || (group == kFboUefiUsbKey && selector == 9) ||
         (group == kFboUefiUsbHardDisk && selector == 11) || (group == kFboUefiUsbFloppy && selector == 7);
}

// Writes BootOrderBeforeIpmiBoot: the options' numbers by priority, each once.
EFI_STATUS SaveBootOrderBeforeOverride() {
  BootOptionList &list = State().bootOptions;
  // Sorts the shared list in place by current priority, so this must run before Select gives the
  // chosen option priority 0; otherwise the override itself would be saved as the old order.
  SortBootOptions(list, CompareByPriority);
  PoolPtr<UINT16> numbers(static_cast<UINT16 *>(AllocatePool((list.Count + 1) * sizeof(UINT16))));
  // One bit for each possible 16-bit option number, 8192 bytes in all.
  PoolPtr<UINT8> seen(static_cast<UINT8 *>(AllocateZeroPool(0x10000 / 8)));
  if (!numbers || !seen) return EFI_OUT_OF_RESOURCES;
  UINTN count = 0;
  for (const BootOption *option = list.First; option != nullptr; option = option->Next) {
    const UINT16 n = option->BootOptionNumber;
    // Group members carry the number of their header, so repeats are expected. Number 19 is
    // tracked in byte 2, bit 3.
    if (n == kUnnumbered || (seen.Get()[n / 8] & (1u << (n % 8))) != 0) continue;
    seen.Get()[n / 8] |= static_cast<UINT8>(1u << (n % 8));
    numbers.Get()[count++] = n;
  }
  return gRT->SetVariable(u"BootOrderBeforeIpmiBoot", &kIpmiBootOverrideGuid, kNvBs, count * sizeof(UINT16), numbers.Get());
}

// When the source cannot be read, an earlier copy under the target name stays as it was.
void CopyLegacyOrder(const CHAR16 *from, const CHAR16 *to) {
  void *data = nullptr;
  UINTN size = 0;
  if (!EFI_ERROR(support::ReadVariableAlloc(from, &kLegacyDevOrderGuid, nullptr, &size, &data)))
    gRT->SetVariable(to, &kIpmiBootOverrideGuid, kNvBs, size, data);
  FreePool(data);
}

// What undoes the override at the next boot, for a chosen option.
void SaveUndoData(const BootOption &option, bool efi, bool persistent) {
  UINT8 *body = nullptr;
  UINTN size = 0;
  CHAR16 name[16];
  if (!EFI_ERROR(ReadBootVariable(option.BootOptionNumber, &body, &size, name))) {
    PoolPtr<UINT8> owned(body);
    PoolPtr<UINT8> saved(static_cast<UINT8 *>(AllocatePool(size + sizeof(UINT16))));
    if (saved) {
      // Layout shared with RestoreIpmiBootOverride: the option number in two bytes, then the
      // stored body unchanged. Option 0x0003 starts with 03 00.
      WriteUnaligned16(saved.Get(), option.BootOptionNumber);
      CopyMem(saved.Get() + sizeof(UINT16), body, size);
      gRT->SetVariable(u"IpmiMatchBootOptionData", &kIpmiBootOverrideGuid, kNvBs, size + sizeof(UINT16), saved.Get());
    }
  }
  if (!efi) {
    CopyLegacyOrder(u"LegacyDevOrder", u"IpmiLegacyDevOrder");
    CopyLegacyOrder(u"OldLegacyDevOrder", u"IpmiOldLegacyDevOrder");
  }
  // A persistent request saves no order, so the next boot has no BootOrder to put back.
  if (!persistent) SaveBootOrderBeforeOverride();
}

EFI_STATUS Select(const Target &target, UINT8 selector, bool efi, bool persistent, UINT8 instanceField) {
  BootOptionList &list = State().bootOptions;
  const bool haveInstance = (instanceField & kInstanceGiven) != 0;
  const UINTN instance = instanceField & 0x0F;
  // Room for the whole list plus one, so the array cannot overflow and an empty list still asks
  // for a non-zero size.
  PoolPtr<BootOption *> usb(static_cast<BootOption **>(AllocatePool((list.Count + 1) * sizeof(BootOption *))));
  if (!usb) return EFI_OUT_OF_RESOURCES;
  UINTN usbCount = 0, plainCount = 0;
  BootOption *chosen = nullptr, *firstPlain = nullptr;
  bool direct = false;
  for (BootOption *option = list.First; option != nullptr && chosen == nullptr; option = option->Next) {
    // Headers only stand for their group; the members are records of their own and are judged
    // separately.
    if (option->GroupHeader != 0) continue;
    Candidate kind = Candidate::None;
    if (efi) {
      if (option->BbsEntry != nullptr || option->BbsIndex != kNoBbsIndex || IsLegacyOption(*option)) continue;
      bool skipped = false;
      // A group match ends the search at once: the instance number is not consulted, and no undo
      // data is written for it.
      if (DirectChoice(ClassifyUefiBootDevice(*option), selector, &skipped)) {
        chosen = option;
        direct = true;
        break;
      }
      if (skipped) continue;
      kind = UefiCandidate(*option, target);
    } else {
      kind = LegacyCandidate(*option, target, selector);
    }
    if (kind == Candidate::Usb) usb.Get()[usbCount++] = option;
    if (kind != Candidate::Plain) continue;
    if (firstPlain == nullptr) firstPlain = option;
    // Instances count from 0 in list order: instance 2 takes the third plain candidate. Setting
    // chosen also ends the loop.
    if (!haveInstance || plainCount == instance) chosen = option;
    ++plainCount;
  }
  if (chosen == nullptr) {
    if (haveInstance) {
      // The instance counts the plain candidates first, then the USB ones.
      const UINTN k = plainCount != 0 ? instance - (plainCount - 1) : instance + 1;
      // With two plain candidates, instance 2 gives k = 1, the first USB one, and instance 3 gives
      // k = 2. With none, instance 0 gives k = 1. An instance beyond both lists falls back to the
      // first plain candidate, then to the first USB one.
      if (usbCount >= k)
        chosen = usb.Get()[k - 1];
      else
        chosen = firstPlain != nullptr ? firstPlain : usbCount != 0 ? usb.Get()[0] : nullptr;
    } else if (usbCount != 0) {
      chosen = usb.Get()[0];
    }
  }
  if (chosen == nullptr) return EFI_NOT_FOUND;
  // Must come before the priority changes, because the saved order is derived from the priorities.
  if (!direct) SaveUndoData(*chosen, efi, persistent);
  chosen->Priority = 0;
  // Legacy records can share one Boot#### number, so all that carry it move to the front together.
  if (!efi)
    for (BootOption *option = list.First; option != nullptr; option = option->Next)
      if (option->BootOptionNumber == chosen->BootOptionNumber) option->Priority = 0;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ProcessIpmiBootFlags() {
  BootManager &s = State();
  // Cleared first, so an early return cannot leave an older request in the shared state.
  s.ipmiRequest = IpmiBootRequest{};
  auto *transport = static_cast<EfiDxeIpmiTransport *>(s.ipmiTransport);
  if (transport == nullptr || transport->SendIpmiCommand == nullptr) return EFI_NOT_READY;

  UINT8 acknowledge[kAcknowledgeReplySize] = {};
  EFI_STATUS status = GetParameter(transport, kBootInfoAcknowledge, acknowledge, sizeof(acknowledge));
  if (EFI_ERROR(status)) return status;
  const UINT8 acknowledgeData = acknowledge[4];
  // Zero counts as no objection: 0x00 and 0x01 go on, 0x02 stops here.
  if (acknowledgeData != 0 && (acknowledgeData & kAcknowledgeBios) == 0) {
    // The BMC told the BIOS to leave the boot info alone.
    DeleteOverrideVariable(u"IpmiBootFlags");
    return EFI_SUCCESS;
  }
  UINT8 flags[kBootFlagsReplySize] = {};
  status = GetParameter(transport, kBootFlags, flags, sizeof(flags));
  if (EFI_ERROR(status)) return status;

  if ((flags[3] & kFlagValid) != 0) {
    // A new request replaces whatever was kept: a one-time one must not let an old persistent
    // request come back after it.
    if ((flags[3] & kFlagPersistent) != 0)
      gRT->SetVariable(u"IpmiBootFlags", &kIpmiBootOverrideGuid, kNvBs, sizeof(flags), flags);
    else
      DeleteOverrideVariable(u"IpmiBootFlags");
    // The first data byte is a write mask, the second the value: only the BIOS bit is written, to
    // 0, marking the boot info as handled.
    UINT8 handled[3] = {kBootInfoAcknowledge, kAcknowledgeBios, 0};
    if (EFI_ERROR(status = SetParameter(transport, handled, sizeof(handled)))) return status;
    // Returns the flags as received with just the valid bit cleared, 0xE0 becoming 0x60, so the
    // same request is not taken as new next time. The local flags keep their value for the
    // decoding below.
    UINT8 invalid[6] = {kBootFlags, static_cast<UINT8>(flags[3] & ~kFlagValid), flags[4], flags[5], flags[6], flags[7]};
    if (EFI_ERROR(status = SetParameter(transport, invalid, sizeof(invalid)))) return status;
  } else {
    PoolPtr<UINT8> saved;
    UINTN size = 0;
    if (!ReadOverrideVariable(u"IpmiBootFlags", saved, size)) return EFI_SUCCESS;
    if (size != sizeof(flags)) {
      DeleteOverrideVariable(u"IpmiBootFlags");
      return EFI_VOLUME_CORRUPTED;
    }
    // The kept copy is the entire reply, so the offsets below hold for both sources.
    CopyMem(flags, saved.Get(), sizeof(flags));
  }

  IpmiBootRequest &request = s.ipmiRequest;
  request.taken = true;
  // The selector sits in bits 2 to 5: a byte of 0x14 gives 5, the CD request.
  request.selector = (flags[4] >> 2) & 0x0F;
  request.persistent = (flags[3] & kFlagPersistent) != 0;
  request.efi = (flags[3] & kFlagEfi) != 0;
  // Keeps the instance-given bit with the number: 0x12 means instance 2 was asked for, 0x02 that
  // none was.
  const UINT8 instance = flags[7] & 0x1F;
  switch (request.selector) {
    case 0: return EFI_SUCCESS;
    case 1:
      status = Select({BBS_TYPE_BEV, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP}, request.selector, request.efi, request.persistent, instance);
      // Legacy network devices come under two BBS types. The second is tried only when the first
      // had no candidate, not after another error.
      if (status == EFI_NOT_FOUND && !request.efi) status = Select({BBS_TYPE_EMBEDDED_NETWORK, 0, 0}, request.selector, false, request.persistent, instance);
      return status;
    case 2:
    case 3:
    case 4: return Select({BBS_TYPE_HARDDRIVE, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP}, request.selector, request.efi, request.persistent, instance);
    case 5: return Select({BBS_TYPE_CDROM, MEDIA_DEVICE_PATH, MEDIA_CDROM_DP}, request.selector, request.efi, request.persistent, instance);
    case 6: {
      if (request.efi) return EFI_SUCCESS;
      const UINT32 enterSetup = kBootFlowEnterSetup;
      // Written without the non-volatile attribute, so the request to enter setup does not survive
      // a reset.
      return gRT->SetVariable(u"BootFlow", &kBootFlowGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(enterSetup), &enterSetup);
    }
    case 7: return Select({BBS_TYPE_FLOPPY, MEDIA_DEVICE_PATH, kNodeSubTypeRemovable}, request.selector, request.efi, request.persistent, instance);
    case 8: return Select({BBS_TYPE_CDROM, MEDIA_DEVICE_PATH, kNodeSubTypeRemovable}, request.selector, request.efi, request.persistent, instance);
    case 9:
    case 11: return Select({BBS_TYPE_HARDDRIVE, MEDIA_DEVICE_PATH, kNodeSubTypeRemovable}, request.selector, request.efi, request.persistent, instance);
    case 15: return Select({BBS_TYPE_FLOPPY, ACPI_DEVICE_PATH, ACPI_DP}, request.selector, request.efi, request.persistent, instance);
    default: return EFI_SUCCESS;
  }
}

// Undoes the pieces independently, deleting a saved copy once its write succeeded, so a failed
// write is tried again at a later boot. Failures of the option and the legacy orders are not
// returned; the status speaks for BootOrder.
EFI_STATUS RestoreIpmiBootOverride() {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  // The option as it was stored before the override.
  if (ReadOverrideVariable(u"IpmiMatchBootOptionData", data, size)) {
    // The saved body must pass the load-option check before it overwrites a Boot#### variable; one
    // that fails is discarded.
    if (size > sizeof(UINT16) && IsValidLoadOption(data.Get() + sizeof(UINT16), size - sizeof(UINT16))) {
      CHAR16 name[16];
      BootVariableName(ReadUnaligned16(data.Get()), name);
      if (!EFI_ERROR(WriteGlobalVariable(name, data.Get() + sizeof(UINT16), size - sizeof(UINT16)))) DeleteOverrideVariable(u"IpmiMatchBootOptionData");
    } else {
      DeleteOverrideVariable(u"IpmiMatchBootOptionData");
    }
  }
  // The legacy orders, each only when its copy is there.
  struct Copy {
    const CHAR16 *order;
    const CHAR16 *copy;
  };
  for (const Copy &c : {Copy{u"LegacyDevOrder", u"IpmiLegacyDevOrder"}, Copy{u"OldLegacyDevOrder", u"IpmiOldLegacyDevOrder"}}) {
    UINT32 attributes = 0;
    UINTN orderSize = 0;
    // A read with size 0 shows that the order still exists and yields the attributes to write it
    // back with. If it is absent, nothing is created and the copy stays.
    if (gRT->GetVariable(c.order, &kLegacyDevOrderGuid, &attributes, &orderSize, nullptr) != EFI_BUFFER_TOO_SMALL) continue;
    PoolPtr<UINT8> copy;
    UINTN copySize = 0;
    if (!ReadOverrideVariable(c.copy, copy, copySize)) continue;
    if (!EFI_ERROR(gRT->SetVariable(c.order, &kLegacyDevOrderGuid, attributes, copySize, copy.Get()))) DeleteOverrideVariable(c.copy);
  }
  // BootOrder as it was, losing no option: the saved numbers that still have their Boot####,
  // then the entries added since.
  PoolPtr<UINT8> backup;
  UINTN backupSize = 0;
  UINT16 *current = nullptr;
  UINTN currentCount = 0;
  if (!ReadOverrideVariable(u"BootOrderBeforeIpmiBoot", backup, backupSize)) return EFI_SUCCESS;
  // The backup is kept here, so a later boot can still restore from it.
  if (EFI_ERROR(ReadBootOrder(&current, &currentCount))) return EFI_SUCCESS;
  PoolPtr<UINT16> order(current);
  if (backupSize % sizeof(UINT16) != 0) {
    DeleteOverrideVariable(u"BootOrderBeforeIpmiBoot");
    return EFI_VOLUME_CORRUPTED;
  }
  const UINTN backupCount = backupSize / sizeof(UINT16);
  // The order already matches, so the variable write is saved and only the backup goes.
  if (backupCount == currentCount && CompareMem(backup.Get(), current, backupSize) == 0) {
    DeleteOverrideVariable(u"BootOrderBeforeIpmiBoot");
    return EFI_SUCCESS;
  }
  // Sized for both lists without any overlap, the most the two loops below can write.
  PoolPtr<UINT16> restored(static_cast<UINT16 *>(AllocatePool((backupCount + currentCount + 1) * sizeof(UINT16))));
  if (!restored) return EFI_OUT_OF_RESOURCES;
  UINTN count = 0;
  auto listed = [&](UINT16 number) {
    for (UINTN i = 0; i < count; ++i)
      if (restored.Get()[i] == number) return true;
    return false;
  };
  // With a backup of 1, 2, 3, a current order of 3, 1, 4 and Boot0002 gone, this loop yields 1, 3
  // and the next one appends 4.
  for (UINTN i = 0; i < backupCount; ++i) {
    const UINT16 number = ReadUnaligned16(backup.Get() + 2 * i);
    if (BootVariableExists(number) && !listed(number)) restored.Get()[count++] = number;
  }
  for (UINTN i = 0; i < currentCount; ++i)
    if (!listed(current[i])) restored.Get()[count++] = current[i];
  const EFI_STATUS status = WriteGlobalVariable(u"BootOrder", restored.Get(), count * sizeof(UINT16));
  if (!EFI_ERROR(status)) DeleteOverrideVariable(u"BootOrderBeforeIpmiBoot");
  return status;
}

}  // namespace boot
