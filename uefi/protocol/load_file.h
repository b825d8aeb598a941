// The load-file protocol of the UEFI specification: a device that hands out a file without a file
// system (a network boot, a firmware application served from the volumes).
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

struct EFI_LOAD_FILE_PROTOCOL {
  // A null Buffer (or one too small) answers EFI_BUFFER_TOO_SMALL with the size needed.
  EFI_STATUS(EFIAPI *LoadFile)(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy, UINTN *BufferSize,
                               void *Buffer);
};
inline constexpr EFI_GUID kEfiLoadFileProtocolGuid = {0x56EC3091, 0x954C, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID kEfiLoadFile2ProtocolGuid = {0x4006C0C1, 0xFCB3, 0x403E, {0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D}};
