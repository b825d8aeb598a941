/*
 * Publishes a setup page with the SATA mode question and refills its port list each time the
 * setup-enter protocol is signalled. The entry installs the package list and keeps the page's HII
 * handle in the shared state; OnSetupEnter needs that handle, so it is registered last. Each run
 * groups the disk handles under their PCI controllers, keeps the controllers the name table knows
 * and writes one block per controller between two labels. The port table in the shared state is
 * scratch space for one controller at a time, emptied before and after its block is built.
 */
#include "storage/sata_port_info/sata_port_info.h"

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "storage/ata_identify.h"
#include "support/support.h"
#include "uefi/board_variables.h"
#include "uefi/protocol/device_path_to_text.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/storage_forms.h"

namespace storage {

namespace {
// These are compared as prefixes with the text of a controller's own device path, so they must be
// spelled as the path-to-text protocol writes them with shortcuts allowed.
constexpr CHAR16 kChipset0[] = u"PciRoot(0x0)/Pci(0x2,0x1)/Pci(0x0,0x0)/Pci(0xD,0x0)/Pci(0x0,0x0)";
constexpr CHAR16 kChipset1[] = u"PciRoot(0x0)/Pci(0x2,0x1)/Pci(0x0,0x0)/Pci(0x8,0x0)/Pci(0x0,0x0)/Pci(0xD,0x0)/Pci(0x0,0x0)";
constexpr CHAR16 kChipset2[] = u"PciRoot(0x0)/Pci(0x2,0x1)/Pci(0x0,0x1)";
constexpr CHAR16 kSoc0[] = u"PciRoot(0x0)/Pci(0x8,0x2)/Pci(0x0,0x0)";
constexpr CHAR16 kSoc1[] = u"PciRoot(0x0)/Pci(0x8,0x2)/Pci(0x0,0x1)";

// The ids follow the order of the strings array in BuildSataPortInfoPackageList, counted from 1:
// "Not Present" is its fourth entry and so id 4. Moving a string there means renumbering here.
constexpr EFI_STRING_ID kStrEmpty = 2, kStrTitle = 3, kStrNotPresent = 4, kStrMode = 6, kStrModeHelp = 7, kStrAhci = 8, kStrRaid = 9;
constexpr UINT16 kSetupStore = 0xFFF1;
}  // namespace

// The first matching row wins. Device 0x43BD stands under three paths, so the path decides its
// name. A nonzero PortCount makes the controller's block list ports 0 to kShownPorts - 1.
const ControllerNameRow ControllerNameTable[kControllerNameRows] = {
    {0x1022, 0x43F6, kChipset0, u"Chipset SATA0", 8}, {0x1022, 0x43BD, kChipset0, u"Chipset SATA0", 8},
    {0x1022, 0x43F6, kChipset1, u"Chipset SATA1", 8}, {0x1022, 0x43BD, kChipset1, u"Chipset SATA1", 8},
    {0x1022, 0x43EB, kChipset2, u"Chipset SATA0", 8}, {0x1022, 0x43BD, kChipset2, u"Chipset SATA0", 8},
    {0x1022, 0x7901, kSoc0, u"SOC AHCI0", 2},         {0x1022, 0x7901, kSoc1, u"SOC AHCI1", 2},
    {0x1022, 0x7904, kSoc0, u"SOC AHCI0", 2},         {0x1022, 0x7904, kSoc1, u"SOC AHCI1", 2},
};

SataPortInfoState &PortInfoState() {
  static SataPortInfoState state;
  return state;
}

void ResetPortInfoState() { PortInfoState() = SataPortInfoState{}; }

// For no match the result is the table's size, equal to kControllerNameRows, which is the value
// OnSetupEnter tests for.
UINTN MatchControllerRow(UINT16 vendorId, UINT16 deviceId, const CHAR16 *pathText) {
  return MatchControllerRow(ControllerNameTable, vendorId, deviceId, pathText);
}

// Walks the rows in order; an id of 0xFFFF in a row accepts any id. A null path text matches
// nothing.
UINTN MatchControllerRow(std::span<const ControllerNameRow> rows, UINT16 vendorId, UINT16 deviceId, const CHAR16 *pathText) {
  if (pathText == nullptr) return rows.size();
  for (UINTN row = 0; row < rows.size(); ++row) {
    const ControllerNameRow &r = rows[row];
    if ((r.VendorId != 0xFFFF && r.VendorId != vendorId) || (r.DeviceId != 0xFFFF && r.DeviceId != deviceId)) continue;
    // The comparison stops at the length of the row's text, so a longer path that starts with it
    // matches too. kChipset0 and kChipset1 part at their fourth node (0xD against 0x8), so neither
    // is a prefix of the other.
    if (StrnCmp(r.DevicePathText, pathText, StrLen(r.DevicePathText)) == 0) return row;
  }
  return rows.size();
}

// The local 80 characters hold the longest text: 40 for the model and at most 27 for the size. The
// result is null when the pool is exhausted; otherwise the caller frees it.
CHAR16 *FormatDriveText(const UINT8 *Identify) {
  CHAR16 text[80];
  FormatDriveTextInto(Identify, text, sizeof(text));
  return static_cast<CHAR16 *>(AllocateCopyPool(StrSize(text), text));
}

UINTN FormatDriveTextInto(const UINT8 *Identify, CHAR16 *out, UINTN outSize) {
  const AtaIdentify id(Identify);
  // The model as the drive pads it: 40 characters, the bytes of each word exchanged.
  CHAR8 model[41];
  // Words 27 to 46 hold the model with the first character in the high byte: 0x5341 gives 'S',
  // then 'A'.
  for (UINTN w = 0; w < 20; ++w) {
    const UINT16 word = id.Word(27 + w);
    model[2 * w] = static_cast<CHAR8>(word >> 8);
    model[2 * w + 1] = static_cast<CHAR8>(word);
  }
  model[40] = 0;
  // Bit 15 of word 0 marks a packet device; its text ends after the model, without a capacity.
  if (id.Bit(0, 15)) return UnicodeSPrint(out, outSize, u"%a ATAPI", model);
  {
    // Bit 10 of word 83 reports 48-bit addressing; the sector count is then the 64-bit value in
    // words 100 to 103, otherwise the 32-bit one in words 60 and 61. For 1953525168 sectors of 512
    // bytes, 1000204886016 bytes, the text reads 1000.2GB.
    const UINT64 sectors = id.Bit(83, 10) ? (UINT64{id.Word(100)} | UINT64{id.Word(101)} << 16 | UINT64{id.Word(102)} << 32 | UINT64{id.Word(103)} << 48)
                                          : (UINT64{id.Word(60)} | UINT64{id.Word(61)} << 16);
    UINT64 sectorSize = 512;
    // The mask keeps bits 15, 14 and 12: 01 in the top two marks the word as valid, and bit 12
    // says a logical sector is longer than 256 words. Words 117 and 118 then give its size in
    // 16-bit words, so 2048 becomes 4096 bytes. A value below 256 is ignored and 512 stays.
    if ((id.Word(106) & 0xD000) == 0x5000) {
      const UINT64 words = UINT64{id.Word(117)} | UINT64{id.Word(118)} << 16;
      if (words >= 256) sectorSize = words * 2;
    }
    // In 128 bits: 2^64 sectors of 8 GiB do not overflow; the tenths are decimal.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(sectors) * sectorSize;
    const UINT64 gigabytes = static_cast<UINT64>(bytes / 1000000000u);
    const UINT32 tenths = static_cast<UINT32>((bytes % 1000000000u) / 100000000u);
    return UnicodeSPrint(out, outSize, u"%a (%ld.%dGB)", model, gigabytes, tenths);
  }
}

namespace {

// New strings go to every language of the package but the x-UEFI ones.
EFI_STRING_ID NewPageString(const CHAR16 *text) {
  SataPortInfoState &s = PortInfoState();
  PoolPtr<CHAR8> languages(HiiGetSupportedLanguages(s.hiiHandle));
  if (!languages) return 0;
  // Id 0 asks HiiSetString for a new string; once one language has returned an id, the others are
  // set under that same id. With "en-US;x-UEFI-QEL" just the first is written. The result stays 0
  // when no language could be set.
  EFI_STRING_ID id = 0;
  CHAR8 language[64];
  for (const CHAR8 *at = languages.Get(); *at != 0;) {
    UINTN length = 0;
    while (at[length] != 0 && at[length] != ';') ++length;
    // Names that do not fit the 64-byte buffer with their NUL are skipped, as are empty ones.
    if (length > 0 && length < sizeof(language) && AsciiStrnCmp(at, "x-UEFI", 6) != 0) {
      CopyMem(language, at, length);
      language[length] = 0;
      const EFI_STRING_ID set = HiiSetString(s.hiiHandle, id, text, language);
      if (id == 0) id = set;
    }
    at += length;
    if (*at == ';') ++at;
  }
  return id;
}

// Clearing each entry after its buffer is freed lets this run several times in a row without
// freeing a buffer twice.
void FreeIdentifyCopies() {
  for (SataPortEntry &entry : PortInfoState().ports) {
    FreePool(entry.Identify);
    entry = {};
  }
}

// The controller on a handle's path (the PCI I/O nearest it), with its ids and path text.
bool ControllerOf(EFI_HANDLE handle, EFI_HANDLE *controller, UINT16 *vendor, UINT16 *device, CHAR16 **pathText) {
  // On true the caller owns the path text and must free it. A missing protocol or a failed read
  // gives false, and OnSetupEnter then treats the handle as unmatched.
  void *path = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(handle, &kEfiDevicePathProtocolGuid, &path)) || path == nullptr) return false;
  auto *remaining = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
  // LocateDevicePath picks the handle whose path is the longest match for the start of this one,
  // so a disk leads to its controller and a PCI function to itself.
  if (EFI_ERROR(gBS->LocateDevicePath(&kEfiPciIoProtocolGuid, &remaining, controller)) || *controller == nullptr) return false;
  auto *pciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(support::HandleInterface(*controller, kEfiPciIoProtocolGuid));
  void *controllerPath = nullptr, *toText = nullptr;
  // The text has to come from the controller's own path, not from that of the handle passed in,
  // since the table rows describe controllers.
  if (pciIo == nullptr || EFI_ERROR(gBS->HandleProtocol(*controller, &kEfiDevicePathProtocolGuid, &controllerPath)) ||
      EFI_ERROR(gBS->LocateProtocol(&kEfiDevicePathToTextProtocolGuid, nullptr, &toText)))
    return false;
  // In PCI configuration space the vendor id is at offset 0 and the device id at offset 2, 16 bits
  // each.
  if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint16, 0, 1, vendor)) || EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint16, 2, 1, device))) return false;
  *pathText = static_cast<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *>(toText)->ConvertDevicePathToText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(controllerPath), FALSE, TRUE);
  return *pathText != nullptr;
}

// Owns the node array and each node's disk array, and frees both when OnSetupEnter ends. A pointer
// from Find or Add holds only until the next Add, which may move the array.
struct ControllerList {
  SataControllerNode *nodes = nullptr;
  UINTN count = 0, capacity = 0;
  ~ControllerList() {
    for (UINTN i = 0; i < count; ++i) FreePool(nodes[i].Disks);
    FreePool(nodes);
  }
  SataControllerNode *Find(EFI_HANDLE controller) {
    for (UINTN i = 0; i < count; ++i)
      if (nodes[i].Controller == controller) return &nodes[i];
    return nullptr;
  }
  // Capacity goes 4, 8, 16 and so on. When growing fails, nodes and count are left as they were
  // and the caller gets null.
  SataControllerNode *Add(EFI_HANDLE controller, UINTN row) {
    if (count == capacity) {
      const UINTN grown = capacity == 0 ? 4 : capacity * 2;
      auto *more = static_cast<SataControllerNode *>(ReallocatePool(capacity * sizeof(SataControllerNode), grown * sizeof(SataControllerNode), nodes));
      if (more == nullptr) return nullptr;
      nodes = more;
      capacity = grown;
    }
    nodes[count] = {controller, row, nullptr, 0, 0};
    return &nodes[count++];
  }
};

// Grows like the node list. On false the disk is left out, while the node keeps the disks it
// already has.
bool AddDisk(SataControllerNode &node, EFI_HANDLE disk) {
  if (node.DiskCount == node.DiskCapacity) {
    const UINTN grown = node.DiskCapacity == 0 ? 4 : node.DiskCapacity * 2;
    auto *more = static_cast<EFI_HANDLE *>(ReallocatePool(node.DiskCapacity * sizeof(EFI_HANDLE), grown * sizeof(EFI_HANDLE), node.Disks));
    if (more == nullptr) return false;
    node.Disks = more;
    node.DiskCapacity = grown;
  }
  node.Disks[node.DiskCount++] = disk;
  return true;
}

}  // namespace

// Gathers the controller's disks first and writes to Buffer afterwards, so the early return below
// leaves no half-written block.
void AddControllerPorts(HiiOpCodes &Buffer, const SataControllerNode &Node, const CHAR16 *Name) {
  SataPortInfoState &s = PortInfoState();
  FreeIdentifyCopies();
  UINTN recorded = 0;
  for (UINTN i = 0; i < Node.DiskCount; ++i) {
    auto *info = static_cast<EFI_DISK_INFO_PROTOCOL *>(support::HandleInterface(Node.Disks[i], kEfiDiskInfoProtocolGuid));
    if (info == nullptr) {
      FreeIdentifyCopies();
      return;
    }
    // The port table holds 32 entries; further disks of the controller are not shown.
    if (recorded == kMaxPortEntries) continue;
    UINT32 channel = 0, device = 0;
    // The channel number serves as the port number; the device number is not used.
    if (EFI_ERROR(info->WhichIde(info, &channel, &device))) continue;
    auto *identify = static_cast<UINT8 *>(AllocateZeroPool(kIdentifySize));
    if (identify == nullptr) continue;
    UINT32 size = kIdentifySize;
    // FormatDriveTextInto reads as far as word 118, so an incomplete block is rejected rather than
    // shown.
    if (EFI_ERROR(info->Identify(info, identify, &size)) || size != kIdentifySize) {
      FreePool(identify);
      continue;
    }
    // The table takes over the buffer here; FreeIdentifyCopies releases it.
    s.ports[recorded++] = {channel, identify};
  }
  Buffer.Subtitle(kStrEmpty);
  CHAR16 text[96];
  UnicodeSPrint(text, sizeof(text), u"%s:", Name);
  Buffer.Subtitle(NewPageString(text));
  if (ControllerNameTable[Node.Row].PortCount != 0) {
    for (UINT32 p = 0; p < kShownPorts; ++p) {
      UnicodeSPrint(text, sizeof(text), u"Port%d:", p);
      const EFI_STRING_ID prompt = NewPageString(text);
      // "Not Present" stays when no disk was recorded for the port, and also when the drive text
      // cannot be allocated. If two disks report the same port, the first one recorded is shown.
      EFI_STRING_ID right = kStrNotPresent;
      for (UINTN i = 0; i < recorded; ++i) {
        if (s.ports[i].Port != p) continue;
        PoolPtr<CHAR16> drive(FormatDriveText(s.ports[i].Identify));
        if (drive) right = NewPageString(drive.Get());
        break;
      }
      Buffer.Text(prompt, prompt, right);
    }
  }
  FreeIdentifyCopies();
}

void EFIAPI OnSetupEnter(EFI_EVENT, void *) {
  SataPortInfoState &s = PortInfoState();
  if (s.hiiHandle == nullptr) return;
  HiiOpCodes start, end;
  // HiiUpdateForm replaces what lies between the two labels on the page. start carries the opening
  // label and collects the new lines, end carries just the closing label; both numbers must match
  // the labels built into the form.
  start.Label(kSataPortStartLabel);
  end.Label(kSataPortEndLabel);
  ControllerList list;
  // The row of the controller a handle's path leads to (kControllerNameRows: none matches).
  auto rowOf = [](EFI_HANDLE handle, EFI_HANDLE *controller) {
    UINT16 vendor = 0, device = 0;
    CHAR16 *text = nullptr;
    if (!ControllerOf(handle, controller, &vendor, &device, &text)) return kControllerNameRows;
    const UINTN row = MatchControllerRow(vendor, device, text);
    FreePool(text);
    return row;
  };
  // First pass: each disk goes under its controller, so two disks on one controller share a node.
  support::ProtocolHandles disks(kEfiDiskInfoProtocolGuid);
  for (EFI_HANDLE disk : disks) {
    EFI_HANDLE controller = nullptr;
    const UINTN row = rowOf(disk, &controller);
    if (row == kControllerNameRows) continue;
    SataControllerNode *node = list.Find(controller);
    if (node == nullptr) node = list.Add(controller, row);
    if (node != nullptr) AddDisk(*node, disk);
  }
  // Second pass: known controllers without a disk are added too, so they appear with their ports
  // marked "Not Present". Find keeps out those already listed, and controllers with disks come
  // first on the page.
  support::ProtocolHandles functions(kEfiPciIoProtocolGuid);
  for (EFI_HANDLE function : functions) {
    EFI_HANDLE controller = nullptr;
    const UINTN row = rowOf(function, &controller);
    if (row != kControllerNameRows && list.Find(controller) == nullptr) list.Add(controller, row);
  }
  for (UINTN i = 0; i < list.count; ++i) AddControllerPorts(start, list.nodes[i], ControllerNameTable[list.nodes[i].Row].Name);
  HiiUpdateForm(s.hiiHandle, &kSataPortInfoFormsetGuid, start, end);
}

// Accepts a changing question without asking the browser for a further action; other actions are
// answered as unsupported.
EFI_STATUS EFIAPI SataInfoCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION Action, UINT16, UINT8, EFI_IFR_TYPE_VALUE *,
                                   EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  return Action == EFI_BROWSER_ACTION_CHANGING ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_HII_PACKAGE_LIST_HEADER *BuildSataPortInfoPackageList() {
  HiiOpCodes forms;
  forms.FormSet(kSataPortInfoFormsetGuid, kStrTitle, kStrTitle, kSataPortInfoClass);
  // The varstore opcode is laid out by hand, as its name follows the fixed fields: GUID at byte 2,
  // store id at 18, variable size at 20, name with its NUL at 22.
  UINT8 varStore[sizeof(EFI_IFR_VARSTORE) + 6] = {EFI_IFR_VARSTORE_OP, sizeof(EFI_IFR_VARSTORE) + 6};
  CopyMem(varStore + 2, &kSetupVariableGuid, sizeof(EFI_GUID));
  WriteUnaligned16(varStore + 18, kSetupStore);
  WriteUnaligned16(varStore + 20, kSetupVariableSize);
  CopyMem(varStore + 22, "Setup", 6);
  forms.Append(varStore, sizeof(varStore));
  // 0x80 in the length byte opens a scope, so the form holds the opcodes after it until its End.
  UINT8 form[sizeof(EFI_IFR_FORM)] = {EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM) | 0x80};
  WriteUnaligned16(form + 2, 1);
  WriteUnaligned16(form + 4, kStrTitle);
  forms.Append(form, sizeof(form)).Subtitle(kStrTitle);
  HiiOpCodes options;
  // Stored value 0 is AHCI, the standard and manufacturing default; 1 is RAID.
  options.OneOfOption(kStrAhci, EFI_IFR_OPTION_DEFAULT | EFI_IFR_OPTION_DEFAULT_MFG, EFI_IFR_TYPE_NUM_SIZE_8, 0)
      .OneOfOption(kStrRaid, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1);
  forms.OneOf(1, kSetupStore, kSetupSataMode, kStrMode, kStrModeHelp, EFI_IFR_FLAG_RESET_REQUIRED, options, nullptr);
  // The labels start out adjacent, an empty list until OnSetupEnter fills it. The first End closes
  // the form, the second the form set.
  forms.Label(kSataPortStartLabel).Label(kSataPortEndLabel).End().End();
  const CHAR16 *const strings[] = {u"English",   u"",          u"SATA Configuration", u"Not Present", u"Not Implemented",
                                   u"SATA Mode", u"(1) IDE Mode. (2) RAID Mode. (3) AHCI Mode.", u"AHCI Mode", u"RAID Mode"};
  const CHAR16 *const qel[] = {u"x-QEL"};
  // The counts 9 and 1 must equal the lengths of the two arrays above.
  const HiiLanguageStrings languages[] = {{"en-US", strings, 9}, {"x-UEFI-QEL", qel, 1}};
  return HiiBuildPackageList(&kSataPortInfoFormsetGuid, &forms, languages, 2);
}

EFI_STATUS EFIAPI SataPortInfoEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  SataPortInfoState &s = PortInfoState();
  s.forms[0] = {kSataPortInfoFormsetGuid, {nullptr, nullptr, SataInfoCallback}, kSataPortInfoClass, nullptr, nullptr, nullptr};
  if (EFI_ERROR(HiiInstallImagePackageList(ImageHandle, BuildSataPortInfoPackageList())) || EFI_ERROR(PublishImageHiiPackages(ImageHandle, s.forms, 1))) {
    // Without its page the driver has nothing to do.
    RemovePublishedHiiPackages();
    HiiUninstallImagePackageList(ImageHandle);
    return EFI_SUCCESS;
  }
  s.hiiHandle = s.forms[0].HiiHandle;
  // If the event cannot be created, the page stays up with its mode question and an empty port
  // list, and the driver still reports success.
  if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSetupEnter, nullptr, &s.setupEnter)))
    gBS->RegisterProtocolNotify(&kQelSetupEnterGuid, s.setupEnter, &s.registration);
  return EFI_SUCCESS;
}

}  // namespace storage
