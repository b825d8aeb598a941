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

// The board maker's SMM flash service: its presence says that software SMI 0xE9 writes the flash
// block a SWSMIVAR_DATA request names.
inline constexpr EFI_GUID kHvxSwSmiFlashGuid = {0xFDCB1801, 0xA303, 0x4430, {0x94, 0x81, 0x28, 0xF2, 0x98, 0xC0, 0x1E, 0xC9}};
inline constexpr UINT8 kHvxSwSmiFlashValue = 0xE9;

// The request (a volatile variable, BS|RT, that exists only while the request is made): the flash
// address and size of the block, and where the new bytes lie in memory.
struct SWSMIVAR_DATA {
  UINT64 Address;
  UINT64 Size;
  UINT64 Buffer;
};
static_assert(sizeof(SWSMIVAR_DATA) == 24);
inline constexpr EFI_GUID kSwSmiVarDataGuid = {0x1D723FAC, 0x35AC, 0x1DFF, {0xA9, 0xFC, 0x7B, 0x1D, 0xE9, 0x93, 0xDD, 0x79}};
inline constexpr CHAR16 kSwSmiVarDataName[] = u"SWSMIVAR_DATA";
