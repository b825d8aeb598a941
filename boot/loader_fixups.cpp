// Before the options are read, the stored options that point at loaders are tidied: a shim is
// preferred over the GRUB of the same distribution, the boot manager's own options that an
// operating system's option duplicates go, and so do its options for GPT partitions that are
// gone; on resume from S4 the Windows Boot Manager moves to the front.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/hob.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/simple_file_system.h"
#include "uefi/variable.h"

namespace boot {

namespace {

constexpr UINTN kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr UINTN kNameCapacity = 512;
constexpr UINT32 kBootOnS4Resume = 0x05;
constexpr CHAR16 kFirmwareUpdateData[] = u"\\fwupdx64.efi";
static_assert(sizeof(kFirmwareUpdateData) == 28);

// One BootOrder entry whose Boot#### read and holds together.
struct StoredOption {
  bool deleted;
  UINT8 *body;
  UINTN size;
  CHAR16 name[16];
  LoadOptionView view;
  // From the first hard-drive node to the end of its path (after the masking path when the option
  // is masked), or the first path.
  Bytes path;
  UINT16 number;
  bool tagged;
  bool firmwareUpdate;
};

bool HasHardDrive(const StoredOption &r) {
  PathNode first;
  return FirstNode(r.path, first) && IsHardDriveNode(first);
}

PathNode HardDriveOf(const StoredOption &r) {
  PathNode first;
  FirstNode(r.path, first);
  return first;
}

// The block I/O handle of the partition a hard-drive node names, or NULL.
EFI_HANDLE FindPartitionHandle(const PathNode &hd) {
  for (EFI_HANDLE handle : support::ProtocolHandles(kEfiBlockIoProtocolGuid)) {
    PathNode last;
    bool found = false;
    PathWalker walker(HandlePath(handle));
    PathNode node;
    while (walker.Next(node))
      if (IsHardDriveNode(node)) {
        last = node;
        found = true;
      }
    if (found && SamePartition(last, hd)) return handle;
  }
  return nullptr;
}

bool PartitionPresent(const StoredOption &r) { return HasHardDrive(r) && FindPartitionHandle(HardDriveOf(r)) != nullptr; }

bool Same(const StoredOption &a, const StoredOption &b) { return SameHardDriveFile(a.path, b.path); }

void Delete(StoredOption &r) {
  DeleteGlobalVariable(r.name);
  r.deleted = true;
}

// In UefiDevOrder, every entry for `from` names `to` instead.
void ReplaceInUefiDevOrder(UINT16 from, UINT16 to) {
  void *buffer = nullptr;
  UINTN size = 0;
  UINT32 attributes = 0;
  if (EFI_ERROR(support::ReadVariableAlloc(u"UefiDevOrder", &kFixedBootOrderGuid, &attributes, &size, &buffer))) {
    FreePool(buffer);
    return;
  }
  PoolPtr<UINT8> order(static_cast<UINT8 *>(buffer));
  bool changed = false;
  // Records of {UINT32 group, UINT16 length, UINT32 entries}; a record that does not fit ends the walk.
  for (UINTN at = 0; size - at >= 6;) {
    const UINTN length = ReadUnaligned16(order.Get() + at + 4);
    if (length < 2 || length > size - at - 4) break;
    for (UINTN entry = at + 6; entry + 4 <= at + 4 + length; entry += 4) {
      const UINT32 value = ReadUnaligned32(order.Get() + entry);
      if ((value & 0xFFFF) == from) {
        WriteUnaligned32(order.Get() + entry, (value & 0xFFFF0000u) | to);
        changed = true;
      }
    }
    at += 4 + length;
  }
  if (changed) gRT->SetVariable(u"UefiDevOrder", &kFixedBootOrderGuid, attributes, size, order.Get());
}

// The file a record's path ends with; false when its last node is not a file-path node.
bool LastFile(const StoredOption &r, PathNode &node, CHAR16 (&name)[kNameCapacity]) {
  return LastNode(r.path, node) && IsFilePathNode(node) && FilePathName(node, name, kNameCapacity);
}

bool OpensOnPartition(const StoredOption &r, const CHAR16 *file) {
  const EFI_HANDLE partition = FindPartitionHandle(HardDriveOf(r));
  void *interface = nullptr;
  if (partition == nullptr || EFI_ERROR(gBS->HandleProtocol(partition, &kEfiSimpleFileSystemProtocolGuid, &interface)) || interface == nullptr)
    return false;
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
  EFI_FILE_PROTOCOL *root = nullptr, *opened = nullptr;
  if (EFI_ERROR(fs->OpenVolume(fs, &root)) || root == nullptr) return false;
  const bool found = !EFI_ERROR(root->Open(root, &opened, file, EFI_FILE_MODE_READ, 0)) && opened != nullptr;
  if (found) opened->Close(opened);
  root->Close(root);
  return found;
}

// Rewrites the record's Boot#### with another loader of the same distribution: the same
// attributes, path and optional data, the file node replaced and both lengths made anew.
void RewriteWithLoader(StoredOption &r, const PathNode &oldFile, const LoaderEntry &loader) {
  const UINTN newFileLength = kHeader + StrSize(loader.file);
  const UINTN listAt = 6 + r.view.descriptionSize;
  const UINTN fileAt = static_cast<UINTN>(oldFile.Data() - r.body) - listAt;
  const UINTN oldListLength = r.view.filePathListLength;
  const UINTN newListLength = oldListLength - oldFile.Length() + newFileLength;
  if (newListLength > 0xFFFF) return;
  const UINTN descriptionSize = StrSize(loader.description);
  const UINTN size = 6 + descriptionSize + newListLength + r.view.optionalDataSize;
  PoolPtr<UINT8> body(static_cast<UINT8 *>(AllocatePool(size)));
  if (!body) return;
  UINT8 *at = body.Get();
  WriteUnaligned32(at, r.view.attributes);
  WriteUnaligned16(at + 4, static_cast<UINT16>(newListLength));
  CopyMem(at + 6, loader.description, descriptionSize);
  at += 6 + descriptionSize;
  const UINT8 *list = r.body + listAt;
  CopyMem(at, list, fileAt);
  at += fileAt;
  at[0] = MEDIA_DEVICE_PATH;
  at[1] = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(at), newFileLength);
  CopyMem(at + kHeader, loader.file, StrSize(loader.file));
  at += newFileLength;
  const UINTN tail = oldListLength - fileAt - oldFile.Length();
  CopyMem(at, list + fileAt + oldFile.Length(), tail);
  at += tail;
  CopyMem(at, r.view.optionalData, r.view.optionalDataSize);
  WriteGlobalVariable(r.name, body.Get(), size);
}

void FixUpA(StoredOption *records, UINTN count, bool *changed) {
  if (State().bootMode != kBootOnS4Resume) return;
  for (UINTN i = 0; i < count; ++i) {
    StoredOption &r = records[i];
    if (r.deleted || r.tagged || StrCmp(r.view.description, u"Windows Boot Manager") != 0 || !PartitionPresent(r)) continue;
    for (UINTN j = 0; j < i; ++j) {
      if (records[j].deleted || Same(records[j], r)) continue;
      const StoredOption moved = records[j];
      records[j] = records[i];
      records[i] = moved;
      *changed = true;
      break;
    }
  }
}

void FixUpB(StoredOption *records, UINTN count, bool *changed) {
  if (count < 2) return;
  StoredOption &first = records[0];
  PathNode file;
  CHAR16 name[kNameCapacity];
  if (first.deleted || first.tagged || !LastFile(first, file, name)) return;
  for (const LoaderPair &pair : kLoaderTableC) {
    if (!FileNamesEqual(name, pair.first.file)) continue;
    // The shim boots first: the GRUB option of the same partition behind it is one too many.
    for (UINTN k = 1; k < count; ++k) {
      StoredOption &r = records[k];
      PathNode otherFile;
      CHAR16 otherName[kNameCapacity];
      if (r.deleted || r.tagged || r.path.size() < kHardDriveNodeLength || first.path.size() < kHardDriveNodeLength) continue;
      if (CompareMem(r.path.data(), first.path.data(), kHardDriveNodeLength) != 0 || !LastFile(r, otherFile, otherName) ||
          !FileNamesEqual(otherName, pair.second.file))
        continue;
      Delete(r);
      *changed = true;
      break;
    }
    return;
  }
  for (const LoaderPair &pair : kLoaderTableC) {
    if (!FileNamesEqual(name, pair.second.file)) continue;
    if (PartitionPresent(first) && OpensOnPartition(first, pair.first.file)) RewriteWithLoader(first, file, pair.first);
    return;
  }
}

}  // namespace

EFI_STATUS FixUpLoaderOptions() {
  UINT16 *order = nullptr;
  UINTN entries = 0;
  if (EFI_ERROR(ReadBootOrder(&order, &entries)) || entries == 0) {
    FreePool(order);
    return EFI_NOT_FOUND;
  }
  PoolPtr<UINT16> ownedOrder(order);
  PoolPtr<StoredOption> owned(static_cast<StoredOption *>(AllocateZeroPool(entries * sizeof(StoredOption))));
  if (!owned) return EFI_OUT_OF_RESOURCES;
  StoredOption *records = owned.Get();
  UINTN count = 0;
  for (UINTN i = 0; i < entries; ++i) {
    StoredOption &r = records[count];
    if (EFI_ERROR(ReadBootVariable(order[i], &r.body, &r.size, r.name))) continue;
    if (EFI_ERROR(ReadLoadOption({r.body, r.size}, r.view))) {
      DeleteGlobalVariable(r.name);
      FreePool(r.body);
      r = StoredOption{};
      continue;
    }
    r.number = order[i];
    const Bytes list{reinterpret_cast<const UINT8 *>(r.view.filePath), r.view.filePathListLength};
    r.path = FirstPath(list);
    if (list.size() > kMaskingDevicePathSize && CompareMem(list.data(), kMaskingDevicePath, kMaskingDevicePathSize) == 0) {
      // Masked: the real path follows the masking path; the record starts at its hard-drive node.
      const Bytes real = FirstPath(list.subspan(kMaskingDevicePathSize));
      PathWalker walker(real);
      PathNode node;
      for (UINTN start = 0;;) {
        start = walker.Offset();
        if (!walker.Next(node)) break;
        if (IsHardDriveNode(node)) {
          r.path = real.subspan(start);
          break;
        }
      }
    }
    UINT32 tag = 0;
    if (r.view.optionalDataSize >= sizeof(tag)) CopyMem(&tag, r.view.optionalData, sizeof(tag));
    r.tagged = tag == kTagBootManagerOption || tag == kTagGroupHeader;
    r.firmwareUpdate = r.view.optionalDataSize == sizeof(kFirmwareUpdateData) && CompareMem(r.view.optionalData, kFirmwareUpdateData, sizeof(kFirmwareUpdateData)) == 0;
    ++count;
  }

  bool changed = false;
  FixUpA(records, count, &changed);
  FixUpB(records, count, &changed);
  // The boot manager's own options, in record order: only these can be an operating system's
  // option's copy. Without memory for the list every record is looked at.
  PoolPtr<UINTN> taggedAt(static_cast<UINTN *>(AllocatePool((count + 1) * sizeof(UINTN))));
  UINTN taggedCount = count;
  if (taggedAt) {
    taggedCount = 0;
    for (UINTN j = 0; j < count; ++j)
      if (records[j].tagged) taggedAt.Get()[taggedCount++] = j;
  }
  // Partitions by the bytes of their hard-drive node: the options of one disk share a few. The
  // deletes and device-order writes below change no block device.
  PathCache<EFI_HANDLE> partitions;
  auto partitionOf = [&](const PathNode &hd) {
    if (const EFI_HANDLE *kept = partitions.Find(hd.bytes); kept != nullptr) return *kept;
    const EFI_HANDLE handle = FindPartitionHandle(hd);
    partitions.Put(hd.bytes, handle);
    return handle;
  };
  for (UINTN k = 0; k < count; ++k) {
    StoredOption &r = records[k];
    if (r.deleted || !HasHardDrive(r)) continue;
    const bool present = partitionOf(HardDriveOf(r)) != nullptr;
    if (present && !r.tagged) {
      // An operating system's own option for this loader: the boot manager's copy goes.
      for (UINTN t = 0; t < taggedCount; ++t) {
        const UINTN j = taggedAt ? taggedAt.Get()[t] : t;
        StoredOption &other = records[j];
        if (j == k || other.deleted || !other.tagged || other.firmwareUpdate != r.firmwareUpdate || !Same(other, r)) continue;
        Delete(other);
        ReplaceInUefiDevOrder(other.number, r.number);
        changed = true;
      }
    } else if (!present && HardDriveMbrType(HardDriveOf(r)) == MBR_TYPE_EFI_PARTITION_TABLE_HEADER && r.tagged) {
      // A GPT partition is named by its own GUID: when that is gone, so is the partition.
      Delete(r);
      changed = true;
    }
  }

  if (changed) {
    UINTN kept = 0;
    for (UINTN k = 0; k < count; ++k)
      if (!records[k].deleted) order[kept++] = records[k].number;
    WriteGlobalVariable(u"BootOrder", order, kept * sizeof(UINT16));
  }
  for (UINTN k = 0; k < count; ++k) FreePool(records[k].body);
  return EFI_SUCCESS;
}

}  // namespace boot
