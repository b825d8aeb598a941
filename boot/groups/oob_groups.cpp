// The boot groups the BMC is shown and changes out of band: the board maker's group tables, the
// variables published at step 105 under the group vendor, the two hook instances that turn the
// BMC's writes into FixedBootPriorities, the device orders, Boot####, BootOrder and BootNext, and
// the BootInfo%04X records of step 101.
//
// What the BMC writes is outside input: a value is taken only when it has the size the variable
// has (or, for the device orders, exactly the entries of the record it replaces) and holds
// together; anything else is refused with an error and nothing is written.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/board_groups.h"
#include "boot/groups/fixed_boot_order.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace boot {

namespace {

#define HVX_UEFI_ROWS(first)                                                                                                    \
  {kFboUefiHardDisk, first + 0, u"UEFI Hard Disk"}, {kFboUefiCdDvd, first + 1, u"UEFI CD/DVD"},                                 \
      {kFboUefiUsbHardDisk, first + 2, u"UEFI USB Hard Disk"}, {kFboUefiUsbCdDvd, first + 3, u"UEFI USB CD/DVD"},               \
      {kFboUefiUsbKey, first + 4, u"UEFI USB Key"}, {kFboUefiUsbFloppy, first + 5, u"UEFI USB Floppy"},                         \
      {kFboUefiUsbLan, first + 6, u"UEFI USB Lan"}, {kFboUefiNetwork, first + 7, u"UEFI Network"}, {kFboUefiApp, first + 8, u"UEFI AP"}
#define HVX_LEGACY_ROWS                                                                                                         \
  {kFboHardDisk, 0, u"Hard Disk"}, {kFboCdDvd, 1, u"CD/DVD"}, {kFboUsbHardDisk, 2, u"USB Hard Disk"}, {kFboUsbCdDvd, 3, u"USB CD/DVD"}, \
      {kFboUsbKey, 4, u"USB Key"}, {kFboUsbFloppy, 5, u"USB Floppy"}, {kFboUsbLan, 6, u"USB Lan"}, {kFboNetwork, 7, u"Network"}

constexpr HvxGroupRow kLegacyGroups[] = {HVX_LEGACY_ROWS, {kHvxGroupDisabled, 8, u"Disabled"}};
constexpr HvxGroupRow kUefiGroups[] = {HVX_UEFI_ROWS(0), {kHvxGroupDisabled, 9, u"Disabled"}};
// The dual table lists its UEFI rows first; the numbers stay those of the dual group map.
constexpr HvxGroupRow kDualGroups[] = {HVX_UEFI_ROWS(8), HVX_LEGACY_ROWS, {kHvxGroupDisabled, 17, u"Disabled"}};

#undef HVX_UEFI_ROWS
#undef HVX_LEGACY_ROWS

static_assert(std::size(kLegacyGroups) == kLegacyMapRows + 1 && std::size(kUefiGroups) == kUefiMapRows + 1 &&
              std::size(kDualGroups) == kDualMapRows + 1 && std::size(kDualGroups) == kHvxGroupNumbers);

FboList ListOfMode(UINT8 mode) { return mode == kBootModeLegacy ? FboList::Legacy : mode == kBootModeUefi ? FboList::Uefi : FboList::Dual; }

EFI_STATUS WriteGroupVariable(const CHAR16 *name, const void *data, UINTN size) { return WriteFboVariable(name, data, size, kNvBsRt, &kHvxBootGroupGuid); }
void DeleteGroupVariable(const CHAR16 *name) { DeleteFboVariable(name, &kHvxBootGroupGuid); }

EFI_STATUS WriteName(const CHAR16 *name, const CHAR16 *text) { return WriteGroupVariable(name, text, StrSize(text)); }

// ---- Names of the published variables and of what the BMC writes -----------------------------

// The name starts with `prefix`; *rest points after it. Reads no further than the first NUL.
bool StartsWith(const CHAR16 *name, const CHAR16 *prefix, const CHAR16 **rest = nullptr) {
  UINTN i = 0;
  for (; prefix[i] != 0; ++i)
    if (name[i] != prefix[i]) return false;
  if (rest != nullptr) *rest = name + i;
  return true;
}
bool IsName(const CHAR16 *name, const CHAR16 *expected) {
  const CHAR16 *rest = nullptr;
  return StartsWith(name, expected, &rest) && *rest == 0;
}
int HexDigit(CHAR16 c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}
// "Boot" and four upper-case hexadecimal digits, as UEFI names an option.
bool IsBootOptionName(const CHAR16 *name) {
  const CHAR16 *digits = nullptr;
  if (!StartsWith(name, u"Boot", &digits)) return false;
  for (UINTN i = 0; i < 4; ++i)
    if (HexDigit(digits[i]) < 0 || (digits[i] >= u'a' && digits[i] <= u'f')) return false;
  return digits[4] == 0;
}
// The hexadecimal number after a prefix, up to the first other character; false past 0xFFFF.
bool HexNumber(const CHAR16 *text, UINT16 &number) {
  UINT32 value = 0;
  for (UINTN i = 0; HexDigit(text[i]) >= 0; ++i) {
    value = value * 16 + static_cast<UINT32>(HexDigit(text[i]));
    if (value > 0xFFFF) return false;
  }
  number = static_cast<UINT16>(value);
  return true;
}

const HvxGroupRow *FindGroupRow(std::span<const HvxGroupRow> table, UINT16 number) {
  for (const HvxGroupRow &row : table)
    if (row.number == number) return &row;
  return nullptr;
}

// ---- Publishing --------------------------------------------------------------------------------

// The port of the first USB or SATA node of a path, 0xFF without one.
UINT16 UsbOrSataPort(Bytes path) {
  PathWalker walker(path);
  PathNode node;
  while (walker.Next(node)) {
    if (IsNode(node, MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH))) return node.Data()[offsetof(USB_DEVICE_PATH, ParentPortNumber)];
    if (IsNode(node, MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH)))
      return ReadUnaligned16(node.Data() + offsetof(SATA_DEVICE_PATH, HBAPortNumber));
  }
  return 0xFF;
}

// The device orders of one side as the BMC sees them: each row's record, entries only.
void PublishGroupOrders(std::span<const HvxGroupRow> table, bool uefi) {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  const OrderFormat format = uefi ? OrderFormat::UefiDevOrder : OrderFormat::LegacyDevOrder;
  if (!ReadOrderRecords(uefi ? u"UefiDevOrder" : u"FboLegacyDevOrder", format, ~UINTN(0), data, size)) return;
  for (const HvxGroupRow &row : table) {
    OrderRecord record;
    if (row.type == kHvxGroupDisabled || IsUefiGroupRow(row) != uefi || !FindOrderRecord({data.Get(), size}, format, row.type, record)) continue;
    CHAR16 name[32];
    support::NumberedVariableName(u"HvxGroupOrder", row.number, name, 32);
    WriteGroupVariable(name, record.entries.data(), record.entries.size());
  }
}

void PublishUefiOptionNames() {
  for (const BootOption *option = State().bootOptions.First; option != nullptr; option = option->Next) {
    if (option->GroupHeader != 0 || IsLegacyOption(*option) || option->BootOptionNumber == kUnnumbered) continue;
    if (option->BbsEntry == nullptr && option->DeviceHandle == nullptr) continue;
    const CHAR16 *description = option->Description != nullptr ? option->Description : u"";
    CHAR16 printed[kHvxOptionNameBytes / sizeof(CHAR16)];
    const CHAR16 *text = description;
    const UINT32 group = ClassifyUefiBootDevice(*option);
    if (group == kFboUefiHardDisk) {
      UnicodeSPrint(printed, sizeof(printed), u"%s", description);
      text = printed;
    } else if (group == kFboUefiUsbKey) {
      Bytes path = HandlePath(option->DeviceHandle);
      if (path.empty() && option->FilePathList != nullptr) path = FirstPath({option->FilePathList, option->FilePathListLength});
      UnicodeSPrint(printed, sizeof(printed), u"%s (USB,Port:%d)", description, static_cast<int>(UsbOrSataPort(path)));
      text = printed;
    }
    CHAR16 name[32];
    support::NumberedVariableName(u"HvxUefiOptionName", option->BootOptionNumber, name, 32);
    WriteName(name, text);
  }
}

void PublishLegacyOptionNames() {
  for (const BootOption *option = State().bootOptions.First; option != nullptr; option = option->Next) {
    if (!IsLegacyMember(*option) || option->BbsIndex == kNoBbsIndex) continue;
    if (option->BbsEntry == nullptr && option->DeviceHandle == nullptr) continue;
    const CHAR16 *description = option->Description != nullptr ? option->Description : u"";
    CHAR16 printed[kHvxOptionNameBytes / sizeof(CHAR16)];
    const CHAR16 *text = description;
    PathNode bbs;
    if (FirstBbsNode(*option, bbs) && (BbsDeviceType(bbs) == BBS_TYPE_HARDDRIVE || BbsDeviceType(bbs) == BBS_TYPE_USB)) {
      UnicodeSPrint(printed, sizeof(printed), u"%s - %2.2x", description, static_cast<unsigned>(option->BbsIndex));
      text = printed;
    }
    CHAR16 name[32];
    UnicodeSPrint(name, sizeof(name), u"HvxLegOptionName%02X", static_cast<unsigned>(option->BbsIndex));
    WriteName(name, text);
  }
}

// ---- The hooks ---------------------------------------------------------------------------------

enum class BootVariable { NotOurs, Refused, Option, Order, Next, DevOrder };

BootVariable ClassifyBootVariable(const CHAR16 *name, const EFI_GUID &guid) {
  if (CompareGuid(&guid, &kEfiGlobalVariableGuid)) {
    if (!StartsWith(name, u"Boot")) return BootVariable::NotOurs;
    if (IsBootOptionName(name)) return BootVariable::Option;
    if (IsName(name, u"BootOrder")) return BootVariable::Order;
    if (IsName(name, u"BootNext")) return BootVariable::Next;
    // BootCurrent, BootOptionSupport and the like are the firmware's to set, never the BMC's.
    return BootVariable::Refused;
  }
  if (CompareGuid(&guid, &kFixedBootOrderGuid) && IsName(name, u"UefiDevOrder")) return BootVariable::DevOrder;
  return BootVariable::NotOurs;
}

// What a value of the variable must be before it is written: step 61 would delete a Boot#### that
// does not hold together (the option would be lost), and a BootOrder or device order that cannot
// be read would be rebuilt from nothing.
bool HoldsTogether(BootVariable kind, std::span<const UINT8> value) {
  switch (kind) {
    case BootVariable::Option: return IsValidLoadOption(value.data(), value.size());
    case BootVariable::Order: return value.size() % sizeof(UINT16) == 0;
    case BootVariable::Next: return value.size() == sizeof(UINT16);
    case BootVariable::DevOrder: return AreWellFormedRecords(value, OrderFormat::UefiDevOrder);
    default: return false;
  }
}

// A device order as the BMC wrote it for one record: exactly the record's entries (by option
// number, or BBS index on the legacy side), each once, enabled or disabled; rewritten enabled
// first. False when the data is anything else.
bool ReorderRecord(const OrderRecord &record, std::span<const UINT8> data, bool uefi, UINT8 *out) {
  const UINTN entrySize = uefi ? 4 : 2;
  if (data.size() != record.count * entrySize) return false;
  PoolPtr<UINT8> used(static_cast<UINT8 *>(AllocateZeroPool(record.count + 1)));
  if (!used) return false;
  auto keyOf = [uefi](UINT32 entry) { return uefi ? entry & 0xFFFF : entry & 0xFF; };
  for (UINTN i = 0; i < record.count; ++i) {
    const UINT32 entry = uefi ? ReadUnaligned32(data.data() + 4 * i) : ReadUnaligned16(data.data() + 2 * i);
    const bool wellFormed = uefi ? (entry & 0x00FF0000) == 0 && (entry >> 24 == 0 || entry >> 24 == 0xFF) : entry < 0x100 || entry >= 0xFF00;
    if (!wellFormed) return false;
    UINTN match = record.count;
    for (UINTN j = 0; j < record.count && match == record.count; ++j)
      if (used.Get()[j] == 0 && keyOf(record.Entry(j)) == keyOf(entry)) match = j;
    if (match == record.count) return false;
    used.Get()[match] = 1;
  }
  UINTN at = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (UINTN i = 0; i < record.count; ++i) {
      const UINT32 entry = uefi ? ReadUnaligned32(data.data() + 4 * i) : ReadUnaligned16(data.data() + 2 * i);
      const bool enabled = uefi ? entry < kUefiEntryEnabledBelow : entry < kLegacyEntryEnabledBelow;
      if (enabled != (pass == 0)) continue;
      if (uefi)
        WriteUnaligned32(out + at, entry);
      else
        WriteUnaligned16(out + at, static_cast<UINT16>(entry));
      at += entrySize;
    }
  return true;
}

EFI_STATUS ApplyGroupOrder(const HvxGroupRow &row, std::span<const UINT8> data) {
  const bool uefi = IsUefiGroupRow(row);
  const CHAR16 *name = uefi ? u"UefiDevOrder" : u"FboLegacyDevOrder";
  const OrderFormat format = uefi ? OrderFormat::UefiDevOrder : OrderFormat::LegacyDevOrder;
  UINT8 *bytes = nullptr;
  UINTN size = 0;
  UINT32 attributes = 0;
  EFI_STATUS status = ReadFboVariable(name, &bytes, &size, &attributes);
  PoolPtr<UINT8> order(bytes);
  if (EFI_ERROR(status)) return status;
  if (!AreWellFormedRecords({bytes, size}, format)) return EFI_VOLUME_CORRUPTED;
  OrderRecord record;
  if (!FindOrderRecord({bytes, size}, format, row.type, record)) return EFI_NOT_FOUND;
  PoolPtr<UINT8> rebuilt(static_cast<UINT8 *>(AllocateCopyPool(size, bytes)));
  if (!rebuilt) return EFI_OUT_OF_RESOURCES;
  if (!ReorderRecord(record, data, uefi, rebuilt.Get() + record.offset + 6)) return data.size() != record.entries.size() ? EFI_BAD_BUFFER_SIZE : EFI_INVALID_PARAMETER;
  status = WriteFboVariable(name, rebuilt.Get(), size, attributes);
  // The legacy side's Ori copy stays: the next boot turns the difference into priorities.
  if (!EFI_ERROR(status) && uefi) status = WriteFboVariable(u"OriUefiDevOrder", rebuilt.Get(), size, attributes);
  return status;
}

EFI_STATUS ApplyGroupPriorities(FixedBootPriorities &p, std::span<const UINT8> data) {
  const UINT8 mode = p.BootMode();
  const std::span<const HvxGroupRow> table = HvxGroupTable(mode);
  if (table.empty()) return EFI_UNSUPPORTED;
  const FboList list = ListOfMode(mode);
  const UINTN entries = table.size() - 1;
  if (data.size() < entries * sizeof(UINT16)) return EFI_BAD_BUFFER_SIZE;
  FixedBootPriorities changed = p;
  for (UINTN i = 0; i < entries; ++i) changed.SetEntry(list, i, ReadUnaligned16(data.data() + 2 * i));
  // Every place a row or "Disabled", no row twice: step 59 would otherwise reset the whole list.
  if (!IsWellFormedFboList(changed, list)) return EFI_INVALID_PARAMETER;
  return WriteFixedBootPriorities(changed);
}

// The interface of one hook instance, in pool, on a handle of its own.
EFI_STATUS InstallHook(EFI_STATUS(EFIAPI *function)(HvxOobUpdatePlatformVariable *, CHAR16 *, EFI_GUID *, void *, UINTN),
                       HvxOobUpdatePlatformVariable *&interface, EFI_HANDLE &handle) {
  if (interface != nullptr) return EFI_SUCCESS;
  auto *hook = static_cast<HvxOobUpdatePlatformVariable *>(AllocatePool(sizeof(HvxOobUpdatePlatformVariable)));
  if (hook == nullptr) return EFI_OUT_OF_RESOURCES;
  hook->OobUpdateVariable = function;
  EFI_HANDLE newHandle = nullptr;
  const EFI_STATUS status = gBS->InstallProtocolInterface(&newHandle, &kHvxOobUpdatePlatformVariableGuid, EFI_NATIVE_INTERFACE, hook);
  if (EFI_ERROR(status)) {
    FreePool(hook);
    return status;
  }
  interface = hook;
  handle = newHandle;
  return EFI_SUCCESS;
}

}  // namespace

std::span<const HvxGroupRow> HvxGroupTable(UINT8 bootMode) {
  switch (bootMode) {
    case kBootModeLegacy: return kLegacyGroups;
    case kBootModeUefi: return kUefiGroups;
    case kBootModeDual: return kDualGroups;
    default: return {};
  }
}

bool IsUefiGroupRow(const HvxGroupRow &row) { return StartsWith(row.name, u"UEFI"); }

EFI_STATUS PublishBootGroups() {
  FixedBootPriorities p;
  EFI_STATUS status = ReadFixedBootPriorities(p);
  if (EFI_ERROR(status)) return status;
  const UINT8 mode = p.BootMode();
  const std::span<const HvxGroupRow> table = HvxGroupTable(mode);
  if (table.empty()) return EFI_UNSUPPORTED;
  const FboList list = ListOfMode(mode);

  UINT16 priorities[kHvxGroupNumbers];
  const UINTN places = table.size() - 1;
  for (UINTN i = 0; i < places; ++i) priorities[i] = p.Entry(list, i);
  WriteGroupVariable(u"HvxGroupPriorities", priorities, places * sizeof(UINT16));

  UINT8 published = 0xFF;
  UINTN size = sizeof(published);
  if (gRT->GetVariable(u"HvxBootMode", &kHvxBootGroupGuid, nullptr, &size, &published) != EFI_SUCCESS || size != 1 || published != mode) {
    WriteGroupVariable(u"HvxBootMode", &mode, sizeof(mode));
    UINT16 numbers[kHvxGroupNumbers];
    for (UINTN i = 0; i < table.size(); ++i) numbers[i] = table[i].number;
    WriteGroupVariable(u"HvxGroupList", numbers, table.size() * sizeof(UINT16));
    // The names of another mode's numbers would outlive their table.
    for (UINT16 number = 0; number < kHvxGroupNumbers; ++number) {
      CHAR16 name[32];
      support::NumberedVariableName(u"HvxGroup", number, name, 32);
      const HvxGroupRow *row = FindGroupRow(table, number);
      if (row != nullptr)
        WriteName(name, row->name);
      else
        DeleteGroupVariable(name);
    }
  }
  // Every table's numbers: an order left from another mode would name devices of no group.
  for (UINT16 number = 0; number < kHvxGroupNumbers; ++number) {
    CHAR16 name[32];
    support::NumberedVariableName(u"HvxGroupOrder", number, name, 32);
    DeleteGroupVariable(name);
  }
  if (mode == kBootModeUefi || mode == kBootModeDual) {
    PublishGroupOrders(table, true);
    PublishUefiOptionNames();
  }
  if (mode == kBootModeLegacy || mode == kBootModeDual) {
    PublishGroupOrders(table, false);
    PublishLegacyOptionNames();
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OobBootVariableHandler(HvxOobUpdatePlatformVariable *, CHAR16 *name, EFI_GUID *guid, void *data, UINTN size) {
  if (name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  const BootVariable kind = ClassifyBootVariable(name, *guid);
  if (kind == BootVariable::NotOurs) return EFI_SUCCESS;
  if (kind == BootVariable::Refused) return EFI_WRITE_PROTECTED;
  if (size > kOobVariableMax || size == 0) return EFI_BAD_BUFFER_SIZE;
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  // Checked and written from a copy of our own, so what is written is what was checked.
  PoolPtr<UINT8> value(static_cast<UINT8 *>(AllocateCopyPool(size, data)));
  if (!value) return EFI_OUT_OF_RESOURCES;

  UINTN currentSize = 0;
  UINT32 attributes = 0;
  void *current = nullptr;
  EFI_STATUS status = support::ReadVariableAlloc(name, guid, &attributes, &currentSize, &current);
  FreePool(current);
  if (status == EFI_NOT_FOUND) {
    // Only BootNext may be created: the others exist whenever the boot manager has options.
    if (kind != BootVariable::Next) return status;
    if (!HoldsTogether(kind, {value.Get(), size})) return EFI_BAD_BUFFER_SIZE;
    return gRT->SetVariable(name, guid, kNvBsRt, size, value.Get());
  }
  if (EFI_ERROR(status)) return status;
  if (currentSize != size) return EFI_BAD_BUFFER_SIZE;
  if (!HoldsTogether(kind, {value.Get(), size})) return EFI_INVALID_PARAMETER;
  return gRT->SetVariable(name, guid, attributes, size, value.Get());
}

EFI_STATUS EFIAPI OobGroupVariableHandler(HvxOobUpdatePlatformVariable *, CHAR16 *name, EFI_GUID *guid, void *data, UINTN size) {
  if (name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  if (!CompareGuid(guid, &kHvxBootGroupGuid)) return EFI_SUCCESS;
  const CHAR16 *digits = nullptr;
  const bool priorities = StartsWith(name, u"HvxGroupPriorities");
  const bool order = !priorities && StartsWith(name, u"HvxGroupOrder", &digits);
  if (!priorities && !order) return EFI_SUCCESS;
  if (data == nullptr && size != 0) return EFI_INVALID_PARAMETER;
  FixedBootPriorities p;
  EFI_STATUS status = ReadFixedBootPriorities(p);
  if (EFI_ERROR(status)) return status;
  PoolPtr<UINT8> value(static_cast<UINT8 *>(size != 0 ? AllocateCopyPool(size, data) : AllocatePool(1)));
  if (!value) return EFI_OUT_OF_RESOURCES;
  const std::span<const UINT8> bytes(value.Get(), size);
  if (priorities) return ApplyGroupPriorities(p, bytes);
  UINT16 number = 0;
  const std::span<const HvxGroupRow> table = HvxGroupTable(p.BootMode());
  const HvxGroupRow *row = HexNumber(digits, number) ? FindGroupRow(table, number) : nullptr;
  if (row == nullptr || row->type == kHvxGroupDisabled) return EFI_NOT_FOUND;
  return ApplyGroupOrder(*row, bytes);
}

void ReleaseOobBootHandlers(OobHandlerState &state) {
  for (auto [interface, handle] : {std::pair{&state.bootHandler, &state.bootHandle}, std::pair{&state.groupHandler, &state.groupHandle}}) {
    if (*interface == nullptr) continue;
    if (gBS != nullptr && *handle != nullptr) gBS->UninstallProtocolInterface(*handle, &kHvxOobUpdatePlatformVariableGuid, *interface);
    FreePool(*interface);
    *interface = nullptr;
    *handle = nullptr;
  }
}

EFI_STATUS InstallOobBootHandlers() {
  OobHandlerState &oob = State().oob;
  const EFI_STATUS status = InstallHook(OobBootVariableHandler, oob.bootHandler, oob.bootHandle);
  PublishBootGroups();
  const EFI_STATUS groups = InstallHook(OobGroupVariableHandler, oob.groupHandler, oob.groupHandle);
  return EFI_ERROR(status) ? status : groups;
}

// ---- BootInfo%04X ------------------------------------------------------------------------------

namespace {

// Lays the record of `option` out in `buffer`; its size in *size.
EFI_STATUS LayOutBootInfoRecord(const BootOption &option, ScratchBuffer &buffer, UINTN *size, PciLocations *locations) {
  *size = 0;
  const Bytes device = HandlePath(option.DeviceHandle);
  if (device.empty() || option.FilePathList == nullptr || option.FilePathListLength == 0) return EFI_NOT_FOUND;
  const Bytes list(option.FilePathList, option.FilePathListLength);
  // The part of the device's path before the node the option's own path starts with; with no
  // such node, the whole of it (without its END).
  UINTN prefix = PathNodesSize(device);
  PathNode first;
  if (FirstNode(FirstPath(list), first) && !first.IsEnd()) {
    PathWalker walker(device);
    PathNode node;
    while (walker.Next(node))
      if (node.Length() == first.Length() && CompareMem(node.Data(), first.Data(), first.Length()) == 0) {
        prefix = node.offset;
        break;
      }
  }
  const UINTN rest = kBootInfoNodeLength + prefix + list.size();
  // The record's length field has 16 bits.
  if (rest > 0xFFFF) return EFI_BAD_BUFFER_SIZE;
  UINT8 *out = buffer.Reserve(2 + rest);
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  // The node's bytes that nothing below writes stay zero from one record to the next.
  ZeroMem(out, 2 + kBootInfoNodeLength);
  WriteUnaligned16(out, static_cast<UINT16>(rest));
  UINT8 *node = out + 2;
  node[0] = HARDWARE_DEVICE_PATH;
  node[1] = HW_VENDOR_DP;
  node[2] = static_cast<UINT8>(kBootInfoNodeLength);
  CopyMem(node + 4, &kBootInfoNodeGuid, sizeof(EFI_GUID));
  node[20] = 0x10;
  UINTN bus = 0, pciDevice = 0, function = 0;
  if (locations != nullptr ? locations->Of(device, &bus, &pciDevice, &function) : PciLocationOf(device, &bus, &pciDevice, &function)) {
    WriteUnaligned32(node + 21, 1);
    node[25] = static_cast<UINT8>(bus);
  }
  CopyMem(out + 2 + kBootInfoNodeLength, device.data(), prefix);
  CopyMem(out + 2 + kBootInfoNodeLength + prefix, list.data(), list.size());
  *size = 2 + rest;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS BuildBootInfoRecord(const BootOption &option, UINT8 **record, UINTN *size, PciLocations *locations) {
  *record = nullptr;
  *size = 0;
  ScratchBuffer buffer;
  UINTN laidOut = 0;
  const EFI_STATUS status = LayOutBootInfoRecord(option, buffer, &laidOut, locations);
  if (EFI_ERROR(status)) return status;
  auto *copy = static_cast<UINT8 *>(AllocateCopyPool(laidOut, buffer.Data()));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  *record = copy;
  *size = laidOut;
  return EFI_SUCCESS;
}

EFI_STATUS WriteBootInfoVariables() {
  // The options mostly share a few devices; the records' writes change no PCI handle.
  PciLocations locations;
  ScratchBuffer buffer;
  for (const BootOption *option = State().bootOptions.First; option != nullptr; option = option->Next) {
    if (option->GroupHeader != 0 || option->BbsIndex != kNoBbsIndex || option->BootOptionNumber == kUnnumbered) continue;
    UINTN size = 0;
    if (EFI_ERROR(LayOutBootInfoRecord(*option, buffer, &size, &locations))) continue;
    CHAR16 name[16];
    support::NumberedVariableName(u"BootInfo", option->BootOptionNumber, name, 16);
    gRT->SetVariable(name, &kBootInfoGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, size, buffer.Data());
  }
  return EFI_SUCCESS;
}

}  // namespace boot
