// Device path to text in the UEFI text forms (PciRoot(0x0)/Pci(0x8,0x2)/Pci(0x0,0x0)/
// Sata(0x0,0xFFFF,0x0)), and the protocol that serves it to drivers. Paths come from drivers: a
// node shorter than its header, or one running past what is walked, ends the text.
#pragma once

#include <span>
#include <string>

#include "uefi/protocol/device_path_to_text.h"
#include "uefi/system_table.h"

namespace host {

std::string DeviceNodeText(std::span<const UINT8> node);
// The whole path, nodes joined by '/', instances by ','; at most maxBytes are walked.
std::string DevicePathText(const EFI_DEVICE_PATH_PROTOCOL *path, size_t maxBytes = 0x10000);

class DevicePathToText {
 public:
  DevicePathToText();
  EFI_STATUS Install(EFI_BOOT_SERVICES *bootServices);

 private:
  static CHAR16 *EFIAPI NodeToText(const EFI_DEVICE_PATH_PROTOCOL *node, BOOLEAN displayOnly, BOOLEAN allowShortcuts);
  static CHAR16 *EFIAPI PathToText(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN displayOnly, BOOLEAN allowShortcuts);
  static EFI_BOOT_SERVICES *bs_;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL protocol_{};
};

}  // namespace host
