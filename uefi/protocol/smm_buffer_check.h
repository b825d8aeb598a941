// The SMM service that checks a buffer handed in from outside SMM before a handler touches it.
// The SMM core asks it about every communication buffer before dispatching it.
#pragma once

#include "uefi/base.h"

struct SmmBufferCheck {  // called without an interface pointer
  EFI_STATUS(EFIAPI *CheckMemoryBuffer)(EFI_PHYSICAL_ADDRESS buffer, UINT64 length);
  EFI_STATUS(EFIAPI *CheckMmioBuffer)(EFI_PHYSICAL_ADDRESS buffer, UINT64 length);
  EFI_STATUS(EFIAPI *CheckSmramBuffer)(EFI_PHYSICAL_ADDRESS buffer, UINT64 length);
};
inline constexpr EFI_GUID kSmmBufferCheckGuid = {0xDA473D7F, 0x4B31, 0x4D63, {0x92, 0xB7, 0x3D, 0x90, 0x5E, 0xF8, 0x4B, 0x84}};
