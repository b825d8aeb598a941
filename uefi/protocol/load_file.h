// The load-file protocol: a device that hands out a boot image without a file system (a network
// boot child, the built-in firmware application).
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_STATUS(EFIAPI *LoadFile)(EFI_LOAD_FILE_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *filePath, BOOLEAN bootPolicy, UINTN *bufferSize,
                               void *buffer);
};

inline constexpr EFI_GUID kEfiLoadFileProtocolGuid = {0x56EC3091, 0x954C, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
