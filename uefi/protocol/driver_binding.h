// Driver binding and component name protocols of the UEFI driver model.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/protocol/block_io.h"  // the disk I/O protocol, which controller names pass over

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_STATUS(EFIAPI *Supported)(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controllerHandle, EFI_DEVICE_PATH_PROTOCOL *remainingDevicePath);
  EFI_STATUS(EFIAPI *Start)(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controllerHandle, EFI_DEVICE_PATH_PROTOCOL *remainingDevicePath);
  EFI_STATUS(EFIAPI *Stop)(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controllerHandle, UINTN numberOfChildren, EFI_HANDLE *childHandleBuffer);
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
inline constexpr EFI_GUID kEfiDriverBindingProtocolGuid = {0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};

struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetDriverName)(EFI_COMPONENT_NAME2_PROTOCOL *self, const CHAR8 *language, CHAR16 **driverName);
  EFI_STATUS(EFIAPI *GetControllerName)(EFI_COMPONENT_NAME2_PROTOCOL *self, EFI_HANDLE controllerHandle, EFI_HANDLE childHandle, const CHAR8 *language, CHAR16 **controllerName);
  const CHAR8 *SupportedLanguages;
};
inline constexpr EFI_GUID kEfiComponentName2ProtocolGuid = {0x6A7A5CFF, 0xE8D9, 0x4F70, {0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14}};

// The older protocol has the same layout and takes ISO 639-2 languages ("eng").
using EFI_COMPONENT_NAME_PROTOCOL = EFI_COMPONENT_NAME2_PROTOCOL;
inline constexpr EFI_GUID kEfiComponentNameProtocolGuid = {0x107A772C, 0xD5E1, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

