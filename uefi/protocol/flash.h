// The platform's flash services, in DXE and in SMM. Members are called without an interface
// pointer; addresses are flash addresses as the processor sees them below 4 GB.
#pragma once

#include "uefi/base.h"

struct QelFlash {
  EFI_STATUS(EFIAPI *Read)(UINTN address, UINTN size, void *buffer);
  EFI_STATUS(EFIAPI *Erase)(UINTN address, UINTN size);
  EFI_STATUS(EFIAPI *Write)(UINTN address, UINTN size, const void *buffer);
  void *Reserved;
  EFI_STATUS(EFIAPI *Enable)();
  EFI_STATUS(EFIAPI *Disable)();
};
inline constexpr EFI_GUID kQelFlashGuid = {0x755B6596, 0x6896, 0x4BA3, {0xB3, 0xDD, 0x1C, 0x62, 0x9F, 0xD1, 0xEA, 0x88}};

// Its first member hands out a table laid out like QelFlash.
struct SmmFlashAccess {
  QelFlash *(EFIAPI *GetFlashTable)();
};
inline constexpr EFI_GUID kSmmFlashAccessGuid = {0x00FED7C6, 0xAD32, 0x4793, {0x81, 0x94, 0xD2, 0xD2, 0x41, 0xA3, 0x3F, 0x10}};
