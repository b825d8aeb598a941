// Operating-system loaders on fixed disks: the known loader files, and the short-form options the
// boot manager makes for the ones it finds.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/steps.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/simple_file_system.h"

namespace boot {

// Each of these files that opens on a volume is offered as an option of its own. The descriptions
// also serve IsLoaderOption as a mark, so after a change of text, options stored under the old one
// no longer count as loader options.
const LoaderEntry kLoaderTableA[kLoaderTableASize] = {
    {u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", u"Windows Boot Manager"},
    {u"\\EFI\\Suse\\elilo.efi", u"Suse Boot Manager"},
    {u"\\EFI\\Redhat\\elilo.efi", u"RedHat Boot Manager"},
    {u"\\EFI\\Redhat\\grub.efi", u"RedHat Boot Manager"},
    {u"\\EFI\\rocky\\grubx64.efi", u"Rocky Boot Manager"},
};

const LoaderEntry kLoaderTableB = {u"\\EFI\\BOOT\\BOOTX64.EFI", u"UEFI OS"};

// The second file of a pair is tried only when the first does not open, so a volume that holds
// both gets one option, for the first.
const LoaderPair kLoaderTableC[kLoaderTableCSize] = {
    {{u"\\EFI\\sles12\\shim.efi", u"sles12-secureboot"}, {u"\\EFI\\sles12\\grubx64.efi", u"sles12"}},
    {{u"\\EFI\\opensuse\\shim.efi", u"opensuse-secureboot"}, {u"\\EFI\\opensuse\\grubx64.efi", u"openSUSE"}},
    {{u"\\EFI\\ubuntu\\shimx64.efi", u"ubuntu"}, {u"\\EFI\\ubuntu\\grubx64.efi", u"ubuntu"}},
    {{u"\\EFI\\Redhat\\shimx64.efi", u"RedHat Boot Manager"}, {u"\\EFI\\Redhat\\shim.efi", u"RedHat Boot Manager"}},
    {{u"\\EFI\\Centos\\shimx64.efi", u"CentOS"}, {u"\\EFI\\Centos\\shim.efi", u"CentOS"}},
    {{u"\\EFI\\fedora\\shimx64.efi", u"Fedora"}, {u"\\EFI\\fedora\\shim.efi", u"Fedora"}},
    {{u"\\EFI\\debian\\shimx64.efi", u"debian"}, {u"\\EFI\\debian\\grubx64.efi", u"debian"}},
};

namespace {

constexpr UINTN kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr UINTN kNameCapacity = 512;

// The comparison is exact, case included: "openSUSE" matches, "OpenSUSE" does not.
bool IsLoaderDescription(const CHAR16 *description) {
  if (description == nullptr) return false;
  for (const LoaderEntry &entry : kLoaderTableA)
    if (StrCmp(description, entry.description) == 0) return true;
  if (StrCmp(description, kLoaderTableB.description) == 0) return true;
  for (const LoaderPair &pair : kLoaderTableC)
    if (StrCmp(description, pair.first.description) == 0 || StrCmp(description, pair.second.description) == 0) return true;
  return false;
}

// The hard-drive node of a path and the node right after it.
bool HardDriveAndNext(Bytes path, PathNode &hd, PathNode &next) {
  PathWalker walker(path);
  PathNode node;
  while (walker.Next(node))
    if (IsHardDriveNode(node)) {
      hd = node;
      // Only the first hard-drive node counts. When no node follows it the result is false,
      // although hd has been filled by then.
      return walker.Next(next);
    }
  return false;
}

// Opening for reading is the test for presence, so a file that exists but cannot be opened counts
// as absent.
bool FileOpensOn(EFI_FILE_PROTOCOL *root, const CHAR16 *name) {
  EFI_FILE_PROTOCOL *file = nullptr;
  if (EFI_ERROR(root->Open(root, &file, name, EFI_FILE_MODE_READ, 0)) || file == nullptr) return false;
  file->Close(file);
  return true;
}

// The option for a loader file on a file system, unless an option names it already.
void AddLoaderOption(EFI_HANDLE handle, const LoaderEntry &loader) {
  BootManager &s = State();
  const Bytes handlePath = HandlePath(handle);
  if (handlePath.empty()) return;
  // StrSize counts bytes and includes the terminator, which a file path node must carry. A name of
  // 10 characters makes a node of 4 + 22 = 26 bytes.
  const UINTN fileNodeLength = kHeader + StrSize(loader.file);
  const UINTN nodes = PathNodesSize(handlePath);
  // The layout is the handle's nodes, the file node and one end node: 60 bytes of nodes and a
  // 26-byte file node make 90. The handle's own end node must stay out, or a walk would stop
  // before the file node.
  const UINTN fullSize = nodes + fileNodeLength + kHeader;
  PoolPtr<UINT8> full(static_cast<UINT8 *>(AllocatePool(fullSize)));
  if (!full) return;
  CopyMem(full.Get(), handlePath.data(), nodes);
  UINT8 *file = full.Get() + nodes;
  file[0] = MEDIA_DEVICE_PATH;
  file[1] = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(file), fileNodeLength);
  CopyMem(file + kHeader, loader.file, StrSize(loader.file));
  const UINT8 end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  CopyMem(file + fileNodeLength, end, sizeof(end));

  void *blockIo = nullptr;
  // A handle without block I/O or media information counts as fixed.
  const bool removable = !EFI_ERROR(gBS->HandleProtocol(handle, &kEfiBlockIoProtocolGuid, &blockIo)) && blockIo != nullptr &&
                         static_cast<EFI_BLOCK_IO_PROTOCOL *>(blockIo)->Media != nullptr &&
                         static_cast<EFI_BLOCK_IO_PROTOCOL *>(blockIo)->Media->RemovableMedia;
  // On a fixed disk the option names the partition, not the way to it, so it survives the disk
  // moving to another port.
  UINTN cut = 0;
  bool hasHardDrive = false;
  if (!removable) {
    PathWalker walker({full.Get(), fullSize});
    PathNode node;
    // The offset is taken before Next, so it is the start of the node about to be returned. The
    // last hard-drive node wins: with 30 bytes of nodes ahead of it, cut is 30 and the short path
    // begins there. Without such a node cut stays 0 and the full path is used.
    for (UINTN start = 0;;) {
      start = walker.Offset();
      if (!walker.Next(node)) break;
      if (IsHardDriveNode(node)) {
        cut = start;
        hasHardDrive = true;
      }
    }
  }
  // This is only a view into full, which is freed on return; the option therefore gets a copy of
  // its own below.
  const Bytes path{full.Get() + cut, fullSize - cut};

  for (const BootOption *option = s.bootOptions.First; option != nullptr; option = option->Next) {
    if (option->FilePathList == nullptr) continue;
    const Bytes existing = FirstPath({option->FilePathList, option->FilePathListLength});
    // A short path is matched by partition and file name, so an existing option that spells out
    // the whole way to the same partition counts as the same. A full path must agree byte for
    // byte.
    const bool same = hasHardDrive ? SameHardDriveFile(existing, path)
                                   : existing.size() == path.size() && CompareMem(existing.data(), path.data(), path.size()) == 0;
    if (same) return;
  }

  BootOption *option = NewBootOption(s.bootOptions);
  if (option == nullptr) return;
  option->Tagged = 1;
  option->Description = static_cast<CHAR16 *>(AllocateCopyPool(StrSize(loader.description), loader.description));
  option->FilePathList = static_cast<UINT8 *>(AllocateCopyPool(path.size(), path.data()));
  // The option was made in the list, so a half-filled one has to go back through FreeBootOption
  // and not be left there.
  if (option->Description == nullptr || option->FilePathList == nullptr) {
    FreeBootOption(s.bootOptions, option);
    return;
  }
  option->FilePathListLength = path.size();
  // Counted last, so an option that failed leaves no gap in the order; from a counter of 0 the
  // first loader gets 1, the next 2.
  option->NewLoaderOrder = ++s.newLoaderOptions;
}

}  // namespace

// The description alone would not do, since another option may be called "ubuntu" too; the path
// must also name a partition and a file.
bool IsLoaderOption(const BootOption &option) {
  if (!IsLoaderDescription(option.Description) || option.FilePathList == nullptr) return false;
  const Bytes path = FirstPath({option.FilePathList, option.FilePathListLength});
  PathNode node;
  return FindNode(path, node, IsHardDriveNode) && FindNode(path, node, IsFilePathNode);
}

bool SameHardDriveFile(Bytes a, Bytes b) {
  PathNode hdA, nextA, hdB, nextB;
  if (!HardDriveAndNext(a, hdA, nextA) || !HardDriveAndNext(b, hdB, nextB)) return false;
  // The whole node is compared, so partition number, start, size and signature must all agree; a
  // partition that was moved or resized no longer matches. The file must follow directly behind
  // it.
  if (CompareMem(hdA.Data(), hdB.Data(), kHardDriveNodeLength) != 0 || !IsFilePathNode(nextA) || !IsFilePathNode(nextB)) return false;
  CHAR16 nameA[kNameCapacity], nameB[kNameCapacity];
  // If either name cannot be read the paths count as different, and AddLoaderOption then goes on
  // to make a new option.
  return FilePathName(nextA, nameA, kNameCapacity) && FilePathName(nextB, nameB, kNameCapacity) && FileNamesEqual(nameA, nameB);
}

EFI_STATUS ScanOperatingSystemLoaders() {
  const support::ProtocolHandles volumes(kEfiSimpleFileSystemProtocolGuid);
  if (EFI_ERROR(volumes.Status())) return EFI_NOT_FOUND;
  for (EFI_HANDLE handle : volumes) {
    // Removable media boot through their device options, whatever loader they carry.
    if (const auto *blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(support::HandleInterface(handle, kEfiBlockIoProtocolGuid));
        blockIo != nullptr && blockIo->Media != nullptr && blockIo->Media->RemovableMedia)
      continue;
    auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(support::HandleInterface(handle, kEfiSimpleFileSystemProtocolGuid));
    if (fs == nullptr) continue;
    EFI_FILE_PROTOCOL *root = nullptr;
    if (EFI_ERROR(fs->OpenVolume(fs, &root)) || root == nullptr) continue;
    // Records that a known loader file opened, not that an option was made: a loader that already
    // has its option still keeps the default file below from being tried.
    bool found = false;
    auto add = [&](const LoaderEntry &loader) {
      AddLoaderOption(handle, loader);
      found = true;
    };
    for (const LoaderEntry &entry : kLoaderTableA)
      if (FileOpensOn(root, entry.file)) add(entry);
    for (const LoaderPair &pair : kLoaderTableC) {
      if (FileOpensOn(root, pair.first.file))
        add(pair.first);
      else if (FileOpensOn(root, pair.second.file))
        add(pair.second);
    }
    // The default file is a fallback for volumes without a known loader. A volume with both
    // bootmgfw.efi and BOOTX64.EFI thus gets no additional "UEFI OS" option.
    if (!found && FileOpensOn(root, kLoaderTableB.file)) AddLoaderOption(handle, kLoaderTableB);
    root->Close(root);
  }
  return EFI_SUCCESS;
}

}  // namespace boot
