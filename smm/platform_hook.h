// The chipset state every SMI is bracketed with: the index registers SMI handlers commonly move
// (the PCI configuration address at 0xCF8, the CMOS indexes at 0x70 and 0x72, the index ports at
// 0xCD8 and 0xC00) and PCI register 0xB8 of 0:0.0 are saved before the SMI's handlers run and put
// back after them, so the interrupted code finds them as it left them.
#pragma once

#include "uefi/base.h"
#include "uefi/smm.h"

namespace smm {

struct PlatformHookState {
  bool saved = false;
  bool cf8Saved = false;
  bool b8Saved = false;
  UINT32 cf8 = 0;
  UINT8 port70 = 0, port72 = 0, portCd8 = 0, portC00 = 0;
  UINT32 b8 = 0xFFFFFFFF;  // all ones when the configuration window does not reach it
  EFI_HANDLE handle = nullptr;
  SmmCorePlatformHookProtocol protocol{};
};

// How many reads of RTC register A the restore waits for the update flag to fall: well past the
// 2.2 ms an update takes, so a stuck clock costs a bounded wait and the restore goes on.
inline constexpr UINTN kRtcUpdateWaitReads = 20000;
inline constexpr UINT64 kRtcUpdateWaitUs = 10000;

// TRUE before the SMI's handlers, FALSE after them. A restore without a save puts nothing back.
EFI_STATUS EFIAPI SmmCorePlatformHook(BOOLEAN save);

// Installs the hook where the SMM core calls it; removes it again.
EFI_STATUS PlatformHookStart();
void PlatformHookStop();

}  // namespace smm
