// The boot device selection architectural protocol: the DXE core calls Entry once every driver it
// can dispatch has run.
#pragma once

#include "uefi/base.h"

struct EFI_BDS_ARCH_PROTOCOL {
  void(EFIAPI *Entry)(EFI_BDS_ARCH_PROTOCOL *self);
};
inline constexpr EFI_GUID kEfiBdsArchProtocolGuid = {0x665E3FF6, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
