// The security architectural protocols the DXE core asks before it loads an image or connects a
// controller, and the deferred-image protocol through which the boot manager finds the images
// that were held back.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

struct EFI_SECURITY_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI *FileAuthenticationState)(const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 AuthenticationStatus,
                                              const EFI_DEVICE_PATH_PROTOCOL *File);
};
inline constexpr EFI_GUID kEfiSecurityArchProtocolGuid = {0xA46423E3, 0x4617, 0x49F1, {0xB9, 0xFF, 0xD1, 0xBF, 0xA9, 0x11, 0x58, 0x39}};

struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI *FileAuthentication)(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *File,
                                         void *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
};
inline constexpr EFI_GUID kEfiSecurity2ArchProtocolGuid = {0x94AB2F58, 0x1438, 0x4EF1, {0x91, 0x52, 0x18, 0x94, 0x1A, 0x3A, 0x0E, 0x68}};

struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL {
  EFI_STATUS(EFIAPI *GetImageInfo)(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *This, UINTN ImageIndex, EFI_DEVICE_PATH_PROTOCOL **ImageDevicePath,
                                   void **Image, UINTN *ImageSize, BOOLEAN *BootPolicy);
};
inline constexpr EFI_GUID kEfiDeferredImageLoadProtocolGuid = {0x15853D7C, 0x3DDF, 0x43E0, {0xA1, 0xCB, 0xEB, 0xF8, 0x5B, 0x8F, 0x87, 0x2C}};

// The configuration table ImageAuthDxe publishes for the last image a db certificate allowed:
// where its entry sits in db, and the entry size of its list.
inline constexpr EFI_GUID kDbMatchRecordGuid = {0x6683D10C, 0xCF6E, 0x4914, {0xB5, 0xB4, 0xAB, 0x8E, 0xD7, 0x37, 0x0E, 0xD7}};
struct DbMatchRecord {
  UINT32 offset;
  UINT32 signatureSize;
};
static_assert(sizeof(DbMatchRecord) == 8);

// The caller identifier of the error ImageAuthDxe reports when an image from outside the platform
// firmware ran between the end of DXE and the SMM lock.
inline constexpr EFI_GUID kImageAuthLateImageCallerGuid = {0xF80697E9, 0x7FD6, 0x4665, {0x86, 0x46, 0x88, 0xE3, 0x3E, 0xF7, 0x1D, 0xFC}};
