// Measurement of the images the core loads: every image from outside the platform firmware, after
// the partition table of the disk it came from, and the applications of the platform's own volumes,
// through the platform's TCG service. A malformed image is refused here whatever its origin.
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "security/image_auth.h"
#include "support/path_walk.h"
#include "support/support.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/pcd.h"

namespace security {

namespace {

constexpr UINT16 kSubsystemEfiApplication = 10;
constexpr UINTN kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr UINTN kMaxPathSize = support::kMaxDevicePathBodySize + kHeader;
constexpr UINTN kHardDriveNodeLength = sizeof(HARDDRIVE_DEVICE_PATH);

// The TCG service, and whether this platform measures partition tables: looked up until found.
EfiTcgPlatform *TcgPlatform() {
  ImageAuth &state = State();
  if (state.tcgPlatform != nullptr) return state.tcgPlatform;
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiTcgPlatformProtocolGuid, nullptr, &interface)) || interface == nullptr) return nullptr;
  state.tcgPlatform = static_cast<EfiTcgPlatform *>(interface);
  void *tcg = nullptr;
  EFI_PCD_PROTOCOL *pcd = nullptr;
  const bool tcg12 = !EFI_ERROR(gBS->LocateProtocol(&kEfiTcgProtocolGuid, nullptr, &tcg));
  const bool setting = !EFI_ERROR(gBS->LocateProtocol(&kEfiPcdProtocolGuid, nullptr, reinterpret_cast<void **>(&pcd))) && pcd != nullptr &&
                       pcd->GetBool(&kImageAuthTokenSpaceGuid, kPcdMeasureGptWithoutTcg) != FALSE;
  state.measureGpt = tcg12 || setting;
  return state.tcgPlatform;
}

// The partition table of the disk the path leads through: the path is ended at each hard-drive
// node in turn until the disk before it answers.
void MeasureGptOf(EfiTcgPlatform *tcg, UINT8 *path, UINTN size) {
  if (tcg->MeasureGpt == nullptr) return;
  support::PathWalker walker({path, size});
  support::PathNode node;
  while (walker.Next(node)) {
    if (!node.Is(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) || node.Length() != kHardDriveNodeLength) continue;
    UINT8 *at = path + node.offset;
    UINT8 saved[kHeader];
    CopyMem(saved, at, kHeader);
    const UINT8 end[kHeader] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
    CopyMem(at, end, kHeader);
    auto *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
    EFI_HANDLE disk = nullptr;
    const bool measured = !EFI_ERROR(gBS->LocateDevicePath(&kEfiBlockIoProtocolGuid, &remaining, &disk)) &&
                          !EFI_ERROR(tcg->MeasureGpt(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path)));
    CopyMem(at, saved, kHeader);
    if (measured) return;
  }
}

}  // namespace

EFI_STATUS MeasureImageHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL *file, void *fileBuffer, UINTN fileSize, BOOLEAN) {
  EfiTcgPlatform *tcg = TcgPlatform();
  if (tcg == nullptr) return EFI_SUCCESS;
  PeImageInfo info;
  const EFI_STATUS status = ReadPeImageInfo({static_cast<const UINT8 *>(fileBuffer), fileSize}, info);
  if (EFI_ERROR(status)) return status;
  const EFI_PHYSICAL_ADDRESS image = reinterpret_cast<UINTN>(fileBuffer);
  if (file == nullptr || ClassifyImageOrigin(file) != kOriginFirmwareVolume) {
    UINTN size = 0;
    PoolPtr<UINT8> copy;
    if (file != nullptr && !EFI_ERROR(support::DevicePathSizeBounded(file, kMaxPathSize, &size)) && size >= kHeader)
      copy.Reset(static_cast<UINT8 *>(AllocateCopyPool(size, file)));
    if (copy && State().measureGpt) {
      PoolPtr<UINT8> walkCopy(static_cast<UINT8 *>(AllocateCopyPool(size, copy.Get())));
      if (walkCopy) MeasureGptOf(tcg, walkCopy.Get(), size);
    }
    if (tcg->MeasurePeImage != nullptr)
      tcg->MeasurePeImage(FALSE, image, fileSize, static_cast<UINTN>(info.imageBase), info.subsystem, nullptr,
                          reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy.Get()));
    return EFI_SUCCESS;
  }
  // The platform's own drivers are part of what measured the platform; its applications are not.
  if (info.subsystem == kSubsystemEfiApplication && tcg->MeasurePeImage != nullptr)
    tcg->MeasurePeImage(FALSE, image, fileSize, static_cast<UINTN>(info.imageBase), info.subsystem, nullptr, nullptr);
  return EFI_SUCCESS;
}

}  // namespace security
