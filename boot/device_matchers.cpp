// Binding stored options to the devices of this boot. An option may carry several paths (a device
// path, a legacy device node, a name node); every instance of every path it is judged by must be
// accepted by one of the matchers for the option to take the device.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/simple_file_system.h"

namespace boot {

namespace {

constexpr UINTN kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr UINTN kFileNameCapacity = 512;

// A device as the matchers see it, with its identity name and its path made once, when first
// asked for.
struct DeviceView {
  explicit DeviceView(const BootDevice &d) : device(d) {}
  const BootDevice &device;
  bool identityMade = false;
  UINTN identityLength = 0;
  PoolPtr<CHAR16> identity;
  bool pathMade = false;
  Bytes path;

  Bytes Path() {
    if (!pathMade) {
      pathMade = true;
      path = HandlePath(device.DeviceHandle);
    }
    return path;
  }

  const CHAR16 *Identity(UINTN *length) {
    if (!identityMade) {
      identityMade = true;
      identity.Reset(static_cast<CHAR16 *>(AllocatePool((kMaxNameLength + 1) * sizeof(CHAR16))));
      if (identity) identityLength = BuildDeviceIdentityName(device, identity.Get(), kMaxNameLength + 1);
    }
    *length = identityLength;
    return identityLength != 0 ? identity.Get() : nullptr;
  }
};

// What the matching of one step asks the platform about instances, by their bytes: the same path
// on many options is located once. Matching installs and removes no handle.
struct MatchWork {
  LocateCache devicePaths{kEfiDevicePathProtocolGuid};
};

// The name the run of file-path nodes starting at the first one gives, joined as one path.
bool FileNameOf(Bytes instance, CHAR16 *name, UINTN capacity) {
  PathWalker walker(instance);
  PathNode node;
  bool inFiles = false;
  UINTN length = 0;
  name[0] = 0;
  while (walker.Next(node)) {
    if (!IsFilePathNode(node)) {
      if (inFiles) break;
      continue;
    }
    inFiles = true;
    CHAR16 part[kFileNameCapacity];
    if (!FilePathName(node, part, kFileNameCapacity)) return false;
    if (length != 0 && name[length - 1] != u'\\' && part[0] != u'\\') {
      if (length + 1 >= capacity) return false;
      name[length++] = u'\\';
    }
    for (const CHAR16 *c = part; *c != 0; ++c) {
      if (length + 1 >= capacity) return false;
      name[length++] = *c;
    }
    name[length] = 0;
  }
  return inFiles && length != 0;
}

bool FileOpens(EFI_HANDLE handle, const CHAR16 *name) {
  void *interface = nullptr;
  if (handle == nullptr || EFI_ERROR(gBS->HandleProtocol(handle, &kEfiSimpleFileSystemProtocolGuid, &interface)) || interface == nullptr) return false;
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
  EFI_FILE_PROTOCOL *root = nullptr;
  if (EFI_ERROR(fs->OpenVolume(fs, &root)) || root == nullptr) return false;
  EFI_FILE_PROTOCOL *file = nullptr;
  const EFI_STATUS status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR(status) && file != nullptr) file->Close(file);
  root->Close(root);
  return !EFI_ERROR(status) && file != nullptr;
}

bool LastMessagingNode(Bytes path, PathNode &last) {
  PathWalker walker(path);
  PathNode node;
  bool found = false;
  while (walker.Next(node))
    if (node.type == MESSAGING_DEVICE_PATH) {
      last = node;
      found = true;
    }
  return found && !walker.Failed();
}

bool SameNode(const PathNode &a, const PathNode &b) { return a.Length() == b.Length() && CompareMem(a.Data(), b.Data(), a.Length()) == 0; }

bool LegacyNodeAgrees(const PathNode &node, const BBS_TABLE &entry, UINT8 bus) {
  BBS_TABLE *table = nullptr;
  UINT16 count = 0;
  UINT8 instance = 0;
  if (GetBbsTable(&table, &count) && &entry >= table && &entry < table + count) instance = BbsInstanceNumber(table, count, static_cast<UINT16>(&entry - table));
  const UINT8 *d = node.Data();
  return d[20] == bus && d[21] == static_cast<UINT8>(entry.Device) && d[22] == static_cast<UINT8>(entry.Function) && d[23] == entry.Class &&
         d[24] == entry.SubClass && d[25] == instance;
}

bool IsLegacyDeviceNode(const PathNode &node) { return IsHardwareVendorNode(node, kLegacyDeviceNodeGuid, kLegacyDeviceNodeLength); }

// ---- The matchers, in the order they are tried ---------------------------------------------

// The instance leads to the device's own handle, perhaps naming a file on it.
bool MatchesHandle(MatchWork &work, Bytes instance, DeviceView &view) {
  if (view.device.DeviceHandle == nullptr) return false;
  EFI_HANDLE handle = nullptr;
  UINTN restAt = 0;
  if (!work.devicePaths.Locate(instance, &handle, &restAt) || handle != view.device.DeviceHandle) return false;
  PathNode rest;
  if (!FirstNode(instance.subspan(restAt), rest)) return false;
  return rest.type == END_DEVICE_PATH_TYPE || IsNode(rest, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) || IsNode(rest, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP);
}

// A short-form path to a file on the device's partition.
bool MatchesShortForm(Bytes instance, DeviceView &view) {
  PathNode hd;
  if (!FirstNode(instance, hd) || !IsHardDriveNode(hd) || view.device.DeviceHandle == nullptr) return false;
  void *interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(view.device.DeviceHandle, &kEfiBlockIoProtocolGuid, &interface)) || interface == nullptr) return false;
  const EFI_BLOCK_IO_MEDIA *media = static_cast<EFI_BLOCK_IO_PROTOCOL *>(interface)->Media;
  PathNode last;
  if (media == nullptr || !media->LogicalPartition || !LastNode(view.Path(), last) || !IsHardDriveNode(last) ||
      !SamePartition(hd, last))
    return false;
  CHAR16 name[kFileNameCapacity];
  return FileNameOf(instance, name, kFileNameCapacity) && FileOpens(view.device.DeviceHandle, name);
}

// A file path alone, found on the device's file system.
bool MatchesFile(Bytes instance, DeviceView &view) {
  PathNode first;
  if (!FirstNode(instance, first) || !IsFilePathNode(first)) return false;
  CHAR16 name[kFileNameCapacity];
  return FileNameOf(instance, name, kFileNameCapacity) && FileOpens(view.device.DeviceHandle, name);
}

// "any USB device" names every device behind a USB port.
bool MatchesAnyUsb(Bytes instance, DeviceView &view) {
  PathNode first;
  if (!FirstNode(instance, first) || !IsNode(first, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, kUsbClassNodeLength)) return false;
  const UINT8 *d = first.Data();
  if (ReadUnaligned16(d + 4) != 0xFFFF || ReadUnaligned16(d + 6) != 0xFFFF || d[8] != 0xFF || d[9] != 0xFF || d[10] != 0xFF) return false;
  PathNode usb;
  return FindNode(view.Path(), usb, [](const PathNode &n) {
    return IsMessagingNode(n, MSG_USB_DP) || IsMessagingNode(n, MSG_USB_CLASS_DP) || IsMessagingNode(n, MSG_USB_WWID_DP);
  });
}

// An HTTP boot path: the same card and the same URI, or any address where the device has none.
bool MatchesUri(Bytes instance, DeviceView &view) {
  const Bytes devicePath = view.Path();
  PathNode instanceUri, deviceUri;
  if (!LastMessagingNode(instance, instanceUri) || !IsUriNode(instanceUri) || !LastMessagingNode(devicePath, deviceUri) || !IsUriNode(deviceUri))
    return false;
  const bool deviceUriEmpty = deviceUri.Length() == kHeader;
  PathNode first;
  if (FirstNode(instance, first) && SameNode(first, instanceUri) && PathNodesSize(instance) == instanceUri.Length())
    return deviceUriEmpty || SameNode(instanceUri, deviceUri);
  PathWalker a(instance), b(devicePath);
  PathNode x, y;
  for (;;) {
    const bool moreA = a.Next(x);
    const bool moreB = b.Next(y);
    if (a.Failed() || b.Failed()) return false;
    if (!moreA || !moreB) return moreA == moreB;
    if (SameNode(x, y)) continue;
    if (x.type != y.type || x.subType != y.subType || x.type != MESSAGING_DEVICE_PATH) return false;
    if (x.subType == MSG_IPv4_DP || x.subType == MSG_IPv6_DP) continue;
    if (x.subType == MSG_URI_DP && deviceUriEmpty) continue;
    return false;
  }
}

// A legacy option of the device's group.
bool MatchesBbsType(Bytes instance, DeviceView &view) {
  PathNode first;
  return view.device.BbsEntry != nullptr && FirstNode(instance, first) && IsBbsNode(first) && BbsDeviceType(first) == GetLegacyFboGroup(view.device.BbsEntry);
}

// The legacy device node of the device's BBS entry.
bool MatchesLegacyNode(Bytes instance, DeviceView &view) {
  PathNode first;
  return view.device.BbsEntry != nullptr && FirstNode(instance, first) && IsLegacyDeviceNode(first) &&
         LegacyNodeAgrees(first, *view.device.BbsEntry, static_cast<UINT8>(view.device.BbsEntry->Bus));
}

// A legacy device without a handle of its own, named by its card's path and a legacy node.
bool MatchesCardAndLegacyNode(MatchWork &work, Bytes instance, DeviceView &view) {
  if (view.device.DeviceHandle != nullptr || view.device.BbsEntry == nullptr) return false;
  EFI_HANDLE handle = nullptr;
  UINTN restAt = 0;
  PathNode rest;
  return work.devicePaths.Locate(instance, &handle, &restAt) && FirstNode(instance.subspan(restAt), rest) && IsLegacyDeviceNode(rest) &&
         LegacyNodeAgrees(rest, *view.device.BbsEntry, 0);
}

// The device's identity name (for a legacy device also its BBS description).
bool MatchesName(Bytes instance, DeviceView &view) {
  PathNode first;
  if (!FirstNode(instance, first) || !IsHardwareVendorNode(first, kNameNodeGuid, kNameNodeMinLength) || (first.Length() - kNameNodeMinLength) % 2 != 0)
    return false;
  const UINTN characters = (first.Length() - kNameNodeMinLength) / 2;
  const UINT8 *stored = first.Data() + kVendorNodeMinLength;
  auto equals = [&](const CHAR16 *name, UINTN length) { return name != nullptr && length == characters && CompareMem(stored, name, length * 2) == 0; };
  UINTN length = 0;
  if (const CHAR16 *identity = view.Identity(&length); equals(identity, length)) return true;
  if (view.device.BbsEntry == nullptr) return false;
  PoolPtr<CHAR16> description(static_cast<CHAR16 *>(AllocatePool((kMaxNameLength + 1) * sizeof(CHAR16))));
  if (!description) return false;
  length = ReadBbsDescription(*view.device.BbsEntry, description.Get(), kMaxNameLength + 1);
  return length != 0 && equals(description.Get(), length);
}

bool InstanceMatches(MatchWork &work, Bytes instance, DeviceView &view) {
  // The instance ended by END_ENTIRE, which LocateDevicePath may walk and the matchers may read:
  // the last instance of a path is that already, any other is copied with its END changed.
  PoolPtr<UINT8> copy;
  Bytes own = instance;
  if (instance[instance.size() - kHeader + 1] != END_ENTIRE_DEVICE_PATH_SUBTYPE) {
    copy.Reset(static_cast<UINT8 *>(AllocateCopyPool(instance.size(), instance.data())));
    if (!copy) return false;
    copy.Get()[instance.size() - kHeader + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    own = {copy.Get(), instance.size()};
  }
  return MatchesHandle(work, own, view) || MatchesShortForm(own, view) || MatchesFile(own, view) || MatchesAnyUsb(own, view) ||
         MatchesUri(own, view) || MatchesBbsType(own, view) || MatchesLegacyNode(own, view) || MatchesCardAndLegacyNode(work, own, view) ||
         MatchesName(own, view);
}

bool OptionMatches(MatchWork &work, const BootOption &option, DeviceView &view) {
  if (option.FilePathList == nullptr || option.FilePathListLength == 0) return false;
  PathListWalker paths({option.FilePathList, option.FilePathListLength});
  Bytes path;
  bool any = false;
  while (paths.Next(path)) {
    InstanceWalker instances(path);
    Bytes instance;
    while (instances.Next(instance)) {
      if (!InstanceMatches(work, instance, view)) return false;
      any = true;
    }
    // An untagged option was written by someone else: only its first path is ours to judge.
    if (option.Tagged == 0) break;
  }
  return any;
}

}  // namespace

EFI_STATUS MatchOptionsToDevices() {
  BootManager &s = State();
  MatchWork work;
  for (BootDevice *device = s.bootDevices.First; device != nullptr;) {
    BootDevice *next = device->Next;
    DeviceView view(*device);
    bool taken = false;
    for (BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next) {
      if (option->GroupHeader != 0 || option->BbsEntry != nullptr || option->DeviceHandle != nullptr) continue;
      const bool legacy = IsLegacyOption(*option);
      if (device->BbsEntry != nullptr && !legacy) continue;
      if (!OptionMatches(work, *option, view)) continue;
      option->BbsEntry = device->BbsEntry;
      option->BbsIndex = device->BbsIndex;
      option->DeviceHandle = device->DeviceHandle;
      taken = true;
      // A legacy device boots one option; a UEFI device may carry several.
      if (legacy) break;
    }
    if (taken) RemoveBootDevice(s.bootDevices, device);
    device = next;
  }
  return EFI_SUCCESS;
}

}  // namespace boot
