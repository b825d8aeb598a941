// Key files in the root directory of a volume, and the test that a volume is on a USB device.
#include "boot/storagekeys/kestrune.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/device_path.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/usb_io.h"

namespace storagekeys {

// LocateDevicePath looks for the handle nearest the end of the path that carries USB I/O, so a
// partition counts as USB when a device anywhere above it in its path is one.
bool IsUsbVolume(EFI_HANDLE handle) {
  auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(support::HandleInterface(handle, kEfiDevicePathProtocolGuid));
  if (path == nullptr) return false;
  EFI_HANDLE device = nullptr;
  // The call moves the pointer it is given past the part it matched, so it gets a copy and the
  // handle's own path pointer stays as it was.
  EFI_DEVICE_PATH_PROTOCOL *remaining = path;
  return !EFI_ERROR(gBS->LocateDevicePath(&kEfiUsbIoProtocolGuid, &remaining, &device)) && device != nullptr;
}

// A file longer than limit gives its first limit bytes and success. The buffer is limit bytes long
// whatever size comes back, and it passes to the caller, who wipes it over the full limit before
// freeing it, as the read may have held a password.
EFI_STATUS ReadVolumeFile(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs, const CHAR16 *name, UINTN limit, UINT8 **data, UINTN *size) {
  if (fs == nullptr || data == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  *data = nullptr;
  *size = 0;
  EFI_FILE_PROTOCOL *root = nullptr;
  EFI_STATUS status = fs->OpenVolume(fs, &root);
  if (EFI_ERROR(status)) return status;
  EFI_FILE_PROTOCOL *file = nullptr;
  status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status)) {
    root->Close(root);
    return EFI_NOT_FOUND;
  }
  auto *buffer = static_cast<UINT8 *>(AllocateZeroPool(limit));
  if (buffer == nullptr) {
    file->Close(file);
    root->Close(root);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN got = limit;
  status = file->Read(file, &got, buffer);
  file->Close(file);
  root->Close(root);
  if (EFI_ERROR(status) || got > limit) {
    WipeAndFree(buffer, limit);
    return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
  }
  *data = buffer;
  *size = got;
  return EFI_SUCCESS;
}

EFI_STATUS CreateVolumeFile(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs, const CHAR16 *name, const UINT8 *data, UINTN size) {
  if (fs == nullptr || data == nullptr) return EFI_INVALID_PARAMETER;
  EFI_FILE_PROTOCOL *root = nullptr;
  EFI_STATUS status = fs->OpenVolume(fs, &root);
  if (EFI_ERROR(status)) return status;
  EFI_FILE_PROTOCOL *file = nullptr;
  // Opening with the create mode would also open a file that is already there, and the write would
  // then change it. This read-only probe turns that case into EFI_ACCESS_DENIED.
  if (!EFI_ERROR(root->Open(root, &file, name, EFI_FILE_MODE_READ, 0))) {
    file->Close(file);
    root->Close(root);
    return EFI_ACCESS_DENIED;
  }
  status = root->Open(root, &file, name, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, EFI_FILE_ARCHIVE);
  if (EFI_ERROR(status)) {
    root->Close(root);
    return status;
  }
  UINTN written = size;
  status = file->Write(file, &written, data);
  if (!EFI_ERROR(status) && written != size) status = EFI_VOLUME_FULL;
  if (!EFI_ERROR(status)) {
    // A driver that cannot flush is no failure; any other flush error means the key may not be on
    // the medium, so the file is given up.
    const EFI_STATUS flushed = file->Flush(file);
    if (EFI_ERROR(flushed) && flushed != EFI_UNSUPPORTED) status = flushed;
  }
  // Delete closes the file handle as well, so either branch ends it exactly once and only the root
  // is left to close.
  if (EFI_ERROR(status)) {
    // Only the file made here and now goes again: it holds no password anything was locked with.
    file->Delete(file);
  } else {
    file->Close(file);
  }
  root->Close(root);
  return status;
}

}  // namespace storagekeys
