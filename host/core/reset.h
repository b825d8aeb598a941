// The end of a boot. A reset (ResetSystem, a write to 0xCF9, a dead loop, a power cut) unwinds the
// whole platform with this one exception type; no driver catches it, so driver code never sees
// the reset return. The runner (or a test's EXPECT_RESET) catches it and boots again with the same
// flash, CMOS and devices.
#pragma once

#include <string>

#include "uefi/system_table.h"

namespace host {

enum class ResetCause { ResetSystem, ResetPort, DeadLoop, PowerCut, Shutdown, Watchdog };

struct ResetException {
  ResetCause cause;
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  std::string reason;
};

[[noreturn]] inline void RaiseReset(ResetCause cause, EFI_RESET_TYPE type, EFI_STATUS status, std::string reason) {
  throw ResetException{cause, type, status, std::move(reason)};
}

}  // namespace host
