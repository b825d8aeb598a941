/*
 * Latches the type bits of a write to the reset port or, once bit 2 is set, hands the reset to
 * RaiseReset with a readable reason.
 */
#include "host/devices/reset_control.h"

#include <cstdio>

#include "host/core/reset.h"

namespace host {

void ResetControl::Write(UINT64, UINT32, UINT64 value) {
  const UINT8 v = static_cast<UINT8>(value);
  if (!(v & 0x04)) {
    value_ = v & 0x0A;
    return;
  }
  const bool full = (v & 0x08) != 0;
  const char *kind = full ? "full reset" : (v & 0x02) ? "hard reset" : "soft reset";
  char reason[48];
  std::snprintf(reason, sizeof reason, "0x%02X to port 0xCF9 (%s)", v, kind);
  // Cleared first, since RaiseReset leaves by exception.
  value_ = 0;
  RaiseReset(ResetCause::ResetPort, full ? EfiResetCold : EfiResetWarm, EFI_SUCCESS, reason);
}

}  // namespace host
