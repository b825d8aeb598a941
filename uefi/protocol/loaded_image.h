// The loaded-image protocols of the UEFI specification.
#pragma once

#include "uefi/base.h"
#include "uefi/system_table.h"

// An image finds on its own handle where it came from, its options, its place in memory and how it
// is unloaded.
inline constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  // Only the part of the path below DeviceHandle, not a full device path.
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  void *Reserved;
  // Counted in bytes, not characters.
  UINT32 LoadOptionsSize;
  void *LoadOptions;
  void *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};

inline constexpr EFI_GUID kEfiLoadedImageProtocolGuid = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// The interface is the full device path the image was loaded from, or NULL when it had none.
inline constexpr EFI_GUID kEfiLoadedImageDevicePathProtocolGuid = {0xBC62157E, 0x3E33, 0x4FEC, {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}};
inline constexpr EFI_GUID kEfiDevicePathProtocolGuid = {0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
