// Names of the options the boot manager makes: a prefix for UEFI options, a main name from the
// first name function that answers, a partition or MAC suffix; and the identity names stored in
// an option's name node, from disk and USB serial numbers down to the BBS description.
#include <cstdarg>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/disk_info.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/nvme_pass_thru.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/usb_io.h"

namespace boot {

namespace {

// One character more than the longest allowed name, so a name of kMaxNameLength characters still
// has room for its terminator.
constexpr UINTN kNameCapacity = kMaxNameLength + 1;
constexpr UINTN kShortString = 64;
constexpr UINT64 kNvmeIdentifyTimeout = 10000000;  // 1 s in 100 ns units

// Text appended part by part, each part cut to the room that is left.
class NameText {
 public:
  // The buffer stays the caller's and must outlive this object. Capacity counts CHAR16 units,
  // terminator included; with 0 neither the constructor nor Append touches the buffer.
  NameText(CHAR16 *buffer, UINTN capacity) : buffer_(buffer), capacity_(capacity) {
    if (capacity_ != 0) buffer_[0] = 0;
  }
  // The loop stops one short of the capacity so that the terminator fits: with capacity 4, "ABCDE"
  // leaves "ABC" and length 3. What does not fit is dropped without a sign to the caller, and a
  // null text adds nothing.
  void Append(const CHAR16 *text) {
    for (; text != nullptr && *text != 0 && length_ + 1 < capacity_; ++text) buffer_[length_++] = *text;
    if (capacity_ != 0) buffer_[length_] = 0;
  }
  void AppendChar(CHAR16 c) {
    const CHAR16 text[2] = {c, 0};
    Append(text);
  }
  // The part is printed into a local buffer of 128 characters first, so one call adds at most 127,
  // however much room the name has. UnicodeVSPrint takes the buffer's size in bytes, hence sizeof
  // and not a character count.
  void Format(const CHAR16 *format, ...) {
    CHAR16 part[kShortString * 2];
    va_list marker;
    va_start(marker, format);
    UnicodeVSPrint(part, sizeof(part), format, marker);
    va_end(marker);
    Append(part);
  }
  void TrimTrailingBlanks() {
    while (length_ != 0 && buffer_[length_ - 1] == u' ') buffer_[--length_] = 0;
  }
  UINTN Length() const { return length_; }
  // Characters still free, terminator included.
  UINTN Room() const { return capacity_ - length_; }
  // Together with Room this lets another function write straight into the tail. The length does
  // not move by itself, so the text counts only once its length has been handed to Grew.
  CHAR16 *End() { return buffer_ + length_; }
  // The count excludes the terminator and must be less than Room(), or the terminator would land
  // outside the buffer.
  void Grew(UINTN count) {
    length_ += count;
    buffer_[length_] = 0;
  }

 private:
  CHAR16 *buffer_;
  UINTN capacity_;
  UINTN length_ = 0;
};

// A string of the driver's package list; false when it cannot be had.
bool GetString(EFI_STRING_ID id, CHAR16 *buffer, UINTN capacity) {
  // GetHiiString works with a size in bytes, while the callers here count characters.
  UINTN size = capacity * sizeof(CHAR16);
  if (EFI_ERROR(support::GetHiiString(id, &size, buffer))) return false;
  buffer[capacity - 1] = 0;
  // An empty string counts as a failure, so AppendString falls back to its built-in text and
  // KindNames skips the node.
  return buffer[0] != 0;
}

void AppendString(NameText &out, EFI_STRING_ID id, const CHAR16 *fallback) {
  CHAR16 text[kShortString];
  out.Append(GetString(id, text, kShortString) ? text : fallback);
}

using support::HandleInterface;

UINT16 BbsTypeString(UINT16 type) {
  switch (type) {
    case BBS_TYPE_FLOPPY: return kStrRemovableDrive;
    case BBS_TYPE_HARDDRIVE: return kStrHardDrive;
    case BBS_TYPE_CDROM: return kStrCdDvdDrive;
    case BBS_TYPE_PCMCIA: return kStrPcmciaDevice;
    case BBS_TYPE_USB: return kStrUsb;
    case BBS_TYPE_EMBEDDED_NETWORK: return kStrNetworkCard;
    case BBS_TYPE_BEV: return kStrBevDevice;
    default: return kStrUnknownDevice;
  }
}

// The string a node contributes to a kind name; 0 for nodes that contribute nothing.
EFI_STRING_ID KindString(const PathNode &node) {
  // These two tests come before the look at the node's type, so a node they accept is named by
  // them even when it is a messaging or media node as well.
  if (IsBuiltInAppNode(node)) return kStrBuiltInShell;
  if (IsBbsNode(node)) return BbsTypeString(BbsDeviceType(node));
  if (node.type == MESSAGING_DEVICE_PATH) {
    switch (node.subType) {
      case MSG_ATAPI_DP: return kStrAtapi;
      case MSG_SCSI_DP: return kStrScsi;
      case MSG_USB_DP: return kStrUsb;
      case MSG_MAC_ADDR_DP: return kStrNetworkCard;
      default: return 0;
    }
  }
  if (node.type == MEDIA_DEVICE_PATH) {
    if (node.subType == MEDIA_HARDDRIVE_DP) return kStrHardDrive;
    if (node.subType == MEDIA_CDROM_DP) return kStrCdDvdDrive;
  }
  return 0;
}

// Joins the strings of the path's nodes in path order, with one blank between them: a SCSI node
// followed by a hard-drive node gives both strings. The result is 0 when no node contributes,
// which sends BuildBootOptionName on to its next source.
UINTN KindNames(Bytes path, CHAR16 *buffer, UINTN capacity) {
  NameText out(buffer, capacity);
  PathWalker walker(path);
  PathNode node;
  bool builtInAppNamed = false;
  while (walker.Next(node)) {
    const EFI_STRING_ID id = KindString(node);
    CHAR16 text[kShortString];
    // The application's path may name it twice (its load file's node and its file's node); the
    // name says it once.
    if (id == kStrBuiltInShell && builtInAppNamed) continue;
    if (id == 0 || !GetString(id, text, kShortString)) continue;
    // Set only after the string was really had, so a failed lookup does not keep a later node from
    // giving the name.
    if (id == kStrBuiltInShell) builtInAppNamed = true;
    if (out.Length() != 0) out.AppendChar(u' ');
    out.Append(text);
  }
  return out.Length();
}

// The name of a device from its drivers; for a network boot child, the protocol and address
// family in front of the network card's name.
UINTN ControllerName(EFI_HANDLE handle, CHAR16 *buffer, UINTN capacity) {
  if (handle == nullptr) return 0;
  NameText out(buffer, capacity);
  const EFI_HANDLE whole = GetWholeDiskHandle(handle);
  CHAR16 *name = nullptr;
  bool named = false;
  // Only a handle that is its own whole device and carries the load file protocol is examined as a
  // network child. All others go straight to the plain name below.
  if (whole == handle && HandleInterface(handle, kEfiLoadFileProtocolGuid) != nullptr) {
    const Bytes path = HandlePath(handle);
    PathWalker walker(path);
    PathNode node;
    UINTN macEnd = 0;
    while (walker.Next(node))
      if (IsMacNode(node)) {
        // The offset after Next lies just past the node returned, so this is the length of the
        // path up to and including the MAC node. Zero therefore means that no MAC node was found.
        macEnd = walker.Offset();
        break;
      }
    if (macEnd != 0) {
      // The network card itself: the path cut right after its MAC node must lead to a handle.
      PoolPtr<UINT8> cut(static_cast<UINT8 *>(AllocatePool(macEnd + sizeof(EFI_DEVICE_PATH_PROTOCOL))));
      EFI_HANDLE card = nullptr;
      if (cut) {
        CopyMem(cut.Get(), path.data(), macEnd);
        // The cut path needs an end node of its own: type, subtype, and the length 4 in two bytes,
        // low byte first. With a 12-byte ACPI node, a 6-byte PCI node and a 37-byte MAC node,
        // macEnd is 55 and the path handed to LocatePath has 59 bytes.
        const UINT8 end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
        CopyMem(cut.Get() + macEnd, end, sizeof(end));
        card = LocatePath(kEfiDevicePathProtocolGuid, {cut.Get(), macEnd + sizeof(end)}, true);
      }
      EFI_STRING_ID family = 0;
      bool uri = false;
      // The walker carries on behind the MAC node. The first IP node there settles the family,
      // while a URI node at any later place turns the protocol from PXE to HTTP.
      while (walker.Next(node)) {
        if (family == 0 && IsMessagingNode(node, MSG_IPv4_DP)) family = kStrIpv4;
        if (family == 0 && IsMessagingNode(node, MSG_IPv6_DP)) family = kStrIpv6;
        if (IsUriNode(node)) uri = true;
      }
      // Without a card handle or an IP node the prefix would be incomplete, so the device then
      // gets its plain name instead.
      if (card != nullptr && family != 0) {
        // A card that has no name ends the search here with 0; the child's own name is not tried,
        // and the caller moves on to its next source.
        if (!support::GetDeviceName(card, &name) || name == nullptr) return 0;
        // With the fallback texts, an IPv4 child with a URI node on a card named "NIC" becomes
        // "HTTP: IP4: NIC".
        AppendString(out, uri ? kStrHttp : kStrPxe, uri ? u"HTTP: " : u"PXE: ");
        AppendString(out, family, family == kStrIpv4 ? u"IP4: " : u"IP6: ");
        out.Append(name);
        named = true;
      }
    }
  }
  if (!named) {
    // The whole disk is asked, so a partition's handle yields the name of the disk that holds it.
    if (!support::GetDeviceName(whole, &name) || name == nullptr) return 0;
    out.Append(name);
  }
  // A name made only of blanks shrinks to length 0 and so counts as no answer.
  out.TrimTrailingBlanks();
  return out.Length();
}

// The identity functions, each on the device's handle (the first two on its whole disk).
UINTN AtaSerialNumber(EFI_HANDLE handle, CHAR16 *buffer, UINTN capacity) {
  auto *diskInfo = static_cast<EFI_DISK_INFO_PROTOCOL *>(HandleInterface(GetWholeDiskHandle(handle), kEfiDiskInfoProtocolGuid));
  if (diskInfo == nullptr) return 0;
  // The serial number's offset is that of ATA identify data, which Identify returns for these two
  // interface kinds; other kinds return data of another layout.
  if (!(diskInfo->Interface == kEfiDiskInfoIdeInterfaceGuid) && !(diskInfo->Interface == kEfiDiskInfoAhciInterfaceGuid)) return 0;
  PoolPtr<UINT8> identify(static_cast<UINT8 *>(AllocateZeroPool(kAtaIdentifySize)));
  if (!identify) return 0;
  UINT32 size = kAtaIdentifySize;
  // Identify writes back how much it delivered. A result too short to hold the whole serial field
  // is refused, even if the call succeeded.
  if (EFI_ERROR(diskInfo->Identify(diskInfo, identify.Get(), &size)) || size < kAtaIdentifySerialOffset + kAtaIdentifySerialSize) return 0;
  NameText out(buffer, capacity);
  for (UINTN i = 0; i < kAtaIdentifySerialSize; ++i) {
    const UINT8 c = identify.Get()[kAtaIdentifySerialOffset + i];
    if (c == 0) break;
    out.AppendChar(c);
  }
  return out.Length();
}

UINTN UsbSerialNumber(EFI_HANDLE handle, CHAR16 *buffer, UINTN capacity) {
  auto *usbIo = static_cast<EFI_USB_IO_PROTOCOL *>(HandleInterface(GetWholeDiskHandle(handle), kEfiUsbIoProtocolGuid));
  if (usbIo == nullptr) return 0;
  EFI_USB_DEVICE_DESCRIPTOR descriptor;
  // In a USB device descriptor a string index of 0 means that the device has no such string, so
  // there is nothing to ask for.
  if (EFI_ERROR(usbIo->UsbGetDeviceDescriptor(usbIo, &descriptor)) || descriptor.StrSerialNumber == 0) return 0;
  CHAR16 *serial = nullptr;
  if (EFI_ERROR(usbIo->UsbGetStringDescriptor(usbIo, kUsbLanguageEnglishUs, descriptor.StrSerialNumber, &serial)) || serial == nullptr) return 0;
  // The USB stack hands the string over; it is ours to free.
  PoolPtr<CHAR16> owned(serial);
  NameText out(buffer, capacity);
  out.Append(serial);
  return out.Length();
}

UINTN NvmeSerialNumber(EFI_HANDLE handle, CHAR16 *buffer, UINTN capacity) {
  const Bytes path = HandlePath(handle);
  PathWalker walker(path);
  PathNode node, lastMessaging;
  bool messaging = false;
  while (walker.Next(node))
    if (node.type == MESSAGING_DEVICE_PATH) {
      lastMessaging = node;
      messaging = true;
    }
  // The last messaging node describes the device itself, those before it the way there. Media
  // nodes behind it, such as a partition's, do not disturb the test.
  if (!messaging || lastMessaging.subType != MSG_NVME_NAMESPACE_DP) return 0;
  // The pass-through protocol sits on the controller and not on the namespace, so its handle is
  // looked up along the device's path.
  const EFI_HANDLE controller = LocatePath(kEfiNvmExpressPassThruProtocolGuid, path, false);
  auto *passThru = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(HandleInterface(controller, kEfiNvmExpressPassThruProtocolGuid));
  if (passThru == nullptr) return 0;
  PoolPtr<UINT8> identify(static_cast<UINT8 *>(AllocateZeroPool(kNvmeIdentifySize)));
  if (!identify) return 0;
  // Command, completion and packet start zeroed, so fields not set below go out as 0. They can
  // live on the stack because PassThru gets no event and therefore blocks until the command has
  // ended.
  EFI_NVM_EXPRESS_COMMAND command{};
  command.Cdw0.Opcode = kNvmeAdminIdentify;
  // Marks Cdw10 as in use, so that the driver passes on the selector that asks for the
  // controller's data. That data belongs to no single namespace, hence the namespace id 0.
  command.Flags = CDW10_VALID;
  command.Nsid = 0;
  command.Cdw10 = kNvmeIdentifyController;
  EFI_NVM_EXPRESS_COMPLETION completion{};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
  packet.CommandTimeout = kNvmeIdentifyTimeout;
  packet.TransferBuffer = identify.Get();
  packet.TransferLength = kNvmeIdentifySize;
  packet.QueueType = NVME_ADMIN_QUEUE;
  packet.NvmeCmd = &command;
  packet.NvmeCompletion = &completion;
  if (EFI_ERROR(passThru->PassThru(passThru, 0, &packet, nullptr))) return 0;
  NameText out(buffer, capacity);
  for (UINTN i = 0; i < kNvmeIdentifySerialSize; ++i) {
    const UINT8 c = identify.Get()[kNvmeIdentifySerialOffset + i];
    if (c == 0) break;
    out.AppendChar(c);
  }
  // NVMe pads the fixed-size serial field with blanks, which would otherwise become part of the
  // identity name.
  out.TrimTrailingBlanks();
  return out.Length();
}

UINTN LegacyPciIdentity(const BootDevice &device, CHAR16 *buffer, UINTN capacity) {
  if (device.BbsEntry == nullptr || device.BbsIndex == kNoBbsIndex) return 0;
  BBS_TABLE *table = nullptr;
  UINT16 count = 0;
  // The index must lie in the table and lead to this very entry, compared by address, before it is
  // used to number the entry. The range test has to stand ahead of the indexing.
  if (!GetBbsTable(&table, &count) || device.BbsIndex >= count || &table[device.BbsIndex] != device.BbsEntry) return 0;
  auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(HandleInterface(FindPciHandleOfBbsEntry(*device.BbsEntry), kEfiPciIoProtocolGuid));
  if (pciIo == nullptr) return 0;
  UINT32 id = 0;
  if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, 0, 1, &id))) return 0;
  NameText out(buffer, capacity);
  // The first dword of PCI configuration space holds the vendor id in its low half and the device
  // id in its high half. Vendor 8086h, device 1533h and instance 1 give "15338086;1".
  out.Format(u"%x;%x", id, BbsInstanceNumber(table, count, device.BbsIndex));
  return out.Length();
}

}  // namespace

// The segment is read only because GetLocation reports it, then dropped: devices on two segments
// can yield the same bus, device and function.
bool PciLocationOf(Bytes path, UINTN *bus, UINTN *device, UINTN *function) {
  auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(HandleInterface(LocatePath(kEfiPciIoProtocolGuid, path, false), kEfiPciIoProtocolGuid));
  UINTN segment = 0;
  return pciIo != nullptr && !EFI_ERROR(pciIo->GetLocation(pciIo, &segment, bus, device, function));
}

// Failed lookups are kept as well, so a path without a PCI location is not searched again for the
// next option that shares it. On failure the three results are left as they were.
bool PciLocations::Of(Bytes path, UINTN *bus, UINTN *device, UINTN *function) {
  const Location *kept = kept_.Find(path);
  Location location{false, 0, 0, 0};
  if (kept == nullptr) {
    location.found = PciLocationOf(path, &location.bus, &location.device, &location.function);
    kept_.Put(path, location);
    // Points at the local copy, so this answer holds whether or not Put managed to keep it.
    kept = &location;
  }
  if (!kept->found) return false;
  *bus = kept->bus;
  *device = kept->device;
  *function = kept->function;
  return true;
}

Bytes HandlePath(EFI_HANDLE handle) { return PlatformPath(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(HandleInterface(handle, kEfiDevicePathProtocolGuid))); }

UINTN ReadBbsDescription(const BBS_TABLE &entry, CHAR16 *buffer, UINTN capacity) {
  NameText out(buffer, capacity);
  // This is a real-mode address: F000:1234 becomes F1234h. An address past the first megabyte,
  // such as FFFF:0010 = 100000h, never enters the loop and gives length 0.
  const UINT64 address = static_cast<UINT64>(entry.DescStringSegment) * 16 + entry.DescStringOffset;
  // 0:0 is the interrupt vector table, never a string.
  if (address == 0) return 0;
  // The string lies in the first megabyte, where the legacy BIOS keeps its tables and ROMs.
  for (UINT64 at = address; at < 0x100000 && out.Room() > 1; ++at) {
    const UINT8 c = MmioRead8(at);
    if (c == 0) break;
    out.AppendChar(c);
  }
  out.TrimTrailingBlanks();
  return out.Length();
}

// The first source that answers wins, so reordering them changes the name of any device that
// several can answer for. Serial numbers come ahead of the driver's name, which two devices of one
// model may share. Without a device handle only the two BBS sources are tried.
UINTN BuildDeviceIdentityName(const BootDevice &device, CHAR16 *buffer, UINTN capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  buffer[0] = 0;
  UINTN length = 0;
  if (device.DeviceHandle != nullptr) {
    if ((length = AtaSerialNumber(device.DeviceHandle, buffer, capacity)) != 0) return length;
    if ((length = UsbSerialNumber(device.DeviceHandle, buffer, capacity)) != 0) return length;
    if ((length = NvmeSerialNumber(device.DeviceHandle, buffer, capacity)) != 0) return length;
    if ((length = ControllerName(device.DeviceHandle, buffer, capacity)) != 0) return length;
  }
  if ((length = LegacyPciIdentity(device, buffer, capacity)) != 0) return length;
  if (device.BbsEntry != nullptr && (length = ReadBbsDescription(*device.BbsEntry, buffer, capacity)) != 0) return length;
  buffer[0] = 0;
  return 0;
}

// Prefix, main name and suffix are gathered in a temporary buffer, and an exact-size copy then
// replaces the description. A null locations is allowed; a caller that names many options passes
// one to save repeated PCI lookups.
EFI_STATUS BuildBootOptionName(BootOption &option, PciLocations *locations) {
  PoolPtr<CHAR16> name(static_cast<CHAR16 *>(AllocatePool(kNameCapacity * sizeof(CHAR16))));
  if (!name) return EFI_OUT_OF_RESOURCES;
  NameText out(name.Get(), kNameCapacity);
  const bool uefi = !IsLegacyOption(option);
  const Bytes devicePath = HandlePath(option.DeviceHandle);
  PathNode mac;
  const bool hasMac = FindNode(devicePath, mac, IsMacNode);

  if (uefi) {
    UINTN bus = 0, device = 0, function = 0;
    // A network option shows where its card sits, as in "(B3/D0/F0) UEFI ", which tells cards with
    // the same name apart. If the location cannot be had, just "UEFI " is written. The casts match
    // %d, which reads a 32-bit value.
    if (hasMac) {
      if (locations != nullptr ? locations->Of(devicePath, &bus, &device, &function) : PciLocationOf(devicePath, &bus, &device, &function))
        out.Format(u"(B%d/D%d/F%d) ", static_cast<UINT32>(bus), static_cast<UINT32>(device), static_cast<UINT32>(function));
      out.Append(u"UEFI ");
    } else {
      AppendString(out, kStrUefiPrefix, u"UEFI: ");
    }
  }

  // The main name: the first name function that answers.
  UINTN length = 0;
  // All sources write at the same End(), because the length moves only when Grew is called after
  // the choice. A source that returns 0 is thus simply overwritten by the next one.
  if (option.GroupHeader != 0 && IsLegacyOption(option)) length = GetLegacyGroupOptionName(option, out.End(), out.Room());
  if (length == 0) length = ControllerName(option.DeviceHandle, out.End(), out.Room());
  if (length == 0 && option.BbsEntry != nullptr) length = ReadBbsDescription(*option.BbsEntry, out.End(), out.Room());
  if (length == 0) length = KindNames(devicePath, out.End(), out.Room());
  // The last source is the option's own first path, which can still tell the kind of device when
  // the handle's path told nothing.
  if (length == 0 && option.FilePathList != nullptr) length = KindNames(FirstPath({option.FilePathList, option.FilePathListLength}), out.End(), out.Room());
  if (length != 0)
    out.Grew(length);
  else
    AppendString(out, kStrUnknownDevice, u"Unknown Device");

  if (uefi) {
    PathNode hd;
    CHAR16 partition[kShortString];
    // The partition string has no fallback text: without it the number is left out too. If the
    // string is "Partition", the second partition adds ", Partition 2".
    if (FindNode(devicePath, hd, IsHardDriveNode) && GetString(kStrPartition, partition, kShortString))
      out.Format(u", %s %d", partition, HardDrivePartitionNumber(hd));
    if (hasMac) {
      // The address follows the 4-byte node header. Six bytes are printed, the size of an Ethernet
      // address, so 00 11 22 33 44 55 gives "(MAC:001122334455)".
      const UINT8 *address = mac.Data() + sizeof(EFI_DEVICE_PATH_PROTOCOL);
      out.Format(u"(MAC:%02x%02x%02x%02x%02x%02x)", address[0], address[1], address[2], address[3], address[4], address[5]);
    }
  }

  CHAR16 *description = static_cast<CHAR16 *>(AllocateCopyPool((out.Length() + 1) * sizeof(CHAR16), name.Get()));
  if (description == nullptr) return EFI_OUT_OF_RESOURCES;
  // The old description is freed only once the copy exists, so running out of memory leaves the
  // option with its former name.
  FreePool(option.Description);
  option.Description = description;
  return EFI_SUCCESS;
}

EFI_STATUS RefreshOptionNamesAndPaths() {
  // Naming the options asks their devices for names and installs nothing.
  PciLocations locations;
  for (BootOption *option = State().bootOptions.First; option != nullptr; option = option->Next) {
    // An option with neither a BBS entry nor a device handle has nothing to be named from and
    // keeps its name and path.
    if (option->Tagged == 0 || option->BootOptionNumber == kUnnumbered || (option->BbsEntry == nullptr && option->DeviceHandle == nullptr)) continue;
    // The loader scan named these after the loader; the device would only name the disk.
    if (!IsLegacyOption(*option) && IsLoaderOption(*option)) continue;
    UINT8 *list = nullptr;
    UINTN length = 0;
    // Paths are rebuilt before naming, since the name may be drawn from FilePathList. List and
    // length are replaced together, and both stay as they are when no new list is built.
    if (BuildDevicePaths(*option, &list, &length)) {
      FreePool(option->FilePathList);
      option->FilePathList = list;
      option->FilePathListLength = length;
    }
    // The status is not looked at: an option that cannot be named for lack of memory keeps its old
    // description, and the pass goes on with the next.
    BuildBootOptionName(*option, &locations);
  }
  return EFI_SUCCESS;
}

}  // namespace boot
