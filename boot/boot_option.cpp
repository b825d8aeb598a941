// Booting one option: a UEFI option through the core's image loading, with the short-form and
// removable-media fall-backs for disks, or a BBS option through the legacy BIOS; and what both do
// just before control leaves the firmware.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/path_nodes.h"
#include "lib/base_lib.h"
#include "lib/debug.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/legacy_bios.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/variable.h"

namespace boot {

namespace {

// There is no non-volatile attribute here, so a variable written with these attributes is gone
// after the next reset.
constexpr UINT32 kBootServicesRuntime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINTN kHardDriveNodeLength = sizeof(HARDDRIVE_DEVICE_PATH);
// The terminating NUL is part of the node: 4 header bytes plus 22 CHAR16 (21 characters and the
// NUL) of 2 bytes give 48, which is 0x30.
constexpr UINTN kDefaultLoaderNodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(kDefaultLoaderPath);
static_assert(kDefaultLoaderNodeLength == 0x30);

// The exact length is part of the test because callers go on to read every field of
// HARDDRIVE_DEVICE_PATH from the node.
bool IsHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP && DevicePathNodeLength(node) == kHardDriveNodeLength;
}

const EFI_DEVICE_PATH_PROTOCOL *NextNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(node) + DevicePathNodeLength(node));
}

// One LoadImage attempt. A handle handed back with a refusal holds an image that will never run:
// it goes at once.
EFI_STATUS TryLoad(const EFI_DEVICE_PATH_PROTOCOL *path, EFI_HANDLE *image) {
  *image = nullptr;
  // TRUE tells the core that the request comes from a boot manager; with no source buffer the
  // image is read from the path itself.
  EFI_STATUS status = gBS->LoadImage(TRUE, State().imageHandle, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(path), nullptr, 0, image);
  if (EFI_ERROR(status) && *image != nullptr) {
    gBS->UnloadImage(*image);
    *image = nullptr;
  }
  return status;
}

// The partition's full path followed by the nodes that came after the short-form node, so a
// short-form path that names a file still names it.
EFI_DEVICE_PATH_PROTOCOL *ExpandShortForm(const EFI_DEVICE_PATH_PROTOCOL *partition, const EFI_DEVICE_PATH_PROTOCOL *shortForm) {
  const UINTN partitionSize = support::DevicePathSize(partition);
  const EFI_DEVICE_PATH_PROTOCOL *rest = NextNode(shortForm);
  const UINTN restSize = support::DevicePathSize(rest);
  // A size too small for even an end node marks an unusable path, and on the partition side it
  // would make the subtraction below wrap.
  if (partitionSize < sizeof(EFI_DEVICE_PATH_PROTOCOL) || restSize < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  // The partition's end node is dropped, since the rest brings its own. For example, a 60-byte
  // partition path and a 30-byte rest make 56 + 30 = 86 bytes.
  const UINTN headSize = partitionSize - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  auto *full = static_cast<UINT8 *>(AllocatePool(headSize + restSize));
  if (full == nullptr) return nullptr;
  CopyMem(full, partition, headSize);
  CopyMem(full + headSize, rest, restSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(full);
}

// Builds the file node on the stack and appends it to a new pool copy of the path, so the caller's
// path is untouched and the copy is freed once the attempt is over.
EFI_STATUS LoadWithDefaultLoader(const EFI_DEVICE_PATH_PROTOCOL *path, EFI_HANDLE *image) {
  alignas(2) UINT8 node[kDefaultLoaderNodeLength];
  node[0] = MEDIA_DEVICE_PATH;
  node[1] = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(node), sizeof(node));
  CopyMem(node + sizeof(EFI_DEVICE_PATH_PROTOCOL), kDefaultLoaderPath, sizeof(kDefaultLoaderPath));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> extended(support::DevicePathAppendNode(path, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(node)));
  if (!extended) return EFI_OUT_OF_RESOURCES;
  return TryLoad(extended.Get(), image);
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL *FindPartitionForShortFormPath(const EFI_DEVICE_PATH_PROTOCOL *shortForm) {
  if (shortForm == nullptr || !IsHardDriveNode(shortForm)) return nullptr;
  // The matching runs over the block devices present now, so a partition whose disk has not been
  // connected yet is not found.
  const HARDDRIVE_DEVICE_PATH wanted = HardDriveFields(shortForm);
  EFI_DEVICE_PATH_PROTOCOL *found = nullptr;
  support::ProtocolHandles(kEfiBlockIoProtocolGuid).Find<EFI_BLOCK_IO_PROTOCOL>([&](EFI_HANDLE handle, EFI_BLOCK_IO_PROTOCOL *blockIo) {
    // Whole disks carry block I/O as well; only logical partitions can match a hard-drive node.
    if (blockIo->Media == nullptr || !blockIo->Media->LogicalPartition) return false;
    auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(support::HandleInterface(handle, kEfiDevicePathProtocolGuid));
    // In a full path the hard-drive node comes last, after the nodes that lead to the disk, so
    // only the last node is compared.
    const EFI_DEVICE_PATH_PROTOCOL *last = support::DevicePathLastNode(path);
    if (last == nullptr || !IsHardDriveNode(last)) return false;
    // Partition number, signature type and signature name the partition.
    const HARDDRIVE_DEVICE_PATH candidate = HardDriveFields(last);
    // The start and size of the partition are left out of the comparison, so an option still
    // matches after its partition was moved or resized.
    if (candidate.PartitionNumber != wanted.PartitionNumber || candidate.SignatureType != wanted.SignatureType ||
        CompareMem(candidate.Signature, wanted.Signature, sizeof(wanted.Signature)) != 0)
      return false;
    found = path;
    return true;
  });
  return found;
}

// Up to three loads are tried, each only when the one before failed: the path as given, the path
// expanded from its short form, and the default loader on the device. The first image that loads
// is then checked and started.
EFI_STATUS BootUefiOption(const EFI_DEVICE_PATH_PROTOCOL *path, UINT16 optionNumber, const void *optionalData, UINT32 optionalDataSize,
                          BOOLEAN *started) {
  if (started != nullptr) *started = FALSE;
  if (path == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE image = nullptr;
  // A loader that Secure Boot refused is the option's story even when a fall-back then finds no
  // file at all: the operator must learn that the image was refused, not that it was missing.
  EFI_STATUS refusal = EFI_SUCCESS;
  // Only the first refusal is kept; later failures of any kind leave it alone.
  auto attempt = [&](EFI_STATUS status) {
    if (refusal == EFI_SUCCESS && (status == EFI_SECURITY_VIOLATION || status == EFI_ACCESS_DENIED)) refusal = status;
    return status;
  };
  EFI_STATUS status = attempt(TryLoad(path, &image));
  // The device part the removable-media default loader is looked for on.
  const EFI_DEVICE_PATH_PROTOCOL *device = path;
  // When no partition matches, status keeps the first failure and device stays the short-form path
  // for the last attempt.
  if (EFI_ERROR(status) && IsHardDriveNode(path)) {
    if (const EFI_DEVICE_PATH_PROTOCOL *partition = FindPartitionForShortFormPath(path); partition != nullptr) {
      device = partition;
      PoolPtr<EFI_DEVICE_PATH_PROTOCOL> full(ExpandShortForm(partition, path));
      status = full ? attempt(TryLoad(full.Get(), &image)) : EFI_OUT_OF_RESOURCES;
    }
  }
  if (EFI_ERROR(status)) status = attempt(LoadWithDefaultLoader(device, &image));
  // For example, EFI_SECURITY_VIOLATION from the first load and EFI_NOT_FOUND from the default
  // loader return EFI_SECURITY_VIOLATION. A fall-back that loads makes the earlier refusal
  // irrelevant.
  if (EFI_ERROR(status)) {
    if (refusal != EFI_SUCCESS) status = refusal;
    DEBUG((DEBUG_ERROR, "Boot%04X: no loader could be loaded: %r\n", optionNumber, status));
    return status;
  }

  void *interface = nullptr;
  // From here until StartImage the image is loaded but not running, so every early return has to
  // unload it.
  if (EFI_ERROR(gBS->HandleProtocol(image, &kEfiLoadedImageProtocolGuid, &interface)) || interface == nullptr) {
    gBS->UnloadImage(image);
    return EFI_UNSUPPORTED;
  }
  auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);
  // Only an application boots; a driver found where a loader should be stays unstarted.
  if (loaded->ImageCodeType != EfiLoaderCode) {
    gBS->UnloadImage(image);
    return EFI_UNSUPPORTED;
  }
  // The loader gets a pointer into the caller's buffer, not a copy, so that buffer must stay
  // allocated until StartImage returns.
  if (optionalDataSize != 0) {
    loaded->LoadOptionsSize = optionalDataSize;
    loaded->LoadOptions = const_cast<void *>(optionalData);
  }
  // This comes after the last check, so BootCurrent and the ready-to-boot signal are not spent on
  // an image that is then turned down.
  PrepareToBoot(optionNumber);
  DEBUG((DEBUG_INFO, "Boot%04X: starting the loader\n", optionNumber));
  if (started != nullptr) *started = TRUE;
  // A loader that starts its operating system does not come back. When an application does return,
  // StartImage has unloaded it, so there is no UnloadImage here.
  const EFI_STATUS returned = gBS->StartImage(image, nullptr, nullptr);
  DEBUG((DEBUG_INFO, "Boot%04X: the loader returned %r\n", optionNumber, returned));
  return returned;
}

EFI_STATUS BootLegacyOption(const EFI_DEVICE_PATH_PROTOCOL *path, UINT16 optionNumber, BOOLEAN *started) {
  if (started != nullptr) *started = FALSE;
  // The length is checked along with the type because the path is later handed to the legacy BIOS
  // as a BBS node.
  if (path == nullptr || path->Type != BBS_DEVICE_PATH || DevicePathNodeLength(path) < sizeof(BBS_BBS_DEVICE_PATH)) return EFI_INVALID_PARAMETER;
  void *interface = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&kEfiLegacyBiosProtocolGuid, nullptr, &interface);
  if (EFI_ERROR(status)) return status;
  auto *bios = static_cast<EFI_LEGACY_BIOS_PROTOCOL *>(interface);
  UINT16 hddCount = 0, bbsCount = 0;
  void *hddInfo = nullptr;
  BBS_TABLE *table = nullptr;
  status = bios->GetBbsInfo(bios, &hddCount, &hddInfo, &bbsCount, &table);
  if (EFI_ERROR(status)) return status;
  if (table == nullptr) return EFI_NOT_FOUND;

  const UINT16 deviceType = BbsDeviceType(path);
  BBS_TABLE *first = nullptr;   // the entry that boots first now
  BBS_TABLE *chosen = nullptr;  // the best entry of the option's type
  for (UINT16 i = 0; i < bbsCount; ++i) {
    BBS_TABLE &entry = table[i];
    const UINT16 priority = entry.BootPriority;
    // Entries marked this way take no part in booting, so they are neither chosen nor displaced.
    if (priority == BBS_IGNORE_ENTRY || priority == BBS_DO_NOT_BOOT_FROM) continue;
    if (priority == 0 && first == nullptr) first = &entry;
    // A lower number boots earlier, and the strict comparison keeps the earlier table entry on a
    // tie.
    if (entry.DeviceType == deviceType && (chosen == nullptr || priority < chosen->BootPriority)) chosen = &entry;
  }
  if (chosen == nullptr) return EFI_NOT_FOUND;
  // The two entries swap priorities in the BIOS's table. With a CD at 0 and disks at 2 and 1, a
  // disk option picks the disk at 1: the CD becomes 1, that disk 0, and the other stays at 2. If
  // the chosen entry is already first, nothing changes. The old priority must be handed over
  // before it is overwritten with 0.
  if (first != nullptr) first->BootPriority = chosen->BootPriority;
  chosen->BootPriority = 0;
  PrepareToBoot(optionNumber);
  if (started != nullptr) *started = TRUE;
  return bios->LegacyBoot(bios, reinterpret_cast<BBS_BBS_DEVICE_PATH *>(const_cast<EFI_DEVICE_PATH_PROTOCOL *>(path)), 0, nullptr);
}

EFI_STATUS BootOptionByNumber(UINT16 number, BOOLEAN *started) {
  if (started != nullptr) *started = FALSE;
  UINT8 *body = nullptr;
  UINTN size = 0;
  CHAR16 name[16];
  if (EFI_ERROR(ReadBootVariable(number, &body, &size, name))) return EFI_NOT_FOUND;
  // The parsed option points into this buffer, so it is held until the boot attempt returns.
  PoolPtr<UINT8> owned(body);
  LoadOptionView option;
  // LoadOptionsSize is a 32-bit field, so a larger size is turned away before the cast below could
  // cut it short.
  if (EFI_ERROR(ReadLoadOption({body, size}, option)) || option.optionalDataSize > 0xFFFFFFFFu) return EFI_NOT_FOUND;
  if (option.filePath->Type == BBS_DEVICE_PATH) return BootLegacyOption(option.filePath, number, started);
  return BootUefiOption(option.filePath, number, option.optionalData, static_cast<UINT32>(option.optionalDataSize), started);
}

void PrepareToBoot(UINT16 optionNumber) {
  // The variable is written before the group is signalled, so ready-to-boot listeners can already
  // read it. Its status is ignored: a failed write does not stop the boot. Without an option
  // number, BootCurrent is left as it was.
  if (optionNumber != kNoOptionNumber)
    gRT->SetVariable(u"BootCurrent", &kEfiGlobalVariableGuid, kBootServicesRuntime, sizeof(optionNumber), &optionNumber);
  // The ready-to-boot event group came with UEFI 2.0, so older system tables skip the signal.
  if (gST->Hdr.Revision >= EFI_2_00_SYSTEM_TABLE_REVISION) SignalEventGroup(kEfiEventReadyToBootGuid);
  ReportProgressCode(kProgressReadyToBoot);
}

}  // namespace boot
