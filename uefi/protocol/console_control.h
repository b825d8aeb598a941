// The console-control protocol: whether the screen is in text or graphics mode.
#pragma once

#include "uefi/base.h"

// Gives callers a table of three calls, each taking the interface itself first, to read or set the
// screen mode and to lock standard input.
enum EFI_CONSOLE_CONTROL_SCREEN_MODE : UINT32 {
  EfiConsoleControlScreenText,
  EfiConsoleControlScreenGraphics,
  // Bounds the enum: the real modes, 0 and 1, lie below it.
  EfiConsoleControlScreenMaxValue
};

struct EfiConsoleControl {
  EFI_STATUS(EFIAPI *GetMode)(EfiConsoleControl *self, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode, BOOLEAN *gopUgaExists, BOOLEAN *stdInLocked);
  EFI_STATUS(EFIAPI *SetMode)(EfiConsoleControl *self, EFI_CONSOLE_CONTROL_SCREEN_MODE mode);
  EFI_STATUS(EFIAPI *LockStdIn)(EfiConsoleControl *self, const CHAR16 *password);
};
inline constexpr EFI_GUID kEfiConsoleControlGuid = {0xF42F7782, 0x012E, 0x4C12, {0x99, 0x56, 0x49, 0xF9, 0x43, 0x04, 0xF7, 0x21}};
