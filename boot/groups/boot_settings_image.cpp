// The boot-settings image: what one device's entry says about it, which options boot a file of
// their own, the image of this boot's settings, and the reader of an image the BMC hands back.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/groups/board_groups.h"
#include "boot/groups/fixed_boot_order.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"

namespace boot {

namespace {

// The groups are written in this order. A device whose type is not listed gets no entry. Each type
// listed here needs a nonzero BootSettingsEntrySize, since WriteGroupPart advances by that size
// without checking it.
constexpr UINT32 kImageGroupOrder[] = {kFboUefiNetwork, kFboNetwork, kFboUefiHardDisk, kFboHardDisk, kFboUefiUsbKey, kFboUsbKey, kFboUefiApp};
// An option is taken into a group only while this much room is left before the limit.
constexpr UINTN kGroupRoomNeeded = 16;
// Four bytes of attributes and two of path list length stand before the description.
constexpr UINTN kLoadOptionHead = 6;
constexpr UINTN kMaxCustomFileText = 80;

// Byte offsets into the Setup variable, usable only after its size has been checked.
constexpr UINTN kSetupSwitch274 = 274, kSetupNvmeRule250 = 250, kSetupBmcVga336 = 336, kSetupByte337 = 337, kSetupOpromPolicy289 = 289;

// The options the image describes: devices that boot and are shown.
bool IsImageCandidate(const BootOption &option) {
  // IsGroupCandidate, used when an image is applied, makes the same test. The two have to agree,
  // or the image would describe devices that applying it passes over.
  return option.GroupHeader == 0 && (option.BbsEntry != nullptr || option.DeviceHandle != nullptr) && (option.Attributes & kLoadOptionHidden) == 0;
}

// A null list gives an empty span whatever the length field says, so the path walkers never start
// from a null pointer.
std::span<const UINT8> FilePaths(const BootOption &option) {
  return option.FilePathList != nullptr ? std::span<const UINT8>(option.FilePathList, option.FilePathListLength) : std::span<const UINT8>{};
}

// The device orders as this boot left them, each checked whole; empty when absent or damaged.
struct DeviceOrders {
  PoolPtr<UINT8> uefi, legacy;
  UINTN uefiSize = 0, legacySize = 0;
  DeviceOrders() {
    // A size of 0 makes the later record search come up empty, so every option of that kind then
    // counts as enabled.
    if (!ReadOrderRecords(u"UefiDevOrder", OrderFormat::UefiDevOrder, ~UINTN(0), uefi, uefiSize)) uefiSize = 0;
    if (!ReadOrderRecords(u"FboLegacyDevOrder", OrderFormat::LegacyDevOrder, ~UINTN(0), legacy, legacySize)) legacySize = 0;
  }
  // 0x44 when the device order holds the option disabled; 0x45 otherwise, also with no order,
  // record or entry for it.
  UINT8 StateOf(const BootOption &option, UINT32 type) const {
    // This local hides the member of the same name, which is why the buffer is reached through
    // this->legacy below.
    const bool legacy = IsLegacyOption(option);
    OrderRecord record;
    if (legacy ? !FindOrderRecord({this->legacy.Get(), legacySize}, OrderFormat::LegacyDevOrder, type, record)
               : !FindOrderRecord({uefi.Get(), uefiSize}, OrderFormat::UefiDevOrder, type, record))
      return kBootSettingsEnabled;
    for (UINTN i = 0; i < record.count; ++i) {
      const UINT32 entry = record.Entry(i);
      // The low byte is the BBS index and the high byte carries the state, as Take writes it:
      // index 3 is stored as 0x0003 when enabled and as 0xFF03 when disabled. The first entry with
      // a matching index decides.
      if (legacy && (entry & 0xFF) == (option.BbsIndex & 0xFF)) return entry < kLegacyEntryEnabledBelow ? kBootSettingsEnabled : kBootSettingsDisabled;
      // Here the low 16 bits are the option number, and the disabled mark lies above them.
      if (!legacy && (entry & 0xFFFF) == option.BootOptionNumber) return entry < kUefiEntryEnabledBelow ? kBootSettingsEnabled : kBootSettingsDisabled;
    }
    return kBootSettingsEnabled;
  }
};

// Copies what a variable of the given size holds at most; false when it cannot be read whole.
bool ReadSmall(const CHAR16 *name, const EFI_GUID &guid, UINT8 *buffer, UINTN capacity, UINTN &size) {
  // GetVariable takes the capacity in size and returns the bytes read. For a variable that is too
  // large it returns the size needed instead, so size means something only when the result is
  // true.
  size = capacity;
  return gRT->GetVariable(name, &guid, nullptr, &size, buffer) == EFI_SUCCESS;
}

// The options that may have a device entry, with what each one's entry says, worked out once for
// all the groups. Without memory for the list, each group works them out again.
class ImageDevices {
 public:
  ImageDevices() {
    UINTN count = 0;
    for (const BootOption *option = State().bootOptions.First; option != nullptr; option = option->Next) ++count;
    // The count covers the whole list, an upper bound for the entries kept. The extra one keeps
    // the request above zero bytes when the list is empty, so a null pointer here means that
    // memory ran out.
    entries_.Reset(static_cast<Entry *>(AllocatePool((count + 1) * sizeof(Entry))));
    if (!entries_) return;
    // Options that boot a file of their own are left out here because WriteOptionPart writes them
    // as whole load options.
    for (const BootOption *option = State().bootOptions.First; option != nullptr; option = option->Next)
      if (IsImageCandidate(*option) && !IsCustomFileOption(FilePaths(*option))) entries_.Get()[count_++] = {option, DescribeBootSettingsDevice(*option, &locations_)};
  }
  // Calls visit(option, device) for each in list order until it returns false.
  template <typename Visit>
  void ForEach(Visit visit) {
    // The fallback applies the same filter in the same list order, so the image comes out the same
    // and only the work is repeated for each group.
    if (!entries_) {
      for (const BootOption *option = State().bootOptions.First; option != nullptr; option = option->Next)
        if (IsImageCandidate(*option) && !IsCustomFileOption(FilePaths(*option)) && !visit(*option, DescribeBootSettingsDevice(*option, &locations_))) return;
      return;
    }
    for (UINTN i = 0; i < count_; ++i)
      if (!visit(*entries_.Get()[i].option, entries_.Get()[i].device)) return;
  }

 private:
  struct Entry {
    const BootOption *option;
    BootSettingsDevice device;
  };
  PciLocations locations_;
  PoolPtr<Entry> entries_;
  UINTN count_ = 0;
};

// Makes one pass over the devices for each type, starting at the offset given, and returns the
// offset just past the last group, where the option part begins.
UINTN WriteGroupPart(std::span<UINT8, kBootSettingsImageMax> image, UINTN at) {
  const DeviceOrders orders;
  ImageDevices devices;
  for (const UINT32 type : kImageGroupOrder) {
    const UINTN entrySize = BootSettingsEntrySize(type);
    UINTN header = 0, count = 0;
    devices.ForEach([&](const BootOption &option, const BootSettingsDevice &device) {
      if (!device.include || device.type != type) return true;
      // The length byte counts the entries' bytes.
      if (count == kMaxGroupEntries || kBootSettingsImageMax - at < kGroupRoomNeeded) return false;
      // The header is written only when the first matching device turns up, so a type without
      // devices leaves nothing in the image. Its length byte has to wait until the entries are
      // counted.
      if (count == 0) {
        header = at;
        WriteUnaligned32(image.data() + at, type);
        at += kBootSettingsGroupHeader;
      }
      const UINT8 state = orders.StateOf(option, type);
      if (entrySize == kBootSettingsDeviceEntry) {
        WriteUnaligned16(image.data() + at, device.location);
        image[at + 2] = device.port;
        image[at + 3] = state;
      } else {
        // An application entry has neither location nor port. ApplyBootSettingsGroup therefore
        // matches these by position alone, and the list order of the entries is what ties a state
        // to its option.
        image[at] = state;
      }
      at += entrySize;
      ++count;
      return true;
    });
    // Three device entries of 4 bytes give a length of 12. The field is one byte, so
    // kMaxGroupEntries has to keep the product at 255 or below.
    if (count != 0) image[header + 4] = static_cast<UINT8>(count * entrySize);
  }
  return at;
}

UINTN WriteOptionPart(std::span<UINT8, kBootSettingsImageMax> image, UINTN at) {
  for (const BootOption *option = State().bootOptions.First; option != nullptr; option = option->Next) {
    if (!IsImageCandidate(*option) || !IsCustomFileOption(FilePaths(*option))) continue;
    const CHAR16 *description = option->Description != nullptr ? option->Description : u"";
    // StrSize counts the terminator, so a missing description still takes 2 bytes. The reader
    // relies on that NUL to find where the path list starts.
    const UINTN descriptionSize = StrSize(description);
    const UINTN record = kLoadOptionHead + descriptionSize + option->FilePathListLength;
    // The first option that does not fit ends the part, even if a later one is small enough. The
    // path list length also has to fit its 16-bit field.
    if (option->FilePathListLength > 0xFFFF || record > kBootSettingsImageMax - at) break;
    // The option goes out marked active whatever its present state, and an import takes over these
    // attributes as they are.
    WriteUnaligned32(image.data() + at, option->Attributes | kLoadOptionActive);
    WriteUnaligned16(image.data() + at + 4, static_cast<UINT16>(option->FilePathListLength));
    CopyMem(image.data() + at + kLoadOptionHead, description, descriptionSize);
    CopyMem(image.data() + at + kLoadOptionHead + descriptionSize, option->FilePathList, option->FilePathListLength);
    at += record;
  }
  return at;
}

}  // namespace

// A size of 0 means the type has no place in the image: the reader then skips the check on the
// group's length, and applying ignores the group.
UINTN BootSettingsEntrySize(UINT32 type) {
  switch (type) {
    case kFboHardDisk:
    case kFboNetwork:
    case kFboUsbKey:
    case kFboUefiHardDisk:
    case kFboUefiUsbKey:
    case kFboUefiNetwork: return kBootSettingsDeviceEntry;
    case kFboUefiApp: return kBootSettingsAppEntry;
    default: return 0;
  }
}

// Location and port together are the key by which a returned entry is matched to an option.
// Building and applying both take them from here, so a change in how either is worked out affects
// both directions.
BootSettingsDevice DescribeBootSettingsDevice(const BootOption &option, PciLocations *locations) {
  BootSettingsDevice device;
  const bool legacy = IsLegacyOption(option);
  const Bytes devicePath = HandlePath(option.DeviceHandle);
  if (legacy) {
    // The type in the option's own BBS node goes before the one in the table entry, which is used
    // only when there is no such node.
    PathNode bbs;
    if (FirstBbsNode(option, bbs))
      device.type = BbsDeviceType(bbs);
    else if (option.BbsEntry != nullptr)
      device.type = option.BbsEntry->DeviceType;
    // Packs bus, device and function as 8, 5 and 3 bits: bus 2, device 0x1F, function 3 gives
    // 0x0200 | 0xF8 | 3 = 0x02FB.
    if (const BBS_TABLE *entry = option.BbsEntry; entry != nullptr)
      device.location = static_cast<UINT16>((entry->Bus & 0xFF) << 8 | (entry->Device & 0x1F) << 3 | (entry->Function & 0x07));
  } else {
    device.type = ClassifyUefiBootDevice(option);
    UINTN bus = 0, pciDevice = 0, function = 0;
    if (!devicePath.empty() &&
        (locations != nullptr ? locations->Of(devicePath, &bus, &pciDevice, &function) : PciLocationOf(devicePath, &bus, &pciDevice, &function)))
      device.location = static_cast<UINT16>((bus & 0xFF) << 8 | (pciDevice & 0x1F) << 3 | (function & 0x07));
  }
  // An IP node does not end the walk, so a URI node behind it replaces the port: IPv4 followed by
  // a URI yields kBootSettingsPortUri. The first URI, USB or SATA node ends it.
  PathWalker walker(devicePath);
  PathNode node;
  while (walker.Next(node)) {
    if (IsMessagingNode(node, MSG_IPv4_DP)) device.port = kBootSettingsPortIpv4;
    if (IsMessagingNode(node, MSG_IPv6_DP)) device.port = kBootSettingsPortIpv6;
    if (IsUriNode(node)) {
      device.port = kBootSettingsPortUri;
      break;
    }
    if (IsNode(node, MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH))) {
      device.port = node.Data()[offsetof(USB_DEVICE_PATH, ParentPortNumber)];
      // The device path overrides the BBS type, so a legacy disk attached by USB is grouped with
      // the USB keys.
      if (legacy) device.type = kFboUsbKey;
      break;
    }
    if (IsNode(node, MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH))) {
      // HBAPortNumber is two bytes wide in the path node; only its low byte goes into the port.
      device.port = node.Data()[offsetof(SATA_DEVICE_PATH, HBAPortNumber)];
      break;
    }
  }
  // HTTP boot options are left out of the image: their address is the BMC's to set elsewhere.
  device.include = !(device.type == kFboUefiNetwork && device.port == kBootSettingsPortUri);
  return device;
}

// Only the first file path node found in the list is judged. With no such node, or a name that
// cannot be read into the buffer, the answer is FALSE and the option is handled as a device.
BOOLEAN IsCustomFileOption(std::span<const UINT8> filePathList) {
  PathListWalker paths(filePathList);
  Bytes path;
  PathNode file;
  bool found = false;
  while (!found && paths.Next(path)) found = FindNode(path, file, [](const PathNode &node) { return IsFilePathNode(node); });
  if (!found) return FALSE;
  CHAR16 text[kMaxCustomFileText + 1];
  if (!FilePathName(file, text, sizeof(text) / sizeof(text[0]))) return FALSE;
  auto known = [&text](const CHAR16 *loader) { return FileNamesEqual(text, loader); };
  for (const LoaderEntry &entry : kLoaderTableA)
    if (known(entry.file)) return FALSE;
  for (const LoaderPair &pair : kLoaderTableC)
    if (known(pair.first.file) || known(pair.second.file)) return FALSE;
  return known(kDefaultLoaderPath) ? FALSE : TRUE;
}

UINTN BuildBootSettingsImage(std::span<UINT8, kBootSettingsImageMax> image) {
  // The caller's buffer is not initialized. Clearing it makes unread fields 0 and keeps stray
  // bytes out of the digest, which would otherwise differ between boots with equal settings.
  SetMem(image.data(), image.size(), 0);
  void *buffer = nullptr;
  UINTN setupSize = 0;
  const EFI_STATUS status = support::ReadVariableAlloc(u"Setup", &kSetupVariableGuid, nullptr, &setupSize, &buffer);
  // The buffer gets its owner before the status is looked at, so the early return frees it too.
  PoolPtr<UINT8> setup(static_cast<UINT8 *>(buffer));
  // The size must match exactly because the fixed offsets below are read without further checks.
  // The 0 returned makes SyncOobBootSettings stop with EFI_NOT_READY.
  if (EFI_ERROR(status) || setupSize != kSetupVariableSize) return 0;
  const UINT8 *s = setup.Get();
  CopyMem(image.data(), kBootSettingsSignature, sizeof(kBootSettingsSignature));
  WriteUnaligned16(image.data() + kBootSettingsVersionAt, kBootSettingsVersion);
  // A header field whose variable cannot be read stays 0.
  FixedBootPriorities p;
  if (ReadFixedBootPriorities(p) == EFI_SUCCESS) {
    image[kBootSettingsBootModeAt] = p.BootMode();
    CopyMem(image.data() + kBootSettingsPrioritiesAt, p.bytes + 1, kBootSettingsPrioritiesSize);
  }
  image[kBootSettingsSetup274At] = s[kSetupSwitch274];
  UINT8 stack[kNetworkStackVarSize];
  UINTN stackSize = 0;
  if (ReadSmall(u"NetworkStackVar", kNetworkStackVarGuid, stack, sizeof(stack), stackSize) && stackSize >= 3)
    CopyMem(image.data() + kBootSettingsNetworkStackAt, stack, 3);
  image[kBootSettingsSetup336At] = s[kSetupBmcVga336];
  image[kBootSettingsSetup337At] = s[kSetupByte337];
  image[kBootSettingsSetup250At] = s[kSetupNvmeRule250];
  CopyMem(image.data() + kBootSettingsOpromPolicyAt, s + kSetupOpromPolicy289, kBootSettingsOpromPolicySize);

  // The options start right where the groups end, and the reader finds them by adding the group
  // length to the header size. If the groups take 20 bytes and the options 70, the two length
  // fields hold 20 and 70.
  const UINTN groupsEnd = WriteGroupPart(image, kBootSettingsHeaderSize);
  const UINTN end = WriteOptionPart(image, groupsEnd);
  WriteUnaligned16(image.data() + kBootSettingsGroupLengthAt, static_cast<UINT16>(groupsEnd - kBootSettingsHeaderSize));
  WriteUnaligned16(image.data() + kBootSettingsOptionLengthAt, static_cast<UINT16>(end - groupsEnd));
  return end;
}

// ---- The reader --------------------------------------------------------------------------------

bool NextBootSettingsGroup(std::span<const UINT8> groups, UINTN &offset, BootSettingsGroup &group) {
  ByteReader in(groups);
  UINT8 length = 0;
  std::span<const UINT8> entries;
  // False stands for both the end of the groups and a damaged one, and the offset stays put in
  // either case. ReadBootSettingsImage tells them apart by calling only while bytes remain.
  if (offset >= groups.size() || !in.U32(offset, group.type) || !in.U8(offset + 4, length) ||
      !in.Bytes(offset + kBootSettingsGroupHeader, length, entries))
    return false;
  const UINTN entrySize = BootSettingsEntrySize(group.type);
  // With 4-byte entries a length of 10 is refused. For an unknown type any length that fits is
  // accepted, so the group can be stepped over.
  if (entrySize != 0 && length % entrySize != 0) return false;
  group.entries = entries;
  offset += kBootSettingsGroupHeader + length;
  return true;
}

// A record does not store its total size, so it is worked out from the end of the description and
// the path list length. The record returned points into the caller's bytes.
bool NextBootSettingsOption(std::span<const UINT8> options, UINTN &offset, std::span<const UINT8> &record) {
  ByteReader in(options);
  UINT16 listLength = 0;
  if (offset >= options.size() || !in.U16(offset + 4, listLength)) return false;
  // The description ends at its first NUL; the path list follows it.
  UINTN end = 0;
  // For a description "AB" in a record at offset 0, the characters lie at 6 and 8 and the NUL at
  // 10, so end becomes 12; a path list of 20 bytes makes the record 32. Without a NUL end stays 0,
  // which no real description can produce.
  for (UINTN at = offset + kLoadOptionHead; in.Has(at, 2); at += 2) {
    UINT16 c = 0;
    in.U16(at, c);
    if (c == 0) {
      end = at + 2;
      break;
    }
  }
  if (end == 0 || !in.Has(end, listLength)) return false;
  const std::span<const UINT8> body = options.subspan(offset, end - offset + listLength);
  if (!IsValidLoadOption(body.data(), body.size())) return false;
  record = body;
  offset += body.size();
  return true;
}

bool ReadBootSettingsImage(std::span<const UINT8> image, BootSettingsView &view) {
  if (image.size() < kBootSettingsHeaderSize || image.size() > kBootSettingsImageMax) return false;
  ByteReader in(image);
  UINT16 version = 0, groupLength = 0, optionLength = 0;
  if (CompareMem(image.data(), kBootSettingsSignature, sizeof(kBootSettingsSignature)) != 0 || !in.U16(kBootSettingsVersionAt, version) ||
      version != kBootSettingsVersion || !in.U16(kBootSettingsGroupLengthAt, groupLength) || !in.U16(kBootSettingsOptionLengthAt, optionLength))
    return false;
  // The parts lie inside the image, and every record inside its part, or none of it is used.
  if (!in.Has(kBootSettingsHeaderSize, UINT64(groupLength) + optionLength)) return false;
  // These cuts need the range check above, since subspan does none of its own. Bytes behind the
  // two parts are ignored.
  const std::span<const UINT8> groups = image.subspan(kBootSettingsHeaderSize, groupLength);
  const std::span<const UINT8> options = image.subspan(kBootSettingsHeaderSize + groupLength, optionLength);
  UINTN at = 0;
  BootSettingsGroup group;
  while (at < groups.size())
    if (!NextBootSettingsGroup(groups, at, group)) return false;
  at = 0;
  std::span<const UINT8> record;
  while (at < options.size())
    if (!NextBootSettingsOption(options, at, record)) return false;
  // The view is filled only after every record has been walked, so a failed read leaves it
  // untouched and later walks of it end only at the true end. Both spans point into the image,
  // which has to outlive the view.
  view.groups = groups;
  view.options = options;
  return true;
}

// The view refers to the HOB's own data. A missing HOB and a damaged image give the same answer,
// and SyncOobBootSettings then goes on to build this boot's image.
bool FindOobBootSettingsImage(BootSettingsView &view) {
  const std::span<const UINT8> data = support::FirstGuidHobData(gST, kOobBootSettingsHobGuid);
  return !data.empty() && ReadBootSettingsImage(data, view);
}

}  // namespace boot
