// Images from outside the platform firmware (option ROMs, driver options, loaders) are held back
// until the end of DXE: before it each is refused and listed once, for the boot manager to load
// again through EfiDeferredImageLoad once the platform is locked. One that still gets in between
// the end of DXE and the SMM lock stops the platform at the lock.
#include "lib/base_lib.h"
#include "lib/debug.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "security/image_auth.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "support/support.h"
#include "uefi/smm.h"
#include "uefi/status_code.h"

namespace security {

namespace {

constexpr UINTN kMaxPathSize = support::kMaxDevicePathBodySize + sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr EFI_STATUS_CODE_TYPE kLateImageErrorType = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;  // 0x90000002
constexpr EFI_STATUS_CODE_VALUE kLateImageErrorValue = 0x03050007;  // software, DXE boot-service driver, illegal state

// The entry of a path; sizes are compared first, so no comparison reads past either path.
DeferredImageEntry *Find(DeferredImageTable &table, const EFI_DEVICE_PATH_PROTOCOL *file, UINTN size) {
  for (UINTN i = 0; i < table.count; ++i)
    if (table.entries[i].PathSize == size && CompareMem(table.entries[i].Path, file, size) == 0) return &table.entries[i];
  return nullptr;
}

// Adds the path; nothing is stored when a copy cannot be had.
void Add(DeferredImageTable &table, const EFI_DEVICE_PATH_PROTOCOL *file, UINTN size, BOOLEAN bootPolicy) {
  auto *copy = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(size, file));
  if (copy == nullptr) return;
  auto *grown = static_cast<DeferredImageEntry *>(
      ReallocatePool(table.count * sizeof(DeferredImageEntry), (table.count + 1) * sizeof(DeferredImageEntry), table.entries));
  if (grown == nullptr) {
    FreePool(copy);
    return;
  }
  table.entries = grown;
  table.entries[table.count++] = {copy, size, bootPolicy ? UINT8{1} : UINT8{0}, 0};
}

// Takes the loaded entries out, keeping the order of the others. Their path copies move to the
// retired list: a caller of GetImageInfo may still hold them.
void Compact(DeferredImageTable &table) {
  UINTN loaded = 0;
  for (UINTN i = 0; i < table.count; ++i) loaded += table.entries[i].Loaded != 0 ? 1 : 0;
  if (loaded == 0) return;
  auto *retired = static_cast<EFI_DEVICE_PATH_PROTOCOL **>(
      ReallocatePool(table.retiredCount * sizeof(void *), (table.retiredCount + loaded) * sizeof(void *), table.retired));
  // Without room to remember them the entries stay: losing track of a copy is worse than listing
  // a loaded image once more.
  if (retired == nullptr) return;
  table.retired = retired;
  UINTN kept = 0;
  for (UINTN i = 0; i < table.count; ++i) {
    if (table.entries[i].Loaded != 0)
      table.retired[table.retiredCount++] = table.entries[i].Path;
    else
      table.entries[kept++] = table.entries[i];
  }
  table.count = kept;
}

}  // namespace

EFI_STATUS DeferNonFirmwareImage(const EFI_DEVICE_PATH_PROTOCOL *file, BOOLEAN bootPolicy) {
  if (file == nullptr) return EFI_SUCCESS;
  ImageAuth &state = State();
  UINTN size = 0;
  // The core's own copy of the path, checked all the same: it names where the image came from,
  // which is outside data, and what is listed goes to the boot manager to load from. A path that
  // is not a whole device path ended by END is refused and listed nowhere.
  if (EFI_ERROR(support::ValidateDevicePath(file, kMaxPathSize)) || EFI_ERROR(support::DevicePathSizeBounded(file, kMaxPathSize, &size)) ||
      size < sizeof(EFI_DEVICE_PATH_PROTOCOL))
    return EFI_ACCESS_DENIED;
  DeferredImageEntry *entry = Find(state.deferredImages, file, size);
  if (state.endOfDxe) {
    if (!state.readyToLockChecked) state.lateImageCandidate = true;
    if (entry != nullptr) entry->Loaded = 1;
    return EFI_SUCCESS;
  }
  if (entry == nullptr) Add(state.deferredImages, file, size, bootPolicy);
  return EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This, UINTN ImageIndex, EFI_DEVICE_PATH_PROTOCOL **ImageDevicePath, void **Image,
                               UINTN *ImageSize, BOOLEAN *BootPolicy) {
  if (This == nullptr || ImageDevicePath == nullptr || Image == nullptr || ImageSize == nullptr || BootPolicy == nullptr)
    return EFI_INVALID_PARAMETER;
  DeferredImageTable &table = State().deferredImages;
  if (ImageIndex == 0) Compact(table);
  if (ImageIndex >= table.count) return EFI_NOT_FOUND;
  const DeferredImageEntry &entry = table.entries[ImageIndex];
  *ImageDevicePath = entry.Path;
  *Image = nullptr;
  *ImageSize = 0;
  *BootPolicy = entry.BootPolicy != 0 ? TRUE : FALSE;
  return EFI_SUCCESS;
}

void FreeDeferredImages(DeferredImageTable &table) {
  for (UINTN i = 0; i < table.count; ++i) FreePool(table.entries[i].Path);
  for (UINTN i = 0; i < table.retiredCount; ++i) FreePool(table.retired[i]);
  FreePool(table.entries);
  FreePool(table.retired);
  table = DeferredImageTable{};
}

void EFIAPI OnEndOfDxe(EFI_EVENT, void *) {
  ImageAuth &state = State();
  state.endOfDxe = true;
  if (state.endOfDxeEvent != nullptr) gBS->CloseEvent(state.endOfDxeEvent);
  state.endOfDxeEvent = nullptr;
}

void EFIAPI OnReadyToLock(EFI_EVENT, void *) {
  ImageAuth &state = State();
  void *marker = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiDxeSmmReadyToLockProtocolGuid, nullptr, &marker))) return;
  if (state.readyToLockEvent != nullptr) gBS->CloseEvent(state.readyToLockEvent);
  state.readyToLockEvent = nullptr;
  if (state.readyToLockChecked) return;
  state.readyToLockChecked = true;
  if (!state.lateImage) return;
  // Code from outside the firmware ran while SMM still took new handlers: the platform cannot be
  // trusted to lock itself any more.
  DEBUG((DEBUG_ERROR, "ImageAuth: an image from outside the platform firmware ran before the SMM lock; stopping\n"));
  ReportStatusCodeEx(kLateImageErrorType, kLateImageErrorValue, 0, &kImageAuthLateImageCallerGuid, nullptr, nullptr, 0);
  CpuDeadLoop();
}

}  // namespace security
