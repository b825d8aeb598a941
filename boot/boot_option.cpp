// Booting one option: a UEFI option through the core's image loading, with the short-form and
// removable-media fall-backs for disks, or a BBS option through the legacy BIOS; and what both do
// just before control leaves the firmware.
#include "boot/boot_manager.h"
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

constexpr UINT32 kBootServicesRuntime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINTN kHardDriveNodeLength = sizeof(HARDDRIVE_DEVICE_PATH);
constexpr UINTN kDefaultLoaderNodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(kDefaultLoaderPath);
static_assert(kDefaultLoaderNodeLength == 0x30);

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
  if (partitionSize < sizeof(EFI_DEVICE_PATH_PROTOCOL) || restSize < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  const UINTN headSize = partitionSize - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  auto *full = static_cast<UINT8 *>(AllocatePool(headSize + restSize));
  if (full == nullptr) return nullptr;
  CopyMem(full, partition, headSize);
  CopyMem(full + headSize, rest, restSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(full);
}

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
  const auto *wanted = reinterpret_cast<const UINT8 *>(shortForm);
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &kEfiBlockIoProtocolGuid, nullptr, &count, &handles))) return nullptr;
  PoolPtr<EFI_HANDLE> owned(handles);
  for (UINTN i = 0; i < count; ++i) {
    void *blockIo = nullptr;
    void *path = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(handles[i], &kEfiBlockIoProtocolGuid, &blockIo)) || blockIo == nullptr) continue;
    const EFI_BLOCK_IO_MEDIA *media = static_cast<EFI_BLOCK_IO_PROTOCOL *>(blockIo)->Media;
    if (media == nullptr || !media->LogicalPartition) continue;
    if (EFI_ERROR(gBS->HandleProtocol(handles[i], &kEfiDevicePathProtocolGuid, &path)) || path == nullptr) continue;
    const EFI_DEVICE_PATH_PROTOCOL *last = support::DevicePathLastNode(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path));
    if (last == nullptr || !IsHardDriveNode(last)) continue;
    const auto *candidate = reinterpret_cast<const UINT8 *>(last);
    if (ReadUnaligned32(candidate + 4) == ReadUnaligned32(wanted + 4) && candidate[41] == wanted[41] && CompareMem(candidate + 24, wanted + 24, 16) == 0)
      return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
  }
  return nullptr;
}

EFI_STATUS BootUefiOption(const EFI_DEVICE_PATH_PROTOCOL *path, UINT16 optionNumber, const void *optionalData, UINT32 optionalDataSize) {
  if (path == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE image = nullptr;
  // A loader that Secure Boot refused is the option's story even when a fall-back then finds no
  // file at all: the operator must learn that the image was refused, not that it was missing.
  EFI_STATUS refusal = EFI_SUCCESS;
  auto attempt = [&](EFI_STATUS status) {
    if (refusal == EFI_SUCCESS && (status == EFI_SECURITY_VIOLATION || status == EFI_ACCESS_DENIED)) refusal = status;
    return status;
  };
  EFI_STATUS status = attempt(TryLoad(path, &image));
  // The device part the removable-media default loader is looked for on.
  const EFI_DEVICE_PATH_PROTOCOL *device = path;
  if (EFI_ERROR(status) && IsHardDriveNode(path)) {
    if (const EFI_DEVICE_PATH_PROTOCOL *partition = FindPartitionForShortFormPath(path); partition != nullptr) {
      device = partition;
      PoolPtr<EFI_DEVICE_PATH_PROTOCOL> full(ExpandShortForm(partition, path));
      status = full ? attempt(TryLoad(full.Get(), &image)) : EFI_OUT_OF_RESOURCES;
    }
  }
  if (EFI_ERROR(status)) status = attempt(LoadWithDefaultLoader(device, &image));
  if (EFI_ERROR(status)) {
    if (refusal != EFI_SUCCESS) status = refusal;
    DEBUG((DEBUG_ERROR, "Boot%04X: no loader could be loaded: %r\n", optionNumber, status));
    return status;
  }

  void *interface = nullptr;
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
  if (optionalDataSize != 0) {
    loaded->LoadOptionsSize = optionalDataSize;
    loaded->LoadOptions = const_cast<void *>(optionalData);
  }
  PrepareToBoot(optionNumber);
  DEBUG((DEBUG_INFO, "Boot%04X: starting the loader\n", optionNumber));
  const EFI_STATUS started = gBS->StartImage(image, nullptr, nullptr);
  DEBUG((DEBUG_INFO, "Boot%04X: the loader returned %r\n", optionNumber, started));
  return started;
}

EFI_STATUS BootLegacyOption(const EFI_DEVICE_PATH_PROTOCOL *path, UINT16 optionNumber) {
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

  const UINT16 deviceType = ReadUnaligned16(reinterpret_cast<const UINT8 *>(path) + 4);
  BBS_TABLE *first = nullptr;   // the entry that boots first now
  BBS_TABLE *chosen = nullptr;  // the best entry of the option's type
  for (UINT16 i = 0; i < bbsCount; ++i) {
    BBS_TABLE &entry = table[i];
    const UINT16 priority = entry.BootPriority;
    if (priority == BBS_IGNORE_ENTRY || priority == BBS_DO_NOT_BOOT_FROM) continue;
    if (priority == 0 && first == nullptr) first = &entry;
    if (entry.DeviceType == deviceType && (chosen == nullptr || priority < chosen->BootPriority)) chosen = &entry;
  }
  if (chosen == nullptr) return EFI_NOT_FOUND;
  if (first != nullptr) first->BootPriority = chosen->BootPriority;
  chosen->BootPriority = 0;
  PrepareToBoot(optionNumber);
  return bios->LegacyBoot(bios, reinterpret_cast<BBS_BBS_DEVICE_PATH *>(const_cast<EFI_DEVICE_PATH_PROTOCOL *>(path)), 0, nullptr);
}

void PrepareToBoot(UINT16 optionNumber) {
  if (optionNumber != kNoOptionNumber)
    gRT->SetVariable(u"BootCurrent", &kEfiGlobalVariableGuid, kBootServicesRuntime, sizeof(optionNumber), &optionNumber);
  if (gST->Hdr.Revision >= EFI_2_00_SYSTEM_TABLE_REVISION) SignalEventGroup(kEfiEventReadyToBootGuid);
  ReportProgressCode(kProgressReadyToBoot);
}

}  // namespace boot
