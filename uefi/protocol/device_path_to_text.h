// Device path to text, in the UEFI text forms ("PciRoot(0x0)/Pci(0x8,0x2)/Sata(0x0,0xFFFF,0x0)").
// The text comes from the boot-services pool; the caller frees it.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  CHAR16 *(EFIAPI *ConvertDeviceNodeToText)(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
  CHAR16 *(EFIAPI *ConvertDevicePathToText)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
};
inline constexpr EFI_GUID kEfiDevicePathToTextProtocolGuid = {0x8B843E20, 0x8132, 0x4852, {0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C}};
