// The PSP's non-volatile data (the firmware TPM's state among it) and the request that erases it:
// the platform configuration the earlier boot phases leave when that data does not suit the
// processor, the hand-off block they may add, the erase request SMM receives, and the SMM PSP
// flash service that erases a region.
#pragma once

#include "uefi/base.h"

// The token space of the earlier phases' settings. kPcdPspNvEraseBuffer: the address of the
// erase request's communication buffer (32-bit; 0 when no prompt is needed);
// kPcdPspNvEraseBufferSize: the size passed to the communication call. The buffer is a DXE pool
// buffer of at least that size: its taker frees it to pool once the request is through.
inline constexpr EFI_GUID kAmdPspTokenSpaceGuid = {0x6C0525E9, 0xF189, 0x44C0, {0xA0, 0x5C, 0xD0, 0x98, 0x82, 0x16, 0x1D, 0x22}};
inline constexpr UINTN kPcdPspNvEraseBuffer = 0x10000;
inline constexpr UINTN kPcdPspNvEraseBufferSize = 0x10001;
// A local boolean token: TRUE erases both PSP non-volatile regions, not only the PSP's own.
inline constexpr UINTN kPcdPspNvEraseBothRegions = 122;

// Left by the earlier phases; its first data byte 1 asks for the PSP's own region to be erased.
inline constexpr EFI_GUID kPspNvEraseHobGuid = {0x465F8A7F, 0xFF6F, 0x4581, {0xA3, 0x71, 0xCA, 0x7C, 0xC4, 0x9D, 0xAF, 0x05}};

// The request: an SMM communication header with this GUID, MessageLength 1, one data byte.
inline constexpr EFI_GUID kPspNvEraseRequestGuid = {0xD7AF3BFC, 0x7463, 0x47F4, {0x9E, 0xE3, 0xEA, 0x2C, 0x20, 0xBF, 0xCF, 0x97}};
inline constexpr UINT8 kPspNvEraseAnswerErase = 1;
inline constexpr UINT8 kPspNvEraseAnswerKeep = 0;
// Header and data byte: the least a communication call for the request may carry.
inline constexpr UINTN kPspNvEraseRequestSize = 24 + 1;

// The SMM PSP flash service (called with the interface as its last argument).
struct QelPspFlash {
  void *Reserved0;  // not called by this system
  EFI_STATUS(EFIAPI *EraseRegion)(UINT64 address, UINT32 size, QelPspFlash *self);
};
inline constexpr EFI_GUID kQelPspFlashGuid = {0x4DE590DD, 0x5D1D, 0x4B85, {0xAA, 0x8A, 0x62, 0x97, 0xCA, 0x9F, 0x8B, 0xD6}};
