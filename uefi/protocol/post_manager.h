// The setup engine's post manager. Members are called without an interface pointer; slots the
// system never calls keep their place.
#pragma once

#include "uefi/base.h"

// One pixel of a graphics-output block transfer.
struct QelBltPixel {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};
static_assert(sizeof(QelBltPixel) == 4);

struct QelPostManager {
  // Shows the boot screen and boots through the UEFI services; may return.
  EFI_STATUS(EFIAPI *Boot)();
  // Prints at the current cursor position.
  EFI_STATUS(EFIAPI *DisplayString)(const CHAR16 *text);
  void *Reserved2;
  // Draws in graphics mode in the given colours; the status-code screen output passes 0, 0, 4.
  EFI_STATUS(EFIAPI *DrawString)(const CHAR16 *text, UINTN x, UINTN y, UINTN mode, QelBltPixel foreground, QelBltPixel background);
  void *Reserved4;
  // Prepares the screen before a prompt.
  EFI_STATUS(EFIAPI *PrepareScreen)();
  EFI_STATUS(EFIAPI *SetCursor)(UINTN column, UINTN row);
  EFI_STATUS(EFIAPI *GetCursor)(UINTN *column, UINTN *row);
};
static_assert(offsetof(QelPostManager, DrawString) == 3 * 8);
static_assert(offsetof(QelPostManager, GetCursor) == 7 * 8);
inline constexpr EFI_GUID kQelPostManagerGuid = {0x8A91B1E1, 0x56C7, 0x4ADC, {0xAB, 0xEB, 0x1C, 0x2C, 0xA1, 0x72, 0x9E, 0xFF}};

// Installed by the post manager just before it starts a boot option (on a new handle, with no
// interface): the last word of the firmware before an operating system's loader runs.
inline constexpr EFI_GUID kQelBootOptionStartingGuid = {0x3677770F, 0xEFB2, 0x43B2, {0xB8, 0xAE, 0xB3, 0x02, 0xE9, 0x60, 0x48, 0x82}};
